/*
 * Turns the text of a drive into a list of Step records, and throws TimelineError at the first
 * thing it cannot read. load_timeline hands the file's text to parse_timeline, which splits it
 * into lines; tokenize cuts each line into words and parse_line picks the step kind from the first
 * word. Helpers for events, channels and frame options then read the remaining words. No state is
 * kept between lines, so relative times and types left out are stored as written for the replay to
 * resolve. Errors gain context on the way out: value parsing names the value, the line helpers the
 * line number, load_timeline the path.
 */
#include "timeline.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string_view>
#include <type_traits>

namespace ferrolt::test::replay {

namespace {

// One whitespace-separated word of a line. Characters that came from inside
// double quotes are marked, so that separators among them keep no meaning.
struct Token {
  std::string text;
  // Runs parallel to text, one flag per character: tokenize pushes to both together and slice cuts
  // both with the same range. find indexes the two with one position, so they must stay the same
  // length.
  std::vector<bool> quoted;

  // Lets the parser tell the bare words null and @null, which have a special meaning, from the
  // same words in quotes, which are plain text.
  bool any_quoted() const {
    for (bool q : quoted) {
      if (q) return true;
    }
    return false;
  }
  // The first unquoted `c` at or after `from`, or npos.
  size_t find(char c, size_t from = 0) const {
    for (size_t i = from; i < text.size(); ++i) {
      if (text[i] == c && !quoted[i]) return i;
    }
    return std::string::npos;
  }
  // Keeps the quote marks with the characters, so the value half of an attribute can still be
  // asked whether it was quoted. A start at or past the end gives an empty token, as for the value
  // in "name=".
  Token slice(size_t from, size_t to = std::string::npos) const {
    Token part;
    to = std::min(to, text.size());
    if (from >= to) return part;
    part.text = text.substr(from, to - from);
    part.quoted.assign(quoted.begin() + static_cast<long>(from),
                       quoted.begin() + static_cast<long>(to));
    return part;
  }
};

// Line 0 stands for a value parsed outside a timeline line.
[[noreturn]] void fail(int line, const std::string& message) {
  // Never returns, which callers rely on: they test an optional, call this when it is empty and
  // dereference it on the next line.
  if (line <= 0) throw TimelineError(message);
  throw TimelineError("line " + std::to_string(line) + ": " + message);
}

// Returns -1 for anything that is not a hexadecimal digit. tokenize uses the same -1 for a digit
// beyond the end of the line, so one test covers both cases.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Quotes may open and close inside a word: a"b c"d is the single token "ab cd" with the middle
// three characters marked as quoted. A comment or blank line gives an empty list.
std::vector<Token> tokenize(const std::string& line, int number) {
  std::vector<Token> tokens;
  Token current;
  bool in_token = false;
  bool in_quotes = false;
  auto push = [&](char c, bool quoted) {
    current.text.push_back(c);
    current.quoted.push_back(quoted);
    in_token = true;
  };
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (in_quotes) {
      if (c == '"') {
        in_quotes = false;
      } else if (c == '\\') {
        // Steps onto the character after the backslash; a line that ends there has nothing to
        // escape.
        if (++i >= line.size()) fail(number, "escape at the end of the line");
        switch (line[i]) {
          case '"':
            push('"', true);
            break;
          case '\\':
            push('\\', true);
            break;
          case 't':
            push('\t', true);
            break;
          case 'n':
            push('\n', true);
            break;
          case 'r':
            push('\r', true);
            break;
          case 'x': {
            const int high = i + 1 < line.size() ? hex_digit(line[i + 1]) : -1;
            const int low = i + 2 < line.size() ? hex_digit(line[i + 2]) : -1;
            if (high < 0 || low < 0) fail(number, "\\x needs two hexadecimal digits");
            push(static_cast<char>(high * 16 + low), true);
            // Skips the two digits just read, and the loop's own increment passes the x. For
            // example, \x41 gives 4 * 16 + 1 = 65, the letter A.
            i += 2;
            break;
          }
          default:
            fail(number, std::string("unknown escape \\") + line[i]);
        }
      } else {
        push(c, true);
      }
      continue;
    }
    // Reached only outside quotes, so a quoted # is an ordinary character. An unquoted one ends
    // the line even in the middle of a word: a#b yields the token "a".
    if (c == '#') break;
    if (c == '"') {
      in_quotes = true;
      // Set here as well as in push, so that an empty pair of quotes still makes a token with
      // empty text.
      in_token = true;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      // The carriage return counts as a separator because files are opened in binary mode and
      // getline leaves it at the end of lines that end in CR LF.
      if (in_token) tokens.push_back(std::move(current));
      current = Token{};
      in_token = false;
    } else {
      push(c, false);
    }
  }
  if (in_quotes) fail(number, "unterminated quote");
  if (in_token) tokens.push_back(std::move(current));
  return tokens;
}

// Accepts the text only if the whole of it is one number that fits the type; empty text, trailing
// characters and out-of-range values give nullopt.
template <typename Number>
std::optional<Number> parse_number(const std::string& text) {
  Number value{};
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // from_chars does not accept a leading plus sign, so it is skipped first.
  if (first != last && *first == '+') ++first;
#if defined(_LIBCPP_VERSION) && _LIBCPP_VERSION < 200000
  // This libc++ has no floating-point from_chars: strtod in the C locale
  // reads the same decimal texts once anything else is turned away.
  if constexpr (std::is_floating_point_v<Number>) {
    // strtod alone would also take leading blanks, hexadecimal such as 0x10, and words like nan,
    // so only characters of decimal notation are let through.
    if (first == last ||
        std::string_view(first, last - first).find_first_not_of("0123456789.eE+-") !=
            std::string_view::npos) {
      return std::nullopt;
    }
    // strtod needs a terminated string, and first may already be past a plus sign.
    const std::string digits(first, last);
    char* end = nullptr;
    // strtod sets errno on a range error such as 1e999 but does not clear it on success, so an old
    // value would look like a failure.
    errno = 0;
    value = std::strtod(digits.c_str(), &end);
    if (errno != 0 || end != digits.c_str() + digits.size()) return std::nullopt;
    return value;
  } else
#endif
  {
    const auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end != last || first == last) return std::nullopt;
    return value;
  }
}

