// ferrolt-pc receive through the built binary: pieces built with the Deck's
// piece library, put into the relay's inbox with the device token, received
// into a folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "pc_fixture.h"
#include "relay_process.h"
#include "scripted_tls_server.h"

namespace ferrolt::test {
namespace {

// A name receive accepts; the hostile names further down each depart from this form.
const std::string kFile = "FerroltETS2-20260101.jsonl";

// The number in each line makes all lines differ, so lost, repeated or swapped lines show up in a
// comparison. Neighbouring ranges join: lines_of(0, 10) + lines_of(10, 10) equals lines_of(0, 20).
std::string lines_of(int first, int count) {
  std::string text;
  for (int i = first; i < first + count; ++i) {
    text += "{\"t\":" + std::to_string(i) + ",\"type\":\"sample\",\"speed\":21.5}\n";
  }
  return text;
}

// The PcFixture base is built before the members, so the relay is already running when `deck` is
// initialised by link().
struct ReceiveTest : testing::Test, PcFixture {
  DeckLink deck = link();
  std::string log_path(const std::string& source = "native") const {
    return out + "/" + source + "/" + kFile;
  }
};

// The second piece starts at a.size(), exactly where the first ends. The third belongs to another
// source, which has its own folder, so the same file name starts at offset 0 again.
TEST_F(ReceiveTest, PiecesInOrderRebuildTheLogs) {
  const std::string a = lines_of(0, 50), b = lines_of(50, 70), c = lines_of(0, 5);
  ASSERT_EQ(put(deck, 0, log_piece("native", kFile, 0, a)), 201);
  ASSERT_EQ(put(deck, 1, log_piece("native", kFile, a.size(), b)), 201);
  ASSERT_EQ(put(deck, 2, log_piece("proton-ats", kFile, 0, c)), 201);
  const auto result = receive();
  EXPECT_EQ(result, (nlohmann::json{{"applied", 3},
                                    {"bytes", a.size() + b.size() + c.size()},
                                    {"game_logs", 0},
                                    {"ok", true},
                                    {"photos", 0},
                                    {"refused", nlohmann::json::array()},
                                    {"waiting", 0}}));
  EXPECT_EQ(read_file(log_path()), a + b);
  EXPECT_EQ(read_file(log_path("proton-ats")), c);
  // Only the owner may read or write a received log.
  EXPECT_EQ(file_mode(log_path()), 0600u);
  EXPECT_TRUE(waiting_seqs().empty());
  // Nothing of the bookkeeping lands in the output folder but the drive index.
  EXPECT_EQ(received_files(out).size(), 2u);
  EXPECT_TRUE(exists(out + "/" + kDriveIndexName));

  // The relay has nothing left after the first run, so another run must leave the log as it is.
  const auto again = receive();
  EXPECT_EQ(again["applied"], 0);
  EXPECT_EQ(read_file(log_path()), a + b);
}

TEST_F(ReceiveTest, GapWaitsUntilTheBytesBeforeItArrive) {
  const std::string a = lines_of(0, 10), b = lines_of(10, 10), c = lines_of(20, 10);
  // Starts at a.size() while the file does not exist yet, so there is nowhere to put it. It has to
  // stay in the relay, neither refused nor written with a hole before it.
  ASSERT_EQ(put(deck, 0, log_piece("native", kFile, a.size(), b)), 201);
  auto result = receive();
  EXPECT_EQ(result["applied"], 0);
  EXPECT_EQ(result["waiting"], 1);
  EXPECT_FALSE(exists(log_path()));
  EXPECT_EQ(waiting_seqs(), std::vector<int64_t>{0});

  // The piece that fills the gap comes later in sequence; the one after it
  // in the file later still. One run applies all three.
  ASSERT_EQ(put(deck, 1, log_piece("native", kFile, a.size() + b.size(), c)), 201);
  ASSERT_EQ(put(deck, 2, log_piece("native", kFile, 0, a)), 201);
  // The sequence order is b, c, a, but the file order is a, b, c. Going through the pieces once
  // would apply only a, so receive has to come back to the two that waited.
  result = receive();
  EXPECT_EQ(result["applied"], 3);
  EXPECT_EQ(result["waiting"], 0);
  EXPECT_EQ(result["bytes"], a.size() + b.size() + c.size());
  EXPECT_EQ(read_file(log_path()), a + b + c);
  EXPECT_TRUE(waiting_seqs().empty());
}

TEST_F(ReceiveTest, RepeatedAndExtendedPiecesConverge) {
  const std::string a = lines_of(0, 10), more = lines_of(10, 10);
  ASSERT_EQ(put(deck, 0, log_piece("native", kFile, 0, a)), 201);
  ASSERT_EQ(receive()["bytes"], a.size());
  // A resend under the same number with more lines, a repeat of the start
  // and a piece that overlaps the end.
  ASSERT_EQ(put(deck, 0, log_piece("native", kFile, 0, a + more)), 204);
  ASSERT_EQ(put(deck, 1, log_piece("native", kFile, 0, a)), 201);
  // Starts in the middle of the first line and ends five bytes past the old end. All of its bytes
  // agree with the file, so the odd start is no reason to refuse it.
  ASSERT_EQ(put(deck, 2, log_piece("native", kFile, 5, (a + more).substr(5, a.size()))), 201);
  const auto result = receive();
  // Pieces that add nothing still count as applied and leave the relay, whereas "bytes" counts
  // only what was newly written.
  EXPECT_EQ(result["applied"], 3);
  EXPECT_EQ(result["bytes"], more.size());
  EXPECT_EQ(result["refused"], nlohmann::json::array());
  EXPECT_EQ(read_file(log_path()), a + more);
}

TEST_F(ReceiveTest, ConflictingBytesAreRefusedAndKept) {
  const std::string a = lines_of(0, 10);
  std::string changed = a;
  // The text ends in "21.5}" and a newline, so the third byte from the end is the 5 of the last
  // line's speed.
  changed[a.size() - 3] = 'X';
  ASSERT_EQ(put(deck, 0, log_piece("native", kFile, 0, a)), 201);
  // Longer than what the file holds, so its tail alone would fit on the end. The bytes that
  // overlap must be compared first, and one difference refuses the whole piece.
  ASSERT_EQ(put(deck, 1, log_piece("native", kFile, 0, changed + lines_of(10, 3))), 201);
  // Continues the log properly, which shows that a refused piece does not hold up the ones after
  // it.
  ASSERT_EQ(put(deck, 2, log_piece("native", kFile, a.size(), lines_of(10, 3))), 201);
  // A refused piece is not acknowledged, so the second run meets it again and must report it the
  // same way.
  for (int run = 0; run < 2; ++run) {
    const auto result = receive();
    ASSERT_EQ(result["refused"].size(), 1u) << result;
    EXPECT_EQ(result["refused"][0]["seq"], 1);
    EXPECT_NE(result["refused"][0]["reason"].get<std::string>().find("differ"), std::string::npos);
  }
  EXPECT_EQ(read_file(log_path()), a + lines_of(10, 3));
  EXPECT_EQ(waiting_seqs(), std::vector<int64_t>{1});
}

TEST_F(ReceiveTest, PiecesThatDoNotOpenAreReportedAndKept) {
  std::vector<uint8_t> damaged =
      piece::build_piece(deck.pc_key, deck.device_id, 0, log_piece("native", kFile, 0, "a\n"))
          .value();
  // One flipped bit is enough for the authentication to fail.
  damaged[damaged.size() / 2] ^= 0x10;
  crypto::PublicKey other_key = deck.pc_key;
  other_key[3] ^= 1;  // still a usable key, but not this PC's
  // Not every 32-byte value is a usable public key, so byte 5 is tried from 0 upwards until one is
  // accepted. Byte 3 already differs from the PC's key, so the search cannot arrive back at it.
  const auto usable = [&] {
    for (uint8_t i = 0;; ++i) {
      other_key[5] = i;
      if (crypto::is_usable_public_key(other_key)) return other_key;
    }
  }();
  const std::vector<uint8_t> wrong_key =
      piece::build_piece(usable, deck.device_id, 1, log_piece("native", kFile, 0, "a\n")).value();
  const std::vector<uint8_t> wrong_seq =  // sealed for another sequence number
      piece::build_piece(deck.pc_key, deck.device_id, 9, log_piece("native", kFile, 0, "a\n"))
          .value();
  // Correctly sealed for its number and then changed only in its first byte, so the refusal must
  // come from the format check and not from the contents.
  std::vector<uint8_t> magic = seal_text(deck.pc_key, deck.device_id, 3, "{}");
  magic[0] = 'X';
  // Has every field a log piece needs. Sealed the same way as the bad texts and applied in the
  // end, it shows that those are refused for their content and not for how the test seals them.
  const std::string good_lines =
      nlohmann::json{{"v", 1},      {"source", "native"}, {"file", kFile},
                     {"offset", 0}, {"lines", "a\n"},     {"game_logs", nlohmann::json::array()}}
          .dump();
  struct Case {
    std::vector<uint8_t> piece;
    const char* reason;
  };
  // The cases go from the outside in: sealing and format, then JSON, then the version, then single
  // fields. Four bytes are too short for a header, and "[1]" is valid JSON but not an object,
  // which gets the same reason as no JSON. For a bad field the reason must name that field in
  // quotes.
  const Case cases[] = {
      {damaged, "damaged"},
      {wrong_key, "not sealed for this PC"},
      {wrong_seq, "not sealed for this PC"},
      {magic, "unknown format"},
      {{'F', 'D', 'K', '1'}, "unknown format"},
      {seal_text(deck.pc_key, deck.device_id, 5, "not json"), "not JSON"},
      {seal_text(deck.pc_key, deck.device_id, 6, "[1]"), "not JSON"},
      {seal_text(deck.pc_key, deck.device_id, 7, R"({"v":3})"), "unknown content version"},
      {seal_text(deck.pc_key, deck.device_id, 8, R"({"v":"1"})"), "\"v\""},
      {seal_text(
           deck.pc_key, deck.device_id, 9,
           R"({"v":1,"source":"native","file":"FerroltETS2-20260101.jsonl","offset":-1,"lines":"a\n","game_logs":[]})"),
       "\"offset\""},
      {seal_text(
           deck.pc_key, deck.device_id, 10,
           R"({"v":1,"source":"native","file":"FerroltETS2-20260101.jsonl","offset":0.5,"lines":"a\n","game_logs":[]})"),
       "\"offset\""},
      {seal_text(
           deck.pc_key, deck.device_id, 11,
           R"({"v":1,"source":"native","file":"FerroltETS2-20260101.jsonl","offset":0,"lines":7,"game_logs":[]})"),
       "\"lines\""},
      {seal_text(
           deck.pc_key, deck.device_id, 12,
           R"({"v":1,"source":"native","file":"FerroltETS2-20260101.jsonl","offset":0,"lines":"a\n"})"),
       "\"game_logs\""},
      {seal_text(deck.pc_key, deck.device_id, 13, R"({"v":2,"photo":{}})"), "\"name\""},
  };
  // Each case goes in under its index, which is the number it was sealed
  // for, except wrong_seq (sealed for 9, put under 2).
  int64_t seq = 0;
  // Refused pieces must all still be in the relay afterwards, and the good one must not.
  std::vector<int64_t> expected_seqs;
  for (const Case& c : cases) {
    ASSERT_EQ(put(deck, seq, c.piece), 201);
    expected_seqs.push_back(seq++);
  }
  // Comes after all the bad pieces, so it is applied only if none of them ends the run.
  ASSERT_EQ(put(deck, seq, seal_text(deck.pc_key, deck.device_id, seq, good_lines)), 201);
  const auto result = receive();
  EXPECT_EQ(result["applied"], 1);
  ASSERT_EQ(result["refused"].size(), std::size(cases)) << result;
  // Refusals are listed in sequence order, so index i is both the case and its number.
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(result["refused"][i]["seq"], static_cast<int64_t>(i));
    EXPECT_NE(result["refused"][i]["reason"].get<std::string>().find(cases[i].reason),
              std::string::npos)
        << i << ": " << result["refused"][i];
  }
  EXPECT_EQ(waiting_seqs(), expected_seqs);
  EXPECT_EQ(read_file(log_path()), "a\n");
}

TEST_F(ReceiveTest, HostileNamesNeverWriteOutsideTheFolder) {
  // Besides paths that climb out, absolute ones and an empty name, these include "game-logs" and
  // "photos": folders that exist in the output but are no source of event logs. Case has to match
  // too.
  const char* sources[] = {"../native", "native/..",     "/tmp",      "",
                           "NATIVE",    "proton-eut2/x", "game-logs", "photos"};
  // Seven digits, a letter among the digits, a path after the name and changed case each break the
  // name in one place.
  const char* files[] = {"../FerroltETS2-20260101.jsonl",   "FerroltETS2-2026010.jsonl",
                         "FerroltETS2-2026010a.jsonl",      "FerroltETS2-20260101.jsonl/x",
                         "ferrolteTS2-20260101.jsonl",      "FerroltETS2-20260101.JSONL",
                         "/etc/FerroltETS2-20260101.jsonl", ".."};
  // Here the faults are an extension that is not taken, an underscore one digit too early, a game
  // name that photos do not use and a last number with one digit.
  const char* names[] = {
      "../deck-ets2_20240501_183022_00.png", "deck-ets2_20240501_183022_00.gif",
      "deck-ets2_2024050_1183022_00.png",    "deck-ets2_20240501_183022_00.png/..",
      "deck-eut2_20240501_183022_00.png",    "/deck-ets2_20240501_183022_00.png",
      "deck-ats_20240501_183022_0.jpg",      ".."};
  // "ats.log" is refused because receive adds the extension itself: the accepted name is "ats".
  const char* games[] = {"../eut2", "eut2/..", "EUT2", "", "ats.log", "proton"};
  int64_t seq = 0;
  for (const char* source : sources) {
    ASSERT_EQ(put(deck, seq++, log_piece(source, kFile, 0, "a\n")), 201);
  }
  for (const char* file : files) {
    ASSERT_EQ(put(deck, seq++, log_piece("native", file, 0, "a\n")), 201);
  }
  for (const char* name : names) {
    // Whole in its one slice, with size and digest that match, so nothing about the transfer gives
    // a reason to wait or refuse.
    ASSERT_EQ(put(deck, seq++, photo_piece(name, "\x89PNG\r\n\x1a\n", 0, 8)), 201);
  }
  for (const char* game : games) {
    // The log part of these pieces is valid. That no log appears shows that a bad game name
    // refuses the whole piece before its lines are written.
    ASSERT_EQ(put(deck, seq++,
                  log_piece("native", kFile, 0, "a\n", {piece::GameLogEntry{game, "x\n", 1000}})),
              201);
  }
  const auto result = receive();
  EXPECT_EQ(result["applied"], 0);
  // 8 sources, 8 files, 8 photo names and 6 games make 30 pieces, and every one must be refused.
  EXPECT_EQ(result["refused"].size(), static_cast<size_t>(seq));
  EXPECT_TRUE(files_under(out).empty());
  // Only the data folder and the (empty) output folder exist in the test's folder.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "data" || name == "out") << name;
  }
  EXPECT_EQ(waiting_seqs().size(), static_cast<size_t>(seq));
}

