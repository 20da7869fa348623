// Test control (only with --test-control): rules that make the relay
// misbehave for chosen requests, and the record of the requests it received.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace ferrolt::relay {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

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

// Header values for an oversized head, and a JSON body above 10 MiB.
HeaderList oversized_headers();
std::string oversized_json_body();

}  // namespace ferrolt::relay
