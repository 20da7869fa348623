// `status` of the built tool on a large home (two libraries, both games in
// both builds, 400 event logs, 5,000 screenshots of which 1,000 are recorded
// as sent, plugin files of 1 MiB), measured beside `find` stat-ing the same
// trees plus `sha256sum` of the same plugin files, in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Times a child process against a baseline of two standard tools over one generated folder tree.
// The tree is built in a temporary folder on first use, shared by both benchmarks and removed when
// the program exits. Its constructor also collects the folder and file lists that the baseline
// takes as arguments, so both sides work on the same files. The generated state file has to agree
// with the names, sizes and times of the files written beside it.
const char* const games[][2] = {{"Euro Truck Simulator 2", "227300"},
                                {"American Truck Simulator", "270880"}};

// The stream is a temporary that closes at the end of its statement, before the times are set; a
// later flush would overwrite them with the current time. Milliseconds are split in two: 1500
// becomes 1 s and 500000000 ns. A file that could not be created makes the time call fail, and
// that throws.
void write(const std::string& path, const std::string& bytes, long long modified_ms) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = modified_ms / 1000;
  times[0].tv_nsec = times[1].tv_nsec = (modified_ms % 1000) * 1000000;
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error(path);
}

// Holds for 0 to 99 only, since each digit is a single character: 7 gives "07".
std::string two_digits(int n) {
  const char digits[] = {char('0' + n / 10), char('0' + n % 10), '\0'};
  return digits;
}

