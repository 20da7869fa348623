// state.json and config.json as any hostile or damaged file may hold them.
// Property: parsing never crashes, and what parses saves to a text that
// parses back to the same record and saves to the same bytes again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "state/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto state = ferrolt::parse_state(text)) {
    const std::string saved = ferrolt::serialize_state(*state);
    const auto again = ferrolt::parse_state(saved);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *state);
    FUZZ_CHECK(ferrolt::serialize_state(*again) == saved);
  }
  if (const auto config = ferrolt::parse_config(text)) {
    const std::string saved = ferrolt::serialize_config(*config);
    const auto again = ferrolt::parse_config(saved);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *config);
    FUZZ_CHECK(ferrolt::serialize_config(*again) == saved);
  }
  return 0;
}
