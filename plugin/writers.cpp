#include "writers.h"

#include <ctime>

#include "platform.h"
#include "records.h"

#ifdef FERROLT_PLUGIN_TEST_HOOKS
#include "writer_hooks.h"
#define FERROLT_WRITER_HOOK(name, ...) \
  if (writer_hooks::name) writer_hooks::name(__VA_ARGS__)
#else
#define FERROLT_WRITER_HOOK(name, ...)
#endif

namespace ferrolt::plugin {

bool EventLogWriter::start() noexcept {
  if (running_.load()) return true;
  try {
    const std::string folder = resolve_log_folder();
    if (folder.empty()) return false;
    return start_in(folder);
  } catch (...) {
    return false;
  }
}

bool EventLogWriter::start_in(std::string_view folder) noexcept {
  if (running_.load()) return true;
  try {
    path_ = join_path(folder, event_log_file_name(std::time(nullptr)));
    running_.store(true);
    thread_ = std::thread([this] { run(); });
    return true;
  } catch (...) {
    running_.store(false);
    return false;
  }
}

void EventLogWriter::enqueue(std::string line) noexcept {
  try {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      if (lines_.size() + taken_count_.load(std::memory_order_acquire) >= capacity) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      lines_.push_back(std::move(line));
    }
    wake_.notify_one();
  } catch (...) {
    // Out of memory while queueing: the line is lost, the game goes on.
  }
}

void EventLogWriter::stop() noexcept {
  if (!running_.exchange(false)) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  FERROLT_WRITER_HOOK(stop_requested);
  if (thread_.joinable()) thread_.join();
}

// Takes every waiting line with one trip through the mutex, so the game
// thread, which locks it for each line it hands over, rarely finds it held.
bool EventLogWriter::take_waiting_lines() {
  FERROLT_WRITER_HOOK(before_take_line);
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [this] { return !lines_.empty() || stopping_; });
  if (lines_.empty()) return false;
  lines_.swap(taken_);
  taken_count_.store(taken_.size(), std::memory_order_release);
  return true;
}

uint64_t EventLogWriter::take_dropped() {
  // One atomic read-and-reset, so the common case (nothing dropped) costs
  // the writer no second trip through the mutex per line.
  return dropped_.exchange(0, std::memory_order_relaxed);
}

void EventLogWriter::run() noexcept {
  try {
    // Each line (with a "dropped" record behind it when lines were refused)
    // goes to the file in one system call: the file is flushed after every
    // line without a user-space buffer in between.
    platform::AppendFile file;
    if (!file.open(path_)) return;
    char newline = '\n';
    std::string dropped_record;
    while (take_waiting_lines()) {
      while (!taken_.empty()) {
        // From here on the line is being written, no longer waiting.
        taken_count_.fetch_sub(1, std::memory_order_release);
        std::string& line = taken_.front();
        // Records reserve more room than they use, so the line feed rarely
        // makes the line's buffer grow, and the common case is one buffer.
        line.push_back('\n');
        platform::Bytes parts[3] = {{line.data(), line.size()}, {}, {}};
        int count = 1;
        uint64_t reported = 0;
        if (const uint64_t dropped = take_dropped(); dropped != 0) {
          dropped_record = build_dropped(dropped);
          if (!dropped_record.empty()) {
            parts[1] = {dropped_record.data(), dropped_record.size()};
            parts[2] = {&newline, 1};
            count = 3;
            reported = dropped;
          }
        }
        const size_t line_bytes = line.size();
        const size_t kept = file.write_all(parts, count);
        // A line the disk refused (a full disk) is lost like one the queue
        // refused, and counted alike; so is a count whose record was refused.
        uint64_t lost = kept < line_bytes ? 1 : 0;
        if (reported != 0 && kept < line_bytes + dropped_record.size() + 1) lost += reported;
        if (lost != 0) dropped_.fetch_add(lost, std::memory_order_relaxed);
        taken_.pop_front();
      }
    }
  } catch (...) {
    // Any failure ends the thread quietly; the game never hears of it.
  }
}

bool LiveWriter::start(std::string_view folder) noexcept {
  if (running_.load()) return true;
  if (folder.empty()) return false;
  try {
    paths_ = live_paths(folder);
    {
      std::lock_guard lock(mutex_);
      stopping_ = false;
    }
    running_.store(true);
    thread_ = std::thread([this] { run(); });
    return true;
  } catch (...) {
    running_.store(false);
    return false;
  }
}

void LiveWriter::post(std::string text) noexcept {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || !running_.load()) return;
    // The slot and the text trade buffers; an older snapshot the thread has
    // not taken yet is discarded with `text`.
    pending_.swap(text);
    has_pending_ = true;
  }
  wake_.notify_one();
}

void LiveWriter::stop() noexcept {
  if (!running_.exchange(false)) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void LiveWriter::run() noexcept {
  try {
    std::string snapshot;
    for (;;) {
      FERROLT_WRITER_HOOK(before_take_snapshot);
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return has_pending_ || stopping_; });
        if (!has_pending_) return;
        snapshot.swap(pending_);
        has_pending_ = false;
      }
      replace_live_snapshot(paths_, snapshot);
      FERROLT_WRITER_HOOK(snapshot_written, snapshot);
    }
  } catch (...) {
    // Any failure ends the thread quietly.
  }
}

}  // namespace ferrolt::plugin
