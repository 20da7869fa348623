// Pieces whose names would reach outside the output folder, or name a
// device or a stream, on Windows or on Linux: each must be refused with the
// member it came in. Shared by the Linux and the Wine tests of receive.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "crypto/crypto.h"

namespace ferrolt::test {

// One forged name and the refusal expected for it. The content is plain JSON that the caller still
// has to seal, and member must match the JSON key exactly, because the test compares it with the
// quoted name in the refusal's reason.
struct HostileCase {
  const char* label;
  const char* member;  // the member the refusal names
  nlohmann::json content;
};

// Builds a log piece that starts at offset 0 and carries one complete line, so that a bad source
// or file is the only thing left to refuse. The names go in unaltered.
inline nlohmann::json log_content(const std::string& source, const std::string& file) {
  return nlohmann::json{
      {"v", 1},      {"source", source},       {"file", file},
      {"offset", 0}, {"lines", "{\"t\":1}\n"}, {"game_logs", nlohmann::json::array()}};
}
// Starts from an ordinary source and file, so that a refusal has to come from the game name.
inline nlohmann::json game_log_content(const std::string& game) {
  nlohmann::json content = log_content("native", "FerroltETS2-20261201.jsonl");
  // With no log lines of its own, the piece has only the game log excerpt to deliver.
  content["lines"] = "";
  // The explicit array keeps game_logs a list holding one object.
  content["game_logs"] =
      nlohmann::json::array({nlohmann::json{{"game", game}, {"lines", "x\n"}, {"modified_ms", 1}}});
  return content;
}
// Describes a whole three-byte photo in one piece: size, digest and data all agree, since "YWJj"
// is base64 for "abc". The name is then the only reason to refuse it.
inline nlohmann::json photo_content(const std::string& name) {
  return nlohmann::json{{"v", 2},
                        {"photo",
                         {{"name", name},
                          {"size", 3},
                          {"sha256", crypto::sha256_hex(crypto::bytes_of(std::string("abc")))},
                          {"offset", 0},
                          {"data", "YWJj"}}}};
}

// Most cases bend one name and leave the others ordinary. For example, day + ":evil" gives
// "FerroltETS2-20261201.jsonl:evil", which Windows would read as a stream of the day's file. A new
// case needs the member its refusal will name.
inline std::vector<HostileCase> hostile_cases() {
  const std::string day = "FerroltETS2-20261201.jsonl";
  const std::string shot = "deck-ets2_20261201_120000_00.png";
  return {
      {"drive letter source", "source", log_content("C:", day)},
      {"drive path source", "source", log_content("C:\\Windows", day)},
      {"parent source", "source", log_content("..", day)},
      {"backslash parent source", "source", log_content("..\\..\\evil", day)},
      {"slash parent source", "source", log_content("../../evil", day)},
      {"stream source", "source", log_content("native:evil", day)},
      {"device source", "source", log_content("CON", day)},
      {"device source with extension", "source", log_content("nul.txt", day)},
      {"trailing dot source", "source", log_content("native.", day)},
      {"trailing space source", "source", log_content("native ", day)},
      {"drive letter file", "file", log_content("native", "C:\\evil.jsonl")},
      {"parent file", "file", log_content("native", "..\\" + day)},
      {"slash file", "file", log_content("native", "../" + day)},
      {"stream file", "file", log_content("native", day + ":evil")},
      {"device file", "file", log_content("native", "COM1.jsonl")},
      {"device file any case", "file", log_content("native", "lPt1")},
      {"trailing dot file", "file", log_content("native", day + ".")},
      {"trailing space file", "file", log_content("native", day + " ")},
      {"parent game", "game", game_log_content("..\\eut2")},
      {"device game", "game", game_log_content("CON")},
      {"stream game", "game", game_log_content("eut2:evil")},
      {"drive photo", "name", photo_content("C:\\" + shot)},
      {"parent photo", "name", photo_content("..\\..\\" + shot)},
      {"slash photo", "name", photo_content("../" + shot)},
      {"stream photo", "name", photo_content(shot + ":evil")},
      {"device photo", "name", photo_content("NUL.png")},
      {"device photo with stem", "name", photo_content("aux.deck-ets2_20261201_120000_00.png")},
      {"trailing dot photo", "name", photo_content(shot + ".")},
      {"trailing space photo", "name", photo_content(shot + " ")},
  };
}

}  // namespace ferrolt::test