TEST_F(ReceiveTest, GameLogsReplacedWithTheirTimeNeverByAnOlderOne) {
  // Milliseconds since the epoch, with t2 one minute after t1.
  const int64_t t1 = 1767225600000, t2 = t1 + 60000;
  ASSERT_EQ(put(deck, 0,
                log_piece("native", kFile, 0, "a\n",
                          {{"eut2", "New profile selected: 'A'\n", t1}, {"ats", "ats\n", t1}})),
            201);
  auto result = receive();
  EXPECT_EQ(result["game_logs"], 2);
  EXPECT_EQ(read_file(out + "/game-logs/eut2.log"), "New profile selected: 'A'\n");
  EXPECT_EQ(read_file(out + "/game-logs/ats.log"), "ats\n");
  EXPECT_EQ(std::filesystem::last_write_time(out + "/game-logs/eut2.log").time_since_epoch(),
            std::filesystem::last_write_time(out + "/game-logs/ats.log").time_since_epoch());
  struct stat info;
  ASSERT_EQ(::stat((out + "/game-logs/eut2.log").c_str(), &info), 0);
  // The file's modification time is the excerpt's own time to the millisecond, not the moment it
  // was received.
  EXPECT_EQ(info.st_mtim.tv_sec * 1000 + info.st_mtim.tv_nsec / 1000000, t1);

  // A newer excerpt replaces; an older one that comes after it does not.
  ASSERT_EQ(put(deck, 1, log_piece("native", kFile, 2, "b\n", {{"eut2", "newer\n", t2}})), 201);
  ASSERT_EQ(put(deck, 2, log_piece("native", kFile, 4, "c\n", {{"eut2", "older\n", t1}})), 201);
  result = receive();
  // The piece with the older excerpt is still applied for its line. Only its excerpt is passed
  // over, so one game log is counted for two pieces.
  EXPECT_EQ(result["applied"], 2);
  EXPECT_EQ(result["game_logs"], 1);
  EXPECT_EQ(read_file(out + "/game-logs/eut2.log"), "newer\n");
  ASSERT_EQ(::stat((out + "/game-logs/eut2.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_mtim.tv_sec * 1000 + info.st_mtim.tv_nsec / 1000000, t2);
  EXPECT_EQ(read_file(log_path()), "a\nb\nc\n");
  // The event log and the two game logs; no copy of a replaced excerpt stays behind.
  EXPECT_EQ(received_files(out).size(), 3u);
}

// Each rule breaks one request of one run, and the runs share the same relay and folders, so later
// cases start from what the earlier ones left.
TEST_F(ReceiveTest, RelayFailuresEndTheRunAndTheNextRunConverges) {
  const std::string a = lines_of(0, 10), b = lines_of(10, 10);
  ASSERT_EQ(put(deck, 0, log_piece("native", kFile, 0, a)), 201);
  ASSERT_EQ(put(deck, 1, log_piece("native", kFile, a.size(), b)), 201);
  struct Case {
    const char* method;
    const char* path;
    nlohmann::json action;
    const char* error;
    int times = 1;
  };
  // The first three fail at the listing, before any piece is fetched. The fourth fails while
  // fetching piece 1, and the fifth only after piece 1 was fetched and written, when it is
  // acknowledged.
  const Case cases[] = {
      {"GET", "/v1/pc/pieces", {{"status", 401}, {"body", "{}"}}, "link again"},
      {"GET",
       "/v1/pc/pieces",
       {{"status", 503}, {"body", R"({"message":"busy"})"}},
       "The relay answered 503: busy"},
      {"GET", "/v1/pc/pieces", {{"status", 200}, {"body", "[]"}}, "not understood"},
      // Dropped on the kept connection, then again on a new one.
      {"GET", "/v1/pc/pieces/1", {{"drop", true}}, "Could not reach the relay", 2},
      {"POST", "/v1/pc/pieces/1/ack", {{"status", 500}, {"body", "{}"}}, "answered 500"},
  };
  for (const Case& c : cases) {
    const nlohmann::json rule{
        {"method", c.method}, {"path", c.path}, {"action", c.action}, {"times", c.times}};
    ASSERT_EQ(relay.request("POST", "/test/rules", std::nullopt, rule.dump()).status, 201)
        << c.path;
    // Called through pc() because receive() throws on the exit status 1 expected here. A failed
    // run still prints one JSON line, with the cause under "error".
    const RunResult failed = pc({"receive", out});
    EXPECT_EQ(failed.status, 1) << c.path;
    const auto line = nlohmann::json::parse(failed.out);
    EXPECT_NE(line["error"].get<std::string>().find(c.error), std::string::npos) << line;
  }
  // Applied but never acknowledged: applying again writes nothing twice.
  const auto result = receive();
  // Only piece 1 is left by now. Its bytes are already in the file, so it is compared,
  // acknowledged and counted without making the log longer.
  EXPECT_EQ(result["applied"], 1);
  EXPECT_EQ(read_file(log_path()), a + b);
  EXPECT_TRUE(waiting_seqs().empty());
}

TEST_F(ReceiveTest, PieceReplacedAgainAndAgainIsLeftForLater) {
  ASSERT_EQ(put(deck, 0, log_piece("native", kFile, 0, "a\n")), 201);
  // With "times" at -1 the rule stays until it is deleted, so each acknowledgement is answered
  // 409, as if the piece had been replaced since it was fetched.
  ASSERT_EQ(relay
                .request("POST", "/test/rules", std::nullopt,
                         nlohmann::json{{"method", "POST"},
                                        {"path", "/v1/pc/pieces/0/ack"},
                                        {"times", -1},
                                        {"action", {{"status", 409}, {"body", "{}"}}}}
                             .dump())
                .status,
            201);
  // That this returns at all shows that the retries have a limit. The line is already in the file,
  // but a piece without an accepted acknowledgement counts as waiting, not applied.
  const auto result = receive();
  EXPECT_EQ(result["applied"], 0);
  EXPECT_EQ(result["waiting"], 1);
  EXPECT_EQ(read_file(log_path()), "a\n");
  // Without the rule the acknowledgement goes through, and the same piece is finished by the next
  // run.
  ASSERT_EQ(relay.request("DELETE", "/test/rules", std::nullopt).status, 200);
  EXPECT_EQ(receive()["applied"], 1);
}

TEST_F(ReceiveTest, OneRunAtATimeAndLeftoversOfAStoppedRunGo) {
  ASSERT_EQ(put(deck, 0, log_piece("native", kFile, 0, "a\n")), 201);
  {
    // The test takes the lock in place of another run. O_CREAT is needed because no receive has
    // run here yet, so the file may not exist.
    const int held = ::open((data + "/receive.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    // A second run must end with an error at once; if it waited for the lock, this call would
    // never return.
    const RunResult busy = pc({"receive", out});
    EXPECT_EQ(busy.status, 1);
    EXPECT_NE(busy.out.find("Another receive is running"), std::string::npos) << busy.out;
    ::close(held);
  }
  // Temporary files have the final name with a dot before it and ".tmp" after it, in the same
  // folder as the file they become.
  const std::string leftovers[] = {"game-logs/.eut2.log.tmp",
                                   "photos/.deck-ets2_20240501_183022_00.png.tmp"};
  for (const std::string& name : leftovers) write_file(out + "/" + name, "half");
  // Looks like a temporary file, but "notes" is no photo name that receive would write. The
  // cleanup must go by the full name and not just by the dot and the ending.
  write_file(out + "/photos/.notes.tmp", "the user's own");
  EXPECT_EQ(receive()["applied"], 1);
  for (const std::string& name : leftovers) EXPECT_FALSE(exists(out + "/" + name)) << name;
  EXPECT_EQ(read_file(out + "/photos/.notes.tmp"), "the user's own");
}

// The same size and seed always give the same bytes. The top byte of the state is used because the
// low bits of such a generator repeat after short periods. The start is overwritten with the PNG
// signature, so the size must be at least 8 to stay as asked.
std::string photo_bytes(size_t size, uint8_t seed) {
  std::string bytes(size, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (char& c : bytes) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  bytes.replace(0, 8, "\x89PNG\r\n\x1a\n", 8);
  return bytes;
}

constexpr uint64_t kSlice = 614400;

// 1500000 bytes make slices of 614400, 614400 and 271200. The third is held back to see what the
// output folder shows in between.
TEST_F(ReceiveTest, PhotoInThreeSlicesIsKeptWhenWhole) {
  const std::string name = "deck-ets2_20240501_183022_00.png";
  const std::string photo = photo_bytes(1500000, 1);
  ASSERT_EQ(put(deck, 0, photo_piece(name, photo, 0, kSlice)), 201);
  ASSERT_EQ(put(deck, 1, photo_piece(name, photo, kSlice, kSlice)), 201);
  auto result = receive();
  EXPECT_EQ(result["applied"], 2);
  // Slices count as applied when they are stored, but a photo counts only once it is complete.
  // Until then nothing of it may appear in the output folder.
  EXPECT_EQ(result["photos"], 0);
  EXPECT_TRUE(files_under(out).empty());

  ASSERT_EQ(put(deck, 2, photo_piece(name, photo, 2 * kSlice, kSlice)), 201);
  result = receive();
  EXPECT_EQ(result["applied"], 1);
  EXPECT_EQ(result["photos"], 1);
  EXPECT_EQ(read_file(out + "/photos/" + name), photo);
  // The photo is the only file: without any event log no drive index is written either.
  EXPECT_EQ(files_under(out).size(), 1u);
  EXPECT_TRUE(waiting_seqs().empty());

  // A resend of a slice of the finished photo changes nothing.
  ASSERT_EQ(put(deck, 2, photo_piece(name, photo, 2 * kSlice, kSlice)), 204);
  result = receive();
  // The slice is acknowledged, so it does not come back in every run, but the photo is not counted
  // or written a second time.
  EXPECT_EQ(result["applied"], 1);
  EXPECT_EQ(result["photos"], 0);
  EXPECT_EQ(read_file(out + "/photos/" + name), photo);
}

// A rename cannot move a file from one file system to another, so a finished photo has to reach
// the output folder by some other way when its parts were collected elsewhere.
TEST(ReceivePhotos, DataFolderOnAnotherFileSystemStillKeepsThePhoto) {
  // /dev/shm is a tmpfs apart from the test folder's file system, when it exists.
  struct stat shm, tmp;
  TempDir probe;
  // Equal device numbers would mean a single file system, where a plain rename works and the test
  // would prove nothing.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(probe.path().c_str(), &tmp) != 0 ||
      shm.st_dev == tmp.st_dev || ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "no second file system to put the data folder on";
  }
  // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char pattern[] = "/dev/shm/ferrolt-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string other_data = pattern;
  // Lives outside the fixture's own temporary folder, so it needs its own removal. A destructor
  // does that even when an ASSERT leaves the test early.
  struct RemovedAtTheEnd {
    std::string path;
    ~RemovedAtTheEnd() { std::filesystem::remove_all(path); }
  } removed{other_data};
  PcFixture pc;
  const DeckLink deck = pc.link();
  // Takes the link made by pc.link() along; the run below uses only the copied folder and would
  // otherwise not be linked.
  std::filesystem::copy(
      pc.data, other_data,
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  const std::string name = "deck-ets2_20240501_183022_00.png";
  const std::string photo = photo_bytes(700000, 5);
  ASSERT_EQ(pc.put(deck, 0, photo_piece(name, photo, 0, kSlice)), 201);
  ASSERT_EQ(pc.put(deck, 1, photo_piece(name, photo, kSlice, kSlice)), 201);
  // pc() always passes the fixture's own data folder, so the program is run directly here.
  const RunResult result =
      run(FERROLT_PC_BINARY, {"receive", pc.out, "--data", other_data, "--relay", pc.relay.url(),
                              "--ca", std::string(FERROLT_TEST_PKI) + "/ca.pem"});
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(nlohmann::json::parse(result.out)["photos"], 1);
  EXPECT_EQ(read_file(pc.out + "/photos/" + name), photo);
  // The collected part must be gone from the data folder once the photo is in the output.
  EXPECT_FALSE(exists(other_data + "/photos/" + name + ".part"));
}

TEST_F(ReceiveTest, ChangedPhotoRestartsFromItsFirstSlice) {
  const std::string name = "deck-ats_20240501_183022_07.jpg";
  const std::string first = photo_bytes(1500000, 2), second = photo_bytes(1400000, 3);
  ASSERT_EQ(put(deck, 0, photo_piece(name, first, 0, kSlice)), 201);
  ASSERT_EQ(put(deck, 1, photo_piece(name, first, kSlice, kSlice)), 201);
  // Same name but another size and digest: the 1228800 bytes collected from the first version must
  // be dropped, not continued.
  ASSERT_EQ(put(deck, 2, photo_piece(name, second, 0, kSlice)), 201);
  ASSERT_EQ(put(deck, 3, photo_piece(name, second, kSlice, kSlice)), 201);
  ASSERT_EQ(put(deck, 4, photo_piece(name, second, 2 * kSlice, kSlice)), 201);
  auto result = receive();
  // The two slices of the abandoned version count as applied too, although only one photo was
  // finished.
  EXPECT_EQ(result["applied"], 5);
  EXPECT_EQ(result["photos"], 1);
  EXPECT_EQ(read_file(out + "/photos/" + name), second);

  // A slice of a version that never started waits; a photo whose bytes do
  // not match its digest is refused and never kept.
  const std::string third = photo_bytes(700000, 4);
  // Holds the last 85600 of 700000 bytes. No first slice of this version was sent, so it has to
  // wait and must not disturb the finished photo of the same name.
  ASSERT_EQ(put(deck, 5, photo_piece(name, third, kSlice, kSlice)), 201);
  piece::PieceContent lying = photo_piece("deck-ats_20240501_183022_08.jpg", third, 0, kSlice);
  // Claims that the first slice is the whole photo, while the digest is still that of all 700000
  // bytes. The photo thus looks complete at once and fails only when its digest is checked.
  lying.photo->size = kSlice;
  ASSERT_EQ(put(deck, 6, lying), 201);
  result = receive();
  EXPECT_EQ(result["applied"], 0);
  EXPECT_EQ(result["waiting"], 1);
  ASSERT_EQ(result["refused"].size(), 1u);
  EXPECT_EQ(result["refused"][0]["seq"], 6);
  // Still just the second version: neither the waiting slice nor the refused photo left a file.
  EXPECT_EQ(files_under(out).size(), 1u);
  EXPECT_EQ(read_file(out + "/photos/" + name), second);
}

// The relay closes a connection that waited unused (a PC busy writing its
// files), possibly just as the next request goes out on it: that request is
// sent again on a new connection instead of ending the receive.
TEST(ReceiveOverAClosedConnection, TheRequestGoesOutAgainOnANewConnection) {
  const std::string token(43, 'T');
  // Every answer keeps the connection open as far as the client can tell;
  // then the server closes it.
  ScriptedTlsServer server([&](int, const std::string& request) {
    const bool link = request.starts_with("POST /v1/pc/link ");
    const std::string body = link ? R"({"device_id":7,"pc_token":")" + token + "\"}"
                                  : std::string(R"({"device_id":7,"pieces":[]})");
    return std::string("HTTP/1.1 ") + (link ? "201 Created" : "200 OK") +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  });
  // A folder and a runner of its own, because PcFixture would start a real relay and point the
  // program at that.
  TempDir dir;
  const auto pc = [&](std::vector<std::string> args) {
    args.insert(args.end(),
                {"--data", dir / "data", "--relay", server.url(), "--ca", test_pki() + "/ca.pem"});
    return run(FERROLT_PC_BINARY, args);
  };
  // Any well-formed code will do, as the server accepts every link request: 6 symbols, then 12 in
  // groups of four.
  const RunResult linked = pc({"link", "ABCDEF-GHJK-MNPQ-RSTV"});
  ASSERT_EQ(linked.status, 0) << linked.out << linked.err;

  const RunResult received = pc({"receive", dir / "out"});
  EXPECT_EQ(received.status, 0) << received.out << received.err;
  // Compared as text, so the order of the keys and the newline at the end count as well.
  EXPECT_EQ(received.out,
            "{\"applied\":0,\"bytes\":0,\"game_logs\":0,\"ok\":true,\"photos\":0,"
            "\"refused\":[],\"waiting\":0}\n");
  // The link, and the two listings of the receive, each on a connection of
  // its own.
  EXPECT_EQ(server.connections(), 3);
  // As many requests as connections: the one that met the closed connection reached the server
  // once, on the new one, and was not handled twice.
  EXPECT_EQ(server.requests().size(), 3u);
}

}  // namespace
}  // namespace ferrolt::test