// The special values are matched before parse_number because its strtod branch turns letters other
// than e away; this way they read the same with either branch.
double number_or_fail(const std::string& text, int line, const std::string& what) {
  if (text == "nan") return std::numeric_limits<double>::quiet_NaN();
  if (text == "inf") return std::numeric_limits<double>::infinity();
  if (text == "-inf") return -std::numeric_limits<double>::infinity();
  const auto value = parse_number<double>(text);
  if (!value) fail(line, what + " is not a number: \"" + text + "\"");
  return *value;
}

// Splits at commas and needs a number in each place, so empty text and a trailing comma both fail.
// The result therefore holds at least one number.
std::vector<double> number_list(const std::string& text, int line, const std::string& what) {
  std::vector<double> numbers;
  size_t from = 0;
  while (true) {
    const size_t comma = text.find(',', from);
    // For the last item comma is npos, and the large count that results is cut by substr to the
    // rest of the text.
    numbers.push_back(number_or_fail(text.substr(from, comma - from), line, what));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return numbers;
}

// No count here may exceed 6, the size of Value::numbers, because parse_value fills that array
// after checking only against this count.
size_t number_count(scs_value_type_t type) {
  switch (type) {
    case SCS_VALUE_TYPE_fvector:
    case SCS_VALUE_TYPE_dvector:
    case SCS_VALUE_TYPE_euler:
      return 3;
    case SCS_VALUE_TYPE_fplacement:
    case SCS_VALUE_TYPE_dplacement:
      return 6;
    default:
      return 1;
  }
}

// Reads words such as NAME:double=1.5, where the part between the colon and the equals sign
// overrides the registered type. The type stays unset without a colon. How many numbers were given
// is not compared with a type here.
ChannelValue parse_channel(const Token& token, int line) {
  const size_t equals = token.find('=');
  if (equals == std::string::npos) fail(line, "expected CHANNEL=VALUE, got \"" + token.text + "\"");
  ChannelValue channel;
  std::string name = token.text.substr(0, equals);
  const size_t colon = name.find(':');
  if (colon != std::string::npos) {
    const auto type = value_type_named(name.substr(colon + 1));
    if (!type) fail(line, "unknown value type \"" + name.substr(colon + 1) + "\"");
    channel.type = type;
    name.resize(colon);
  }
  if (name.empty()) fail(line, "channel name missing");
  channel.channel = name;
  const std::string value = token.text.substr(equals + 1);
  if (value == "none") {
    channel.none = true;
  } else {
    channel.numbers = number_list(value, line, "value of " + name);
  }
  return channel;
}

// Works on the unquoted separators, so "a=b"=c is the name a=b with the value c. In
// axle[2]:float=1.5 the colon at 7 ends the name part, the bracket at 4 then shortens it to
// "axle", and the index is 2. Without brackets the index keeps its default, SCS_U32_NIL.
Attribute parse_attribute(const Token& token, int line) {
  Attribute attribute;
  const size_t equals = token.find('=');
  if (equals == std::string::npos)
    fail(line, "expected NAME:TYPE=VALUE, got \"" + token.text + "\"");
  const Token head = token.slice(0, equals);
  const Token value = token.slice(equals + 1);

  size_t name_end = head.text.size();
  const size_t colon = head.find(':');
  const size_t bracket = head.find('[');
  scs_value_type_t type = SCS_VALUE_TYPE_string;
  if (colon != std::string::npos) {
    const auto named = value_type_named(head.text.substr(colon + 1));
    if (!named) fail(line, "unknown value type \"" + head.text.substr(colon + 1) + "\"");
    type = *named;
    name_end = colon;
  }
  if (bracket != std::string::npos && bracket < name_end) {
    const size_t close = head.find(']', bracket);
    // The closing bracket must be the last character before the colon, or of the whole head when
    // no type is given; axle[2]x is refused.
    if (close == std::string::npos || close + 1 != name_end)
      fail(line, "bad index in \"" + head.text + "\"");
    const auto index = parse_number<uint32_t>(head.text.substr(bracket + 1, close - bracket - 1));
    if (!index) fail(line, "bad index in \"" + head.text + "\"");
    attribute.index = *index;
    name_end = bracket;
  }
  attribute.name = head.text.substr(0, name_end);
  if (type == SCS_VALUE_TYPE_string && value.text == "null" && !value.any_quoted()) {
    attribute.value.type = type;
    attribute.value.null_text = true;
    return attribute;
  }
  // parse_value knows neither line nor attribute, so its message comes without a line number and
  // both are added here.
  try {
    attribute.value = parse_value(type, value.text);
  } catch (const TimelineError& error) {
    fail(line, "attribute " + attribute.name + ": " + error.what());
  }
  return attribute;
}

// Shared by config and gameplay steps: word 1 is the id and the rest are attributes.
void parse_event(Step& step, const std::vector<Token>& tokens, int line) {
  if (tokens.size() < 2) fail(line, "event id missing");
  if (tokens[1].text == "@null" && !tokens[1].any_quoted()) {
    step.null_id = true;
  } else {
    step.id = tokens[1].text;
  }
  for (size_t i = 2; i < tokens.size(); ++i) {
    if (tokens[i].text == "@null" && !tokens[i].any_quoted()) {
      // Three words means verb, id and this one, so @null is refused whether other attributes come
      // before or after it.
      if (tokens.size() != 3) fail(line, "@null attributes stand alone");
      step.null_attributes = true;
    } else {
      step.attributes.push_back(parse_attribute(tokens[i], line));
    }
  }
}

// Tries the known options first and treats whatever is left as a channel value. Because the kind
// decides which options exist, hz=50 sets the rate on a run but is a channel named hz on a frame,
// and restart on a run fails for want of an equals sign. step.kind must therefore be set before
// the call.
void parse_frame_options(Step& step, const std::vector<Token>& tokens, size_t first, int line) {
  for (size_t i = first; i < tokens.size(); ++i) {
    const std::string& word = tokens[i].text;
    if (step.kind == StepKind::frame && word == "restart") {
      step.timer_restart = true;
      continue;
    }
    const size_t equals = word.find('=');
    const std::string key = word.substr(0, equals);
    if (key == "heading" && equals != std::string::npos) {
      step.heading = number_or_fail(word.substr(equals + 1), line, key);
      continue;
    }
    if (step.kind == StepKind::run && equals != std::string::npos &&
        (key == "hz" || key == "accel" || key == "turn" || key == "refuel")) {
      const double value = number_or_fail(word.substr(equals + 1), line, key);
      if (key == "hz") {
        // Written as a negated comparison so that nan, which compares false with everything, is
        // refused along with zero and negative rates.
        if (!(value > 0.0)) fail(line, "hz must be positive");
        step.hz = value;
      } else if (key == "accel") {
        step.accel = value;
      } else if (key == "turn") {
        step.turn = value;
      } else {
        step.refuel = value;
      }
      continue;
    }
    step.channels.push_back(parse_channel(tokens[i], line));
  }
}

// Expects at least one token, since the verb is read without a check; parse_timeline skips empty
// lines for that reason.
Step parse_line(const std::vector<Token>& tokens, int line) {
  Step step;
  step.line = line;
  const std::string& verb = tokens[0].text;
  auto no_arguments = [&](StepKind kind) {
    if (tokens.size() != 1) fail(line, verb + " takes no arguments");
    step.kind = kind;
  };
  auto seconds_argument = [&]() {
    if (tokens.size() < 2) fail(line, verb + " needs a time");
    std::string text = tokens[1].text;
    // The sign is taken off and remembered as a flag: "+0.5" becomes 0.5 with relative_time set,
    // while "0.5" is an absolute time.
    if (!text.empty() && text[0] == '+') {
      step.relative_time = true;
      text.erase(0, 1);
    }
    step.seconds = number_or_fail(text, line, "time");
  };
  if (verb == "start") {
    no_arguments(StepKind::start);
  } else if (verb == "pause") {
    no_arguments(StepKind::pause);
  } else if (verb == "lost") {
    no_arguments(StepKind::lost);
  } else if (verb == "found") {
    no_arguments(StepKind::found);
  } else if (verb == "frame") {
    step.kind = StepKind::frame;
    seconds_argument();
    parse_frame_options(step, tokens, 2, line);
  } else if (verb == "run") {
    step.kind = StepKind::run;
    seconds_argument();
    // A run's time is already a length, so the plus form has no meaning for it and is refused.
    if (step.relative_time || step.seconds < 0.0) fail(line, "run needs a duration");
    parse_frame_options(step, tokens, 2, line);
  } else if (verb == "wait") {
    step.kind = StepKind::wait;
    seconds_argument();
    if (tokens.size() != 2) fail(line, "wait takes one duration");
  } else if (verb == "channel") {
    step.kind = StepKind::channel;
    if (tokens.size() != 2) fail(line, "channel takes one CHANNEL=VALUE");
    step.channels.push_back(parse_channel(tokens[1], line));
  } else if (verb == "config") {
    step.kind = StepKind::config;
    parse_event(step, tokens, line);
  } else if (verb == "gameplay") {
    step.kind = StepKind::gameplay;
    parse_event(step, tokens, line);
  } else {
    fail(line, "unknown step \"" + verb + "\"");
  }
  return step;
}

}  // namespace

