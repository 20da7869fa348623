// sync through the Deck test build and the relay on loopback: what reaches
// the inbox, opened with the PC key pair, and what state.json keeps.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <random>

#include "common/sys.h"
#include "crypto/crypto.h"
#include "sync_fixture.h"

namespace ferrolt {
namespace {

using nlohmann::json;
using test::ReceivedPiece;
using test::sync_line;
using test::SyncTest;
using test::write_file;

// The date in the name is fixed, not taken from the clock. State keys this log's cursor as
// "native/" plus this name.
constexpr const char* kToday = "FerroltETS2-20261218.jsonl";
constexpr int64_t kDayMs = 86400000;

// Lines shaped like the plugin's records, of varying length.
std::string record_lines(size_t count, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    text += "{\"type\":\"sample\",\"t\":" + std::to_string(1766000000000 + i * 5000) +
            ",\"x\":" + std::to_string(random() % 100000) + ".25,\"note\":\"" +
            std::string(random() % 400, 'a' + static_cast<char>(i % 26)) + "\"}\n";
  }
  return text;
}

// A PNG-signed file of `size` bytes of seeded noise.
std::string png_bytes(size_t size, uint64_t seed) {
  std::string bytes("\x89PNG\r\n\x1a\n", 8);
  std::mt19937_64 random(seed);
  while (bytes.size() < size) bytes.push_back(static_cast<char>(random()));
  // The loop stops exactly at `size`, so this cuts only when `size` is under 8, where the
  // signature alone is already too long.
  bytes.resize(size);
  return bytes;
}

// Hex digest in the form that both the photo pieces and the PhotoSent records carry.
std::string sha256_of(const std::string& bytes) {
  return crypto::sha256_hex(crypto::bytes_of(bytes));
}

// Tests here follow one pattern: put files in place, run sync, then compare its printed line, the
// pieces from received() and the saved state. received() returns only the pieces that arrived
// since its last call, so its size counts what the latest runs sent.
class Sync : public SyncTest {
 protected:
  std::string log_path(const std::string& name) const { return native_logs() + "/" + name; }
  void event_log(const std::string& name, const std::string& text) const {
    write_file(log_path(name), text);
  }
  // Rewrites the whole file with the old bytes first, so a cursor saved by an earlier sync still
  // points at the same place. A missing file counts as empty.
  void append(const std::string& name, const std::string& text) const {
    const std::string old = test::read_file(log_path(name)).value_or("");
    write_file(log_path(name), old + text);
  }
  // A screenshot in the native build's own folder, five minutes old.
  std::string photo(const std::string& file, const std::string& bytes,
                    int64_t modified_ms = now_ms() - 300000) const {
    const std::string path = ets2_screenshots() + "/" + file;
    write_file(path, bytes);
    // Must come after the write, which would set the time to now.
    test::set_mtime_ms(path, modified_ms);
    return path;
  }
  // The name a screenshot travels under, which is also its key in State::photos.
  static std::string upload_name(const std::string& file) { return "deck-" + file; }
  // Compares only the printed line. Tests that care about the exit status call sync() themselves.
  void expect_sync(const std::string& line) {
    const auto result = sync();
    EXPECT_EQ(result.out, line) << result.err;
  }
};

TEST_F(Sync, PartialLastLineWaitsForItsEnd) {
  // "one\ntwo\n" is 8 bytes. The 4 bytes of "part" have no line feed yet, so the cursor stops at
  // 8, the start of the unfinished line.
  event_log(kToday, "one\ntwo\npart");
  expect_sync(sync_line(false, 1));
  auto pieces = received();
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].seq, 0);
  EXPECT_EQ(pieces[0].content,
            json::parse(R"({"v":1,"source":"native","file":"FerroltETS2-20261218.jsonl",)"
                        R"("offset":0,"lines":"one\ntwo\n","game_logs":[]})"));
  EXPECT_EQ(state().offsets,
            (std::map<std::string, uint64_t>{{"native/" + std::string(kToday), 8}}));
  EXPECT_EQ(state().next_seq, 1);
  EXPECT_TRUE(state().last_upload_ms);

  // Nothing complete is new: nothing is sent.
  expect_sync(sync_line(false, 0));
  // Completes "part" in place. The next piece starts at 8 and carries "partial" whole, not just
  // the "ial" that is new.
  append(kToday, "ial\nthree\n");
  expect_sync(sync_line(false, 1));
  pieces = received();
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].seq, 1);
  EXPECT_EQ(pieces[0].content["offset"], 8);
  EXPECT_EQ(pieces[0].content["lines"], "partial\nthree\n");
}

