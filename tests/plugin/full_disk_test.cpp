// The built plugin, loaded by the test game host, with its log folder on a
// small tmpfs that fills up: the game's calls return while the disk refuses
// every line, no line is left half written, the refused lines are counted
// in a "dropped" record, and writing resumes once space returns.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "game_host.h"
#include "support.h"

namespace ferrolt::test {
namespace {

constexpr int kRefusedBurst = 300;

std::string event_log_in(const std::string& folder) {
  if (DIR* dir = opendir(folder.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.starts_with("FerroltETS2-") && name.ends_with(".jsonl")) {
        closedir(dir);
        return folder + "/" + name;
      }
    }
    closedir(dir);
  }
  return {};
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t from = 0; from < text.size();) {
    const size_t end = text.find('\n', from);
    lines.push_back(text.substr(from, end - from));
    from = end + 1;
  }
  return lines;
}

// True when every thread of this process but the calling one sleeps in a
// blocking call. The event writer sleeps only while no line waits, so then
// every line handed over has been tried.
bool other_threads_asleep() {
  const pid_t self = static_cast<pid_t>(gettid());
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return false;
  bool asleep = true;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == self) continue;
    std::ifstream stat(std::string("/proc/self/task/") + entry->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'S') {
      asleep = false;
    }
  }
  closedir(tasks);
  return asleep;
}

bool poll_until(const auto& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(PluginFullDisk, RefusedLinesAreCountedAndWritingResumes) {
  TmpfsMount disk(256 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", (disk / "home").c_str(), 1);
  const std::string folder = disk / "home/.local/share/Ferrolt/logs";

  GameHost host;
  ASSERT_EQ(host.init(), SCS_RESULT_ok);
  std::string log;
  ASSERT_TRUE(poll_until([&] {
    log = event_log_in(folder);
    return !log.empty() && lines_of(read_file(log).value_or("")).size() >= 2;
  }));

  ASSERT_GT(fill_up(disk / "filler"), 0u);
  for (int i = 0; i < kRefusedBurst; ++i) {
    host.gameplay("player.fined", {Attribute::s64("fine.amount", i)});
  }
  // Each refused line is tried and counted before space returns.
  ASSERT_TRUE(poll_until([&] {
    if (!other_threads_asleep()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return other_threads_asleep();
  }));
  ASSERT_EQ(unlink((disk / "filler").c_str()), 0);
  host.gameplay("job.delivered", {});
  host.shutdown();

  const auto lines = lines_of(read_file(log).value_or(""));
  ASSERT_EQ(read_file(log).value_or("").back(), '\n');
  int fined = 0;
  uint64_t dropped = 0;
  size_t delivered_at = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto record = nlohmann::json::parse(lines[i], nullptr, false);
    ASSERT_TRUE(record.is_object()) << "half a line: " << lines[i];
    if (record["type"] == "dropped") {
      dropped += record["count"].get<uint64_t>();
      continue;
    }
    ASSERT_TRUE(lines[i].starts_with("{\"t\":")) << lines[i];
    if (record["type"] == "gameplay" && record["id"] == "player.fined") ++fined;
    if (record["type"] == "gameplay" && record["id"] == "job.delivered") delivered_at = i;
  }
  // The lines that still fitted the file's last block are there; the others
  // are counted, in the record that follows the first line after space returned.
  EXPECT_EQ(fined + dropped, static_cast<uint64_t>(kRefusedBurst));
  EXPECT_GT(dropped, 0u);
  ASSERT_GT(delivered_at, 0u);
  ASSERT_LT(delivered_at + 1, lines.size());
  EXPECT_EQ(lines[delivered_at + 1],
            "{\"type\":\"dropped\",\"count\":" + std::to_string(dropped) + "}");
  EXPECT_EQ(nlohmann::json::parse(lines.back())["type"], "plugin_unloaded");
}

}  // namespace
}  // namespace ferrolt::test