std::optional<scs_value_type_t> value_type_named(const std::string& name) {
  static const std::pair<const char*, scs_value_type_t> names[] = {
      {"bool", SCS_VALUE_TYPE_bool},
      {"s32", SCS_VALUE_TYPE_s32},
      {"u32", SCS_VALUE_TYPE_u32},
      {"u64", SCS_VALUE_TYPE_u64},
      {"s64", SCS_VALUE_TYPE_s64},
      {"float", SCS_VALUE_TYPE_float},
      {"double", SCS_VALUE_TYPE_double},
      {"string", SCS_VALUE_TYPE_string},
      {"fvector", SCS_VALUE_TYPE_fvector},
      {"dvector", SCS_VALUE_TYPE_dvector},
      {"euler", SCS_VALUE_TYPE_euler},
      {"fplacement", SCS_VALUE_TYPE_fplacement},
      {"dplacement", SCS_VALUE_TYPE_dplacement},
      {"invalid", SCS_VALUE_TYPE_INVALID},
  };
  // Comparing a std::string with the table's pointer compares the characters, so names must match
  // exactly, case included.
  for (const auto& [text, type] : names) {
    if (name == text) return type;
  }
  return std::nullopt;
}

// Fills only the member that belongs to the type and leaves the others at their defaults. For the
// invalid type the text is ignored.
Value parse_value(scs_value_type_t type, const std::string& text) {
  Value value;
  value.type = type;
  auto bad = [&]() -> TimelineError { return TimelineError("bad value \"" + text + "\""); };
  switch (type) {
    case SCS_VALUE_TYPE_string:
      value.text = text;
      break;
    case SCS_VALUE_TYPE_bool:
      if (text == "true" || text == "1") {
        value.boolean = true;
      } else if (text != "false" && text != "0") {
        throw bad();
      }
      break;
    case SCS_VALUE_TYPE_s32:
    case SCS_VALUE_TYPE_s64: {
      const auto number = parse_number<int64_t>(text);
      if (!number) throw bad();
      // Both signed types are read as 64 bits, so the narrower one needs its own range check:
      // 2147483648 passes as s64 and is refused as s32.
      if (type == SCS_VALUE_TYPE_s32 && (*number < INT32_MIN || *number > INT32_MAX)) throw bad();
      value.signed_integer = *number;
      break;
    }
    case SCS_VALUE_TYPE_u32:
    case SCS_VALUE_TYPE_u64: {
      // from_chars takes no minus sign for an unsigned type, so -1 is refused instead of wrapping
      // round.
      const auto number = parse_number<uint64_t>(text);
      if (!number || (type == SCS_VALUE_TYPE_u32 && *number > UINT32_MAX)) throw bad();
      value.unsigned_integer = *number;
      break;
    }
    case SCS_VALUE_TYPE_INVALID:
      break;
    default: {
      const auto numbers = number_list(text, 0, "value");
      // Must come before the copy, which trusts the count to stay within the fixed array.
      if (numbers.size() != number_count(type)) throw bad();
      for (size_t i = 0; i < numbers.size(); ++i) value.numbers[i] = numbers[i];
    }
  }
  return value;
}

Timeline parse_timeline(const std::string& text) {
  Timeline timeline;
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    // Counted before blank and comment lines are skipped, so reported numbers match the file as an
    // editor shows it.
    ++number;
    const auto tokens = tokenize(line, number);
    if (tokens.empty()) continue;
    timeline.push_back(parse_line(tokens, number));
  }
  return timeline;
}

Timeline load_timeline(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw TimelineError("cannot read " + path);
  std::ostringstream content;
  content << in.rdbuf();
  try {
    return parse_timeline(content.str());
  } catch (const TimelineError& error) {
    throw TimelineError(path + ": " + error.what());
  }
}

}  // namespace ferrolt::test::replay