// Game texts may carry bytes that are not UTF-8; each such byte travels as
// "?", so the PC's copy keeps the Deck's byte positions and later pieces
// still fit at their offsets.
TEST_F(Sync, BytesThatAreNotUtf8KeepTheirPositions) {
  // One stray E9, then a valid four-byte character, then ED A0 80 (an encoded surrogate, not
  // allowed in UTF-8) and F0 9F (a character cut short). The bad bytes number 1, 3 and 2, so one
  // "?" follows "Caf" and five stand after the valid character.
  const std::string first = std::string("{\"cargo\":\"Caf\xE9 \xF0\x9F\x9A\x9A \xED\xA0\x80") +
                            "\xF0\x9F\"}\n{\"ok\":\"\xC3\xA9\"}\n";
  event_log(kToday, first);
  expect_sync(sync_line(false, 1));
  append(kToday, "next\n");
  expect_sync(sync_line(false, 1));
  const auto pieces = received();
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].content["lines"],
            std::string("{\"cargo\":\"Caf? \xF0\x9F\x9A\x9A ?????\"}\n{\"ok\":\"\xC3\xA9\"}\n"));
  EXPECT_EQ(pieces[0].content["lines"].get<std::string>().size(), first.size());
  // The second offset is counted in the Deck's bytes. A three-byte replacement character for each
  // bad byte would make the PC's copy longer than this, and "next" would not fit at its end.
  EXPECT_EQ(pieces[1].content["offset"], first.size());
  EXPECT_EQ(pieces[1].content["lines"], "next\n");
}

TEST_F(Sync, FilesWithNothingCompleteToSendAreSkipped) {
  // One line longer than a read: no line feed is ever found in it.
  event_log("FerroltETS2-20261201.jsonl", std::string(600000, 'x') + "\n");
  // Replaced by a shorter file: its cursor lies beyond the end.
  event_log("FerroltETS2-20261202.jsonl", "short\n");
  // Not regular files, or links: never opened, so a FIFO cannot block the run.
  ASSERT_EQ(::mkfifo(log_path("FerroltETS2-20261203.jsonl").c_str(), 0600), 0);
  // This name is itself outside the rule, so "linked" could reach the inbox only through the
  // symlink.
  event_log("target.txt", "linked\n");
  ASSERT_EQ(::symlink("target.txt", log_path("FerroltETS2-20261204.jsonl").c_str()), 0);
  // Names outside the rule.
  event_log("FerroltETS2-2026120.jsonl", "a\n");
  // The three names fail in turn on a seven-digit date, a lower-case prefix and the wrong
  // extension.
  event_log("ferroltets2-20261205.jsonl", "a\n");
  event_log("FerroltETS2-20261205.json", "a\n");
  State start;
  // The file now has 6 bytes, so a cursor of 100 lies past its end.
  start.offsets["native/FerroltETS2-20261202.jsonl"] = 100;
  write_state(start);
  expect_sync(sync_line(false, 0));
  EXPECT_TRUE(received().empty());
  // Equality covers both sides: the cursor of 100 is neither reset nor lowered, and no skipped
  // file gains an entry.
  EXPECT_EQ(state().offsets, start.offsets);
}