class LargeHome {
 public:
  LargeHome() {
    std::string pattern = (fs::temp_directory_path() / "ferrolt-status-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    base = pattern;
    home = base + "/home";
    data = base + "/data";
    plugin_files = base + "/plugin-files";
    // In milliseconds but on a whole second; every file time below is counted back from this one
    // value.
    const long long now = 1000LL * ::time(nullptr);
    const std::string root = home + "/.local/share/Steam";
    const std::string card = base + "/card";
    write(root + "/steamapps/libraryfolders.vdf",
          "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + root +
              "\"\n\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" + card + "\"\n\t}\n}\n",
          now);

    // The fixed seed gives the same plugin bytes in every run, so results stay comparable.
    std::mt19937 random(7);
    std::string plugin(1 << 20, '\0');
    for (auto& byte : plugin) byte = static_cast<char>(random());
    write(plugin_files + "/FerroltETS2.so", plugin, now);
    // The three extra bytes make the two builds differ in both size and content.
    write(plugin_files + "/FerroltETS2.dll", plugin + "dll", now);
    // Starts the list with the two source files; the loop below adds two installed copies per game
    // and library, ten files in all.
    sha_files = {plugin_files + "/FerroltETS2.so", plugin_files + "/FerroltETS2.dll"};

    std::vector<std::string> screenshot_folders;
    for (const auto& library : {root, card}) {
      trees.push_back(library + "/steamapps");
      for (const auto& game : games) {
        const std::string dir = library + "/steamapps/common/" + game[0];
        write(dir + "/bin/linux_x64/plugins/FerroltETS2.so", plugin, now);
        write(dir + "/bin/win_x64/plugins/FerroltETS2.dll", plugin + "dll", now);
        sha_files.push_back(dir + "/bin/linux_x64/plugins/FerroltETS2.so");
        sha_files.push_back(dir + "/bin/win_x64/plugins/FerroltETS2.dll");
        const std::string user =
            library + "/steamapps/compatdata/" + game[1] + "/pfx/drive_c/users/steamuser";
        // Created for every library and game, so the second game on the card keeps an empty log
        // folder.
        fs::create_directories(user + "/AppData/Local/Ferrolt/logs");
        screenshot_folders.push_back(user + "/Documents/" + game[0] + "/screenshot");
      }
    }
    for (const auto& game : games) {
      // These two come last and in the same game order, so even positions in the list belong to
      // the first game and odd ones to the second. The choice of name prefix further down depends
      // on that.
      screenshot_folders.push_back(home + "/.local/share/" + game[0] + "/screenshot");
    }
    trees.push_back(home + "/.local/share");

    // 400 event logs, 100 in each of four log folders.
    std::string offsets;
    const std::vector<std::pair<std::string, std::string>> log_folders = {
        {"native", home + "/.local/share/Ferrolt/logs"},
        {"proton-eut2",
         root +
             "/steamapps/compatdata/227300/pfx/drive_c/users/steamuser/AppData/Local/Ferrolt/logs"},
        {"proton-ats",
         root +
             "/steamapps/compatdata/270880/pfx/drive_c/users/steamuser/AppData/Local/Ferrolt/logs"},
        {"unlisted",
         card +
             "/steamapps/compatdata/227300/pfx/drive_c/users/steamuser/AppData/Local/Ferrolt/logs"},
    };
    for (const auto& [label, folder] : log_folders) {
      for (int day = 0; day < 100; ++day) {
        const std::string name =
            "FerroltETS2-2026" + two_digits(1 + day / 28) + two_digits(1 + day % 28) + ".jsonl";
        write(folder + "/" + name, std::string(4096, 'l'), now - day * 3600000LL);
        // Every second log gets an offset of 2048, half its 4096 bytes, so 200 of the logs are
        // recorded as partly read and 200 have no entry.
        if (day % 2 == 0) {
          if (!offsets.empty()) offsets.push_back(',');
          offsets.append("\"").append(label).append("/").append(name).append("\":2048");
        }
      }
    }

    // 5,000 screenshots over the six folders; every fifth one recorded as sent.
    std::string photos;
    for (int i = 0; i < 5000; ++i) {
      const size_t folder = static_cast<size_t>(i) % screenshot_folders.size();
      const bool ats = folder % 2 == 1;
      std::string name = ats ? "ats_" : "ets2_";
      name.append("20261201_").append(std::to_string(100000 + i)).append("_00.png");
      // The newest screenshot is ten minutes old and each further one is a second older.
      const long long modified = now - 600000 - i * 1000LL;
      write(screenshot_folders[folder] + "/" + name, std::string(2048, 'p'), modified);
      if (i % 5 == 0) {
        if (!photos.empty()) photos.push_back(',');
        // The size and the modified time repeat what was just written to the file, so a change to
        // either must be made in both places. The names hold no character that JSON would need
        // escaped.
        photos.append("\"deck-").append(name).append("\":[2048,");
        photos.append(std::to_string(modified)).append(",\"h\",2048]");
      }
    }
    write(data + "/state.json",
          "{\"offsets\":{" + offsets + "},\"next_seq\":1,\"game_logs\":{},\"photos\":{" + photos +
              "}}",
          now);
  }

  ~LargeHome() {
    std::error_code ignored;
    // The overload with an error code is used so that a failed removal does not throw out of the
    // destructor.
    fs::remove_all(base, ignored);
  }

  std::string base, home, data, plugin_files;
  std::vector<std::string> trees;
  std::vector<std::string> sha_files;
};

LargeHome& large_home() {
  // Built on the first call and reused after that; both benchmarks call this before their loop,
  // which keeps the building out of the measured time.
  static LargeHome home;
  return home;
}

void run_quietly(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  // The spawn call wants non-const pointers. They point into the caller's strings, which outlive
  // the call, and the list must end with a null pointer.
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output is discarded; error messages from the child still reach the terminal.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  // A name without a slash, such as find, is looked up in PATH.
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start " + arguments[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

void BM_Status(benchmark::State& state) {
  LargeHome& home = large_home();
  for (auto _ : state) {
    run_quietly({FERROLT_DECK_BINARY, "status", "--data", home.data, "--plugin-files",
                 home.plugin_files, "--home", home.home});
  }
}
// The work happens in a child process, so wall-clock time is what counts, not the CPU time of this
// one.
BENCHMARK(BM_Status)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindAndSha256sum(benchmark::State& state) {
  LargeHome& home = large_home();
  std::vector<std::string> find = {"find"};
  find.insert(find.end(), home.trees.begin(), home.trees.end());
  // Printing size and modified time makes find stat each entry rather than just list names.
  for (const auto& extra : {"-printf", "%s %T@ %p\n"}) find.push_back(extra);
  std::vector<std::string> sha = {"sha256sum"};
  sha.insert(sha.end(), home.sha_files.begin(), home.sha_files.end());
  for (auto _ : state) {
    // The tools run one after the other within an iteration, so the reported time is their sum.
    run_quietly(find);
    run_quietly(sha);
  }
}
BENCHMARK(BM_FindAndSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
