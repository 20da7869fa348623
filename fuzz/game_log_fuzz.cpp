// A game's game.log.txt with any bytes. Property: the excerpt is valid UTF-8,
// within its 256 KiB budget, and is whole lines each ended by "\n", each one
// a line of the log.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/sys.h"
#include "discovery/discovery.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string excerpt = ferrolt::game_log_excerpt_of(bytes);
  FUZZ_CHECK(excerpt.size() <= 262144);
  FUZZ_CHECK(ferrolt::is_valid_utf8(excerpt));
  FUZZ_CHECK(excerpt.empty() || excerpt.back() == '\n');
  const std::string text = "\n" + ferrolt::utf8_lossy(bytes) + "\n";
  size_t at = 0;
  while (at < excerpt.size()) {
    const size_t end = excerpt.find('\n', at);
    const std::string line = excerpt.substr(at, end - at);
    FUZZ_CHECK(text.find("\n" + line + "\n") != std::string::npos ||
               text.find("\n" + line + "\r\n") != std::string::npos);
    at = end + 1;
  }
  return 0;
}
