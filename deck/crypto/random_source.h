// Where random_bytes draws from. The tool always uses the system source; a
// test replaces it for a while to make the source fail or read short.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

namespace ferrolt::crypto {

struct RandomSource {
  // Same contract as getrandom(2): bytes written, or -1 with errno set.
  // ENOSYS means the call does not exist and the devices are used instead.
  std::function<ssize_t(void* buffer, std::size_t length, unsigned flags)> getrandom;
  // Polled until readable, which tells that the kernel's pool is ready.
  std::string blocking_device = "/dev/random";
  // Read for the bytes once the blocking device is readable.
  std::string device = "/dev/urandom";
};

// The getrandom call and the standard devices.
RandomSource system_random_source();

// Makes random_bytes draw from `source` until the guard goes away, then
// restores the previous source. Not thread-safe: for single-threaded tests.
class ScopedRandomSource {
 public:
  explicit ScopedRandomSource(RandomSource source);
  ~ScopedRandomSource();
  ScopedRandomSource(const ScopedRandomSource&) = delete;
  ScopedRandomSource& operator=(const ScopedRandomSource&) = delete;

 private:
  const RandomSource* previous_;
  RandomSource source_;
};

}  // namespace ferrolt::crypto
