#include <errno.h>
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>
#ifdef _WIN32
// windows.h first: the headers after it build on its types.
#include <windows.h>

#include <bcrypt.h>
#else
#include <poll.h>
#include <sys/random.h>
#endif

#include <algorithm>

#include "common/sys.h"
#include "crypto/crypto.h"
#include "crypto/random_source.h"
#include "crypto/sodium.h"

namespace ferrolt::crypto {

RandomSource system_random_source() {
  RandomSource source;
#ifdef _WIN32
  // The system's preferred generator, which never runs dry once Windows runs.
  source.getrandom = [](void* buffer, std::size_t length, unsigned) -> ssize_t {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(length, 1u << 30));
    if (BCryptGenRandom(nullptr, static_cast<PUCHAR>(buffer), chunk,
                        BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
      errno = EIO;
      return -1;
    }
    return static_cast<ssize_t>(chunk);
  };
#else
  source.getrandom = [](void* buffer, std::size_t length, unsigned flags) {
    return ::getrandom(buffer, length, flags);
  };
#endif
  return source;
}

namespace {

const RandomSource& system_source() {
  static const RandomSource source = system_random_source();
  return source;
}

const RandomSource* current_source = nullptr;

#ifndef _WIN32
int open_read_only(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  return fd;
}
#endif

// Waits until the blocking device is readable (the kernel's pool has been
// seeded), then reads the bytes from the other device. 0 or an errno value.
int fill_from_devices(const RandomSource& source, std::span<uint8_t> rest) {
#ifdef _WIN32
  (void)source;
  (void)rest;
  return EIO;
#else
  {
    const FileDescriptor ready(open_read_only(source.blocking_device));
    if (ready.get() < 0) return errno;
    pollfd wait{ready.get(), POLLIN, 0};
    int polled;
    do {
      polled = ::poll(&wait, 1, -1);
    } while (polled < 0 && errno == EINTR);
    if (polled < 0) return errno;
    if (!(wait.revents & POLLIN)) return EIO;
  }
  const FileDescriptor device(open_read_only(source.device));
  if (device.get() < 0) return errno;
  std::size_t done = 0;
  while (done < rest.size()) {
    const ssize_t got = ::read(device.get(), rest.data() + done, rest.size() - done);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
    } else if (got == 0) {
      return EIO;  // a random device never ends; treat it as a read error
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
#endif
}

// 0 or an errno value; short reads continue where they stopped.
int fill_from(const RandomSource& source, std::span<uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t got = source.getrandom(buffer.data() + done, buffer.size() - done, 0);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
    } else if (got == 0) {
      return EIO;
    } else if (errno == ENOSYS) {
      return fill_from_devices(source, buffer.subspan(done));
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

// libsodium draws randomness for itself while initialising (the canary of its
// guarded allocations, which the tool does not use) and in its own generator
// functions, which the tool never calls. Its built-in generator ends the
// process when the system source fails. Routed through fill_from, a failing
// source cannot end the process during initialisation; a failure of a direct
// use of libsodium's generator later still ends it, as libsodium would.
bool sodium_initialising = false;

void sodium_fill(void* const buffer, const std::size_t size) {
  const std::span<uint8_t> bytes(static_cast<uint8_t*>(buffer), size);
  if (fill_from(system_source(), bytes) != 0) {
    wipe(buffer, size);
    if (!sodium_initialising) sodium_misuse();
  }
}

uint32_t sodium_random() {
  uint32_t value = 0;
  sodium_fill(&value, sizeof value);
  return value;
}

const char* sodium_generator_name() {
  return "ferrolt-system";
}

}  // namespace

void ensure_sodium() {
  static const bool ready = [] {
    static randombytes_implementation routed = {
        sodium_generator_name, sodium_random, nullptr, nullptr, sodium_fill, nullptr};
    randombytes_set_implementation(&routed);
    sodium_initialising = true;
    const int initialised = sodium_init();
    sodium_initialising = false;
    return initialised >= 0;
  }();
  (void)ready;
}

void wipe(void* data, std::size_t size) {
  if (size > 0) sodium_memzero(data, size);
}

Status random_bytes(std::span<uint8_t> buffer) {
  const RandomSource& source = current_source ? *current_source : system_source();
  const int error = fill_from(source, buffer);
  if (error == 0) return {};
  wipe(buffer.data(), buffer.size());
  return fail(os_error_text(error));
}

ScopedRandomSource::ScopedRandomSource(RandomSource source)
    : previous_(current_source), source_(std::move(source)) {
  current_source = &source_;
}

ScopedRandomSource::~ScopedRandomSource() {
  current_source = previous_;
}

}  // namespace ferrolt::crypto
