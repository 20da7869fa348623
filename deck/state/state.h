// The Deck tool's persistent records: config.json (the link to the service)
// and state.json (sending progress, the pending link attempt, last outcome).
// Loading never fails: a missing or damaged file gives the defaults. Saving
// replaces the file atomically with a fixed, byte-exact layout.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace ferrolt {

struct Config {
  std::optional<int64_t> device_id;
  std::optional<std::string> token;
  std::optional<std::string> pc_key;  // 43 characters of unpadded base64url, as received
  bool photos_off = false;

  bool operator==(const Config&) const = default;
};

// A pending link attempt.
struct Pairing {
  std::string lookup;
  std::string secret;
  std::string poll;
  int64_t created_ms = 0;

  bool operator==(const Pairing&) const = default;
};

// Progress of one photo whose sending has begun (or that was judged unsendable).
struct PhotoSent {
  uint64_t size = 0;
  int64_t modified_ms = 0;
  std::string sha256;
  uint64_t sent = 0;

  bool operator==(const PhotoSent&) const = default;
};

struct State {
  std::map<std::string, uint64_t> offsets;  // cursor key -> bytes sent
  int64_t next_seq = 0;
  std::map<std::string, int64_t> game_logs;  // game id -> mtime of the last accepted excerpt
  std::optional<Pairing> pairing;
  std::optional<int64_t> last_upload_ms;
  std::optional<std::string> last_error;
  std::map<std::string, PhotoSent> photos;  // upload name -> progress
  std::optional<int64_t> photos_since_ms;
  std::optional<bool> pc_photos;
  std::optional<int64_t> last_photo_ms;

  bool operator==(const State&) const = default;
};

// Parse the file's bytes; nullopt when they are damaged.
std::optional<State> parse_state(std::string_view text);
std::optional<Config> parse_config(std::string_view text);

State load_state(const std::string& path);
Config load_config(const std::string& path);

std::string serialize_state(const State& state);
std::string serialize_config(const Config& config);

Status save_state(const std::string& path, const State& state);
Status save_config(const std::string& path, const Config& config);

// Writes `bytes` to the target's sibling with the extension "tmp", flushes it
// to stable storage, narrows it to 0600 and renames it over the target. The
// target keeps its old content on any failure.
Status write_file_atomically(const std::string& target, std::string_view bytes);

}  // namespace ferrolt
