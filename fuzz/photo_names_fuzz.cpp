// Screenshot file names as any folder may hold them. Property: a Steam name
// that is taken always gives a valid upload name; a game's own name is taken
// exactly when "deck-" + the name is one; is_upload_name agrees with a plain
// restatement of the form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "discovery/discovery.h"
#include "fuzz_check.h"

namespace {

bool digits(std::string_view text) {
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "deck-" short "_" 8 digits "_" 6 digits "_" 2 digits (".jpg" | ".png").
bool upload_form(std::string_view name) {
  for (const std::string_view prefix : {"deck-ets2_", "deck-ats_"}) {
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = name.substr(prefix.size());
    return rest.size() == 22 && digits(rest.substr(0, 8)) && rest[8] == '_' &&
           digits(rest.substr(9, 6)) && rest[15] == '_' && digits(rest.substr(16, 2)) &&
           (rest.substr(18) == ".jpg" || rest.substr(18) == ".png");
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const ferrolt::GameInfo& game = ferrolt::kGames[data[0] & 1];
  const bool steam = (data[0] & 2) != 0;
  const std::string_view file(reinterpret_cast<const char*>(data) + 1, size - 1);

  FUZZ_CHECK(ferrolt::is_upload_name(file) == upload_form(file));
  const auto name = ferrolt::photo_upload_name(file, game, steam);
  const std::string own_prefix = game.game_id == "eut2" ? "ets2_" : "ats_";
  if (steam) {
    if (name) {
      FUZZ_CHECK(ferrolt::is_upload_name(*name));
      FUZZ_CHECK(name->starts_with("deck-" + own_prefix));
    }
  } else if (file.starts_with(own_prefix)) {
    FUZZ_CHECK(name && *name == "deck-" + std::string(file));
  } else {
    FUZZ_CHECK(!name);
  }
  return 0;
}
