// The two background writers, with their threads held up where needed
// through the test build's writer hooks. Run under ThreadSanitizer too.
#include "writers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "writer_hooks.h"

namespace ferrolt::plugin {
namespace {

using ferrolt::test::TempDir;

// A barrier a writer thread stops at until the test opens it; the test can
// wait for the thread to arrive.
class Gate {
 public:
  // Neither flag is ever cleared, so a gate works once: after open(), later calls of pass() go
  // straight through. Both sides wait on the same condition variable for different flags, which is
  // why each change wakes all waiters.
  void pass() {
    std::unique_lock lock(mutex_);
    arrived_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void wait_for_arrival() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return arrived_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool arrived_ = false;
  bool open_ = false;
};

// getline drops the newline, so a last line without one looks the same here. A file that cannot be
// opened gives an empty vector.
std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream file(path, std::ios::binary);
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

std::string numbered(int n) {
  return "{\"n\":" + std::to_string(n) + "}";
}

class WritersTest : public testing::Test {
 protected:
  // The hooks are globals whose lambdas refer to locals of the test body, which are gone by now.
  // Clearing them here also covers a test that an ASSERT ended early.
  void TearDown() override {
    writer_hooks::before_take_line = nullptr;
    writer_hooks::stop_requested = nullptr;
    writer_hooks::before_take_snapshot = nullptr;
    writer_hooks::snapshot_written = nullptr;
  }
  TempDir temp_;
};

TEST_F(WritersTest, TheLineBeyond4096WaitingIsDroppedAndReported) {
  Gate gate;
  writer_hooks::before_take_line = [&] { gate.pass(); };
  EventLogWriter writer;
  ASSERT_TRUE(writer.start_in(temp_.path()));
  gate.wait_for_arrival();
  for (int n = 1; n <= 4097; ++n) writer.enqueue(numbered(n));
  gate.open();
  writer.stop();

  const std::vector<std::string> lines = lines_of(writer.path());
  ASSERT_EQ(lines.size(), 4097u);
  EXPECT_EQ(lines[0], numbered(1));
  EXPECT_EQ(lines[1], "{\"type\":\"dropped\",\"count\":1}");
  for (int n = 2; n <= 4096; ++n) ASSERT_EQ(lines[n], numbered(n));
}

TEST_F(WritersTest, LinesEnqueuedOnceStopHasBegunAreNeitherWrittenNorCounted) {
  // With one line waiting a late line would be written; with the queue full
  // it would be counted and reported.
  for (const int waiting : {1, 4096}) {
    // Each round needs its own folder, since the log is appended to, and its own gate, since an
    // opened one cannot be closed again.
    TempDir temp;
    Gate gate;
    writer_hooks::before_take_line = [&] { gate.pass(); };
    EventLogWriter writer;
    writer_hooks::stop_requested = [&] {
      // The late line is offered before the gate opens, so the thread cannot have made room for
      // it: in the second round it meets a full queue.
      writer.enqueue("{\"late\":true}");
      gate.open();
    };
    ASSERT_TRUE(writer.start_in(temp.path()));
    gate.wait_for_arrival();
    for (int n = 1; n <= waiting; ++n) writer.enqueue(numbered(n));
    writer.stop();
    writer.enqueue("{\"later\":true}");

    const std::vector<std::string> lines = lines_of(writer.path());
    ASSERT_EQ(lines.size(), static_cast<size_t>(waiting)) << waiting << " waiting";
    for (int n = 1; n <= waiting; ++n) ASSERT_EQ(lines[n - 1], numbered(n));
    writer_hooks::before_take_line = nullptr;
    writer_hooks::stop_requested = nullptr;
  }
}

TEST_F(WritersTest, StopReturnsOnlyWhenEveryWaitingLineIsWrittenInOrder) {
  Gate gate;
  writer_hooks::before_take_line = [&] { gate.pass(); };
  // The thread is released only once the stop flag is set, so all 100 lines
  // are still waiting when stop begins.
  writer_hooks::stop_requested = [&] { gate.open(); };
  EventLogWriter writer;
  ASSERT_TRUE(writer.start_in(temp_.path()));
  gate.wait_for_arrival();
  for (int n = 1; n <= 100; ++n) writer.enqueue(numbered(n));
  writer.stop();
  EXPECT_FALSE(writer.running());

  // Comparing the whole text also checks the newline after the last line.
  std::string expected;
  for (int n = 1; n <= 100; ++n) expected += numbered(n) + "\n";
  EXPECT_EQ(ferrolt::test::read_file(writer.path()), expected);
}

TEST_F(WritersTest, TheEventLogIsAppendedToAcrossWriters) {
  std::string path;
  for (const char* line : {"{\"load\":1}", "{\"load\":2}"}) {
    EventLogWriter writer;
    ASSERT_TRUE(writer.start_in(temp_.path()));
    writer.enqueue(line);
    writer.stop();
    path = writer.path();
  }
  EXPECT_EQ(ferrolt::test::read_file(path), "{\"load\":1}\n{\"load\":2}\n");
}

TEST_F(WritersTest, AWriterWhoseFileCannotBeOpenedStillStopsCleanly) {
  EventLogWriter writer;
  // A missing folder does not make start_in fail. 5000 lines are more than the 4096 that may wait,
  // so enqueue must also return when nothing can be written.
  ASSERT_TRUE(writer.start_in(temp_ / "missing-folder"));
  for (int n = 1; n <= 5000; ++n) writer.enqueue(numbered(n));
  writer.stop();
  EXPECT_FALSE(ferrolt::test::exists(writer.path()));
}

TEST_F(WritersTest, OfTwoSnapshotsPostedBeforeTheThreadWakesOnlyTheSecondIsWritten) {
  Gate gate;
  std::vector<std::string> written;  // read only after the thread is joined
  writer_hooks::before_take_snapshot = [&] { gate.pass(); };
  // The view is copied because its text need not outlive the call. It comes without the newline
  // that ends the file.
  writer_hooks::snapshot_written = [&](std::string_view text) { written.emplace_back(text); };
  LiveWriter writer;
  ASSERT_TRUE(writer.start(temp_.path()));
  gate.wait_for_arrival();
  writer.post("{\"snapshot\":1}");
  writer.post("{\"snapshot\":2}");
  gate.open();
  writer.stop();

  EXPECT_EQ(written, std::vector<std::string>{"{\"snapshot\":2}"});
  EXPECT_EQ(ferrolt::test::read_file(temp_ / "FerroltETS2-live.json"), "{\"snapshot\":2}\n");
}

TEST_F(WritersTest, ASnapshotPostedJustBeforeStopIsWrittenAndLaterOnesAreIgnored) {
  LiveWriter never_started;
  never_started.post("{\"ignored\":true}");
  never_started.stop();

  LiveWriter writer;
  // An empty folder is refused, and the same writer can still be started afterwards.
  EXPECT_FALSE(writer.start(""));
  ASSERT_TRUE(writer.start(temp_.path()));
  writer.post("{\"last\":true}");
  writer.stop();
  writer.post("{\"after\":true}");
  EXPECT_EQ(ferrolt::test::read_file(temp_ / "FerroltETS2-live.json"), "{\"last\":true}\n");
}

TEST_F(WritersTest, AReaderPollingTheLiveFileNeverSeesAPartialSnapshot) {
  constexpr size_t fill_size = 64 * 1024;
  auto snapshot = [&](int n) {
    // Neighbouring snapshots have the same length but different letters, so a mix of two is
    // noticed even when the size is right.
    return "{\"fill\":\"" + std::string(fill_size, static_cast<char>('a' + n % 26)) + "\"}";
  };
  const std::string live = temp_ / "FerroltETS2-live.json";
  std::atomic<bool> done{false};
  std::atomic<int> whole_reads{0};
  std::atomic<int> partial_reads{0};
  std::thread reader([&] {
    const size_t expected_size = snapshot(0).size() + 1;
    while (!done.load()) {
      const std::optional<std::string> content = ferrolt::test::read_file(live);
      if (!content) continue;
      // The text before the fill has 9 characters, so index 9 is its first letter and the run must
      // end at 9 + 65536 = 65545, the closing quote. The size, 65548 with the newline, is compared
      // first, so a shorter text is never indexed.
      const bool whole = content->size() == expected_size && content->ends_with("\"}\n") &&
                         content->find_first_not_of((*content)[9], 9) == 9 + fill_size;
      (whole ? whole_reads : partial_reads).fetch_add(1);
    }
  });

  LiveWriter writer;
  ASSERT_TRUE(writer.start(temp_.path()));
  // At least 200 snapshots, and more until the reader, which a loaded
  // machine may leave waiting for a while, has read a whole one.
  int last = -1;
  // At 500 microseconds or more a round, the bound of 100000 comes after at least 50 seconds; the
  // test then fails on whole_reads instead of hanging.
  for (int n = 0; n < 200 || (whole_reads.load() == 0 && n < 100000); ++n) {
    writer.post(snapshot(n));
    last = n;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  writer.stop();
  // The reader is told to end only after the writer has stopped, so it polls through the last
  // write too.
  done.store(true);
  reader.join();

  EXPECT_EQ(partial_reads.load(), 0);
  EXPECT_GT(whole_reads.load(), 0);
  EXPECT_EQ(ferrolt::test::read_file(live), snapshot(last) + "\n");
}

}  // namespace
}  // namespace ferrolt::plugin
