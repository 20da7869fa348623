#include "pc/receive.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "common/sys.h"
#include "crypto/crypto.h"
#include "opener/opener.h"
#include "pc/files.h"
#include "pc/pc.h"
#include "pc/relay_client.h"
#include "pc/store.h"

namespace ferrolt::pc {

namespace {

// The Deck never sends a larger photo.
constexpr uint64_t kPhotoLimit = 33554432;

bool is_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_lower_hex_digest(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

using Json = nlohmann::json;

std::optional<std::string> string_member(const Json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<uint64_t> unsigned_member(const Json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<uint64_t>();
}

std::optional<int64_t> signed_member(const Json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_number_integer()) return std::nullopt;
  if (found->is_number_unsigned() && found->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  return found->get<int64_t>();
}

Failure bad_member(const char* name) {
  return fail(std::string("the piece has a missing or bad \"") + name + "\"");
}

}  // namespace

bool is_log_source(const std::string& source) {
  return source == "native" || source == "proton-eut2" || source == "proton-ats";
}

bool is_log_file_name(const std::string& name) {
  constexpr std::string_view prefix = "FerroltETS2-";
  constexpr std::string_view suffix = ".jsonl";
  return name.size() == prefix.size() + 8 + suffix.size() &&
         name.compare(0, prefix.size(), prefix) == 0 &&
         is_digits(std::string_view(name).substr(prefix.size(), 8)) &&
         name.compare(prefix.size() + 8, suffix.size(), suffix) == 0;
}

bool is_photo_name(const std::string& name) {
  std::string_view rest = name;
  if (rest.substr(0, 5) != "deck-") return false;
  rest.remove_prefix(5);
  if (rest.substr(0, 5) == "ets2_") {
    rest.remove_prefix(5);
  } else if (rest.substr(0, 4) == "ats_") {
    rest.remove_prefix(4);
  } else {
    return false;
  }
  return rest.size() == 22 && is_digits(rest.substr(0, 8)) && rest[8] == '_' &&
         is_digits(rest.substr(9, 6)) && rest[15] == '_' && is_digits(rest.substr(16, 2)) &&
         (rest.substr(18) == ".jpg" || rest.substr(18) == ".png");
}

Result<piece::PieceContent> parse_piece_content(const std::string& text) {
  const Json root = Json::parse(text, nullptr, false);
  if (root.is_discarded() || !root.is_object()) return fail("the piece's content is not JSON");
  piece::PieceContent content;
  const auto version = unsigned_member(root, "v");
  if (!version) return bad_member("v");
  if (*version != piece::kLogVersion && *version != piece::kPhotoVersion) {
    return fail("the piece has an unknown content version " + std::to_string(*version));
  }
  content.v = static_cast<uint32_t>(*version);

  if (content.v == piece::kPhotoVersion) {
    const auto photo = root.find("photo");
    if (photo == root.end() || !photo->is_object()) return bad_member("photo");
    piece::PhotoChunk chunk;
    const auto name = string_member(*photo, "name");
    if (!name || !is_photo_name(*name) || !is_plain_file_name(*name)) return bad_member("name");
    const auto size = unsigned_member(*photo, "size");
    if (!size || *size == 0 || *size > kPhotoLimit) return bad_member("size");
    const auto sha256 = string_member(*photo, "sha256");
    if (!sha256 || !is_lower_hex_digest(*sha256)) return bad_member("sha256");
    const auto offset = unsigned_member(*photo, "offset");
    if (!offset || *offset > *size) return bad_member("offset");
    const auto data = string_member(*photo, "data");
    if (!data) return bad_member("data");
    const auto bytes = crypto::base64_decode(*data);
    if (!bytes || bytes->size() > *size - *offset) return bad_member("data");
    chunk.name = *name;
    chunk.size = *size;
    chunk.sha256 = *sha256;
    chunk.offset = *offset;
    chunk.data = *data;
    content.photo = std::move(chunk);
    return content;
  }

  if (root.contains("photo")) return bad_member("photo");
  const auto source = string_member(root, "source");
  if (!source || !is_log_source(*source) || !is_plain_file_name(*source)) {
    return bad_member("source");
  }
  const auto file = string_member(root, "file");
  if (!file || !is_log_file_name(*file) || !is_plain_file_name(*file)) return bad_member("file");
  const auto offset = unsigned_member(root, "offset");
  if (!offset) return bad_member("offset");
  const auto lines = string_member(root, "lines");
  if (!lines || *offset > UINT64_MAX - lines->size() ||
      *offset + lines->size() > static_cast<uint64_t>(INT64_MAX)) {
    return bad_member("lines");
  }
  content.source = *source;
  content.file = *file;
  content.offset = *offset;
  content.lines = *lines;
  const auto game_logs = root.find("game_logs");
  if (game_logs == root.end() || !game_logs->is_array()) return bad_member("game_logs");
  for (const Json& entry : *game_logs) {
    if (!entry.is_object()) return bad_member("game_logs");
    const auto game = string_member(entry, "game");
    if (!game || (*game != "eut2" && *game != "ats") || !is_plain_file_name(*game + ".log")) {
      return bad_member("game");
    }
    const auto excerpt = string_member(entry, "lines");
    if (!excerpt) return bad_member("lines");
    const auto modified_ms = signed_member(entry, "modified_ms");
    if (!modified_ms) return bad_member("modified_ms");
    content.game_logs.push_back(piece::GameLogEntry{*game, *excerpt, *modified_ms});
  }
  return content;
}

namespace {

enum class Outcome { kApplied, kWaiting, kRefused };

struct Verdict {
  Outcome outcome = Outcome::kApplied;
  std::string reason;
};

Verdict applied() {
  return {Outcome::kApplied, {}};
}
Verdict waiting() {
  return {Outcome::kWaiting, {}};
}
Verdict refused(std::string reason) {
  return {Outcome::kRefused, std::move(reason)};
}

struct Tally {
  int64_t applied = 0;
  uint64_t bytes = 0;
  int64_t game_logs = 0;
  int64_t photos = 0;
  Json refused = Json::array();
};

// Bytes that a piece brings to a file whose first `size` bytes are already
// there: the part that overlaps must be equal, the rest is appended.
// Waiting when the piece begins beyond the end.
Verdict merge_into(const std::string& folder, const std::string& name, uint64_t offset,
                   std::string_view bytes, uint64_t& written) {
  written = 0;
  const std::string path = join_path(folder, name);
  auto opened = open_existing_file(path);
  if (!opened) return refused(opened.error());
  const uint64_t size = *opened ? (*opened)->size : 0;
  if (offset > size) return waiting();
  const uint64_t overlap = std::min<uint64_t>(size - offset, bytes.size());
  if (overlap > 0) {
    std::string there;
    if (Status read = (*opened)->file.read_at(there, overlap, offset); !read) {
      return refused(path + ": " + read.error());
    }
    if (std::string_view(there) != bytes.substr(0, overlap)) {
      return refused("its bytes at offset " + std::to_string(offset) + " differ from those of " +
                     path + " that were received before");
    }
  }
  if (overlap == bytes.size()) return applied();

  const bool created = !*opened;
  OpenFile file;
  if (created) {
    if (Status made = make_folder(folder); !made) return refused(made.error());
    auto made = create_new_file_at(path);
    if (!made) return refused(made.error());
    file = std::move(*made);
  } else {
    file = std::move((*opened)->file);
  }
  const std::string_view rest = bytes.substr(overlap);
  if (Status put = file.write_at(rest, size); !put) return refused(path + ": " + put.error());
  if (Status flushed = file.flush(); !flushed) return refused(path + ": " + flushed.error());
  if (created) {
    if (Status synced = sync_folder(folder); !synced) return refused(synced.error());
  }
  written = rest.size();
  return applied();
}

// Removes the hidden temporary files that replace_file makes for the names
// this folder holds, and no other file.
void remove_temporaries(const std::string& folder, bool (*is_own_name)(const std::string&)) {
  for (const std::string& name : list_folder(folder)) {
    if (name.size() <= 5 || name.front() != '.' || !name.ends_with(".tmp")) continue;
    if (!is_own_name(name.substr(1, name.size() - 5))) continue;
    const std::string path = join_path(folder, name);
    const auto facts = regular_file_facts(path);
    if (facts && *facts) (void)remove_file(path);
  }
}

bool is_game_log_name(const std::string& name) {
  return name == "eut2.log" || name == "ats.log";
}

class Receiver {
 public:
  Receiver(std::string out, std::string data)
      : out_(std::move(out)), data_(std::move(data)), partials_(join_path(data_, "photos")) {}

  Status prepare() {
    if (const int error = create_directories(out_)) {
      return fail("Cannot make the folder " + out_ + ": " + os_error_text(error));
    }
    // A run stopped while replacing a file leaves its temporary file behind.
    remove_temporaries(join_path(out_, "game-logs"), is_game_log_name);
    remove_temporaries(join_path(out_, "photos"), is_photo_name);
    return {};
  }

  Verdict apply(const piece::PieceContent& content) {
    if (content.photo) return apply_photo(*content.photo);
    return apply_log(content);
  }

  Tally tally;

 private:
  Verdict apply_log(const piece::PieceContent& content) {
    uint64_t written = 0;
    if (!content.lines.empty()) {
      const Verdict merged = merge_into(join_path(out_, content.source), content.file,
                                        content.offset, content.lines, written);
      tally.bytes += written;
      if (merged.outcome != Outcome::kApplied) return merged;
    }
    // The excerpts only go with lines that fit, so a piece that waits brings
    // its excerpts later, when they may be older than those already there.
    for (const piece::GameLogEntry& entry : content.game_logs) {
      const Verdict placed = apply_game_log(entry);
      if (placed.outcome != Outcome::kApplied) return placed;
    }
    return applied();
  }

  Verdict apply_game_log(const piece::GameLogEntry& entry) {
    const std::string folder = join_path(out_, "game-logs");
    const std::string name = entry.game + ".log";
    const std::string path = join_path(folder, name);
    auto facts = regular_file_facts(path);
    if (!facts) return refused(facts.error());
    if (*facts) {
      // An older excerpt never replaces a newer one.
      if ((*facts)->modified_ms > entry.modified_ms) return applied();
      if ((*facts)->modified_ms == entry.modified_ms && (*facts)->size == entry.lines.size()) {
        auto there = read_regular_file(path);
        if (!there) return refused(there.error());
        if (*there && **there == entry.lines) return applied();
      }
    }
    if (Status made = make_folder(folder); !made) return refused(made.error());
    if (Status replaced = replace_file(folder, name, entry.lines, entry.modified_ms); !replaced) {
      return refused(replaced.error());
    }
    ++tally.game_logs;
    return applied();
  }

  // What the data folder knows of a photo: the version being reassembled
  // (or finished) and whether its bytes matched their SHA-256.
  struct PhotoRecord {
    std::string sha256;
    uint64_t size = 0;
    bool complete = false;
  };

  std::string record_name(const std::string& photo) const { return photo + ".json"; }
  std::string partial_name(const std::string& photo) const { return photo + ".part"; }

  Result<std::optional<PhotoRecord>> load_record(const std::string& photo) {
    auto text = read_regular_file(join_path(partials_, record_name(photo)));
    if (!text) return text.failure();
    if (!*text) return std::optional<PhotoRecord>();
    const Json record = Json::parse(**text, nullptr, false);
    const auto sha256 = record.is_object() ? string_member(record, "sha256") : std::nullopt;
    const auto size = record.is_object() ? unsigned_member(record, "size") : std::nullopt;
    const auto complete = record.is_object() ? record.find("complete") : record.end();
    // A damaged record starts the photo again from its first slice.
    if (!sha256 || !size || complete == record.end() || !complete->is_boolean()) {
      return std::optional<PhotoRecord>();
    }
    return std::optional<PhotoRecord>(PhotoRecord{*sha256, *size, complete->get<bool>()});
  }

  Status save_record(const std::string& photo, const PhotoRecord& record) {
    const std::string text =
        Json{{"complete", record.complete}, {"sha256", record.sha256}, {"size", record.size}}
            .dump() +
        "\n";
    return replace_file(partials_, record_name(photo), text);
  }

  // Moves the verified partial file into the output folder.
  Status publish(const std::string& photo) {
    const std::string folder = join_path(out_, "photos");
    if (Status made = make_folder(folder); !made) return made;
    const std::string partial = join_path(partials_, partial_name(photo));
    const std::string target = join_path(folder, photo);
    auto renamed = rename_over(partial, target);
    if (!renamed) return renamed.failure();
    if (!*renamed) {
      // Another file system: copy, then forget the partial file.
      auto bytes = read_regular_file(partial);
      if (!bytes) return bytes.failure();
      if (!*bytes) return fail(partial + " vanished");
      if (Status copied = replace_file(folder, photo, **bytes); !copied) return copied;
      if (Status removed = remove_file(partial); !removed) return removed;
    }
    if (Status synced = sync_folder(folder); !synced) return synced;
    return sync_folder(partials_);
  }

  Verdict apply_photo(const piece::PhotoChunk& chunk) {
    if (Status made = make_folder(partials_); !made) return refused(made.error());
    auto loaded = load_record(chunk.name);
    if (!loaded) return refused(loaded.error());
    std::optional<PhotoRecord> record = *loaded;
    const std::string partial = join_path(partials_, partial_name(chunk.name));

    if (record && record->sha256 == chunk.sha256) {
      if (record->size != chunk.size) {
        return refused("its photo size differs from that of earlier slices with the same SHA-256");
      }
      if (record->complete) {
        // Finished before; a run stopped before moving it finishes it now.
        auto facts = regular_file_facts(partial);
        if (!facts) return refused(facts.error());
        if (*facts) {
          if (Status published = publish(chunk.name); !published) {
            return refused(published.error());
          }
        }
        return applied();
      }
    } else {
      // Only a first slice starts a photo, or another version of it.
      if (chunk.offset != 0) return waiting();
      if (Status removed = remove_file(partial); !removed) return refused(removed.error());
      if (Status synced = sync_folder(partials_); !synced) return refused(synced.error());
      record = PhotoRecord{chunk.sha256, chunk.size, false};
      if (Status saved = save_record(chunk.name, *record); !saved) return refused(saved.error());
    }

    const auto bytes = crypto::base64_decode(chunk.data);
    if (!bytes) return refused("the photo slice is not Base64");
    uint64_t written = 0;
    const Verdict merged = merge_into(
        partials_, partial_name(chunk.name), chunk.offset,
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), written);
    if (merged.outcome != Outcome::kApplied) return merged;

    auto facts = regular_file_facts(partial);
    if (!facts) return refused(facts.error());
    const uint64_t have = *facts ? (*facts)->size : 0;
    if (have < chunk.size) return applied();

    auto whole = read_regular_file(partial);
    if (!whole) return refused(whole.error());
    if (!*whole || crypto::sha256_hex(crypto::bytes_of(**whole)) != chunk.sha256) {
      return refused("the photo's bytes do not match its SHA-256");
    }
    record->complete = true;
    if (Status saved = save_record(chunk.name, *record); !saved) return refused(saved.error());
    if (Status published = publish(chunk.name); !published) return refused(published.error());
    ++tally.photos;
    return applied();
  }

  std::string out_;
  std::string data_;
  std::string partials_;
};

struct Listed {
  int64_t seq = 0;
  std::string sha256;
};

const char kRelayForgotPc[] = "The relay no longer knows this PC: link again.";

Result<std::vector<Listed>> list_pieces(RelayClient& relay, const std::string& token) {
  auto answer = relay.get("/v1/pc/pieces", token);
  if (!answer) return answer.failure();
  if (answer->status == 401) return fail(kRelayForgotPc);
  if (answer->status != 200) return fail(relay_error_message(*answer));
  const Json list = Json::parse(answer->body, nullptr, false);
  const std::string unclear = "The relay's list of pieces was not understood.";
  if (!list.is_object() || !list.contains("pieces") || !list["pieces"].is_array()) {
    return fail(unclear);
  }
  std::vector<Listed> pieces;
  for (const Json& entry : list["pieces"]) {
    if (!entry.is_object()) return fail(unclear);
    const auto seq = signed_member(entry, "seq");
    const auto sha256 = string_member(entry, "sha256");
    if (!seq || !sha256) return fail(unclear);
    pieces.push_back(Listed{*seq, *sha256});
  }
  std::sort(pieces.begin(), pieces.end(),
            [](const Listed& a, const Listed& b) { return a.seq < b.seq; });
  pieces.erase(std::unique(pieces.begin(), pieces.end(),
                           [](const Listed& a, const Listed& b) { return a.seq == b.seq; }),
               pieces.end());
  return pieces;
}

// A piece fetched and opened, kept while it waits for the bytes before it.
struct Fetched {
  std::string sha256;  // of the fetched bytes, as the acknowledgement names them
  piece::PieceContent content;
};

constexpr int kRoundLimit = 100;
constexpr int kReplacedLimit = 3;

}  // namespace

CommandResult receive_command(const Invocation& invocation) {
  auto link = load_link(invocation.data);
  if (!link) return link.failure();
  if (!*link) return fail("This PC is not linked: run link CODE first.");
  auto key = load_or_make_key(invocation.data);
  if (!key) return key.failure();
  auto opened_relay = RelayClient::open(*invocation.relay, invocation.ca);
  if (!opened_relay) return opened_relay.failure();
  RelayClient& relay = **opened_relay;
  const std::string& token = (*link)->pc_token;
  const int64_t device_id = (*link)->device_id;

  // Two runs on one data folder would take turns restarting each other's photos.
  const std::string lock_path = join_path(invocation.data, "receive.lock");
  auto lock = try_lock_file(lock_path);
  if (!lock) return lock.failure();
  if (!*lock) return fail("Another receive is running with this data folder.");

  Receiver receiver(invocation.arguments[0], invocation.data);
  if (Status ready = receiver.prepare(); !ready) return ready.failure();

  std::map<int64_t, std::string> settled;  // seq -> sha256 decided in this run
  std::map<int64_t, Fetched> waiting;
  std::map<int64_t, int> replaced;
  std::set<int64_t> left_for_later;
  bool progressed = true;
  // A relay that keeps answering 409 (replaced) cannot keep the run going.
  for (int round = 0; round < kRoundLimit; ++round) {
    auto listed = list_pieces(relay, token);
    if (!listed) return listed.failure();
    std::vector<Listed> todo;
    bool fresh = false;
    for (const Listed& piece : *listed) {
      const auto decided = settled.find(piece.seq);
      if (decided != settled.end() && decided->second == piece.sha256) continue;
      const auto held = waiting.find(piece.seq);
      if (held == waiting.end() || held->second.sha256 != piece.sha256) fresh = true;
      todo.push_back(piece);
    }
    // Drop held pieces that are no longer listed (acknowledged elsewhere).
    for (auto it = waiting.begin(); it != waiting.end();) {
      const bool listed_still = std::any_of(todo.begin(), todo.end(),
                                            [&](const Listed& p) { return p.seq == it->first; });
      it = listed_still ? std::next(it) : waiting.erase(it);
    }
    if (!fresh && !progressed) break;
    progressed = false;

    // Passes over the list until none applies: a later piece may fill the
    // gap before an earlier one.
    std::map<int64_t, bool> done_this_listing;
    for (bool pass_applied = true; pass_applied;) {
      pass_applied = false;
      for (const Listed& piece : todo) {
        if (done_this_listing[piece.seq]) continue;
        auto held = waiting.find(piece.seq);
        if (held == waiting.end() || held->second.sha256 != piece.sha256) {
          if (held != waiting.end()) waiting.erase(held);
          auto answer = relay.get("/v1/pc/pieces/" + std::to_string(piece.seq), token);
          if (!answer) return answer.failure();
          if (answer->status == 401) return fail(kRelayForgotPc);
          if (answer->status == 404) {
            done_this_listing[piece.seq] = true;
            continue;
          }
          if (answer->status != 200) return fail(relay_error_message(*answer));
          Fetched fetched;
          fetched.sha256 = crypto::sha256_hex(crypto::bytes_of(answer->body));
          const auto bytes = crypto::bytes_of(answer->body);
          auto opened = opener::open_piece(key->pair, device_id, piece.seq, bytes);
          Result<piece::PieceContent> content = opened
                                                    ? parse_piece_content(opened->text)
                                                    : Result<piece::PieceContent>(opened.failure());
          if (!content) {
            receiver.tally.refused.push_back(Json{{"reason", content.error()}, {"seq", piece.seq}});
            settled[piece.seq] = piece.sha256;
            done_this_listing[piece.seq] = true;
            continue;
          }
          fetched.content = std::move(*content);
          held = waiting.emplace(piece.seq, std::move(fetched)).first;
        }

        const Verdict verdict = receiver.apply(held->second.content);
        if (verdict.outcome == Outcome::kWaiting) continue;
        done_this_listing[piece.seq] = true;
        if (verdict.outcome == Outcome::kRefused) {
          receiver.tally.refused.push_back(Json{{"reason", verdict.reason}, {"seq", piece.seq}});
          settled[piece.seq] = piece.sha256;
          waiting.erase(held);
          continue;
        }
        const std::string sha256 = held->second.sha256;
        waiting.erase(held);
        auto ack = relay.post_json("/v1/pc/pieces/" + std::to_string(piece.seq) + "/ack", token,
                                   Json{{"sha256", sha256}}.dump(), Repeatable::yes);
        if (!ack) return ack.failure();
        if (ack->status == 401) return fail(kRelayForgotPc);
        if (ack->status == 204) {
          ++receiver.tally.applied;
          settled[piece.seq] = sha256;
        } else if (ack->status == 409) {
          // Replaced since it was fetched: the next listing brings the new
          // bytes. A piece replaced again and again is left for a later run.
          if (++replaced[piece.seq] >= kReplacedLimit) {
            settled[piece.seq] = piece.sha256;
            left_for_later.insert(piece.seq);
          }
        } else if (ack->status != 404) {  // 404: acknowledged by another run
          return fail(relay_error_message(*ack));
        }
        pass_applied = true;
        progressed = true;
      }
    }
  }

  const Tally& tally = receiver.tally;
  return Json{{"applied", tally.applied},     {"bytes", tally.bytes},
              {"game_logs", tally.game_logs}, {"photos", tally.photos},
              {"refused", tally.refused},     {"waiting", waiting.size() + left_for_later.size()}};
}

}  // namespace ferrolt::pc
