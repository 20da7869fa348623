#include "pc/receive.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "common/file_lock.h"
#include "common/sys.h"
#include "crypto/crypto.h"
#include "index/drive_index.h"
#include "opener/opener.h"
#include "pc/files.h"
#include "pc/pc.h"
#include "pc/relay_client.h"
#include "pc/setup.h"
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

namespace {

// A Deck's piece holds a few dozen JSON values: the content's seven members,
// at most two game logs of three, or a photo of five. Counted on the text
// before it is parsed, so that a text of millions of tiny values is refused
// before it takes a hundred bytes of memory for each.
constexpr size_t kMostStructure = 256;

bool has_few_values(std::string_view text) {
  size_t structure = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if ((c == ',' || c == ':' || c == '[' || c == '{') && ++structure > kMostStructure) {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<piece::PieceContent> parse_piece_content(const std::string& text) {
  if (!has_few_values(text))
    return fail("the piece's content holds more values than a Deck writes");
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

// Bytes that a piece brings to folder_name/name inside `parent` whose first
// bytes are already there: the part that overlaps must be equal, the rest is
// appended. Waiting when the piece begins beyond the end. The folder is made
// only when something is written into it.
Verdict merge_into(const Folder& parent, const std::string& folder_name, const std::string& name,
                   uint64_t offset, std::string_view bytes, uint64_t& written) {
  written = 0;
  auto folder = open_subfolder(parent, folder_name, false);
  if (!folder) return refused(folder.error());
  std::optional<File> file;
  if (*folder) {
    auto opened = open_existing_file(**folder, name);
    if (!opened) return refused(opened.error());
    file = std::move(*opened);
  }
  const uint64_t size = file ? file->size() : 0;
  if (offset > size) return waiting();
  const uint64_t overlap = std::min<uint64_t>(size - offset, bytes.size());
  if (overlap > 0) {
    std::string there;
    if (Status read = file->read_at(there, overlap, offset); !read) return refused(read.error());
    if (std::string_view(there) != bytes.substr(0, overlap)) {
      return refused("its bytes at offset " + std::to_string(offset) + " differ from those of " +
                     parent.path_of(folder_name + "/" + name) + " that were received before");
    }
  }
  if (overlap == bytes.size()) return applied();

  const bool created = !file;
  if (created) {
    if (!*folder) {
      auto made = open_subfolder(parent, folder_name, true);
      if (!made) return refused(made.error());
      *folder = std::move(*made);
    }
    auto made = create_new_file(**folder, name);
    if (!made) return refused(made.error());
    file = std::move(*made);
  }
  const std::string_view rest = bytes.substr(overlap);
  if (Status put = file->write_at(rest, size); !put) return refused(put.error());
  if (Status synced = file->sync(); !synced) return refused(synced.error());
  if (created) {
    if (Status synced = sync_folder(**folder); !synced) return refused(synced.error());
  }
  written = rest.size();
  return applied();
}

bool is_game_log_name(const std::string& name) {
  return name == "eut2.log" || name == "ats.log";
}

// A game log's time may lie this far ahead of the PC's clock; a later one
// is forged or wrong and never stored.
constexpr int64_t kGameLogAhead_ms = 86400000;
// Beside the other bookkeeping in the data folder: the "modified_ms" of the
// excerpt that each OUTDIR/game-logs/<game>.log holds, as received. The file
// system may clamp a time it is given, so its own time is not compared.
constexpr char kGameLogTimes[] = "game_logs.json";

std::string absolute_or_same(std::string path) {
  std::error_code error;
#ifdef _WIN32
  // A narrow path would be read in the ANSI code page.
  const std::filesystem::path absolute =
      std::filesystem::absolute(std::filesystem::path(wide_from_utf8(path)), error);
  return error ? path : utf8_from_wide(absolute.wstring());
#else
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.string();
#endif
}

int64_t latest_game_log_ms() {
  const int64_t now = now_ms();
  return now > INT64_MAX - kGameLogAhead_ms ? INT64_MAX : now + kGameLogAhead_ms;
}

class Receiver {
 public:
  Receiver(std::string out, std::string data)
      : out_path_(std::move(out)), out_key_(absolute_or_same(out_path_)), data_(std::move(data)) {}

  Status prepare() {
    auto out = open_folder(out_path_, true);
    if (!out) return out.failure();
    out_ = std::move(*out);
    auto data = open_folder(data_, false);
    if (!data) return data.failure();
    auto partials = open_subfolder(*data, "photos", true);
    if (!partials) return partials.failure();
    partials_ = std::move(**partials);
    data_folder_ = std::move(*data);
    // A run stopped while replacing a file leaves its temporary file behind.
    if (auto logs = open_subfolder(out_, "game-logs", false); logs && *logs) {
      remove_temporaries(**logs, is_game_log_name);
    }
    if (auto photos = open_subfolder(out_, "photos", false); photos && *photos) {
      remove_temporaries(**photos, is_photo_name);
    }
    load_game_log_times();
    prepared_ = true;
    return {};
  }

  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  // However the run ends, the drive index takes in what was written, and
  // one that is missing, damaged or stale is made whole again.
  ~Receiver() {
    if (prepared_) (void)drive_index::refresh(out_path_);
  }

  Verdict apply(const piece::PieceContent& content) {
    if (content.photo) return apply_photo(*content.photo);
    return apply_log(content);
  }

  // Brings the drive index up to date with the logs written so far. An
  // index that cannot be written is rebuilt by a later run or by the app;
  // the pieces themselves are safe either way.
  void update_index() {
    if (logs_written_ == 0) return;
    logs_written_ = 0;
    (void)drive_index::refresh(out_path_);
  }

  // After this many log pieces written, the index is brought up to date
  // within a round, so a long run stopped midway leaves little unlisted.
  static constexpr int kIndexEvery = 16;
  void note_log_written() {
    if (++logs_written_ >= kIndexEvery) update_index();
  }

  Tally tally;

 private:
  Verdict apply_log(const piece::PieceContent& content) {
    uint64_t written = 0;
    if (!content.lines.empty()) {
      const Verdict merged =
          merge_into(out_, content.source, content.file, content.offset, content.lines, written);
      tally.bytes += written;
      if (written > 0) note_log_written();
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

  // The times belong to the game logs of one output folder: those kept for
  // another one do not count here.
  void load_game_log_times() {
    auto text = read_regular_file(data_folder_, kGameLogTimes);
    if (!text || !*text) return;
    const Json record = Json::parse(**text, nullptr, false);
    if (!record.is_object() || string_member(record, "out") != out_key_) return;
    const auto times = record.find("times");
    if (times == record.end() || !times->is_object()) return;  // the files' own times serve
    for (const char* game : {"eut2", "ats"}) {
      if (const auto time = signed_member(*times, game)) game_log_times_[game] = *time;
    }
  }

  Status save_game_log_times() {
    Json times = Json::object();
    for (const auto& [game, time] : game_log_times_) times[game] = time;
    return replace_file(data_folder_, kGameLogTimes,
                        Json{{"out", out_key_}, {"times", times}}.dump() + "\n");
  }

  Verdict apply_game_log(const piece::GameLogEntry& entry) {
    // The Deck sends the time of a file it just read; one far ahead of this
    // PC's clock would judge every real excerpt after it older. It is passed
    // over, and the lines that came with it are kept.
    if (entry.modified_ms > latest_game_log_ms()) return applied();
    const std::string name = entry.game + ".log";
    auto folder = open_subfolder(out_, "game-logs", false);
    if (!folder) return refused(folder.error());
    std::optional<FileFacts> facts;
    if (*folder) {
      auto found = regular_file_facts(**folder, name);
      if (!found) return refused(found.error());
      facts = *found;
    }
    if (facts) {
      // The time received with the excerpt the file holds; for a file from
      // before that was kept, its own time when it is plausible.
      std::optional<int64_t> held;
      if (const auto kept = game_log_times_.find(entry.game); kept != game_log_times_.end()) {
        held = kept->second;
      } else if (facts->modified_ms <= latest_game_log_ms()) {
        held = facts->modified_ms;
      }
      // An older excerpt never replaces a newer one.
      if (held && *held > entry.modified_ms) return applied();
      if (held && *held == entry.modified_ms && facts->size == entry.lines.size()) {
        auto there = read_regular_file(**folder, name);
        if (!there) return refused(there.error());
        if (*there && **there == entry.lines) return applied();
      }
    }
    if (!*folder) {
      auto made = open_subfolder(out_, "game-logs", true);
      if (!made) return refused(made.error());
      *folder = std::move(*made);
    }
    if (Status replaced = replace_file(**folder, name, entry.lines, entry.modified_ms); !replaced) {
      return refused(replaced.error());
    }
    game_log_times_[entry.game] = entry.modified_ms;
    if (Status saved = save_game_log_times(); !saved) return refused(saved.error());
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
    auto text = read_regular_file(partials_, record_name(photo));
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
    auto folder = open_subfolder(out_, "photos", true);
    if (!folder) return folder.failure();
    return move_file(partials_, partial_name(photo), **folder, photo);
  }

  Verdict apply_photo(const piece::PhotoChunk& chunk) {
    auto loaded = load_record(chunk.name);
    if (!loaded) return refused(loaded.error());
    std::optional<PhotoRecord> record = *loaded;
    const std::string partial = partial_name(chunk.name);

    if (record && record->sha256 == chunk.sha256) {
      if (record->size != chunk.size) {
        return refused("its photo size differs from that of earlier slices with the same SHA-256");
      }
      if (record->complete) {
        // Finished before; a run stopped before moving it finishes it now.
        auto facts = regular_file_facts(partials_, partial);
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
      if (Status removed = remove_file(partials_, partial); !removed) {
        return refused(removed.error());
      }
      if (Status synced = sync_folder(partials_); !synced) return refused(synced.error());
      record = PhotoRecord{chunk.sha256, chunk.size, false};
      if (Status saved = save_record(chunk.name, *record); !saved) return refused(saved.error());
    }

    const auto bytes = crypto::base64_decode(chunk.data);
    if (!bytes) return refused("the photo slice is not Base64");
    uint64_t written = 0;
    const Verdict merged = merge_into(
        data_folder_, "photos", partial, chunk.offset,
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), written);
    if (merged.outcome != Outcome::kApplied) return merged;

    auto facts = regular_file_facts(partials_, partial);
    if (!facts) return refused(facts.error());
    const uint64_t have = *facts ? (*facts)->size : 0;
    if (have < chunk.size) return applied();

    auto whole = read_regular_file(partials_, partial);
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

  std::string out_path_;
  int logs_written_ = 0;
  bool prepared_ = false;
  std::string out_key_;  // absolute, for the game-log times
  std::string data_;
  Folder out_;
  Folder data_folder_;
  Folder partials_;
  std::map<std::string, int64_t> game_log_times_;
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

// Pieces that wait for the bytes before them are held until those come.
// Beyond this much content held, a piece that waits is left for a later run
// instead, so that a relay listing many of them cannot fill the memory.
constexpr size_t kHeldLimit = 32u << 20;

size_t held_bytes(const std::map<int64_t, Fetched>& held) {
  size_t total = 0;
  for (const auto& [seq, fetched] : held) {
    const piece::PieceContent& content = fetched.content;
    total += content.lines.size();
    for (const piece::GameLogEntry& entry : content.game_logs) total += entry.lines.size();
    if (content.photo) total += content.photo->data.size();
  }
  return total;
}

constexpr int kRoundLimit = 100;
constexpr int kReplacedLimit = 3;

CommandResult receive_pieces(const Invocation& invocation, ReceiveProgress* progress) {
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
  // The app looks at the lock for a moment to tell whether a receive runs:
  // a run that meets it then waits that moment out.
  auto lock = lock_file(lock_path, std::chrono::seconds(2));
  if (held_by_another(lock)) return fail("Another receive is running with this data folder.");
  if (!lock) return fail("Cannot lock " + lock_path + ": " + lock.error());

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
    receiver.update_index();
    if (progress) {
      progress->total = progress->done + static_cast<int64_t>(todo.size());
    }
    const auto count_done = [&] {
      if (!progress) return;
      ++progress->done;
      progress->bytes = receiver.tally.bytes;
    };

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
          Result<piece::PieceContent> content =
              fail("the piece has " + std::to_string(bytes.size()) +
                   " bytes, more than a Deck makes (" + std::to_string(kPieceLimit) + ")");
          if (bytes.size() <= kPieceLimit) {
            auto opened =
                opener::open_piece(key->pair, device_id, piece.seq, bytes, kPieceTextLimit);
            content = opened ? parse_piece_content(opened->text)
                             : Result<piece::PieceContent>(opened.failure());
          }
          if (!content) {
            receiver.tally.refused.push_back(Json{{"reason", content.error()}, {"seq", piece.seq}});
            settled[piece.seq] = piece.sha256;
            done_this_listing[piece.seq] = true;
            count_done();
            continue;
          }
          fetched.content = std::move(*content);
          held = waiting.emplace(piece.seq, std::move(fetched)).first;
        }

        const Verdict verdict = receiver.apply(held->second.content);
        if (verdict.outcome == Outcome::kWaiting) {
          if (held_bytes(waiting) > kHeldLimit) {
            waiting.erase(held);
            settled[piece.seq] = piece.sha256;
            left_for_later.insert(piece.seq);
            done_this_listing[piece.seq] = true;
          }
          continue;
        }
        done_this_listing[piece.seq] = true;
        if (verdict.outcome == Outcome::kRefused) {
          receiver.tally.refused.push_back(Json{{"reason", verdict.reason}, {"seq", piece.seq}});
          settled[piece.seq] = piece.sha256;
          waiting.erase(held);
          count_done();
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
          count_done();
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

}  // namespace

CommandResult receive_command(const Invocation& invocation) {
  return receive_with_progress(invocation, nullptr);
}

CommandResult receive_with_progress(const Invocation& invocation, ReceiveProgress* progress) {
  const CommandResult outcome = receive_pieces(invocation, progress);
  // Kept for `status`, whatever the outcome; a data folder that is not
  // there (nothing linked yet) keeps nothing.
  if (!open_folder(invocation.data, false)) return outcome;
  const Status recorded = record_last_receive(invocation.data, invocation.arguments[0], outcome);
  if (!recorded && outcome.ok()) return recorded.failure();
  return outcome;
}

}  // namespace ferrolt::pc
