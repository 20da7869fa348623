// libraryfolders.vdf as Steam, a damaged disk or a hostile user may leave it.
// Property: the Steam root comes first, every further entry is absolute and
// no two entries are the same path.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "discovery/discovery.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr std::string_view root = "/home/deck/.local/share/Steam";
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto libraries = ferrolt::libraries_in_list(root, text);
  FUZZ_CHECK(!libraries.empty() && libraries.front() == root);
  for (size_t i = 1; i < libraries.size(); ++i) {
    FUZZ_CHECK(!libraries[i].empty() && libraries[i].front() == '/');
    for (size_t j = 0; j < i; ++j) FUZZ_CHECK(!ferrolt::same_path(libraries[i], libraries[j]));
  }
  return 0;
}
