// The two background writers. The game thread builds each record and hands
// the finished text over; it never waits for the disk. The event-log writer
// appends every line in order (at most 4096 waiting, the rest dropped and
// counted); the live writer keeps only the newest snapshot.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "log_files.h"

namespace ferrolt::plugin {

class EventLogWriter {
 public:
  static constexpr size_t capacity = 4096;

  EventLogWriter() = default;
  ~EventLogWriter() { stop(); }
  EventLogWriter(const EventLogWriter&) = delete;
  EventLogWriter& operator=(const EventLogWriter&) = delete;

  // Resolves and creates the log folder from the environment, names the
  // day's file and starts the thread. False when any of that fails.
  bool start() noexcept;
  // The same with a given log folder (which must exist).
  bool start_in(std::string_view folder) noexcept;
  // Queues a non-empty line; a full queue drops and counts it, a stopping
  // writer discards it uncounted.
  void enqueue(std::string line) noexcept;
  // Returns once the thread has written every waiting line and ended.
  void stop() noexcept;

  bool running() const noexcept { return running_.load(); }
  // The event log path; empty before a successful start.
  const std::string& path() const noexcept { return path_; }

 private:
  void run() noexcept;
  bool take_waiting_lines();
  uint64_t take_dropped();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> lines_;
  // Lines the thread has taken out of the queue in one go. Until the thread
  // begins to write one it still counts as waiting: the queue and these stay
  // within the capacity. Only the thread touches `taken_`; `taken_count_` is
  // lowered by it as each write begins and read by the game thread.
  std::deque<std::string> taken_;
  std::atomic<size_t> taken_count_{0};
  // Lines refused since the last "dropped" record. Counted under the mutex,
  // read and reset by the writer thread with one atomic exchange.
  std::atomic<uint64_t> dropped_{0};
  bool stopping_ = false;
  std::string path_;
  std::thread thread_;
  std::atomic<bool> running_{false};
};

class LiveWriter {
 public:
  LiveWriter() = default;
  ~LiveWriter() { stop(); }
  LiveWriter(const LiveWriter&) = delete;
  LiveWriter& operator=(const LiveWriter&) = delete;

  // Starts the thread that replaces the live snapshot in `folder`. False for
  // an empty folder or when the thread cannot be created.
  bool start(std::string_view folder) noexcept;
  // Makes `text` the pending snapshot, discarding one the thread has not
  // taken yet. Ignored when not running or stopping.
  void post(std::string text) noexcept;
  // Returns once the thread has written the pending snapshot and ended.
  void stop() noexcept;

  bool running() const noexcept { return running_.load(); }

 private:
  void run() noexcept;

  LivePaths paths_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::string pending_;
  bool has_pending_ = false;
  bool stopping_ = false;
  std::atomic<bool> running_{false};
};

}  // namespace ferrolt::plugin