TEST_F(Sync, LargeFileIsSplitAtLineEnds) {
  const std::string text = record_lines(6000, 7);
  // More than two full reads, so at least three pieces are needed and the cut between pieces is
  // tested more than once.
  ASSERT_GT(text.size(), 2 * 524288u);
  event_log(kToday, text);
  const auto result = sync();
  ASSERT_EQ(result.status, 0) << result.out;
  const auto pieces = received();
  ASSERT_GE(pieces.size(), 3u);
  EXPECT_EQ(result.out, sync_line(false, static_cast<int>(pieces.size())));
  uint64_t offset = 0;
  for (const ReceivedPiece& piece : pieces) {
    const std::string lines = piece.content["lines"];
    // Each piece must start where the one before it ended, so a gap or an overlap fails here.
    EXPECT_EQ(piece.content["offset"], offset);
    ASSERT_LE(lines.size(), 524288u);
    ASSERT_EQ(lines.back(), '\n');
    EXPECT_EQ(text.compare(offset, lines.size(), lines), 0);
    offset += lines.size();
    // Cut after the last line feed of the 512 KiB read: the next line did not fit.
    if (offset < text.size()) {
      // `offset` has already moved past this piece, so `offset - lines.size()` is its start. With
      // a piece of 524200 bytes from 0 and a next line of 200, the difference is 524400, over
      // 524288: that line could not have been added. A piece cut too early fails this.
      EXPECT_GT(text.find('\n', offset) + 1 - (offset - lines.size()), 524288u);
    }
  }
  EXPECT_EQ(offset, text.size());
  EXPECT_EQ(state().offsets.at("native/" + std::string(kToday)), text.size());
}

TEST_F(Sync, PieceLimitEndsTheRunWithMoreAndNoStatusRequest) {
  // With 40 logs the limit is met exactly, and the run still reports more because the photo has
  // not been considered. With 45, the second run sends the 5 remaining logs and the photo, 6
  // pieces. The third finds nothing pending.
  struct Case {
    int files;
    std::vector<std::string> runs;  // printed lines, one per run
  };
  // A pending photo makes each run that reaches the photo step ask for status.
  const Case cases[] = {
      {40, {sync_line(true, 40), sync_line(false, 1), sync_line(false, 0)}},
      {45, {sync_line(true, 40), sync_line(false, 6), sync_line(false, 0)}},
  };
  // Runs on across the cases, because emptying the log folder does not reset the state: the first
  // case uses 0 to 40 and the second starts at 41.
  int seq = 0;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.files);
    // Removes the first case's logs so that only this case's files are counted.
    std::filesystem::remove_all(native_logs());
    for (int day = 0; day < test.files; ++day) {
      // Gives 20264000 to 20264039, then 20264500 to 20264544. The rule wants eight digits, not a
      // real date, and the two ranges share no name, so no cursor from the first case applies to
      // the second.
      event_log("FerroltETS2-2026" + std::to_string(test.files * 100 + day) + ".jsonl",
                "{\"day\":" + std::to_string(day) + "}\n");
    }
    // The names end in _00 and _05. A repeated name would meet the record of the photo already
    // sent.
    photo("ets2_20261218_120000_0" + std::to_string(test.files % 10) + ".png",
          png_bytes(1000, test.files));
    for (size_t run = 0; run < test.runs.size(); ++run) {
      forget_requests();
      expect_sync(test.runs[run]);
      // Only a run that did not stop at the limit, with a pending photo, asks.
      EXPECT_EQ(count_requests("GET", "/v1/deck/status"), run == 1 ? 1 : 0) << run;
    }
    const auto pieces = received();
    ASSERT_EQ(pieces.size(), static_cast<size_t>(test.files + 1));
    for (const auto& piece : pieces) EXPECT_EQ(piece.seq, seq++);
    // The photo comes last: logs go first within a run.
    EXPECT_EQ(pieces.back().content["v"], 2);
  }
}

TEST_F(Sync, FirstSyncLeavesOutOldLogsUntilCursorsExist) {
  const std::string old_log = "FerroltETS2-20261108.jsonl";
  event_log(old_log, "old\n");
  // The age is set on the file itself. The run below has no cursors yet, so it leaves this log
  // out.
  test::set_mtime_ms(log_path(old_log), now_ms() - 40 * kDayMs);
  event_log(kToday, "new\n");
  // Sending the new log saves the first cursor, and that alone changes what the next run does.
  expect_sync(sync_line(false, 1));
  auto pieces = received();
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].content["file"], kToday);
  EXPECT_FALSE(state().offsets.contains("native/" + old_log));

  // No file changed between the runs. With a cursor in the state, the old log is now taken in
  // full.
  expect_sync(sync_line(false, 1));
  pieces = received();
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].content["file"], old_log);
  EXPECT_EQ(pieces[0].content["lines"], "old\n");
}

