// The property that matters most: sync killed with SIGKILL at random moments,
// and run again until it finishes, while lines keep arriving, leaves the PC
// with every event log byte-identical to the Deck's and every photo whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include "common/sys.h"
#include "sync_fixture.h"

extern char** environ;

namespace ferrolt {
namespace {

using test::sync_line;
using test::write_file;

constexpr const char* kLog = "FerroltETS2-20261218.jsonl";

// Appends record-like lines, sometimes in two writes with a pause between, so
// that sync often meets a last line without its end. Every line is complete
// once stop() returns.
class LineWriter {
 public:
  LineWriter(const std::string& path, uint64_t seed)
      : fd_(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644)),
        thread_([this, seed] { write_lines(seed); }) {}
  ~LineWriter() { stop(); }

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void write_lines(uint64_t seed) {
    std::mt19937_64 random(seed);
    for (uint64_t n = 0; !stopping_; ++n) {
      const std::string line = "{\"type\":\"sample\",\"n\":" + std::to_string(n) + ",\"pad\":\"" +
                               std::string(random() % 300, 'a' + static_cast<char>(n % 26)) +
                               "\",\"u\":\"\xC3\xA9\"}\n";
      const size_t cut = random() % 3 == 0 ? random() % line.size() : line.size();
      ASSERT_EQ(write_all(fd_.get(), std::string_view(line).substr(0, cut)), 0);
      if (cut < line.size()) std::this_thread::sleep_for(std::chrono::microseconds(300));
      ASSERT_EQ(write_all(fd_.get(), std::string_view(line).substr(cut)), 0);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  FileDescriptor fd_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

class SyncKilled : public test::SyncTest {
 protected:
  // Starts sync with its output thrown away.
  pid_t start_sync() const {
    std::vector<std::string> args{FERROLT_DECK_TESTNET_BINARY,
                                  "sync",
                                  "--data",
                                  data,
                                  "--plugin-files",
                                  plugin_files,
                                  "--home",
                                  home};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env{"FERROLT_SERVICE_URL=" + relay.url()};
    for (char** entry = environ; *entry; ++entry) {
      if (!std::string_view(*entry).starts_with("FERROLT_SERVICE_URL=")) env.push_back(*entry);
    }
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(error, 0);
    return pid;
  }

  std::string pc_data = dir / "pc-data";
  std::string received_dir = dir / "received";

  // The real link: the Deck's code given to ferrolt-pc, then the Deck polls.
  void SetUp() override {
    test::make_dirs(home);
    test::make_dirs(plugin_files);
    const auto started = deck("pair-start");
    ASSERT_EQ(started.status, 0) << started.out;
    const std::string code = nlohmann::json::parse(started.out)["code"];
    const auto linked = pc("link", code);
    ASSERT_EQ(linked.status, 0) << linked.out;
    const auto polled = deck("pair-poll");
    ASSERT_EQ(polled.out, "{\"linked\":true,\"ok\":true}\n");
  }

  test::RunResult pc(const std::string& command, const std::string& argument) const {
    return test::run(FERROLT_PC_BINARY, {command, argument, "--data", pc_data, "--relay",
                                         relay.url(), "--ca", test::test_pki() + "/ca.pem"});
  }

  void receive() const {
    const auto result = pc("receive", received_dir);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
  }
};

uint64_t chosen_seed() {
  const char* text = std::getenv("FERROLT_KILL_SEED");
  return text ? std::strtoull(text, nullptr, 10) : 20261218;
}

TEST_F(SyncKilled, RandomKillsLoseNothing) {
  const uint64_t seed = chosen_seed();
  SCOPED_TRACE("FERROLT_KILL_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);

  const std::string log = native_logs() + "/" + kLog;
  std::map<std::string, std::string> photos;
  for (int i = 0; i < 3; ++i) {
    std::string bytes("\x89PNG\r\n\x1a\n", 8);
    const size_t size = 900000 + random() % 600000;
    while (bytes.size() < size) bytes.push_back(static_cast<char>(random()));
    const std::string file = "ets2_20261218_12000" + std::to_string(i) + "_00.png";
    const std::string path = ets2_screenshots() + "/" + file;
    write_file(path, bytes);
    test::set_mtime_ms(path, now_ms() - 300000 + i);
    photos["deck-" + file] = bytes;
  }
  test::make_dirs(native_logs());
  {
    LineWriter writer(log, seed);
    int kills = 0;
    for (int attempt = 0; kills < 50 && attempt < 500; ++attempt) {
      const pid_t pid = start_sync();
      ASSERT_GT(pid, 0);
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 250000));
      ::kill(pid, SIGKILL);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      if (WIFSIGNALED(status)) ++kills;
      // The PC takes what arrived from time to time, replaced pieces included.
      if (attempt % 10 == 9) receive();
    }
    ASSERT_EQ(kills, 50);
  }

  // Run until it finishes: nothing more to send.
  for (int run = 0;; ++run) {
    ASSERT_LT(run, 50);
    const auto result = sync();
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    if (result.out == sync_line(false, 0)) break;
  }
  receive();

  // What the kills met, for the record: pieces stored anew, and pieces sent
  // again under the same number after an answer was lost.
  int stored = 0, replaced = 0;
  std::istringstream relay_log(relay.log());
  for (std::string when, method, path, code, rest; relay_log >> when >> method >> path >> code;) {
    std::getline(relay_log, rest);
    if (method != "PUT" || !path.starts_with("/v1/deck/inbox/")) continue;
    stored += code == "201";
    replaced += code == "204";
  }
  std::cout << "kills 50, pieces stored " << stored << ", sent again " << replaced << ", log bytes "
            << test::read_file(log)->size() << "\n";
  EXPECT_GT(stored, 50);

  const std::string deck_log = test::read_file(log).value();
  EXPECT_EQ(state().offsets.at("native/" + std::string(kLog)), deck_log.size());
  const auto rebuilt = test::read_file(received_dir + "/native/" + kLog);
  ASSERT_TRUE(rebuilt);
  EXPECT_TRUE(*rebuilt == deck_log) << rebuilt->size() << " of " << deck_log.size() << " bytes";
  for (const auto& [name, bytes] : photos) {
    const auto photo = test::read_file(received_dir + "/photos/" + name);
    EXPECT_TRUE(photo && *photo == bytes) << name;
  }
}

}  // namespace
}  // namespace ferrolt
