// Access to the published test-vector suites, read where they stand (the
// folder named by the FERROLT_TEST_VECTORS cache variable).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrolt::test {

// The configured folder of the suites.
std::string vectors_folder();

// The message a test gives when it skips because the folder is absent.
std::string missing_vectors_message();

// The parsed file wycheproof/<name>, or nothing when the vectors folder is
// absent. A folder that is there but lacks or garbles the file throws, so
// the test fails rather than skips.
std::optional<nlohmann::json> load_wycheproof(const std::string& name);

std::vector<uint8_t> from_hex(std::string_view hex);
std::string to_hex(const std::vector<uint8_t>& bytes);

// The hex-coded member of a vector test as bytes.
std::vector<uint8_t> hex_of(const nlohmann::json& test, const char* member);

// The bytes as a fixed-size array; a test failure when the size differs.
template <std::size_t N>
std::array<uint8_t, N> fixed(const std::vector<uint8_t>& bytes) {
  std::array<uint8_t, N> out{};
  EXPECT_EQ(bytes.size(), N);
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

// The "flags" of a vector test include `flag`.
bool has_flag(const nlohmann::json& test, std::string_view flag);

}  // namespace ferrolt::test

// Loads a Wycheproof file into `variable`, skipping the test with a clear
// message when the vectors folder is absent.
#define FERROLT_LOAD_WYCHEPROOF(variable, name)                                          \
  const std::optional<nlohmann::json> variable = ::ferrolt::test::load_wycheproof(name); \
  if (!variable) GTEST_SKIP() << ::ferrolt::test::missing_vectors_message()
