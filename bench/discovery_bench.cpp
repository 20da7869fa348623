// collect_photos and log_folders on a large home: two Steam libraries, both
// games in both builds in each, and 5,000 screenshots. Measured beside `find`
// listing and stat-ing the same screenshot folders, in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/sys.h"
#include "discovery/discovery.h"

namespace {

namespace fs = std::filesystem;
using ferrolt::kGames;

// Builds a throwaway home directory on disk and times discovery over it, with find over the same
// screenshot folders as the yardstick. large_home() makes the tree on its first call and shares it
// read-only; the benchmarks that need it fetch it before their timing loop, so writing the files
// is not measured. LargeHome's folder list both decides where the screenshots go and forms the
// find command, which keeps the two sides on the same folders. The clock is a pair of constants,
// so the files' ages do not depend on the day of the run.
constexpr int kScreenshots = 5000;
constexpr int64_t kNow = 1800000000000;
// Thirty days before kNow, in milliseconds. The files are 60 to 5,059 seconds older than kNow, so
// all of them lie inside the window and the expected count is exactly kScreenshots.
constexpr int64_t kSince = kNow - 2592000000;

void touch(const std::string& path, size_t size, int64_t modified_ms) {
  // The temporary stream closes the file at the end of this statement. It has to be closed before
  // the times are set, or its last flush would stamp the file with the current time.
  std::ofstream(path, std::ios::binary) << std::string(size, 'j');
  timespec times[2];
  // Both access and modification time are set, split into seconds and nanoseconds: 1500 ms becomes
  // 1 s and 500000000 ns.
  times[0].tv_sec = times[1].tv_sec = modified_ms / 1000;
  times[0].tv_nsec = times[1].tv_nsec = (modified_ms % 1000) * 1000000;
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error(path);
}

class LargeHome {
 public:
  LargeHome() {
    std::string pattern = (fs::temp_directory_path() / "ferrolt-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the pattern must be a writable string; afterwards it
    // holds the real path.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    base_ = pattern;
    home_ = base_ + "/home";
    const std::string root = home_ + "/.local/share/Steam";
    const std::string card = base_ + "/card";
    fs::create_directories(root + "/steamapps");
    // Lists both libraries. The second lies outside the home, so this file is what ties it to the
    // Steam root.
    std::ofstream(root + "/steamapps/libraryfolders.vdf")
        << "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" << root
        << "\"\n\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" << card << "\"\n\t}\n}\n";
    fs::create_directories(home_ + "/.local/share/Ferrolt/logs");
    for (const auto& library : {root, card}) {
      for (const auto& game : kGames) {
        const std::string dir = library + "/steamapps/common/" + std::string(game.install_folder);
        fs::create_directories(dir + "/bin/linux_x64/plugins");
        fs::create_directories(dir + "/bin/win_x64/plugins");
        const std::string user = library + "/steamapps/compatdata/" + std::string(game.app_id) +
                                 "/pfx/drive_c/users/steamuser";
        fs::create_directories(user + "/AppData/Local/Ferrolt/logs");
        // The entry points into kGames itself, not at a loop copy, so the pointer stays valid
        // after the loop.
        folders_.push_back(
            {ferrolt::proton_user_data_dir(library, game) + "/screenshot", &game, false});
      }
    }
    for (const auto& game : kGames) {
      folders_.push_back(
          {ferrolt::native_user_data_dir(home_, game) + "/screenshot", &game, false});
      folders_.push_back(
          {root + "/userdata/123456789/760/remote/" + std::string(game.app_id) + "/screenshots",
           &game, true});
    }
    for (const auto& folder : folders_) {
      fs::create_directories(folder.path);
      // An empty subfolder among the images: an entry that must not be counted as a photo.
      if (folder.steam) fs::create_directories(folder.path + "/thumbnails");
    }
    for (int i = 0; i < kScreenshots; ++i) {
      // Deals the files out in turn: with two games there are eight folders, so each gets 625.
      const auto& folder = folders_[static_cast<size_t>(i) % folders_.size()];
      // Distinct times, so that no two files share an upload name.
      char stamp[32];
      std::snprintf(stamp, sizeof stamp, "20240501%06d", 100000 + i);
      const std::string short_name = folder.game->game_id == "eut2" ? "ets2" : "ats";
      // For i = 0 the stamp is 20240501100000, which gives 20240501100000_1.jpg in a Steam folder;
      // elsewhere it is split after eight digits, as in ets2_20240501_100000_00.png.
      const std::string file =
          folder.steam ? std::string(stamp) + "_1.jpg"
                       : short_name + "_" + std::string(stamp, 8) + "_" + (stamp + 8) + "_00.png";
      touch(folder.path + "/" + file, 2048, kNow - 60000 - i * 1000LL);
    }
  }
  ~LargeHome() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(base_, ignored);
  }