TEST_F(Sync, GameLogExcerptsRideOnTheFirstAcceptedPieceOnly) {
  const std::string game_log = ets2_user_data() + "/game.log.txt";
  // Only the first and third lines belong in the excerpt. The middle one must not travel.
  write_file(game_log,
             "00:00 : New profile selected: 'Driver'\n00:01 : unrelated\n00:02 : Closing\n");
  const int64_t modified = now_ms() - 60000;
  test::set_mtime_ms(game_log, modified);
  // Two logs make two pieces, so the test can tell "on the first piece" from "on every piece".
  event_log("FerroltETS2-20261217.jsonl", "a\n");
  event_log(kToday, "b\n");

  // Refused: the excerpts stay pending and State does not keep their time.
  add_rule({{"method", "PUT"},
            {"path", "/v1/deck/inbox/*"},
            {"action", {{"status", 503}, {"body", R"({"message":"Come back later."})"}}}});
  // The rule answers one request, so this run fails on its first piece and the next run gets
  // through. The relay's own message becomes the printed error.
  auto result = sync();
  EXPECT_EQ(result.out, "{\"error\":\"Come back later.\",\"ok\":false}\n");
  EXPECT_EQ(result.status, 1);
  // Keeping the time now would lose the excerpts, since no accepted piece has carried them.
  EXPECT_TRUE(state().game_logs.empty());
  EXPECT_EQ(state().last_error, "Come back later.");

  expect_sync(sync_line(false, 2));
  const auto pieces = received();
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].content["game_logs"],
            json::parse(R"([{"game":"eut2","lines":"00:00 : New profile selected: 'Driver'\n)"
                        R"(00:02 : Closing\n","modified_ms":)" +
                        std::to_string(modified) + "}]"));
  EXPECT_EQ(pieces[1].content["game_logs"], json::array());
  EXPECT_EQ(state().game_logs, (std::map<std::string, int64_t>{{"eut2", modified}}));
  // A run that succeeds clears the error left by the one before.
  EXPECT_FALSE(state().last_error);

  // A changed game log alone sends nothing and keeps the old time.
  test::set_mtime_ms(game_log, modified + 1000);
  expect_sync(sync_line(false, 0));
  EXPECT_EQ(state().game_logs.at("eut2"), modified);
}

// A 1,500,000-byte photo interrupted after two slices, then finished; when
// its content changed meanwhile it starts again at 0.
TEST_F(Sync, PhotoGoesInSlicesAndContinuesOrRestarts) {
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "changed" : "unchanged");
    const std::string file =
        changed ? "ets2_20261218_120000_01.png" : "ets2_20261218_120000_00.png";
    const std::string name = upload_name(file);
    const int64_t modified = now_ms() - 300000;
    const std::string first = png_bytes(1500000, 1);
    const std::string path = photo(file, first, modified);
    // The run numbers its pieces from here, so a rule on seq + 2 refuses the third slice. The
    // first pass starts at 0 and the second at 3, after the three slices that the finished photo
    // took.
    const int64_t seq = state().next_seq;
    add_rule({{"method", "PUT"},
              {"path", "/v1/deck/inbox/" + std::to_string(seq + 2)},
              {"action", {{"status", 500}}}});
    EXPECT_EQ(sync().status, 1);
    // Progress is saved per accepted slice: 2 * 614400 = 1228800 of 1500000 bytes.
    EXPECT_EQ(state().photos.at(name), (PhotoSent{1500000, modified, sha256_of(first), 1228800}));
    // Empty on the first pass. On the second it holds the time of the first photo, so the check at
    // the end must see it change.
    const std::optional<int64_t> last_photo = state().last_photo_ms;
    auto pieces = received();
    ASSERT_EQ(pieces.size(), 2u);

    std::string second = first;
    if (changed) {
      // One flipped bit in the second slice, which the PC already has. Size and modification time
      // stay the same, so only the digest can show the change.
      second[1000000] ^= 1;
      write_file(path, second);
      test::set_mtime_ms(path, modified);
    }
    // Unchanged, only the 271200 bytes from 1228800 on are left. Changed, all three slices go
    // again.
    expect_sync(sync_line(false, changed ? 3 : 1));
    const auto rest = received();
    pieces.insert(pieces.end(), rest.begin(), rest.end());
    // The two slices of the old content are dropped, so the photo is rebuilt only from pieces sent
    // after the change.
    if (changed) pieces.erase(pieces.begin(), pieces.begin() + 2);

    std::vector<uint64_t> offsets;
    std::string rebuilt;
    for (const ReceivedPiece& piece : pieces) {
      // A photo piece still has every field of a log piece, but empty, and `v` is 2.
      const json& chunk = piece.content["photo"];
      EXPECT_EQ(piece.content["v"], 2);
      EXPECT_EQ(piece.content["source"], "");
      EXPECT_EQ(piece.content["file"], "");
      EXPECT_EQ(piece.content["lines"], "");
      EXPECT_EQ(piece.content["offset"], 0);
      EXPECT_EQ(piece.content["game_logs"], json::array());
      EXPECT_EQ(chunk["name"], name);
      EXPECT_EQ(chunk["size"], 1500000);
      EXPECT_EQ(chunk["sha256"], sha256_of(second));
      offsets.push_back(chunk["offset"]);
      const auto data = crypto::base64_decode(chunk["data"].get<std::string>());
      ASSERT_TRUE(data);
      rebuilt.append(data->begin(), data->end());
    }
    EXPECT_EQ(offsets, (std::vector<uint64_t>{0, 614400, 1228800}));
    EXPECT_EQ(rebuilt, second);
    EXPECT_EQ(state().photos.at(name), (PhotoSent{1500000, modified, sha256_of(second), 1500000}));
    // Set only once the third slice finished the photo.
    ASSERT_TRUE(state().last_photo_ms);
    EXPECT_NE(state().last_photo_ms, last_photo);
  }
}

