// One load of the real plugin for a test: a fresh log folder, the library
// loaded and initialised by the test game host, drives replayed into it, and
// after shutdown the records it wrote, read back from the files.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "game_host.h"
#include "replay.h"
#include "support.h"

namespace ferrolt::test::replay {

// One line of the event log: its exact text and its members in file order.
struct LoggedRecord {
  std::string line;
  nlohmann::ordered_json json;

  std::string type() const { return json.value("type", ""); }
  // The member names in the order they were written.
  std::vector<std::string> keys() const;
  // The exact text of one member's value, e.g. "3.00" or "[1.00,2.00,3.00]".
  std::string raw(const std::string& key) const;
};

class PluginDrive {
 public:
  // Points XDG_DATA_HOME at a fresh folder, loads the library and calls init
  // (which must succeed) with `params`.
  explicit PluginDrive(const GameParams& params = {});
  ~PluginDrive();
  PluginDrive(const PluginDrive&) = delete;
  PluginDrive& operator=(const PluginDrive&) = delete;

  GameHost& host() { return *host_; }
  DriveReplay& replay() { return *replay_; }
  void play(const std::string& text) { replay_->play_text(text); }
  // A drive of the library by file name, e.g. "standing.drive".
  void play_drive(const std::string& name);

  // Calls shutdown, which drains the writers; afterwards the records can be read.
  void finish();

  std::string log_folder() const;
  // Every record of the event log, in file order.
  std::vector<LoggedRecord> records() const;
  // The records a drive produced: everything but the lifecycle records.
  std::vector<LoggedRecord> drive_records() const;
  std::vector<LoggedRecord> records_of(const std::string& type) const;
  // The live snapshot file's text, if it exists.
  std::optional<std::string> live_text() const;

 private:
  TempDir data_;
  std::unique_ptr<GameHost> host_;
  std::unique_ptr<DriveReplay> replay_;
  bool finished_ = false;
};

// The types of the records, in order.
std::vector<std::string> types_of(const std::vector<LoggedRecord>& records);

}  // namespace ferrolt::test::replay