  const std::string& home() const { return home_; }

  // find over the same screenshot folders, stat-ing each entry for its size
  // and time, the way collect_photos examines them.
  std::string find_command() const {
    std::string command = "find";
    for (const auto& folder : folders_) command += " '" + folder.path + "'";
    // The depth limits leave out the folders themselves and whatever is inside thumbnails. The
    // doubled backslash leaves the newline escape for find to interpret.
    return command + " -mindepth 1 -maxdepth 1 -printf '%s %T@ %p\\n'";
  }

 private:
  struct Folder {
    std::string path;
    const ferrolt::GameInfo* game;
    bool steam;
  };
  std::string base_, home_;
  std::vector<Folder> folders_;
};

// Built on first use and removed at program exit, so a run filtered to BM_FindStartOnly never
// creates the tree.
const LargeHome& large_home() {
  static const LargeHome home;
  return home;
}

// Runs the command through the shell and drains its output to the end before closing the pipe, so
// the time covers the whole listing. Returns the byte count, which gives callers a value to keep
// alive.
size_t run_find(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("popen");
  char buffer[65536];
  size_t bytes = 0, got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) bytes += got;
  ::pclose(pipe);
  return bytes;
}

void BM_CollectPhotos(benchmark::State& state) {
  const auto& home = large_home();
  for (auto _ : state) {
    auto photos = ferrolt::collect_photos(home.home(), kSince, kNow);
    if (photos.size() != kScreenshots) state.SkipWithError("unexpected photo count");
    benchmark::DoNotOptimize(photos);
  }
  state.SetItemsProcessed(state.iterations() * kScreenshots);
}
BENCHMARK(BM_CollectPhotos)->Unit(benchmark::kMillisecond);

void BM_LogFolders(benchmark::State& state) {
  const auto& home = large_home();
  for (auto _ : state) {
    auto folders = ferrolt::log_folders(home.home());
    if (folders.size() != 3) state.SkipWithError("unexpected log folder count");
    benchmark::DoNotOptimize(folders);
  }
}
BENCHMARK(BM_LogFolders)->Unit(benchmark::kMicrosecond);

void BM_FindScreenshotFolders(benchmark::State& state) {
  const auto& home = large_home();
  const std::string command = home.find_command();
  for (auto _ : state) benchmark::DoNotOptimize(run_find(command));
  state.SetItemsProcessed(state.iterations() * kScreenshots);
}
BENCHMARK(BM_FindScreenshotFolders)->Unit(benchmark::kMillisecond);

// What starting the shell and find costs, without any folder to walk: the
// share of BM_FindScreenshotFolders that is not listing and stat-ing.
void BM_FindStartOnly(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(run_find("find /dev/null -maxdepth 0 -printf ''"));
}
BENCHMARK(BM_FindStartOnly)->Unit(benchmark::kMillisecond);

// Both in each iteration, so that the ratio compares like with like.
void BM_DiscoveryAgainstFind(benchmark::State& state) {
  const auto& home = large_home();
  const std::string command = home.find_command();
  using Clock = std::chrono::steady_clock;
  Clock::duration discovery{}, find{};
  for (auto _ : state) {
    const auto start = Clock::now();
    auto photos = ferrolt::collect_photos(home.home(), kSince, kNow);
    auto folders = ferrolt::log_folders(home.home());
    benchmark::DoNotOptimize(photos);
    benchmark::DoNotOptimize(folders);
    // One reading ends the discovery share and starts find's, so no time falls between them. The
    // result vectors are destroyed after the last reading and count towards neither.
    const auto middle = Clock::now();
    benchmark::DoNotOptimize(run_find(command));
    discovery += middle - start;
    find += Clock::now() - middle;
  }
  // Mean milliseconds per iteration: 30 ms over 3 iterations gives 10.
  const auto ms = [&](Clock::duration total) {
    return std::chrono::duration<double, std::milli>(total).count() /
           static_cast<double>(state.iterations());
  };
  state.counters["discovery_ms"] = ms(discovery);
  state.counters["find_ms"] = ms(find);
  // Below 1 means discovery was faster: 10 ms against 20 ms gives 0.5.
  state.counters["ratio"] = ms(discovery) / ms(find);
}
BENCHMARK(BM_DiscoveryAgainstFind)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
