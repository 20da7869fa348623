// Test control (only with --test-control): rules that make the relay
// misbehave for chosen requests, and the record of the requests it received.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "core/http_message.h"
#include "core/relay_clock.h"
#include "server/request_hook.h"

namespace ferrolt::relay {

struct RuleAction {
  int64_t delay_ms = 0;
  std::optional<int> status;  // answer with this status (and body, headers)
  std::string body;
  HeaderList headers;
  bool drop = false;                    // close the connection without an answer
  bool oversized_head = false;          // 200 with more than 64 KiB of headers
  bool oversized_body = false;          // 400 with a JSON body above 10 MiB
  std::optional<std::string> redirect;  // Location, with `status` (default 307)

  // False for a pure delay, after which the request goes on normally.
  bool answers() const {
    return status.has_value() || drop || oversized_head || oversized_body || redirect.has_value();
  }
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;
  HeaderList headers;  // names in lower case
  std::string body;
};

class TestControl {
 public:
  // Adds a rule from its JSON form; a failure names what is wrong with it.
  Status add_rule(const nlohmann::json& rule);
  void clear_rules();
  // The action of the first rule matching the request, counting one use.
  std::optional<RuleAction> take_action(std::string_view method, std::string_view path);

  void record(RecordedRequest request);
  nlohmann::json recorded() const;
  void clear_recorded();

 private:
  struct Rule {
    std::optional<std::string> method;
    std::string path;
    bool prefix = false;
    int64_t times = 1;  // -1: for ever
    RuleAction action;
  };

  mutable std::mutex mutex_;
  std::vector<Rule> rules_;
  std::vector<RecordedRequest> recorded_;
};

// A JSON integer that fits a signed 64-bit value (a larger unsigned one does not).
std::optional<int64_t> json_int64(const nlohmann::json& value);

// Header values for an oversized head, and a JSON body above 10 MiB.
HeaderList oversized_headers();
std::string oversized_json_body();

// Test control as the server's request hook: its own endpoints (/test/rules,
// /test/requests, /test/clock), the record of every other request, the rules
// and /test/hop/<n>. `clock` is the relay's, moved by /test/clock.
std::unique_ptr<RequestHook> make_test_control_hook(RelayClock& clock);

}  // namespace ferrolt::relay
