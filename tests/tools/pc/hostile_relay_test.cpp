// ferrolt-pc receive against a relay that hands it forged pieces. A relay
// knows the PC key (it passes through the relay when linking) and pieces
// carry no signature of the Deck, so it can seal anything; here the pieces
// are sealed in the test and put into the inbox, as such a relay would hand
// them out. Each case is refused, or applied without the harm it aims at.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <filesystem>
#include <functional>

#include "common/sys.h"
#include "pc_fixture.h"

namespace ferrolt::test {
namespace {

const std::string kFile = "FerroltETS2-20260101.jsonl";
// The most a piece may inflate to: the Deck's largest piece text and room.
constexpr uint64_t kTextLimit = 6356992;

struct Hostile : PcFixture {
  DeckLink deck = link();
  std::string elsewhere = dir / "elsewhere";

  std::string log_path() const { return out + "/native/" + kFile; }

  // A log piece's JSON text around `count` repeated bytes of "lines".
  std::vector<uint8_t> lines_of_size(int64_t seq, uint64_t text_size) {
    const std::string head =
        R"({"v":1,"source":"native","file":")" + kFile + R"(","offset":0,"lines":")";
    const std::string tail = R"(\n","game_logs":[]})";
    const uint64_t count = text_size - head.size() - tail.size();
    return seal_stream(deck.pc_key, deck.device_id, seq, deflate_repeated(head, "a", count, tail));
  }
  void link_folder(const std::string& name) {
    make_dirs(elsewhere);
    make_dirs(out);
    ASSERT_EQ(::symlink(elsewhere.c_str(), (out + "/" + name).c_str()), 0);
  }
};

struct HostileCase {
  const char* name;
  // Lays out the folders before the piece comes.
  std::function<void(Hostile&)> plant;
  std::function<std::vector<uint8_t>(Hostile&)> piece;
  // Part of the reason in "refused"; empty when the piece is applied.
  std::string refused;
  // What must hold after the receive (which may run more of them).
  std::function<void(Hostile&)> check;
};

void PrintTo(const HostileCase& c, std::ostream* out) {
  *out << c.name;
}

std::string photo_png(size_t size) {
  std::string bytes(size, 'p');
  bytes.replace(0, 8, "\x89PNG\r\n\x1a\n", 8);
  return bytes;
}

std::vector<uint8_t> built(Hostile& h, const piece::PieceContent& content) {
  return piece::build_piece(h.deck.pc_key, h.deck.device_id, 0, content).value();
}

void nothing(Hostile&) {}

// A game log's excerpt with a forged time, then a real one, as a Deck
// sends them; the real one must land.
std::function<void(Hostile&)> real_excerpt_still_lands() {
  return [](Hostile& h) {
    const int64_t real_ms = now_ms() - 60000;
    ASSERT_EQ(h.put(h.deck, 1, log_piece("native", kFile, 2, "b\n", {{"eut2", "real\n", real_ms}})),
              201);
    const auto result = h.receive();
    EXPECT_EQ(result["applied"], 1) << result;
    EXPECT_EQ(result["game_logs"], 1) << result;
    EXPECT_EQ(read_file(h.out + "/game-logs/eut2.log"), "real\n");
    EXPECT_EQ(read_file(h.log_path()), "a\nb\n");
  };
}

