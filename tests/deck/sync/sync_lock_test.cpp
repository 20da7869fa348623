// Two runs of the Deck tool on one data folder: every command that changes it
// holds the folder's lock, so overlapping syncs send each piece once and keep
// one state, and a run that cannot get the lock says so and changes nothing.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "cli/cli.h"
#include "common/file_lock.h"
#include "sync_fixture.h"

namespace ferrolt {
namespace {

using test::RunResult;
using test::sync_line;
using test::SyncTest;

const std::string busy_line =
    std::string("{\"error\":\"") + busy_message + "\",\"ok\":false}\n";

class SyncLock : public SyncTest {
 protected:
  // `count` one-line event logs, one piece each.
  void backlog(int count) const {
    for (int day = 0; day < count; ++day) {
      test::write_file(native_logs() + "/FerroltETS2-2026" + std::to_string(1000 + day) + ".jsonl",
                       "{\"day\":" + std::to_string(day) + "}\n");
    }
  }
  // The commands run at once, each in its own thread; their results in order.
  std::vector<RunResult> together(const std::vector<std::string>& commands) const {
    std::vector<std::future<RunResult>> running;
    for (const auto& command : commands) {
      running.push_back(std::async(std::launch::async, [this, command] { return deck(command); }));
    }
    std::vector<RunResult> results;
    for (auto& run : running) results.push_back(run.get());
    return results;
  }
};

// More than two runs' worth of pieces, synced by pairs of runs started
// together until nothing is left: each run either sends or gives up with the
// sentence, and the PC gets every piece exactly once, numbered without gaps.
TEST_F(SyncLock, TwoSyncsStartedTogetherSendEachPieceOnce) {
  constexpr int files = 90;
  backlog(files);
  int sent = 0, busy = 0;
  bool finished = false;
  for (int round = 0; round < 20 && !finished; ++round) {
    for (const RunResult& run : together({"sync", "sync"})) {
      if (run.out == busy_line) {
        EXPECT_EQ(run.status, 1);
        ++busy;
        continue;
      }
      ASSERT_EQ(run.status, 0) << run.out << run.err;
      const auto line = nlohmann::json::parse(run.out);
      sent += line["sent"].get<int>();
      if (run.out == sync_line(false, 0)) finished = true;
    }
  }
  ASSERT_TRUE(finished);
  EXPECT_EQ(sent, files) << busy << " runs gave up";

  const auto pieces = received();
  ASSERT_EQ(pieces.size(), static_cast<size_t>(files));
  std::set<std::string> logs;
  for (size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_EQ(pieces[i].seq, static_cast<int64_t>(i));
    EXPECT_TRUE(logs.insert(pieces[i].content["file"].get<std::string>()).second)
        << pieces[i].content["file"] << " sent twice";
  }
  const State state = this->state();
  EXPECT_EQ(state.next_seq, files);
  EXPECT_EQ(state.offsets.size(), static_cast<size_t>(files));
  EXPECT_FALSE(state.last_error.has_value());
  // Nothing half-written is left beside the records.
  EXPECT_FALSE(test::exists(data + "/state.tmp"));
  EXPECT_FALSE(test::exists(data + "/config.tmp"));
}

// While another holds the lock, every command that changes the data folder
// waits, then gives up with the sentence and leaves every file as it was;
// status answers at once and writes nothing.
TEST_F(SyncLock, HeldLockTurnsAwayEveryChangingCommandButStatus) {
  backlog(3);
  {
    Result<FileLock> held = lock_file(data + "/" + lock_file_name, std::chrono::milliseconds(0));
    ASSERT_TRUE(held.ok()) << held.error();
    const auto before = test::files_under(data);

    const std::vector<std::string> changing = {"sync",   "install",   "pair-start", "pair-poll",
                                               "unpair", "photos-on", "photos-off"};
    // status runs in the same batch: it must not wait for the others.
    std::vector<std::string> commands = changing;
    commands.push_back("status");
    const auto results = together(commands);
    for (size_t i = 0; i < changing.size(); ++i) {
      EXPECT_EQ(results[i].status, 1) << changing[i] << ": " << results[i].out;
      EXPECT_EQ(results[i].out, busy_line) << changing[i];
    }
    const RunResult& status = results.back();
    EXPECT_EQ(status.status, 0) << status.out;
    EXPECT_EQ(nlohmann::json::parse(status.out)["linked"], true) << status.out;
    EXPECT_EQ(test::files_under(data), before);
  }
  // Once the lock is free, the same command goes through.
  EXPECT_EQ(deck("photos-off").out, "{\"ok\":true,\"photos_off\":true}\n");
  EXPECT_EQ(deck("sync").out, sync_line(false, 3));
}

}  // namespace
}  // namespace ferrolt
