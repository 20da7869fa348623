// Buffers for key material and plaintext that are overwritten with zeros
// before their memory is released.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace ferrolt::crypto {

// Overwrites the bytes with zeros in a way the compiler cannot drop.
void wipe(void* data, std::size_t size);

// A fixed-size secret (a key, a shared value, a nonce buffer) that wipes
// itself when it goes away. Copies are secrets of their own and wipe too.
template <std::size_t N>
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::span<const uint8_t, N> bytes) {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  }
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes&) = default;
  ~SecretBytes() { wipe(bytes_.data(), N); }

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  std::span<uint8_t, N> span() { return bytes_; }
  std::span<const uint8_t, N> span() const { return bytes_; }

 private:
  std::array<uint8_t, N> bytes_{};
};

// A heap buffer of fixed length for bulk plaintext (the compressed text of a
// piece). It never grows, so no unwiped copy is left behind by a reallocation.
class WipedBuffer {
 public:
  explicit WipedBuffer(std::size_t size) : bytes_(new uint8_t[size]), size_(size) {}
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  ~WipedBuffer() { wipe(bytes_.get(), size_); }

  uint8_t* data() { return bytes_.get(); }
  const uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  std::size_t size_;
};

}  // namespace ferrolt::crypto
