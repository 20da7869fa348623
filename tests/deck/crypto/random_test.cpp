// random_bytes through a replaced source: interrupted and short reads, the
// device fallback and failures.
#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <numeric>

#include "crypto/crypto.h"
#include "crypto/random_source.h"
#include "support.h"

namespace ferrolt::crypto {
namespace {

// One scripted answer of the getrandom call: at most `bytes` bytes of the
// counting pattern, or -1 with `error`.
struct Step {
  // A negative count selects the failure path, so `{5}` is a short read of five bytes and `{-1,
  // EINTR}` an interrupted call.
  ssize_t bytes;
  int error = 0;
};

// A getrandom stand-in that plays the steps in order and writes bytes 0, 1,
// 2, ... across calls.
class ScriptedGetrandom {
 public:
  explicit ScriptedGetrandom(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}

  // The default device paths do not exist, so a test that falls back to the devices by mistake
  // fails instead of quietly reading real random bytes. The returned source points back to this
  // object, which must therefore outlive its use; the tests declare it before the guard.
  RandomSource source(const std::string& blocking_device = "/nonexistent/random",
                      const std::string& device = "/nonexistent/urandom") {
    RandomSource source;
    source.getrandom = [this](void* buffer, std::size_t length, unsigned) -> ssize_t {
      ++calls_;
      // Once the script has run out, each call fills the whole request.
      if (steps_.empty()) return fill(buffer, length);
      const Step step = steps_.front();
      steps_.pop_front();
      if (step.bytes < 0) {
        errno = step.error;
        return -1;
      }
      // The smaller of the two lengths, so that a step larger than the request cannot write past
      // the buffer.
      return fill(buffer, std::min(length, static_cast<std::size_t>(step.bytes)));
    };
    source.blocking_device = blocking_device;
    source.device = device;
    return source;
  }
  int calls() const { return calls_; }

 private:
  ssize_t fill(void* buffer, std::size_t length) {
    auto* out = static_cast<uint8_t*>(buffer);
    // `next_` carries on from call to call and wraps after 255, so a gap, a repeat or an
    // overwritten part shows up as a break in the pattern.
    for (std::size_t i = 0; i < length; ++i) out[i] = next_++;
    return static_cast<ssize_t>(length);
  }

  std::deque<Step> steps_;
  uint8_t next_ = 0;
  int calls_ = 0;
};

std::vector<uint8_t> counting(std::size_t length, uint8_t first = 0) {
  std::vector<uint8_t> bytes(length);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

TEST(RandomBytes, RepeatsInterruptedAndShortReads) {
  // The steps give 5, 1 and 7 bytes with two interruptions between them, 13 bytes in five calls.
  // The sixth call finds the script empty and delivers the other 27.
  ScriptedGetrandom getrandom({{-1, EINTR}, {5}, {-1, EINTR}, {1}, {7}});
  const ScopedRandomSource guard(getrandom.source());
  std::vector<uint8_t> buffer(40, 0xaa);
  ASSERT_TRUE(random_bytes(buffer));
  EXPECT_EQ(buffer, counting(40));
  EXPECT_EQ(getrandom.calls(), 6);
}

TEST(RandomBytes, FailureZeroesTheBufferAndDescribesTheError) {
  struct Case {
    std::vector<Step> steps;
    const char* message;
  };
  // In the second case nine bytes have arrived before the error. They must be wiped as well, so
  // that a caller never finds half-filled random data.
  const Case cases[] = {
      {{{-1, EIO}}, "Input/output error (os error 5)"},
      {{{9}, {-1, EPERM}}, "Operation not permitted (os error 1)"},
      {{{-1, EINTR}, {-1, EFAULT}}, "Bad address (os error 14)"},
  };
  for (const Case& c : cases) {
    ScriptedGetrandom getrandom(c.steps);
    const ScopedRandomSource guard(getrandom.source());
    std::vector<uint8_t> buffer(32, 0xaa);
    const Status drawn = random_bytes(buffer);
    ASSERT_FALSE(drawn);
    EXPECT_EQ(drawn.error(), c.message);
    EXPECT_EQ(buffer, std::vector<uint8_t>(32, 0));
  }
}

TEST(RandomBytes, WithoutGetrandomReadsTheDeviceOnceTheBlockingOneIsReadable) {
  test::TempDir dir;
  std::string device_bytes;
  // Values 200 down to 101, unlike the rising pattern of the scripted call, so the bytes show
  // which source they came from.
  for (int i = 0; i < 100; ++i) device_bytes.push_back(static_cast<char>(200 - i));
  test::write_file(dir / "random", "ready");
  test::write_file(dir / "urandom", device_bytes);

  struct Case {
    std::string blocking_device;
    std::string device;
    std::size_t length;
    const char* message;  // nullptr: success
  };
  // The file holds 100 bytes: a request for 100 uses it up, and one for 101 must fail rather than
  // return short. A missing blocking device fails the draw even though the other device could be
  // read.
  const Case cases[] = {
      {dir / "random", dir / "urandom", 64, nullptr},
      {dir / "random", dir / "urandom", 100, nullptr},
      {dir / "missing", dir / "urandom", 16, "No such file or directory (os error 2)"},
      {dir / "random", dir / "missing", 16, "No such file or directory (os error 2)"},
      // A device that ends is not a random source.
      {dir / "random", dir / "urandom", 101, "Input/output error (os error 5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocking_device + " " + c.device + " " + std::to_string(c.length));
    ScriptedGetrandom getrandom({{-1, ENOSYS}});
    const ScopedRandomSource guard(getrandom.source(c.blocking_device, c.device));
    std::vector<uint8_t> buffer(c.length, 0xaa);
    const Status drawn = random_bytes(buffer);
    if (c.message) {
      ASSERT_FALSE(drawn);
      EXPECT_EQ(drawn.error(), c.message);
      EXPECT_EQ(buffer, std::vector<uint8_t>(c.length, 0));
    } else {
      ASSERT_TRUE(drawn) << drawn.error();
      // Bytes above 127 may be negative as `char`, so the cast is needed before comparing them.
      EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), device_bytes.begin(),
                             [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }));
    }
    // ENOSYS is final: a second call would find the script empty and succeed with the counting
    // pattern.
    EXPECT_EQ(getrandom.calls(), 1);
  }
}

// The inner block ends the guard before the two draws. That both come out equal, or the first all
// zero, by chance is practically impossible with 32 bytes.
TEST(RandomBytes, TheSystemSourceIsBackAfterTheGuard) {
  {
    ScriptedGetrandom getrandom({{-1, EIO}});
    const ScopedRandomSource guard(getrandom.source());
    std::vector<uint8_t> buffer(8);
    EXPECT_FALSE(random_bytes(buffer));
  }
  std::vector<uint8_t> first(32), second(32);
  ASSERT_TRUE(random_bytes(first));
  ASSERT_TRUE(random_bytes(second));
  EXPECT_NE(first, second);
  EXPECT_NE(first, std::vector<uint8_t>(32, 0));
}

}  // namespace
}  // namespace ferrolt::crypto
