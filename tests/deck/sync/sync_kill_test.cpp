// The property that matters most: sync killed with SIGKILL at random moments,
// and run again until it finishes, while lines keep arriving, leaves the PC
// with every event log byte-identical to the Deck's and every photo whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <random>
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
// once stop() returns. About 500 lines a second: each run of sync meets new
// ones, while the log stays a few MiB however slow the machine is (faster
// writing only made a slow machine's runs longer).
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
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  FileDescriptor fd_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Starts the program with its output thrown away and `extra_env` added.
pid_t start_quiet(std::vector<std::string> args, const std::string& extra_env = "") {
  test::EnvChanges env;
  if (const size_t equals = extra_env.find('='); equals != std::string::npos) {
    env[extra_env.substr(0, equals)] = extra_env.substr(equals + 1);
  }
  const std::string program = args.front();
  args.erase(args.begin());
  return test::start_quietly(program, args, env);
}

// SIGKILL after `delay`, or, when `progress` is given, `delay` after it
// first reports progress (so that a slow start on a loaded machine does not
// leave every kill before the first piece). True when the signal ended the
// process (it had not finished by itself).
bool killed_after(pid_t pid, std::chrono::microseconds delay,
                  const std::function<bool()>& progress = {}) {
  int status = 0;
  if (progress) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!progress() && std::chrono::steady_clock::now() < give_up) {
      if (::waitpid(pid, &status, WNOHANG) == pid) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::this_thread::sleep_for(delay);
  ::kill(pid, SIGKILL);
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return WIFSIGNALED(status);
}

uint64_t chosen_seed() {
  const char* text = std::getenv("FERROLT_KILL_SEED");
  return text ? std::strtoull(text, nullptr, 10) : 20261218;
}

class Killed : public test::SyncTest {
 protected:
  std::string pc_data = dir / "pc-data";
  std::string received_dir = dir / "received";
  std::string log = native_logs() + "/" + kLog;
  std::map<std::string, std::string> photos;  // upload name -> bytes
  uint64_t seed = chosen_seed();
  std::mt19937_64 random{seed};

  // The real link: the Deck's code given to ferrolt-pc, then the Deck polls.
  // Three screenshots wait to be sent.
  void SetUp() override {
    test::make_dirs(home);
    test::make_dirs(plugin_files);
    test::make_dirs(native_logs());
    const auto started = deck("pair-start");
    ASSERT_EQ(started.status, 0) << started.out;
    const std::string code = nlohmann::json::parse(started.out)["code"];
    const auto linked = pc("link", code);
    ASSERT_EQ(linked.status, 0) << linked.out;
    const auto polled = deck("pair-poll");
    ASSERT_EQ(polled.out, "{\"linked\":true,\"ok\":true}\n");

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
  }

  test::RunResult pc(const std::string& command, const std::string& argument) const {
    return test::run(FERROLT_PC_BINARY, {command, argument, "--data", pc_data, "--relay",
                                         relay.url(), "--ca", test::test_pki() + "/ca.pem"});
  }
  pid_t start_sync() const {
    return start_quiet({FERROLT_DECK_TESTNET_BINARY, "sync", "--data", data, "--plugin-files",
                        plugin_files, "--home", home},
                       "FERROLT_SERVICE_URL=" + relay.url());
  }
  pid_t start_receive() const {
    return start_quiet({FERROLT_PC_BINARY, "receive", received_dir, "--data", pc_data, "--relay",
                        relay.url(), "--ca", test::test_pki() + "/ca.pem"});
  }
  std::chrono::microseconds random_delay(uint64_t most_us) {
    return std::chrono::microseconds(random() % most_us);
  }

  uint64_t received_log_size() const {
    struct stat info;
    const std::string path = received_dir + "/native/" + kLog;
    return ::stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
  }

  void receive() const {
    const auto result = pc("receive", received_dir);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
  }
  // Sync until nothing is left to send.
  void sync_to_the_end() const {
    for (int run = 0;; ++run) {
      ASSERT_LT(run, 50);
      const auto result = sync();
      ASSERT_EQ(result.status, 0) << result.out << result.err;
      if (result.out == sync_line(false, 0)) break;
    }
  }

  // The PC holds exactly the Deck's event log and photos, and the relay
  // holds nothing more.
  void expect_pc_matches_deck() {
    const std::string deck_log = test::read_file(log).value();
    EXPECT_EQ(state().offsets.at("native/" + std::string(kLog)), deck_log.size());
    const auto rebuilt = test::read_file(received_dir + "/native/" + kLog);
    ASSERT_TRUE(rebuilt);
    EXPECT_TRUE(*rebuilt == deck_log) << rebuilt->size() << " of " << deck_log.size() << " bytes";
    for (const auto& [name, bytes] : photos) {
      const auto photo = test::read_file(received_dir + "/photos/" + name);
      EXPECT_TRUE(photo && *photo == bytes) << name;
    }
    const auto status = request("GET", "/v1/deck/status", config().token.value_or(""));
    EXPECT_EQ(status.json()["waiting_bytes"], 0) << status.body;
  }
};

TEST_F(Killed, SyncKilledAtRandomLosesNothing) {
  SCOPED_TRACE("FERROLT_KILL_SEED=" + std::to_string(seed));
  {
    LineWriter writer(log, seed);
    int kills = 0;
    for (int attempt = 0; kills < 50 && attempt < 500; ++attempt) {
      const pid_t pid = start_sync();
      ASSERT_GT(pid, 0);
      // Half the kills at any moment from the start, half during the pieces.
      const int64_t seq = state().next_seq;
      kills += random() % 2 ? killed_after(pid, random_delay(250000))
                            : killed_after(pid, random_delay(60000),
                                           [&] { return state().next_seq != seq; });
      // The PC takes what arrived from time to time, replaced pieces included.
      if (attempt % 10 == 9) receive();
    }
    ASSERT_EQ(kills, 50);
  }
  sync_to_the_end();
  receive();

  const auto [stored, replaced] = test::count_inbox_puts(relay.log());
  std::cout << "sync: 50 kills, pieces stored " << stored << ", sent again " << replaced
            << ", log bytes " << test::read_file(log)->size() << "\n";
  EXPECT_GE(stored + replaced, 25);
  expect_pc_matches_deck();
}

TEST_F(Killed, ReceiveKilledAtRandomLosesNothingAndWritesNothingTwice) {
  SCOPED_TRACE("FERROLT_KILL_SEED=" + std::to_string(seed));
  {
    LineWriter writer(log, seed);
    int kills = 0;
    for (int attempt = 0; kills < 50 && attempt < 500; ++attempt) {
      // New pieces keep arriving while the PC is being interrupted.
      if (attempt % 6 == 0) {
        ASSERT_EQ(sync().status, 0);
      }
      const pid_t pid = start_receive();
      ASSERT_GT(pid, 0);
      const uint64_t had = received_log_size();
      kills += random() % 2 ? killed_after(pid, random_delay(150000))
                            : killed_after(pid, random_delay(30000),
                                           [&] { return received_log_size() != had; });
    }
    ASSERT_EQ(kills, 50);
  }
  sync_to_the_end();
  receive();
  std::cout << "receive: 50 kills, pieces stored " << test::count_inbox_puts(relay.log()).stored
            << ", log bytes " << test::read_file(log)->size() << "\n";
  expect_pc_matches_deck();
}

}  // namespace
}  // namespace ferrolt