const HostileCase kCases[] = {
    {"inflation bomb: 64 MiB of lines from a few kilobytes", nothing,
     [](Hostile& h) { return h.lines_of_size(0, 64u << 20); }, "inflates to more than 6356992",
     [](Hostile& h) {
       EXPECT_FALSE(exists(h.log_path()));
       EXPECT_EQ(h.waiting_seqs(), std::vector<int64_t>{0});
     }},
    {"one byte more than the largest piece text a Deck makes", nothing,
     [](Hostile& h) { return h.lines_of_size(0, kTextLimit + 1); }, "inflates to more than",
     [](Hostile& h) { EXPECT_FALSE(exists(h.log_path())); }},
    {"exactly the largest piece text is still applied", nothing,
     [](Hostile& h) { return h.lines_of_size(0, kTextLimit); }, "",
     [](Hostile& h) {
       const auto written = read_file(h.log_path());
       ASSERT_TRUE(written);
       EXPECT_GT(written->size(), kTextLimit - 100);
     }},
    {"a piece of 8 MiB, larger than any a Deck seals", nothing,
     [](Hostile& h) {
       std::vector<uint8_t> piece = h.lines_of_size(0, 1000);
       piece.resize(8u << 20, 0x5a);
       return piece;
     },
     "bytes, more than a Deck makes (7405568)",
     [](Hostile& h) { EXPECT_FALSE(exists(h.log_path())); }},
    {"millions of tiny values within the size a Deck makes", nothing,
     [](Hostile& h) {
       return seal_stream(h.deck.pc_key, h.deck.device_id, 0,
                          deflate_repeated(R"({"v":1,"x":[)", "0,", 3000000, "0]}"));
     },
     "more values than a Deck writes", [](Hostile& h) { EXPECT_FALSE(exists(h.log_path())); }},
    {"source folder is a link to a folder holding the day's file",
     [](Hostile& h) {
       h.link_folder("native");
       write_file(h.elsewhere + "/" + kFile, "x\n");
     },
     [](Hostile& h) { return built(h, log_piece("native", kFile, 2, "planted\n")); },
     "is not a folder",
     [](Hostile& h) {
       EXPECT_EQ(read_file(h.elsewhere + "/" + kFile), "x\n");
       EXPECT_EQ(files_under(h.elsewhere).size(), 1u);
     }},
    {"source folder is a link to a folder without the day's file",
     [](Hostile& h) { h.link_folder("native"); },
     [](Hostile& h) { return built(h, log_piece("native", kFile, 0, "planted\n")); },
     "is not a folder", [](Hostile& h) { EXPECT_TRUE(files_under(h.elsewhere).empty()); }},
    {"game-logs folder is a link", [](Hostile& h) { h.link_folder("game-logs"); },
     [](Hostile& h) {
       return built(h, log_piece("native", kFile, 0, "a\n", {{"eut2", "x\n", now_ms()}}));
     },
     "is not a folder", [](Hostile& h) { EXPECT_TRUE(files_under(h.elsewhere).empty()); }},
    {"photos folder is a link", [](Hostile& h) { h.link_folder("photos"); },
     [](Hostile& h) {
       const std::string photo = photo_png(1000);
       return built(h, photo_piece("deck-ets2_20240501_183022_00.png", photo, 0, photo.size()));
     },
     "is not a folder", [](Hostile& h) { EXPECT_TRUE(files_under(h.elsewhere).empty()); }},
    {"game log time at the largest 64-bit value", nothing,
     [](Hostile& h) {
       return built(h, log_piece("native", kFile, 0, "a\n", {{"eut2", "forged\n", INT64_MAX}}));
     },
     "", real_excerpt_still_lands()},
    {"game log left with a clamped time in 2445 by an earlier forged excerpt",
     [](Hostile& h) {
       write_file(h.out + "/game-logs/eut2.log", "forged\n");
       set_mtime_ms(h.out + "/game-logs/eut2.log", 15000000000000);
     },
     [](Hostile& h) {
       return built(h,
                    log_piece("native", kFile, 0, "a\n", {{"eut2", "real\n", now_ms() - 60000}}));
     },
     "", [](Hostile& h) { EXPECT_EQ(read_file(h.out + "/game-logs/eut2.log"), "real\n"); }},
    {"game log time a day and a minute ahead", nothing,
     [](Hostile& h) {
       return built(
           h, log_piece("native", kFile, 0, "a\n", {{"eut2", "forged\n", now_ms() + 86460000}}));
     },
     "", real_excerpt_still_lands()},
};

class HostileRelay : public testing::TestWithParam<HostileCase>, public Hostile {};

TEST_P(HostileRelay, PieceIsRefusedOrAppliedWithoutHarm) {
  const HostileCase& c = GetParam();
  c.plant(*this);
  ASSERT_EQ(put(deck, 0, c.piece(*this)), 201);
  const auto result = receive();
  if (c.refused.empty()) {
    EXPECT_EQ(result["applied"], 1) << result;
    EXPECT_EQ(result["refused"], nlohmann::json::array()) << result;
  } else {
    EXPECT_EQ(result["applied"], 0) << result;
    ASSERT_EQ(result["refused"].size(), 1u) << result;
    EXPECT_EQ(result["refused"][0]["seq"], 0);
    EXPECT_NE(result["refused"][0]["reason"].get<std::string>().find(c.refused), std::string::npos)
        << result;
    // Refused pieces stay at the relay; the next run refuses them again.
    EXPECT_EQ(waiting_seqs(), std::vector<int64_t>{0});
  }
  c.check(*this);
  // Nothing was written beside the output and data folders.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "data" || name == "out" || name == "elsewhere") << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Pieces, HostileRelay, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<HostileCase>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c; ++c) {
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           }
                           return std::to_string(info.index) + "_" + name.substr(0, 40);
                         });

}  // namespace
}  // namespace ferrolt::test
