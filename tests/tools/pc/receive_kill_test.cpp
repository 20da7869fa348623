// ferrolt-pc receive killed with SIGKILL at seeded random moments and run
// again until it is done ends with the same folder as one whole run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <random>
#include <thread>

#include "pc_fixture.h"

extern char** environ;

namespace ferrolt::test {
namespace {

// Starts the program and kills it after `delay` unless it ended by itself;
// true when it was killed.
bool run_and_kill_after(const std::vector<std::string>& words, std::chrono::microseconds delay) {
  const pid_t pid =
      start_quietly(words.front(), std::vector<std::string>(words.begin() + 1, words.end()));
  const auto until = std::chrono::steady_clock::now() + delay;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status);
}

int64_t mtime_ms(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return -1;
  return static_cast<int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
}

std::string numbered_lines(int first, int count) {
  std::string text;
  for (int i = first; i < first + count; ++i) {
    text += "{\"t\":" + std::to_string(i) + ",\"type\":\"sample\",\"x\":" + std::to_string(i * 7) +
            ".25}\n";
  }
  return text;
}

std::string photo_of(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  bytes.replace(0, 3, "\xff\xd8\xff", 3);
  return bytes;
}

TEST(ReceiveKilled, RunAgainUntilDoneGivesTheSameFolder) {
  PcFixture pc;
  const DeckLink deck = pc.link();
  std::mt19937 random(20261218);
  std::map<std::string, std::string> expected;
  int64_t seq = 0;
  int64_t newest_excerpt_ms = 0;

  // One batch of the Deck's sending: three event logs in pieces, some of them
  // sent again with more lines, game-log excerpts, and two photos, one of
  // them changed after its first slice.
  const auto put_batch = [&](int batch) {
    const std::string day = std::to_string(10 + batch);
    const std::string files[] = {"native/FerroltETS2-202601" + day + ".jsonl",
                                 "proton-ats/FerroltETS2-202601" + day + ".jsonl",
                                 "proton-eut2/FerroltETS2-202602" + day + ".jsonl"};
    for (const std::string& path : files) {
      const std::string source = path.substr(0, path.find('/'));
      const std::string file = path.substr(path.find('/') + 1);
      std::string whole;
      for (int piece = 0; piece < 14; ++piece) {
        const std::string lines = numbered_lines(piece * 400, 200);
        std::vector<piece::GameLogEntry> game_logs;
        if (piece == 0) {
          // Each file's first piece brings a newer excerpt than the one before.
          newest_excerpt_ms = 1767225600000 + seq * 1000;
          const std::string excerpt = "[mods] Active profile " + std::to_string(seq) + "\n";
          game_logs.push_back({"eut2", excerpt, newest_excerpt_ms});
          expected["game-logs/eut2.log"] = excerpt;
        }
        ASSERT_EQ(pc.put(deck, seq, log_piece(source, file, whole.size(), lines, game_logs)), 201);
        if (piece % 3 == 1) {
          // A resend of the same number that carries more lines.
          const std::string more = numbered_lines(piece * 400 + 200, 3);
          ASSERT_EQ(pc.put(deck, seq, log_piece(source, file, whole.size(), lines + more)), 204);
          whole += lines + more;
          // The next piece repeats the lines the resend added.
          ASSERT_EQ(pc.put(deck, ++seq, log_piece(source, file, whole.size() - more.size(), more)),
                    201);
        } else {
          whole += lines;
        }
        ++seq;
      }
      expected[path] = whole;
    }

    const std::string first_name = "deck-ets2_202405" + day + "_183022_00.jpg";
    const std::string second_name = "deck-ats_202405" + day + "_101010_03.jpg";
    // Small slices keep each piece quick, so that many kills land between them.
    const std::string first = photo_of(300000, batch * 3 + 1);
    const std::string replaced = photo_of(260000, batch * 3 + 2);
    const std::string second = photo_of(180000, batch * 3 + 3);
    constexpr uint64_t kSlice = 100000;
    ASSERT_EQ(pc.put(deck, seq++, photo_piece(first_name, first, 0, kSlice)), 201);
    for (uint64_t offset = 0; offset < replaced.size(); offset += kSlice) {
      ASSERT_EQ(pc.put(deck, seq++, photo_piece(first_name, replaced, offset, kSlice)), 201);
    }
    for (uint64_t offset = 0; offset < second.size(); offset += kSlice) {
      ASSERT_EQ(pc.put(deck, seq++, photo_piece(second_name, second, offset, kSlice)), 201);
    }
    expected["photos/" + first_name] = replaced;
    expected["photos/" + second_name] = second;
  };

  const std::vector<std::string> words = {
      FERROLT_PC_BINARY, "receive", pc.out,
      "--data",          pc.data,   "--relay",
      pc.relay.url(),    "--ca",    std::string(FERROLT_TEST_PKI) + "/ca.pem"};
  // Kill moments spread over a window that follows how fast the runs go: it
  // widens while killed runs make no progress and narrows when a run did much
  // of what waited or ended by itself, so that the kills fall inside the work
  // however fast or unevenly a loaded machine goes. Batches follow one
  // another until enough runs were killed: a batch that a run happened to
  // finish in one go only brings the next one sooner.
  constexpr int kKills = 50;
  constexpr int kMostBatches = 40;
  constexpr int kMostRuns = 1500;
  int kills = 0;
  int runs = 0;
  int window_ms = 100;
  for (int batch = 0; batch < kMostBatches && kills < kKills && runs < kMostRuns; ++batch) {
    put_batch(batch);
    if (HasFatalFailure()) return;
    size_t waiting = pc.waiting_seqs().size();
    while (waiting > 0 && kills < kKills && runs < kMostRuns) {
      const auto delay = std::chrono::milliseconds(
          std::uniform_int_distribution<int>(window_ms / 4, window_ms)(random));
      const bool killed = run_and_kill_after(words, delay);
      ++runs;
      if (killed) ++kills;
      const size_t now_waiting = pc.waiting_seqs().size();
      if (!killed || (now_waiting < waiting && (waiting - now_waiting) * 4 > waiting)) {
        window_ms = std::max(window_ms / 2, 50);
      } else if (now_waiting == waiting) {
        window_ms = std::min(window_ms * 3 / 2, 5000);
      } else {
        window_ms = std::max(window_ms * 9 / 10, 50);
      }
      waiting = now_waiting;
    }
  }
  EXPECT_GE(kills, kKills);
  const auto last = pc.receive();
  EXPECT_EQ(last["refused"], nlohmann::json::array());
  EXPECT_EQ(last["waiting"], 0);
  EXPECT_TRUE(pc.waiting_seqs().empty());

  // Byte for byte what the Deck sent, nothing twice, no temporary file.
  EXPECT_EQ(received_files(pc.out), expected);
  // The drive index kept through all the killed runs lists what one made
  // afresh from the logs lists.
  const auto kept = read_file(pc.out + "/" + kDriveIndexName);
  ASSERT_TRUE(kept);
  ASSERT_EQ(::unlink((pc.out + "/" + kDriveIndexName).c_str()), 0);
  pc.receive();
  EXPECT_EQ(read_file(pc.out + "/" + kDriveIndexName), kept);
  EXPECT_EQ(mtime_ms(pc.out + "/game-logs/eut2.log"), newest_excerpt_ms);
  for (const auto& [name, bytes] : files_under(pc.data)) {
    EXPECT_EQ(name.find(".part"), std::string::npos) << name;
  }
  std::cout << kills << " runs killed\n";
}

}  // namespace
}  // namespace ferrolt::test
