/*
 * Helpers that find the test-vector suites on disk, parse their JSON and turn hex text into bytes
 * and back. A test loads a suite first, then walks its entries, reading flags and hex members from
 * each one. Nothing is cached, so each load checks the folder and parses the file again.
 */
#include "vectors.h"

#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

namespace ferrolt::test {

std::string vectors_folder() {
  return FERROLT_TEST_VECTORS;
}

std::string missing_vectors_message() {
  return "published test vectors not found at " + vectors_folder() +
         " (set the CMake cache variable FERROLT_TEST_VECTORS to their folder)";
}

std::optional<nlohmann::json> load_wycheproof(const std::string& name) {
  struct stat info;
  // Only a missing folder leads to a skip; once the folder exists, an unreadable file throws below
  // and malformed JSON throws from the parser.
  if (::stat(vectors_folder().c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return std::nullopt;
  }
  const std::string path = vectors_folder() + "/wycheproof/" + name;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  return nlohmann::json::parse(in);
}

std::vector<uint8_t> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  const auto nibble = [](char c) -> uint8_t {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    throw std::invalid_argument("not a hex digit");
  };
  std::vector<uint8_t> bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    // The first digit is the high half: "4f" gives 4 << 4 | 15, which is 79.
    bytes.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return bytes;
}

std::string to_hex(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const uint8_t byte : bytes) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0x0f]);
  }
  return hex;
}

std::vector<uint8_t> hex_of(const nlohmann::json& test, const char* member) {
  // The JSON is const, so indexing cannot add a missing member; the caller must name one that
  // exists.
  return from_hex(test[member].get<std::string>());
}

bool has_flag(const nlohmann::json& test, std::string_view flag) {
  // An entry without flags is normal and has to be caught before the const lookup below.
  if (!test.contains("flags")) return false;
  for (const auto& item : test["flags"]) {
    if (item.get<std::string>() == flag) return true;
  }
  return false;
}

}  // namespace ferrolt::test