// Photos are read a slice at a time: sizes around the slice boundaries, and a
// record whose progress lies off a boundary (an older state), give exactly
// the slices of the file from the recorded progress on.
TEST_F(Sync, PhotoSlicesCoverTheFileFromItsProgress) {
  struct Case {
    size_t size;
    uint64_t sent;  // recorded progress with the current digest
    std::vector<uint64_t> offsets;
  };
  // A slice holds up to 614400 bytes. One byte more than that makes a second slice, while an exact
  // multiple makes no empty one at the end. From 1000 the steps are 1000, 615400 and 1229800, not
  // moved back to multiples of 614400. From 1499999 a single byte is left.
  const Case cases[] = {
      {8, 0, {0}},
      {614399, 0, {0}},
      {614400, 0, {0}},
      {614401, 0, {0, 614400}},
      {1228800, 0, {0, 614400}},
      {1228800, 614400, {614400}},
      {1500000, 1000, {1000, 615400, 1229800}},
      {1500000, 1499999, {1499999}},
  };
  int index = 0;
  for (const Case& test : cases) {
    SCOPED_TRACE(std::to_string(test.size) + " from " + std::to_string(test.sent));
    const std::string file = "ets2_20261218_1300" + std::to_string(10 + index) + "_00.png";
    const std::string name = upload_name(file);
    const int64_t modified = now_ms() - 300000;
    // `index` is raised only after the name above has used it, so each case has its own file name
    // and seed.
    const std::string bytes = png_bytes(test.size, 100 + index++);
    photo(file, bytes, modified);
    if (test.sent > 0) {
      // Starts from the saved state, so the sequence number and the finished photos of earlier
      // cases stay. A fresh State would lose both.
      State recorded = state();
      // Size, time and digest must match the file, or the recorded progress would not count and
      // the photo would start again at 0.
      recorded.photos[name] = PhotoSent{test.size, modified, sha256_of(bytes), test.sent};
      write_state(recorded);
    }
    expect_sync(sync_line(false, static_cast<int>(test.offsets.size())));
    std::vector<uint64_t> offsets;
    std::string sent;
    for (const ReceivedPiece& piece : received()) {
      const json& chunk = piece.content["photo"];
      EXPECT_EQ(chunk["name"], name);
      EXPECT_EQ(chunk["size"], test.size);
      EXPECT_EQ(chunk["sha256"], sha256_of(bytes));
      offsets.push_back(chunk["offset"]);
      const auto data = crypto::base64_decode(chunk["data"].get<std::string>());
      ASSERT_TRUE(data);
      EXPECT_LE(data->size(), 614400u);
      sent.append(data->begin(), data->end());
    }
    EXPECT_EQ(offsets, test.offsets);
    // Compared as a condition, so a mismatch prints a length instead of up to 1.5 MB of noise.
    EXPECT_TRUE(sent == bytes.substr(test.sent)) << sent.size();
    EXPECT_EQ(state().photos.at(name),
              (PhotoSent{test.size, modified, sha256_of(bytes), test.size}));
  }
}

