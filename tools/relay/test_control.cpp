/*
 * Lets a test script how requests are answered and read back which requests came in. Rules arrive
 * as JSON, are checked in full and then queued; take_action hands out the action of the first rule
 * that fits a request and uses up one of its times. Requests passed to record are kept until
 * cleared and come back as one JSON document. The rules and the record share one mutex, which each
 * public method takes itself. Two free functions build an oversized head and an oversized body.
 */
#include "test_control.h"

#include "tokens.h"

namespace ferrolt::relay {
namespace {

using nlohmann::json;

// Header names and values go onto the wire as they are: nothing that could
// end a header line or the head.
bool is_header_safe(std::string_view text) {
  for (unsigned char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

bool is_header_name(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  }
  return true;
}

// Fields are checked one by one and the first bad one ends parsing with its message. Redirect has
// to be read before status, because it decides which status range is allowed and whether a default
// is filled in.
Result<RuleAction> parse_action(const json& action) {
  if (!action.is_object()) return fail("\"action\" must be an object.");
  RuleAction parsed;
  if (action.contains("delay_ms")) {
    const json& delay = action["delay_ms"];
    // The type test comes first so that get is reached only for an integer; on a string it would
    // throw instead of giving this message.
    if (!delay.is_number_integer() || delay.get<int64_t>() < 0 || delay.get<int64_t>() > 600000) {
      return fail("\"delay_ms\" must be an integer from 0 to 600000.");
    }
    parsed.delay_ms = delay.get<int64_t>();
  }
  // An absent flag leaves the default in place and counts as success.
  auto flag = [&](const char* name, bool& into) -> Status {
    if (!action.contains(name)) return {};
    if (!action[name].is_boolean()) return fail(std::string("\"") + name + "\" must be a boolean.");
    into = action[name].get<bool>();
    return {};
  };
  for (auto [name, into] : {std::pair<const char*, bool*>{"drop", &parsed.drop},
                            {"oversized_head", &parsed.oversized_head},
                            {"oversized_body", &parsed.oversized_body}}) {
    if (Status ok = flag(name, *into); !ok) return ok.failure();
  }
  if (action.contains("redirect")) {
    const json& to = action["redirect"];
    if (!to.is_string() || to.get<std::string>().empty() ||
        !is_header_safe(to.get<std::string>())) {
      return fail("\"redirect\" must be a URL without line breaks.");
    }
    parsed.redirect = to.get<std::string>();
  }
  if (action.contains("status")) {
    const json& status = action["status"];
    const int low = parsed.redirect ? 300 : 200;
    const int high = parsed.redirect ? 399 : 599;
    if (!status.is_number_integer() || status.get<int64_t>() < low ||
        status.get<int64_t>() > high) {
      return fail("\"status\" must be an integer from " + std::to_string(low) + " to " +
                  std::to_string(high) + ".");
    }
    parsed.status = status.get<int>();
  } else if (parsed.redirect) {
    // 307 makes a client repeat the same method and body at the new address.
    parsed.status = 307;
  }
  if (action.contains("body")) {
    if (!action["body"].is_string()) return fail("\"body\" must be a string.");
    parsed.body = action["body"].get<std::string>();
  }
  if (action.contains("headers")) {
    const json& headers = action["headers"];
    if (!headers.is_object()) return fail("\"headers\" must be an object of strings.");
    for (const auto& [name, value] : headers.items()) {
      if (!value.is_string() || !is_header_name(name) ||
          !is_header_safe(value.get<std::string>())) {
        return fail("\"headers\" must map header names to values without line breaks.");
      }
      parsed.headers.emplace_back(name, value.get<std::string>());
    }
  }
  // A status given along with a redirect belongs to it and isn't counted twice: redirect with
  // status 302 makes 1, but status 503 with drop makes 2 and is refused. A delay is not an answer,
  // so it may stand alone or go with one; a body or headers alone do nothing.
  const int answers = int{parsed.status.has_value() && !parsed.redirect} + int{parsed.drop} +
                      int{parsed.oversized_head} + int{parsed.oversized_body} +
                      int{parsed.redirect.has_value()};
  if (answers > 1) return fail("An action answers in one way only.");
  if (answers == 0 && parsed.delay_ms == 0) return fail("The action does nothing.");
  return parsed;
}

}  // namespace

// The whole rule is parsed before the lock is taken, so a refused rule leaves the list untouched
// and parsing holds up no request.
Status TestControl::add_rule(const json& rule) {
  if (!rule.is_object()) return fail("A rule must be a JSON object.");
  Rule parsed;
  // A missing or null method leaves the field unset, which take_action reads as any method.
  if (rule.contains("method") && !rule["method"].is_null()) {
    if (!rule["method"].is_string()) return fail("\"method\" must be a string.");
    parsed.method = rule["method"].get<std::string>();
  }
  if (!rule.contains("path") || !rule["path"].is_string()) {
    return fail("\"path\" must be a string.");
  }
  parsed.path = rule["path"].get<std::string>();
  if (!parsed.path.empty() && parsed.path.back() == '*') {
    parsed.path.pop_back();
    parsed.prefix = true;
  }
  if (rule.contains("times")) {
    const json& times = rule["times"];
    if (!times.is_number_integer() || (times.get<int64_t>() < 1 && times.get<int64_t>() != -1)) {
      return fail("\"times\" must be a positive integer or -1.");
    }
    parsed.times = times.get<int64_t>();
  }
  if (!rule.contains("action")) return fail("\"action\" is missing.");
  Result<RuleAction> action = parse_action(rule["action"]);
  if (!action) return action.failure();
  parsed.action = std::move(action.value());
  std::lock_guard lock(mutex_);
  rules_.push_back(std::move(parsed));
  return {};
}

void TestControl::clear_rules() {
  std::lock_guard lock(mutex_);
  rules_.clear();
}

// Rules are tried in the order they were added, so an earlier broad rule hides a later narrow one
// until it is used up. Finding and counting down happen under one lock, so two threads can't both
// take a rule's last use.
std::optional<RuleAction> TestControl::take_action(std::string_view method, std::string_view path) {
  std::lock_guard lock(mutex_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (it->method && *it->method != method) continue;
    const bool matches =
        it->prefix ? path.substr(0, it->path.size()) == it->path : path == it->path;
    if (!matches) continue;
    // Copied first, since erasing the rule below destroys the original.
    RuleAction action = it->action;
    // With times 2 the first match leaves 1 and the second reaches 0 and removes the rule. A rule
    // with -1 fails the first test and stays until clear_rules.
    if (it->times > 0 && --it->times == 0) rules_.erase(it);
    return action;
  }
  return std::nullopt;
}

void TestControl::record(RecordedRequest request) {
  std::lock_guard lock(mutex_);
  recorded_.push_back(std::move(request));
}

json TestControl::recorded() const {
  std::lock_guard lock(mutex_);
  json requests = json::array();
  for (const RecordedRequest& request : recorded_) {
    json headers = json::object();
    for (const auto& [name, value] : request.headers) {
      // A repeated header reads as its values joined, as HTTP allows.
      if (headers.contains(name)) {
        headers[name] = headers[name].get<std::string>() + ", " + value;
      } else {
        headers[name] = value;
      }
    }
    // The body goes out as base64 because JSON strings hold Unicode text and a body may be
    // arbitrary bytes.
    requests.push_back({{"method", request.method},
                        {"path", request.path},
                        {"query", request.query},
                        {"headers", std::move(headers)},
                        {"body_base64", base64_encode(request.body)}});
  }
  return json{{"requests", std::move(requests)}};
}

void TestControl::clear_recorded() {
  std::lock_guard lock(mutex_);
  recorded_.clear();
}

HeaderList oversized_headers() {
  HeaderList headers;
  const std::string filler(1024, 'f');
  // The values alone come to 70 * 1024 = 71680 bytes, more than 64 KiB. The numbered names keep
  // the headers distinct.
  for (int i = 0; i < 70; ++i) headers.emplace_back("x-filler-" + std::to_string(i), filler);
  return headers;
}

std::string oversized_json_body() {
  std::string body = R"({"message":"This answer is too large.","filler":")";
  // The filler is 10 MiB plus 1 KiB, 10486784 bytes, and the body stays well-formed JSON, so size
  // is the only thing wrong with it.
  body.append(10 * 1024 * 1024 + 1024, 'f');
  body += "\"}";
  return body;
}

}  // namespace ferrolt::relay
