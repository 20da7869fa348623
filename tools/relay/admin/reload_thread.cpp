/*
 * Hands reload requests to a worker thread through two flags under one mutex, which is released
 * while the callback runs so that request() and stop() need not wait for it.
 */
#include "admin/reload_thread.h"

namespace ferrolt::relay {

ReloadThread::ReloadThread(std::function<void()> reload)
    : reload_(std::move(reload)), thread_([this] { run(); }) {}

ReloadThread::~ReloadThread() {
  stop();
}

void ReloadThread::request() {
  {
    std::lock_guard lock(mutex_);
    wanted_ = true;
  }
  wake_.notify_one();
}

void ReloadThread::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void ReloadThread::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return wanted_ || stopping_; });
    if (stopping_) return;
    // Cleared before the callback starts, so a request made while it runs sets the flag again and
    // causes another run.
    wanted_ = false;
    lock.unlock();
    reload_();
    lock.lock();
  }
}

}  // namespace ferrolt::relay