TEST_F(Sync, ImageNamedPngWithJpegSignatureIsRecordedNeverSent) {
  const int64_t modified = now_ms() - 300000;
  const std::string fake("\xFF\xD8\xFF\xE0 not a png", 15);
  photo("ets2_20261218_120000_00.png", fake, modified);
  // The three signature bytes are enough for a .jpg, whatever follows them.
  const std::string jpeg = std::string("\xFF\xD8\xFF", 3) + std::string(5000, 'j');
  photo("ets2_20261218_120001_00.jpg", jpeg, modified);
  expect_sync(sync_line(false, 1));
  const auto pieces = received();
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].content["photo"]["name"], "deck-ets2_20261218_120001_00.jpg");
  // An empty digest marks a file that was turned down. Progress equal to its size makes it count
  // as finished, so later runs pass over it.
  EXPECT_EQ(state().photos.at("deck-ets2_20261218_120000_00.png"),
            (PhotoSent{fake.size(), modified, "", fake.size()}));
  forget_requests();
  expect_sync(sync_line(false, 0));
  // A pending photo would cause a status request, so none here shows that the rejected file is no
  // longer pending.
  EXPECT_EQ(count_requests("GET", "/v1/deck/status"), 0);
}

TEST_F(Sync, PhotosOffSendsLogsOnlyWithoutAskingForStatus) {
  event_log(kToday, "a\n");
  photo("ets2_20261218_120000_00.png", png_bytes(2000, 3));
  // Turning photos off skips the whole photo step: no status request, no piece, and not even a
  // record of the file.
  ASSERT_EQ(deck("photos-off").status, 0);
  expect_sync(sync_line(false, 1));
  EXPECT_EQ(count_requests("GET", "/v1/deck/status"), 0);
  const auto pieces = received();
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].content["v"], 1);
  EXPECT_TRUE(state().photos.empty());
}

TEST_F(Sync, StatusAnswerDecidesWhetherPhotosGo) {
  photo("ets2_20261218_120000_00.png", png_bytes(2000, 4));
  struct Case {
    const char* body;
    bool pc_photos;
    bool sends;
  };
  // A missing or fractional waiting_bytes stops photos, and so does 67108864 (64 MiB) or more. The
  // largest 64-bit value must not wrap round to -1, since a negative count lets them go. `photos`
  // must be the boolean true: "yes" counts as false. The sending case stands last, because once
  // the photo has gone nothing is pending and no status would be asked for.
  const Case cases[] = {
      {R"({"photos":true})", true, false},
      {R"({"photos":true,"waiting_bytes":1.5})", true, false},
      {R"({"photos":true,"waiting_bytes":67108864})", true, false},
      {R"({"photos":true,"waiting_bytes":18446744073709551615})", true, false},
      {R"({"photos":false,"waiting_bytes":0})", false, false},
      {R"({"photos":"yes","waiting_bytes":0})", false, false},
      {R"([true])", false, false},
      {R"({"photos":true,"waiting_bytes":-5})", true, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.body);
    add_rule({{"method", "GET"},
              {"path", "/v1/deck/status"},
              {"action", {{"status", 200}, {"body", test.body}}}});
    forget_requests();
    expect_sync(sync_line(false, test.sends ? 1 : 0));
    EXPECT_EQ(count_requests("PUT", "/v1/deck/inbox/"), test.sends ? 1 : 0);
    // The answer about photos is kept even when the waiting bytes hold the photo back.
    EXPECT_EQ(state().pc_photos, test.pc_photos);
  }
  // Just below the ceiling it goes.
  photo("ets2_20261218_120000_01.png", png_bytes(2000, 5));
  add_rule(
      {{"method", "GET"},
       {"path", "/v1/deck/status"},
       {"action", {{"status", 200}, {"body", R"({"photos":true,"waiting_bytes":67108863})"}}}});
  expect_sync(sync_line(false, 1));
}

