// Reading a Prometheus text exposition back in tests.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace ferrolt::test {

// Every line of an exposition is a comment or a sample of a declared metric
// family; answers the samples by name with labels.
inline std::map<std::string, double> parse_exposition(const std::string& text) {
  std::map<std::string, double> samples;
  std::map<std::string, std::string> types;
  // A HELP line needs a space after the name even when its help text is empty; without it the line
  // is reported as neither comment nor sample.
  const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) .*)");
  const std::regex type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram))");
  // A quoted label value may hold spaces, braces and escaped quotes. The whole line has to match,
  // so a sample with a trailing timestamp fails the test, and so does a value of NaN or -Inf.
  const std::regex sample(
      R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\.)*",?)*\})? ([-+0-9.eE]+|\+Inf))");
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_match(line, match, type)) {
      types[match[1]] = match[2];
      continue;
    }
    if (std::regex_match(line, help)) continue;
    if (!std::regex_match(line, match, sample)) {
      ADD_FAILURE() << "not a comment or sample: " << line;
      continue;
    }
    std::string family = match[1];
    // A histogram is declared under its bare name: after "# TYPE x histogram", x_bucket, x_sum and
    // x_count all count as x. A counter itself named x_count keeps its full name. The count()
    // check comes first because types[...] would insert a missing name and make it look declared.
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      const std::string s = suffix;
      if (family.size() > s.size() && family.ends_with(s) &&
          types.count(family.substr(0, family.size() - s.size())) &&
          types[family.substr(0, family.size() - s.size())] == "histogram") {
        family = family.substr(0, family.size() - s.size());
      }
    }
    EXPECT_TRUE(types.count(family)) << "sample of an undeclared metric: " << line;
    // Label values may contain spaces, so the value starts after the last one: x{a="b c"} 3 is
    // stored as x{a="b c"} with 3. A repeated sample overwrites the earlier one.
    const std::size_t space = line.rfind(' ');
    samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  // getline also accepts a last line without its newline, so the ending is checked on the text
  // itself.
  EXPECT_TRUE(text.empty() || text.back() == '\n');
  return samples;
}

}  // namespace ferrolt::test
