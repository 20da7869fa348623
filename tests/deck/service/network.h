// What the network tests share: the relay with its test control, a data
// folder for the test build of the Deck tool, and the environment a child
// gets (the service origin, no proxy from the machine's own environment).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/crypto.h"
#include "processes.h"
#include "relay_process.h"
#include "state/state.h"
#include "support.h"

namespace ferrolt::test {

inline const std::string kDomain = FERROLT_SERVICE_DOMAIN;
inline const std::string kUnreachable =
    "Could not reach " + kDomain + ". Trips wait on the Deck and are sent when it is online.";
inline std::string error_with_status(int status) {
  return kDomain + " answered with an error (" + std::to_string(status) + ").";
}
inline const std::string kPki = FERROLT_TEST_PKI;

inline int64_t now_ms_for_test() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The child's environment: the origin, and none of the proxy variables
// unless the test names them.
inline EnvChanges network_env(const std::string& url, const EnvChanges& extra = {}) {
  EnvChanges env{{"FERROLT_SERVICE_URL", url}};
  for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                           "http_proxy", "NO_PROXY", "no_proxy"}) {
    env[name] = std::nullopt;
  }
  for (const auto& [name, value] : extra) env[name] = value;
  return env;
}

// A request as the relay recorded it.
struct Recorded {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;
  std::string body;
};

// The relay on loopback with its test control.
class Relay {
 public:
  Relay() = default;

  std::string url() const { return process_.url(); }
  int port() const { return process_.port(); }
  RelayProcess& process() { return process_; }

  HttpsAnswer call(const std::string& method, const std::string& path, const std::string& body = "",
                   const std::string& token = "") const {
    std::map<std::string, std::string> headers;
    if (!body.empty()) headers["content-type"] = "application/json";
    if (!token.empty()) headers["authorization"] = "Bearer " + token;
    return https_request(url(), method, path, headers, body);
  }

  void rule(const nlohmann::json& rule) const {
    const HttpsAnswer answer = call("POST", "/test/rules", rule.dump());
    ASSERT_LT(answer.status, 300) << answer.body;
  }

  std::vector<Recorded> requests() const {
    const HttpsAnswer answer = call("GET", "/test/requests");
    std::vector<Recorded> out;
    const nlohmann::json recorded_list = nlohmann::json::parse(answer.body);
    for (const auto& item : recorded_list.at("requests")) {
      Recorded recorded{item.at("method"), item.at("path"), {}, {}};
      for (const auto& [name, value] : item.at("headers").items()) {
        recorded.headers[name] = value.get<std::string>();
      }
      const auto body = crypto::base64_decode(item.at("body_base64").get<std::string>());
      if (body) recorded.body.assign(body->begin(), body->end());
      out.push_back(std::move(recorded));
    }
    return out;
  }

  void clear() const {
    call("DELETE", "/test/requests");
    call("DELETE", "/test/rules");
  }

 private:
  RelayProcess process_;
};

// A data folder for the test build of the Deck tool.
struct DeckData {
  TempDir dir;
  std::string data = dir / "data";

  RunResult deck(const std::string& command, const std::string& url,
                 const EnvChanges& extra = {}) const {
    return run(FERROLT_DECK_TESTNET_BINARY,
               {command, "--data", data, "--plugin-files", dir.path(), "--home", dir.path()},
               network_env(url, extra));
  }
  // The driver around upload_piece and fetch_status, on this folder's Config.
  RunResult driver(const std::vector<std::string>& args, const std::string& url,
                   const EnvChanges& extra = {}) const {
    std::vector<std::string> all = {args.at(0), data + "/config.json"};
    all.insert(all.end(), args.begin() + 1, args.end());
    return run(FERROLT_SERVICE_DRIVER, all, network_env(url, extra));
  }

  State state() const { return load_state(data + "/state.json"); }
  Config config() const { return load_config(data + "/config.json"); }
  void save(const State& state) const {
    make_dirs(data);
    ASSERT_TRUE(save_state(data + "/state.json", state).ok());
  }
  void save(const Config& config) const {
    make_dirs(data);
    ASSERT_TRUE(save_config(data + "/config.json", config).ok());
  }
};

inline nlohmann::json line_of(const RunResult& result) {
  return nlohmann::json::parse(result.out, nullptr, false);
}

inline std::string error_of(const RunResult& result) {
  const nlohmann::json line = line_of(result);
  return line.is_object() && line.contains("error") ? line["error"].get<std::string>() : "";
}

}  // namespace ferrolt::test

namespace ferrolt::test {

// A PC key text that decodes: the public key of a fresh X25519 secret.
inline std::string fresh_pc_key() {
  crypto::Key secret;
  EXPECT_TRUE(crypto::random_bytes(secret.span()).ok());
  const crypto::PublicKey key = crypto::x25519_base(secret);
  return crypto::base64url_encode(key);
}

// The lookup and the secret of a displayed code "LOOKUP-SECR-ETSE-CRET".
inline std::pair<std::string, std::string> split_code(const std::string& code) {
  std::string secret;
  for (char c : code.substr(7)) {
    if (c != '-') secret.push_back(c);
  }
  return {code.substr(0, 6), secret};
}

struct Linked {
  int64_t device_id = 0;
  std::string pc_token;
  std::string pc_key;
};

// The whole link as a user makes it: pair-start, the PC registering its key
// with the code's confirmation, pair-poll.
inline Linked link_deck(const Relay& relay, const DeckData& deck) {
  const RunResult started = deck.deck("pair-start", relay.url());
  EXPECT_EQ(started.status, 0) << started.out;
  const auto [lookup, secret] = split_code(line_of(started).value("code", ""));
  Linked linked;
  linked.pc_key = fresh_pc_key();
  const nlohmann::json registration = {
      {"lookup", lookup},
      {"pc_key", linked.pc_key},
      {"key_mac", crypto::pairing_mac(secret, lookup, linked.pc_key)}};
  const HttpsAnswer answer = relay.call("POST", "/v1/pc/link", registration.dump());
  EXPECT_EQ(answer.status, 201) << answer.body;
  const nlohmann::json made = nlohmann::json::parse(answer.body, nullptr, false);
  if (made.is_object()) {
    linked.device_id = made.value("device_id", int64_t{0});
    linked.pc_token = made.value("pc_token", "");
  }
  const RunResult polled = deck.deck("pair-poll", relay.url());
  EXPECT_EQ(polled.out, "{\"linked\":true,\"ok\":true}\n");
  return linked;
}

}  // namespace ferrolt::test
