/*
 * Lets tests steer a relay over HTTP and look at what it received. Rules arrive as JSON, are
 * checked in full, and are kept in order with a use count. The request hook answers its own
 * control endpoints first; any other request is recorded, then matched against the rules, and can
 * end up delayed, dropped, answered with a made-up response or passed on. Rules and recorded
 * requests share one mutex, so each operation on them is atomic, but recording a request and
 * taking its action are two separate steps.
 */
#include "test_control/test_control.h"

#include "core/tokens.h"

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

// Stricter than the value check: an empty name, a space, a control character, a colon or a byte
// from 0x7f up is refused, since a colon or a space would change where the name ends on the wire.
bool is_header_name(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  }
  return true;
}

// Turns the JSON action into a RuleAction, or fails at the first bad field. Types are tested
// before each get<>(), because nlohmann::json throws on a type mismatch and a bad rule should come
// back as a failure instead. Unknown keys are ignored.
Result<RuleAction> parse_action(const json& action) {
  if (!action.is_object()) return fail("\"action\" must be an object.");
  RuleAction parsed;
  if (action.contains("delay_ms")) {
    const json& delay = action["delay_ms"];
    const std::optional<int64_t> ms = json_int64(delay);
    if (!ms || *ms < 0 || *ms > 600000) {
      return fail("\"delay_ms\" must be an integer from 0 to 600000.");
    }
    parsed.delay_ms = *ms;
  }
  // An absent flag leaves the field at its default of false and counts as success.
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
  // Must be read before "status", whose allowed range and default depend on whether a redirect was
  // given.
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
    // With a redirect only 300 to 399 is accepted, otherwise 200 to 599. So status 200 with a
    // redirect fails, and a redirect alone gets 307 below.
    const int low = parsed.redirect ? 300 : 200;
    const int high = parsed.redirect ? 399 : 599;
    const std::optional<int64_t> code = json_int64(status);
    if (!code || *code < low || *code > high) {
      return fail("\"status\" must be an integer from " + std::to_string(low) + " to " +
                  std::to_string(high) + ".");
    }
    parsed.status = static_cast<int>(*code);
  } else if (parsed.redirect) {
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
  // A redirect's status belongs to the redirect, so the pair counts as one answer: redirect with
  // status 302 gives 1, while drop with status 500 gives 2 and is refused. A delay is not counted,
  // so it may go with any single answer or stand alone.
  const int answers = int{parsed.status.has_value() && !parsed.redirect} + int{parsed.drop} +
                      int{parsed.oversized_head} + int{parsed.oversized_body} +
                      int{parsed.redirect.has_value()};
  if (answers > 1) return fail("An action answers in one way only.");
  if (answers == 0 && parsed.delay_ms == 0) return fail("The action does nothing.");
  return parsed;
}

}  // namespace