TEST_F(Sync, UnlinkedMidRunKeepsEarlierPiecesAndClearsTheLink) {
  for (int day = 0; day < 5; ++day) {
    event_log("FerroltETS2-2026121" + std::to_string(day) + ".jsonl", "line\n");
  }
  ASSERT_EQ(deck("photos-off").status, 0);
  // Pieces 0 and 1 are accepted and piece 2 gets the 401, so the logs of the 10th and 11th have
  // cursors of 5 bytes ("line\n") and the last three have none.
  add_rule({{"method", "PUT"}, {"path", "/v1/deck/inbox/2"}, {"action", {{"status", 401}}}});
  const auto result = sync();
  EXPECT_EQ(result.out,
            "{\"error\":\"This Steam Deck was unlinked. Link it again from Ferrolt "
            "on your PC.\",\"ok\":false}\n");
  EXPECT_EQ(result.status, 1);
  const State after = state();
  EXPECT_EQ(after.next_seq, 2);
  EXPECT_EQ(after.offsets,
            (std::map<std::string, uint64_t>{{"native/FerroltETS2-20261210.jsonl", 5},
                                             {"native/FerroltETS2-20261211.jsonl", 5}}));
  EXPECT_EQ(after.last_error,
            "This Steam Deck was unlinked. Link it again from Ferrolt on your PC.");
  // The whole config goes back to its defaults, not just the token.
  EXPECT_EQ(config(), Config{});
  EXPECT_EQ(received().size(), 2u);
  // Unlinked: nothing more happens.
  forget_requests();
  // Being unlinked is not an error in itself: the run prints an ordinary empty result and never
  // contacts the relay.
  expect_sync(sync_line(false, 0));
  EXPECT_TRUE(recorded_requests().empty());
}

TEST_F(Sync, FailedSaveEndsTheRunWithTheSystemErrorText) {
  event_log(kToday, "a\nb\n");
  // A directory with the temporary file's name makes opening it for writing fail with EISDIR,
  // number 21 on Linux, whatever rights the test runs with.
  test::make_dirs(data + "/state.tmp");
  const auto result = sync();
  EXPECT_EQ(result.out, "{\"error\":\"Is a directory (os error 21)\",\"ok\":false}\n");
  EXPECT_EQ(result.status, 1);
  // The piece was accepted before the save failed: the PC has it.
  EXPECT_EQ(received().size(), 1u);
}

TEST_F(Sync, UnlinkedOrDamagedKeyTouchesNothing) {
  event_log(kToday, "a\n");
  struct Case {
    const char* name;
    // The lambdas below capture nothing, so they convert to this plain function pointer.
    void (*change)(Config&);
    std::string out;
    std::optional<std::string> last_error;
  };
  // A missing token or device id means not linked, which is quiet. A damaged key is an error,
  // printed and saved. The state carries over between cases, so the one that leaves an error
  // stands last.
  const Case cases[] = {
      {"no token", [](Config& c) { c.token.reset(); }, sync_line(false, 0), std::nullopt},
      {"no device id", [](Config& c) { c.device_id.reset(); }, sync_line(false, 0), std::nullopt},
      {"damaged key", [](Config& c) { c.pc_key = "AAAA"; },
       "{\"error\":\"The PC key is damaged: link again.\",\"ok\":false}\n",
       "The PC key is damaged: link again."},
  };
  const Config linked = config();
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Each case starts from the full link, so exactly one thing is wrong at a time.
    Config changed = linked;
    test.change(changed);
    ASSERT_TRUE(save_config(data + "/config.json", changed).ok());
    forget_requests();
    EXPECT_EQ(sync().out, test.out);
    EXPECT_TRUE(recorded_requests().empty());
    EXPECT_EQ(state().last_error, test.last_error);
    // The log has a complete line waiting, so an empty map shows that the run stopped before any
    // cursor moved.
    EXPECT_TRUE(state().offsets.empty());
  }
}

}  // namespace
}  // namespace ferrolt
