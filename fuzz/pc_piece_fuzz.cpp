// What a hostile relay may hand ferrolt-pc: any bytes as a piece, and any
// JSON text inside one. Property: opening never crashes; an accepted content
// names only files of the known forms (nothing that leaves the output
// folder) and writes back to a text that is accepted again as the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "opener/opener.h"
#include "pc/receive.h"
#include "piece/piece.h"

namespace {

bool stays_inside(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos && name != "." && name != "..";
}

const ferrolt::opener::PcKeyPair& pc_keys() {
  static const ferrolt::opener::PcKeyPair pair = [] {
    ferrolt::opener::PcKeyPair made;
    // A fixed pair, so that every run opens the same pieces.
    for (size_t i = 0; i < made.secret.size(); ++i)
      made.secret[i] = static_cast<uint8_t>(i * 7 + 1);
    const auto base = ferrolt::crypto::x25519_base(ferrolt::crypto::Key(made.secret));
    std::copy(base.begin(), base.end(), made.public_key.begin());
    return made;
  }();
  return pair;
}

void check_content(const std::string& text) {
  const auto content = ferrolt::pc::parse_piece_content(text);
  if (!content) return;
  if (content->photo) {
    FUZZ_CHECK(ferrolt::pc::is_photo_name(content->photo->name));
    FUZZ_CHECK(stays_inside(content->photo->name));
  } else {
    FUZZ_CHECK(ferrolt::pc::is_log_source(content->source) && stays_inside(content->source));
    FUZZ_CHECK(ferrolt::pc::is_log_file_name(content->file) && stays_inside(content->file));
    for (const auto& entry : content->game_logs) {
      FUZZ_CHECK(entry.game == "eut2" || entry.game == "ats");
    }
  }
  const std::string written = ferrolt::piece::piece_json(*content);
  const auto again = ferrolt::pc::parse_piece_content(written);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(ferrolt::piece::piece_json(*again) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0) {
    check_content(rest);
  } else {
    const auto opened = ferrolt::opener::open_piece(
        pc_keys(), 7, 3, {reinterpret_cast<const uint8_t*>(rest.data()), rest.size()});
    if (opened) check_content(opened->text);
  }
  return 0;
}