// Builds the whole rule in a local and takes the lock only to append it, so a rule that fails
// leaves the list unchanged. New rules go to the end and therefore rank below the earlier ones.
Status TestControl::add_rule(const json& rule) {
  if (!rule.is_object()) return fail("A rule must be a JSON object.");
  Rule parsed;
  // A null method means the same as none: the rule matches any method.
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
    const std::optional<int64_t> count = json_int64(times);
    // Zero is refused, so each stored rule has at least one use left or is unlimited; take_action
    // relies on this.
    if (!count || (*count < 1 && *count != -1)) {
      return fail("\"times\" must be a positive integer or -1.");
    }
    parsed.times = *count;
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

// Matching and counting happen under one lock, so two simultaneous requests cannot both spend a
// rule's last use. The method is compared case-sensitively. An earlier rule hides later ones until
// it is used up: a rule with times 2 followed by another for the same path serves two requests,
// and the third gets the second rule.
std::optional<RuleAction> TestControl::take_action(std::string_view method, std::string_view path) {
  std::lock_guard lock(mutex_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (it->method && *it->method != method) continue;
    const bool matches =
        it->prefix ? path.substr(0, it->path.size()) == it->path : path == it->path;
    if (!matches) continue;
    // Copied before the erase below, which destroys the rule. Erasing invalidates the iterator,
    // which is harmless only because the function returns at once.
    RuleAction action = it->action;
    // An unlimited rule holds -1, fails the first test and is neither counted down nor erased.
    if (it->times > 0 && --it->times == 0) rules_.erase(it);
    return action;
  }
  return std::nullopt;
}

void TestControl::record(RecordedRequest request) {
  std::lock_guard lock(mutex_);
  recorded_.push_back(std::move(request));
}

// Builds a JSON copy of the record, oldest request first, and leaves the record itself in place.
// The lock is held throughout, so requests arriving meanwhile wait to be recorded.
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
    // The body may hold arbitrary bytes while JSON strings must be UTF-8, hence the base64.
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

std::optional<int64_t> json_int64(const json& value) {
  // Tested first because is_number_integer() is also true for unsigned values, and a
  // get<int64_t>() on one above INT64_MAX would change its value. A number written with a
  // fraction, such as 5.0, is no integer here and yields nullopt.
  if (value.is_number_unsigned()) {
    const uint64_t unsigned_value = value.get<uint64_t>();
    if (unsigned_value > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(unsigned_value);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;
}

HeaderList oversized_headers() {
  HeaderList headers;
  const std::string filler(1024, 'f');
  // 70 values of 1024 bytes make 71680 bytes, above the 65536 of 64 KiB even without the names.
  for (int i = 0; i < 70; ++i) headers.emplace_back("x-filler-" + std::to_string(i), filler);
  return headers;
}

std::string oversized_json_body() {
  std::string body = R"({"message":"This answer is too large.","filler":")";
  // The filler alone is over 10 MiB by 1024 bytes. The opening text ends inside the "filler"
  // string, and the line after this closes it, so the result is still valid JSON.
  body.append(10 * 1024 * 1024 + 1024, 'f');
  body += "\"}";
  return body;
}

}  // namespace ferrolt::relay

namespace ferrolt::relay {
namespace {

using nlohmann::json;

// The decoded value of the first query parameter `name`, "" when absent.
std::string query_param(std::string_view query, std::string_view name) {
  // Walks the pairs between '&' signs. When '&' or '=' is missing, find gives npos and substr
  // takes the whole rest, so a bare name matches too and yields "". Names are compared without
  // decoding; only the value is decoded.
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      return eq == std::string_view::npos ? std::string()
                                          : percent_decoded(pair.substr(eq + 1), true);
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return std::string();
}

// Connects TestControl to the server's hook interface. It keeps a reference to the clock, which
// must outlive it, and has no lock of its own: the rules and the record are guarded inside
// TestControl.
class TestControlHook final : public RequestHook {
 public:
  explicit TestControlHook(RelayClock& clock) : clock_(clock) {}

  HookVerdict inspect(const Request& req) override {
    const std::string_view path = req.path();
    // Control endpoints return before recording and matching, so a catch-all rule cannot block the
    // request that would delete it, and reading the record does not add to it.
    if (path == "/test/rules" || path == "/test/requests" || path == "/test/clock") {
      return HookVerdict{0, false, control(req, path)};
    }
    // Recorded before the rules apply, so dropped requests show up in the record as well.
    record(req);
    HookVerdict verdict;
    if (std::optional<RuleAction> action = control_.take_action(req.method, path)) {
      verdict.delay_ms = action->delay_ms;
      // A pure delay falls through with delay_ms kept in the verdict, so a hop request can be both
      // delayed and redirected.
      if (action->answers()) {
        if (action->drop) {
          verdict.drop = true;
        } else {
          verdict.response = answer_of(*action);
        }
        return verdict;
      }
    }
    if (starts_with(path, "/test/hop/")) verdict.response = hop(req, path);
    return verdict;
  }

 private:
  void record(const Request& req) {
    RecordedRequest recorded{
        req.method, std::string(req.path()), std::string(req.query()), {}, req.body};
    // Lowering the names lets recorded() join repeated headers that differ only in case.
    for (const auto& [name, value] : req.headers) recorded.headers.emplace_back(lower(name), value);
    control_.record(std::move(recorded));
  }

  Response control(const Request& req, std::string_view path) {
    if (path == "/test/rules" && req.method == "POST") {
      // With exceptions turned off, parse returns a discarded value for malformed input, which is
      // tested next.
      json rule = json::parse(req.body, nullptr, false);
      if (rule.is_discarded()) return error_answer(400, "The rule must be JSON.");
      if (Status added = control_.add_rule(rule); !added) return error_answer(400, added.error());
      return json_answer(201, json::object());
    }
    if (path == "/test/rules" && req.method == "DELETE") {
      control_.clear_rules();
      return json_answer(200, json::object());
    }
    if (path == "/test/requests" && req.method == "GET") {
      return json_answer(200, control_.recorded());
    }
    if (path == "/test/requests" && req.method == "DELETE") {
      control_.clear_recorded();
      return json_answer(200, json::object());
    }
    if (path == "/test/clock" && req.method == "POST") {
      json request = json::parse(req.body, nullptr, false);
      // A discarded parse result is not an object, so malformed JSON ends in the same 400 as a
      // missing or non-integer value.
      const std::optional<int64_t> advance = request.is_object() && request.contains("advance_ms")
                                                 ? json_int64(request["advance_ms"])
                                                 : std::nullopt;
      if (!advance || *advance < 0 || *advance > int64_t{1} << 50) {
        return error_answer(400, "\"advance_ms\" must be a non-negative integer.");
      }
      const int64_t offset = clock_.advance(*advance);
      return json_answer(200, json{{"offset_ms", offset}, {"now_ms", clock_.now_ms()}});
    }
    return error_answer(405, "This test endpoint does not take this method.");
  }

  // Expects an action that answers and does not drop. The oversized forms come first and use fixed
  // contents, ignoring the rule's own body and headers.
  static Response answer_of(const RuleAction& action) {
    if (action.oversized_head) {
      Response response{200, oversized_headers(), "{}", false, nullptr};
      response.headers.emplace_back("Content-Type", kJsonType);
      return response;
    }
    if (action.oversized_body) {
      return Response{400, {{"Content-Type", kJsonType}}, oversized_json_body(), false, nullptr};
    }
    Response response;
    // Status is set by this point: the remaining answers are a plain status or a redirect, and
    // parse_action gives a redirect 307 when none was named.
    response.status = *action.status;
    if (action.redirect) response.headers.emplace_back("Location", *action.redirect);
    bool has_type = false;
    for (const auto& [name, value] : action.headers) {
      if (equals_ignoring_case(name, "content-type")) has_type = true;
      response.headers.emplace_back(name, value);
    }
    // JSON is only the default type: a Content-Type from the rule, in any letter case, wins, and
    // an empty body gets none.
    if (!action.body.empty() && !has_type) response.headers.emplace_back("Content-Type", kJsonType);
    response.body = action.body;
    return response;
  }

  // Each hop redirects to the next lower number with the query unchanged, and hop 0 redirects to
  // the decoded "to". For example /test/hop/2?to=/x leads to /test/hop/1?to=/x, /test/hop/0?to=/x
  // and then /x, three redirects in all.
  static Response hop(const Request& req, std::string_view path) {
    const std::optional<int64_t> n =
        parse_sequence(path.substr(std::string_view("/test/hop/").size()));
    if (!n || *n < 0) return error_answer(400, "A hop count is a non-negative number.");
    Response response{307, {}, {}, false, nullptr};
    if (*n > 0) {
      std::string location = "/test/hop/" + std::to_string(*n - 1);
      if (const std::string_view query = req.query(); !query.empty()) {
        location += "?";
        location += query;
      }
      response.headers.emplace_back("Location", location);
      return response;
    }
    const std::string to = query_param(req.query(), "to");
    // Checked after decoding, since an encoded %0D%0A only becomes a line break then and would end
    // the Location header early.
    if (to.empty() || to.find_first_of("\r\n") != std::string::npos) {
      return error_answer(400, "The last hop needs a \"to\" path.");
    }
    response.headers.emplace_back("Location", to);
    return response;
  }

  RelayClock& clock_;
  TestControl control_;
};

}  // namespace

std::unique_ptr<RequestHook> make_test_control_hook(RelayClock& clock) {
  return std::make_unique<TestControlHook>(clock);
}

}  // namespace ferrolt::relay
