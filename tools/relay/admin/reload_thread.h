// Runs a reload on a thread of its own, so that the thread that waits for
// signals only passes SIGHUP on and never waits for a file: a reload that
// hangs cannot hold up SIGTERM. Requests that come while a reload runs make
// one more run once it ends; none are lost, and none pile up.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace ferrolt::relay {

class ReloadThread {
 public:
  explicit ReloadThread(std::function<void()> reload);
  // stop().
  ~ReloadThread();
  ReloadThread(const ReloadThread&) = delete;
  ReloadThread& operator=(const ReloadThread&) = delete;

  // Asks for a reload; returns at once.
  void request();
  // Ends the thread after the reload under way, if any; later requests are dropped.
  void stop();

 private:
  void run();

  std::function<void()> reload_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool wanted_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace ferrolt::relay
