#include "sync/sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/sys.h"
#include "crypto/crypto.h"
#include "discovery/discovery.h"
#include "discovery/event_logs.h"
#include "link/link_code.h"
#include "piece/piece.h"
#include "service/service.h"

namespace ferrolt {

namespace {

// An event log or photo opened for reading. A FIFO or device named like one
// must not block the run, and a symbolic link put in its place is not
// followed: anything that is not a regular file counts as not there.
struct OpenedFile {
  int error = 0;         // the open or fstat error
  bool regular = false;  // false: not a regular file (or a link)
  uint64_t size = 0;
};

OpenedFile open_regular(const std::string& path, std::optional<FileDescriptor>& file) {
  OpenedFile opened;
  file.emplace(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  struct stat info;
  if (!file->is_open() || ::fstat(file->get(), &info) != 0) {
    opened.error = errno;
    return opened;
  }
  if (!S_ISREG(info.st_mode)) return opened;
  // Regular files never block; clearing the flag keeps reads ordinary.
  const int flags = ::fcntl(file->get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(file->get(), F_SETFL, flags & ~O_NONBLOCK);
  opened.regular = true;
  opened.size = static_cast<uint64_t>(info.st_size);
  return opened;
}

// Reads up to `count` bytes at `offset`, fewer only at the end of the file.
// 0 or the error number.
int read_at(int fd, uint64_t offset, size_t count, std::string& into) {
  into.resize(count);
  size_t got = 0;
  while (got < count) {
    const ssize_t n = ::pread(fd, into.data() + got, count - got, static_cast<off_t>(offset + got));
    if (n == 0) break;
    if (n < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      into.clear();
      return error;
    }
    got += static_cast<size_t>(n);
  }
  into.resize(got);
  return 0;
}

// The lines as UTF-8 text of exactly their byte length: each byte of an
// ill-formed sequence (game texts may hold any bytes) becomes "?". A longer
// stand-in such as U+FFFD would move every later line of the file on the PC
// away from the offsets the Deck counts in, and the PC would refuse them.
std::string lines_text(std::string&& bytes) {
  if (is_valid_utf8(bytes)) return std::move(bytes);
  std::string text;
  text.reserve(bytes.size());
  for (size_t at = 0; at < bytes.size();) {
    const auto lead = static_cast<unsigned char>(bytes[at]);
    const size_t length = lead < 0x80                    ? 1
                          : lead >= 0xC2 && lead <= 0xDF ? 2
                          : lead >= 0xE0 && lead <= 0xEF ? 3
                          : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                         : 0;
    const std::string_view sequence = std::string_view(bytes).substr(at, length);
    if (length > 0 && sequence.size() == length && is_valid_utf8(sequence)) {
      text.append(sequence);
      at += length;
    } else {
      text.push_back('?');
      at += 1;
    }
  }
  return text;
}

bool is_real_image(std::string_view name, std::string_view bytes) {
  constexpr std::string_view png_signature("\x89PNG\r\n\x1a\n", 8);
  constexpr std::string_view jpeg_signature("\xFF\xD8\xFF", 3);
  if (name.ends_with(".png")) return bytes.starts_with(png_signature);
  if (name.ends_with(".jpg")) return bytes.starts_with(jpeg_signature);
  return false;
}

bool is_pending(const PhotoFile& photo, const State& state) {
  const auto record = state.photos.find(photo.name);
  if (record == state.photos.end()) return true;
  const PhotoSent& sent = record->second;
  return sent.size != photo.size || sent.modified_ms != photo.modified_ms || sent.sent < sent.size;
}

// One sync run, its connection and its running piece count.
class SyncRun {
 public:
  SyncRun(const Paths& paths, State& state, Config& config, const crypto::PublicKey& pc_key)
      : paths_(paths),
        state_(state),
        config_(config),
        pc_key_(pc_key),
        device_id_(*config.device_id),
        token_(*config.token),
        state_path_(join_path(paths.data, "state.json")),
        agent_(service::new_service_agent()) {}

  Result<SyncOutcome> run() {
    collect_pending_game_logs();
    if (auto ended = send_event_logs()) return std::move(*ended);
    if (config_.photos_off) return finished();
    return send_photos();
  }

 private:
  SyncOutcome finished() const { return {count_, false}; }
  static SyncOutcome at_limit() { return {kPieceLimit, true}; }

  void collect_pending_game_logs() {
    for (const GameLogFile& log : find_game_logs(paths_.home)) {
      const auto modified = file_modified_ms(log.path);
      if (!modified) continue;
      const auto stored = state_.game_logs.find(log.game);
      if (stored != state_.game_logs.end() && stored->second == *modified) continue;
      pending_game_logs_.push_back({log.game, game_log_excerpt(log.path), *modified});
    }
  }

  // Uploads the piece; once it is accepted, its progress is applied and saved
  // before anything else happens (the commit).
  Status upload_and_commit(const piece::PieceContent& content, auto&& apply_progress) {
    const Status uploaded = service::upload_piece(*agent_, pc_key_, device_id_, token_,
                                                  state_.next_seq, content, config_);
    if (!uploaded) return uploaded;
    apply_progress();
    state_.next_seq += 1;
    state_.last_upload_ms = now_ms();
    if (Status saved = save_state(state_path_, state_); !saved) return saved;
    count_ += 1;
    return {};
  }

  // Ends the run (with its outcome) or gives nothing to go on with photos.
  std::optional<Result<SyncOutcome>> send_event_logs() {
    // Decided once: before anything was sent, old logs are left out.
    const bool age_limit = state_.offsets.empty();
    for (const LogFolder& folder : log_folders(paths_.home)) {
      const timespec listed_at = wall_clock_now();
      std::vector<EventLogFile> files = event_log_files(folder.path);
      if (age_limit) {
        std::erase_if(files,
                      [&](const EventLogFile& file) { return beyond_age_limit(file, listed_at); });
      }
      for (const EventLogFile& file : files) {
        if (auto ended = send_event_log(folder, file)) return ended;
      }
    }
    return std::nullopt;
  }

  std::optional<Result<SyncOutcome>> send_event_log(const LogFolder& folder,
                                                    const EventLogFile& file) {
    const std::string key = cursor_key(folder, file.name);
    std::string bytes;
    for (;;) {
      if (count_ >= kPieceLimit) return at_limit();
      const auto stored = state_.offsets.find(key);
      const uint64_t cursor = stored == state_.offsets.end() ? 0 : stored->second;

      std::optional<FileDescriptor> fd;
      const OpenedFile opened = open_regular(file.path, fd);
      if (opened.error == ELOOP || (opened.error == 0 && !opened.regular)) {
        // Replaced by a link or something else since the listing: no longer
        // an event log.
        return std::nullopt;
      }
      if (opened.error != 0) return Result<SyncOutcome>(fail(os_error_text(opened.error)));
      if (cursor >= opened.size) return std::nullopt;

      const size_t want = static_cast<size_t>(std::min(opened.size - cursor, kLogReadBytes));
      if (const int error = read_at(fd->get(), cursor, want, bytes)) {
        return Result<SyncOutcome>(fail(os_error_text(error)));
      }
      fd.reset();
      const size_t last_line_feed = bytes.rfind('\n');
      // An incomplete last line waits for its end.
      if (last_line_feed == std::string::npos) return std::nullopt;
      const uint64_t kept = last_line_feed + 1;
      bytes.resize(kept);

      piece::PieceContent content;
      content.v = piece::kLogVersion;
      content.source = folder.label;
      content.file = file.name;
      content.offset = cursor;
      content.lines = lines_text(std::move(bytes));
      // Only the first log piece of a run carries the excerpts.
      content.game_logs = std::move(pending_game_logs_);
      pending_game_logs_.clear();

      const Status committed = upload_and_commit(content, [&] {
        for (const piece::GameLogEntry& entry : content.game_logs) {
          state_.game_logs[entry.game] = entry.modified_ms;
        }
        state_.offsets[key] = cursor + kept;
      });
      if (!committed) return Result<SyncOutcome>(committed.failure());
      if (count_ >= kPieceLimit) return at_limit();
    }
  }

  // One pass over a photo, a slice at a time, so that memory does not grow
  // with the photo: its first bytes for the image check, the digest of the
  // whole, and one digest per slice. The file stays open; a slice read again
  // for sending must match its digest, so every piece carries bytes of the
  // file that the whole digest covered, even if the file changes meanwhile.
  struct PhotoScan {
    std::optional<FileDescriptor> fd;
    uint64_t length = 0;
    std::string head;
    std::string sha256;
    std::vector<crypto::Digest> slices;  // of [k * slice, (k + 1) * slice)
  };

  // False when the photo cannot be read or no longer has its listed size.
  static bool scan_photo(const PhotoFile& photo, PhotoScan& scan) {
    const OpenedFile opened = open_regular(photo.path, scan.fd);
    if (opened.error != 0 || !opened.regular || opened.size != photo.size) return false;
    crypto::Sha256Stream whole;
    std::string slice;
    for (;;) {
      if (read_at(scan.fd->get(), scan.length, kPhotoSliceBytes, slice) != 0) return false;
      if (slice.empty()) break;
      // Reading on past the listed size tells a file that grew.
      scan.length += slice.size();
      if (scan.length > photo.size) return false;
      if (scan.head.empty()) scan.head = slice.substr(0, 8);
      whole.update(crypto::bytes_of(slice));
      scan.slices.push_back(crypto::sha256(crypto::bytes_of(slice)));
      if (slice.size() < kPhotoSliceBytes) break;
    }
    if (scan.length != photo.size) return false;
    scan.sha256 = crypto::to_hex(whole.finish());
    return true;
  }

  // The bytes [start, end) of a scanned photo, from the slices that hold
  // them; nothing when the file no longer holds what the scan read.
  static std::optional<std::string> read_scanned(const PhotoScan& scan, uint64_t start,
                                                 uint64_t end) {
    std::string bytes;
    std::string slice;
    for (uint64_t index = start / kPhotoSliceBytes; index * kPhotoSliceBytes < end; ++index) {
      const uint64_t from = index * kPhotoSliceBytes;
      const uint64_t size = std::min(kPhotoSliceBytes, scan.length - from);
      if (index >= scan.slices.size() ||
          read_at(scan.fd->get(), from, static_cast<size_t>(size), slice) != 0 ||
          slice.size() != size || crypto::sha256(crypto::bytes_of(slice)) != scan.slices[index]) {
        return std::nullopt;
      }
      const uint64_t first = std::max(start, from) - from;
      const uint64_t last = std::min(end, from + size) - from;
      if (bytes.empty() && first == 0 && last == size) {
        bytes = std::move(slice);
      } else {
        bytes.append(slice, static_cast<size_t>(first), static_cast<size_t>(last - first));
      }
    }
    return bytes;
  }

  Result<SyncOutcome> send_photos() {
    const int64_t now = now_ms();
    if (!state_.photos_since_ms) state_.photos_since_ms = now - kPhotoWindowMs;
    const int64_t since = *state_.photos_since_ms;
    const std::vector<PhotoFile> photos = collect_photos(paths_.home, since, now);

    std::vector<const PhotoFile*> pending;
    for (const PhotoFile& photo : photos) {
      if (is_pending(photo, state_)) pending.push_back(&photo);
    }
    if (pending.empty()) return finished();

    const auto status = service::fetch_status(*agent_, token_, config_);
    if (!status) return status.failure();
    const nlohmann::json& answer = *status;
    bool wanted = false;
    std::optional<int64_t> waiting;
    if (answer.is_object()) {
      if (const auto member = answer.find("photos");
          member != answer.end() && member->is_boolean()) {
        wanted = member->get<bool>();
      }
      if (const auto member = answer.find("waiting_bytes"); member != answer.end()) {
        if (member->is_number_unsigned()) {
          const auto value = member->get<uint64_t>();
          if (value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            waiting = static_cast<int64_t>(value);
          }
        } else if (member->is_number_integer()) {
          waiting = member->get<int64_t>();
        }
      }
    }
    state_.pc_photos = wanted;
    if (!waiting || !wanted || *waiting >= kWaitingCeilingBytes) return finished();

    for (const PhotoFile* photo : pending) {
      if (auto ended = send_photo(*photo)) return std::move(*ended);
    }

    std::set<std::string_view> listed;
    for (const PhotoFile& photo : photos) listed.insert(photo.name);
    std::erase_if(state_.photos, [&](const auto& entry) {
      return !listed.contains(entry.first) && entry.second.modified_ms < since;
    });
    return finished();
  }

  std::optional<Result<SyncOutcome>> send_photo(const PhotoFile& photo) {
    PhotoScan scan;
    if (!scan_photo(photo, scan)) return std::nullopt;
    const uint64_t length = scan.length;
    if (!is_real_image(photo.name, scan.head)) {
      // Never sent; recorded as done so that it is not read again.
      state_.photos[photo.name] = PhotoSent{length, photo.modified_ms, "", length};
      return std::nullopt;
    }
    PhotoSent& record = state_.photos[photo.name];
    if (record.size != length || record.modified_ms != photo.modified_ms ||
        record.sha256 != scan.sha256) {
      record = PhotoSent{length, photo.modified_ms, scan.sha256, 0};
    }
    // An unchanged record keeps its progress: an interrupted photo continues.
    while (record.sent < record.size) {
      if (count_ >= kPieceLimit) {
        if (Status saved = save_state(state_path_, state_); !saved) {
          return Result<SyncOutcome>(saved.failure());
        }
        return at_limit();
      }
      const uint64_t start = record.sent;
      const uint64_t end = std::min(length, start + kPhotoSliceBytes);
      // Changed since the scan: left for a later run, which digests it anew.
      const std::optional<std::string> bytes = read_scanned(scan, start, end);
      if (!bytes) return std::nullopt;

      piece::PieceContent content;
      content.v = piece::kPhotoVersion;
      content.photo = piece::PhotoChunk{photo.name, record.size, record.sha256, start,
                                        crypto::base64_encode(crypto::bytes_of(*bytes))};

      const Status committed = upload_and_commit(content, [&] {
        record.sent = end;
        if (length <= start + kPhotoSliceBytes) state_.last_photo_ms = now_ms();
      });
      if (!committed) return Result<SyncOutcome>(committed.failure());
    }
    return std::nullopt;
  }

  const Paths& paths_;
  State& state_;
  Config& config_;
  const crypto::PublicKey pc_key_;
  const int64_t device_id_;
  const std::string token_;
  const std::string state_path_;
  service::ServiceAgentPtr agent_;
  std::vector<piece::GameLogEntry> pending_game_logs_;
  uint64_t count_ = 0;
};

}  // namespace

Result<SyncOutcome> sync_run(const Paths& paths, State& state, Config& config) {
  // Not linked: nothing is read or sent.
  if (!config.device_id || !config.token || !config.pc_key) return SyncOutcome{};
  const auto pc_key = link::decode_pc_key(*config.pc_key);
  if (!pc_key) return fail(kDamagedPcKeyMessage);
  SyncRun run(paths, state, config, *pc_key);
  return run.run();
}

}  // namespace ferrolt
