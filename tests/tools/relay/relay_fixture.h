// One relay per test, and short ways to call its endpoints.
#pragma once

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "relay_process.h"

namespace ferrolt::test {

using nlohmann::json;

inline const std::string kPoll = "PPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPP";
inline const std::string kPcKey = "KKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKA";
inline const std::string kKeyMac(64, 'e');

inline std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : digest) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

struct RelayFixture : ::testing::Test {
  RelayProcess relay;

  HttpsAnswer call(const std::string& method, const std::string& path, const std::string& body = "",
                   std::map<std::string, std::string> headers = {}) {
    return https_request(relay.url(), method, path, headers, body);
  }
  HttpsAnswer post_json(const std::string& path, const json& body) {
    return call("POST", path, body.dump(), {{"Content-Type", "application/json; charset=utf-8"}});
  }
  HttpsAnswer with_token(const std::string& method, const std::string& path,
                         const std::string& token, const std::string& body = "") {
    return call(method, path, body, {{"Authorization", "Bearer " + token}});
  }
  HttpsAnswer put_piece(const LinkedDevice& device, long long seq, const std::string& bytes) {
    return with_token("PUT", "/v1/deck/inbox/" + std::to_string(seq), device.device_token, bytes);
  }
  json pc_json(const LinkedDevice& device, const std::string& path) {
    const HttpsAnswer answer = with_token("GET", path, device.pc_token);
    EXPECT_EQ(answer.status, 200) << path << " " << answer.body;
    return json::parse(answer.body, nullptr, false);
  }
  HttpsAnswer ack(const LinkedDevice& device, long long seq, const std::string& sha256) {
    return with_token("POST", "/v1/pc/pieces/" + std::to_string(seq) + "/ack", device.pc_token,
                      json{{"sha256", sha256}}.dump());
  }
  HttpsAnswer add_rule(const json& rule) { return post_json("/test/rules", rule); }
};

// Every error answer is a JSON object with a string "message".
inline ::testing::AssertionResult has_message(const HttpsAnswer& answer) {
  const json body = json::parse(answer.body, nullptr, false);
  if (body.is_object() && body.contains("message") && body["message"].is_string() &&
      !body["message"].get<std::string>().empty()) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "no message in " << answer.status << " " << answer.body;
}

}  // namespace ferrolt::test
