// The built FerroltETS2.dll as the game's loader sees it: exactly the two
// entry points under their plain names, and nothing imported but system DLLs
// (the C++ runtime, libgcc and winpthreads are linked in).
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support.h"

namespace ferrolt::test {
namespace {

// Dumps the built DLL's private headers with objdump and compares the export and import names in
// that text with fixed lists. SetUp runs the tool anew for each test and keeps its output in
// headers_, from which the tests cut or search the part they need. Without a Windows build or the
// tool, the tests are skipped rather than failed.
std::string dll() {
  return std::string(FERROLT_WINDOWS_BIN) + "/FerroltETS2.dll";
}

class WindowsBuild : public testing::Test {
 protected:
  void SetUp() override {
    if (std::string(FERROLT_WINDOWS_BIN).empty()) GTEST_SKIP() << "mingw-w64 is not installed";
    if (std::string(FERROLT_MINGW_OBJDUMP).empty()) {
      GTEST_SKIP() << "x86_64-w64-mingw32-objdump is not installed";
    }
    const RunResult dump = run(FERROLT_MINGW_OBJDUMP, {"-p", dll()});
    // A fatal failure in SetUp keeps the test body from running, so no test searches the text of a
    // failed dump.
    ASSERT_EQ(dump.status, 0) << dump.err;
    headers_ = dump.out;
  }

  // The lines of the private headers between `from` and the next blank line.
  std::vector<std::string> section(const std::string& from) const {
    std::vector<std::string> lines;
    size_t at = headers_.find(from);
    // A heading that is not in the dump gives an empty list, which then fails the comparison in
    // the export test.
    if (at == std::string::npos) return lines;
    at = headers_.find('\n', at) + 1;
    while (at < headers_.size()) {
      const size_t end = headers_.find('\n', at);
      const std::string line = headers_.substr(at, end - at);
      if (line.empty()) break;
      lines.push_back(line);
      at = end + 1;
    }
    return lines;
  }

  std::string headers_;
};

TEST_F(WindowsBuild, ExportsExactlyTheTwoEntryPoints) {
  std::vector<std::string> names;
  // Takes the name from a line such as "[   0] scs_telemetry_init"; lines without a bracketed
  // number at the front are passed over.
  const std::regex entry("^\\s*\\[\\s*[0-9]+\\] (\\S+)$");
  for (const std::string& line : section("[Ordinal/Name Pointer] Table")) {
    std::smatch match;
    if (std::regex_match(line, match, entry)) names.push_back(match[1]);
  }
  // Whole lists are compared, so an extra export fails as a missing one does, and order counts. A
  // DLL's export names are stored sorted, which puts init before shutdown.
  EXPECT_EQ(names, (std::vector<std::string>{"scs_telemetry_init", "scs_telemetry_shutdown"}))
      << headers_.substr(headers_.find("Export"), 2000);
  EXPECT_NE(headers_.find("FerroltETS2.dll"), std::string::npos) << "the export table's name";
}

TEST_F(WindowsBuild, ImportsOnlySystemDlls) {
  std::vector<std::string> imported;
  const std::regex name("\\s*DLL Name: (\\S+)");
  for (auto it = std::sregex_iterator(headers_.begin(), headers_.end(), name);
       it != std::sregex_iterator(); ++it) {
    imported.push_back((*it)[1]);
  }
  // If the pattern matched nothing, the loop below would pass without checking a name.
  ASSERT_FALSE(imported.empty());
  // Windows ignores case in DLL names, so the match does too. regex_match must cover the whole
  // name, so a longer name that merely contains KERNEL32 is refused.
  const std::regex system_dll(
      "(?:KERNEL32|msvcrt|ucrtbase|api-ms-win-crt-[a-z0-9-]+|SHELL32|"
      "ole32|bcrypt|ADVAPI32)\\.dll",
      std::regex::icase);
  for (const std::string& dll_name : imported) {
    EXPECT_TRUE(std::regex_match(dll_name, system_dll)) << dll_name << " is not a system DLL";
    EXPECT_FALSE(
        std::regex_search(dll_name, std::regex("stdc\\+\\+|libgcc|winpthread", std::regex::icase)))
        << dll_name;
  }
}

}  // namespace
}  // namespace ferrolt::test
