// A linked Deck and its PC on loopback: a relay with test control, a PC key
// pair made here, config.json written with the device's token, and ways to
// run the Deck test build, steer the relay and open what reached the inbox.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "opener/opener.h"
#include "relay_process.h"
#include "state/state.h"
#include "support.h"

namespace ferrolt::test {

struct HttpAnswer {
  int status = 0;
  std::string body;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// One piece as the PC opens it.
struct ReceivedPiece {
  int64_t seq = 0;
  nlohmann::json content;
};

// Pieces applied the way the PC rebuilds files: lines at their offset in
// source/file, photo slices at their offset.
struct Rebuilt {
  std::map<std::string, std::string> logs;       // "source/file" -> bytes
  std::map<std::string, std::string> photos;     // photo name -> bytes
  std::map<std::string, std::string> game_logs;  // game -> last excerpt
};

class SyncTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string home = dir / "home";
  std::string data = dir / "data";
  std::string plugin_files = dir / "plugin-files";
  RelayProcess relay;
  opener::PcKeyPair pc = opener::make_pc_key_pair();
  int64_t device_id = 0;
  std::string device_token;
  std::string pc_token;

  // Folders made and the Deck linked directly through the relay's endpoints.
  void SetUp() override;
  void link_directly();

  std::string native_logs() const { return home + "/.local/share/Ferrolt/logs"; }
  std::string ets2_user_data() const { return home + "/.local/share/Euro Truck Simulator 2"; }
  std::string ets2_screenshots() const { return ets2_user_data() + "/screenshot"; }

  HttpAnswer request(const std::string& method, const std::string& path,
                     const std::string& bearer = "", const std::string& body = "");
  HttpAnswer pc_request(const std::string& method, const std::string& path,
                        const std::string& body = "") {
    return request(method, path, pc_token, body);
  }

  // Test control of the relay.
  void add_rule(const nlohmann::json& rule);
  std::vector<nlohmann::json> recorded_requests();
  void forget_requests();
  // How many recorded requests have this method and a path with this start.
  int count_requests(const std::string& method, const std::string& path_start);

  // Runs a Deck command through the test build against the relay.
  RunResult deck(const std::string& command) const;
  RunResult sync() const { return deck("sync"); }

  State state() const { return load_state(data + "/state.json"); }
  Config config() const { return load_config(data + "/config.json"); }
  void write_state(const State& state) const;

  // The waiting pieces, opened, in sequence order; acknowledged when asked.
  std::vector<ReceivedPiece> received(bool acknowledge = true);

  static void apply(Rebuilt& rebuilt, const ReceivedPiece& piece);
};

// "{"more":M,"ok":true,"sent":N}\n"
std::string sync_line(bool more, int sent);

}  // namespace ferrolt::test
