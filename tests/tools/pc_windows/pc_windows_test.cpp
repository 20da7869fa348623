// ferrolt-pc.exe under Wine against ferrolt-relay on loopback, beside the
// Linux ferrolt-pc: a Deck (ferrolt-deck-testnet) links with the code the
// Windows program types in and syncs a replayed drive, a large event log, a
// game log and a screenshot; both PCs receive the same pieces (each from its
// own copy of the relay's database) into the same files, byte for byte, and
// draw the same page. The Windows profile is "Jörg", the data folder the
// default one on C:, the output folder on Z:. Hostile names in pieces are
// refused by both programs without a file outside the output folder, and the
// access list of key.json is read back. All cases share one Wine prefix and
// one link: the prefix's first start takes seconds.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app_support.h"
#include "common/sys.h"
#include "hostile_names.h"
#include "pc_fixture.h"
#include "relay_process.h"
#include "state/state.h"
#include "support.h"

namespace ferrolt::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::string windows_bin = FERROLT_WINDOWS_BIN;
const std::string kUser = "J\xC3\xB6rg";  // "Jörg"

// The same file seen from inside Wine, through its Z: drive.
std::string windows_path(const std::string& path) {
  std::string result = "Z:" + path;
  std::replace(result.begin(), result.end(), '/', '\\');
  return result;
}

Json json_line(const RunResult& result) {
  return Json::parse(result.out, nullptr, false);
}

// Lines like the plugin's records until the text holds at least `bytes`.
std::string event_lines(size_t bytes) {
  std::mt19937_64 random(20261218);
  std::string text;
  for (uint64_t t = 1797000000000ULL; text.size() < bytes; t += 1000 + random() % 4000) {
    text += "{\"t\":" + std::to_string(t) +
            ",\"type\":\"gameplay\",\"event\":\"note\",\"city\":\"" +
            (random() % 2 ? "Malm\xC3\xB6" : "Z\xC3\xBCrich") + "\",\"pad\":\"" +
            std::string(random() % 200, static_cast<char>('a' + random() % 26)) + "\"}\n";
  }
  return text;
}

// Every regular file under the folder with its modification time, for the
// game log's time.
std::map<std::string, long long> mtimes_under(const std::string& folder) {
  std::map<std::string, long long> times;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const auto since = entry.last_write_time().time_since_epoch();
    times[fs::relative(entry.path(), folder).string()] =
        std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  }
  return times;
}

// Paths of everything under the folder (files and folders).
std::set<std::string> paths_under(const std::string& folder) {
  std::set<std::string> paths;
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(folder, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    paths.insert(it->path().string());
  }
  return paths;
}

// One prefix, one relay, one Deck linked to the Windows PC.
class WindowsPc : public testing::Environment {
 public:
  void SetUp() override {
    if (windows_bin.empty()) {
      skip_reason = "mingw-w64 is not installed: no Windows build";
      return;
    }
    if (!exists(windows_bin + "/ferrolt-pc.exe")) {
      skip_reason = "ferrolt-pc.exe was not built (the Windows libraries could not be made)";
      return;
    }
    if (std::string(FERROLT_WINE).empty()) {
      skip_reason = "Wine (wine64) is not installed";
      return;
    }
    root = std::make_unique<TempDir>();
    make_dirs(prefix());
    relay = std::make_unique<RelayProcess>();
  }

  void TearDown() override {
    relay.reset();
    if (root && !std::string(FERROLT_WINESERVER).empty()) {
      run(FERROLT_WINESERVER, {"-k"}, {{"WINEPREFIX", prefix()}});
    }
    root.reset();
  }

  static std::string prefix() { return *root / "prefix"; }
  // The default data folder, %LOCALAPPDATA%\Ferrolt\pc, seen from Linux.
  static std::string windows_data() {
    return prefix() + "/drive_c/users/" + kUser + "/AppData/Local/Ferrolt/pc";
  }
  static std::string ca() { return test_pki() + "/ca.pem"; }

  // The environment of a Windows program in the prefix, its output going to
  // the two files.
  static EnvChanges wine_env(const std::string& out, const std::string& err) {
    return {{"WINEPREFIX", prefix()},
            {"WINEDEBUG", "-all"},
            {"WINEDLLOVERRIDES", "mscoree,mshtml="},
            {"USER", kUser},
            {"LOGNAME", kUser},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"WINE_OUT", out},
            {"WINE_ERR", err}};
  }

  // Runs a Windows program in the prefix, headless, as the profile "Jörg",
  // for at most two minutes. Output goes through files: the prefix's
  // background processes would hold a pipe open long after the program ends.
  static RunResult wine(const std::string& program, const std::vector<std::string>& args) {
    const std::string out = *root / "wine.out";
    const std::string err = *root / "wine.err";
    std::vector<std::string> shell_args{
        "-c", "exec timeout -k 5 120 \"$0\" \"$@\" >\"$WINE_OUT\" 2>\"$WINE_ERR\"", FERROLT_WINE,
        windows_path(program)};
    shell_args.insert(shell_args.end(), args.begin(), args.end());
    RunResult result = run("/bin/sh", shell_args, wine_env(out, err));
    result.out = read_file(out).value_or("");
    result.err = read_file(err).value_or("");
    return result;
  }

  // ferrolt-pc.exe with the relay and the test CA (its Z: path).
  static RunResult pc_exe(std::vector<std::string> args) {
    args.insert(args.end(), {"--relay", relay->url(), "--ca", windows_path(ca())});
    return wine(windows_bin + "/ferrolt-pc.exe", args);
  }
  static RunResult pc_linux(std::vector<std::string> args, const std::string& data) {
    args.insert(args.end(), {"--data", data, "--relay", relay->url(), "--ca", ca()});
    return run(FERROLT_PC_BINARY, args);
  }

  static inline std::unique_ptr<TempDir> root;
  static inline std::unique_ptr<RelayProcess> relay;
  static inline std::string skip_reason;
};

testing::Environment* const windows_pc = testing::AddGlobalTestEnvironment(new WindowsPc);

class PcWindows : public testing::Test {
 protected:
  void SetUp() override {
    if (!WindowsPc::skip_reason.empty()) GTEST_SKIP() << WindowsPc::skip_reason;
  }

  static TempDir& root() { return *WindowsPc::root; }
  static RelayProcess& relay() { return *WindowsPc::relay; }
  static RunResult wine(const std::string& program, const std::vector<std::string>& args) {
    return WindowsPc::wine(program, args);
  }
  static RunResult pc_exe(const std::vector<std::string>& args) { return WindowsPc::pc_exe(args); }

  // The Deck's folders and its runs against the relay.
  static std::string deck_home() { return root() / "deck/home"; }
  static std::string deck_data() { return root() / "deck/data"; }
  static RunResult deck(const std::string& command) {
    make_dirs(deck_data());
    make_dirs(root() / "deck/plugin-files");
    return run(FERROLT_DECK_TESTNET_BINARY,
               {command, "--data", deck_data(), "--plugin-files", root() / "deck/plugin-files",
                "--home", deck_home()},
               {{"FERROLT_SERVICE_URL", relay().url()}});
  }

  // The Deck linked to the Windows PC by the real flow, once.
  static void link_once() {
    if (linked) return;
    const RunResult key = pc_exe({"key"});
    ASSERT_EQ(key.status, 0) << key.out << key.err;
    const RunResult started = deck("pair-start");
    const Json code = json_line(started);
    ASSERT_TRUE(started.status == 0 && code.is_object() && code["code"].is_string())
        << started.out << started.err;
    const RunResult link = pc_exe({"link", code["code"].get<std::string>()});
    ASSERT_EQ(link.status, 0) << link.out << link.err;
    EXPECT_TRUE(json_line(link)["device_id"].is_number_integer()) << link.out;
    const RunResult polled = deck("pair-poll");
    ASSERT_EQ(polled.out, "{\"linked\":true,\"ok\":true}\n") << polled.err;
    linked = true;
  }

  // A Linux data folder holding the Windows PC's key and link, so that the
  // Linux program opens the same pieces.
  static std::string linux_twin() {
    const std::string data = root() / "linux-data";
    for (const char* name : {"key.json", "link.json"}) {
      write_file(data + "/" + name, read_file(WindowsPc::windows_data() + "/" + name).value());
    }
    return data;
  }

  // Copies the relay's database files into `to` (nothing else runs on it).
  static void copy_database(const std::string& from_db, const std::string& to_db) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const std::string from = from_db + suffix;
      const std::string to = to_db + suffix;
      std::error_code ignored;
      fs::remove(to, ignored);
      if (exists(from)) fs::copy_file(from, to);
    }
  }

  static inline bool linked = false;
};

TEST_F(PcWindows, ReceivesTheSameFilesAndDrawsTheSamePageAsLinux) {
  link_once();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(exists(WindowsPc::windows_data() + "/key.json"))
      << "the default data folder is %LOCALAPPDATA%\\Ferrolt\\pc";

  // The Deck's files: a drive replayed into the plugin, a log of two pieces
  // in a Proton prefix, a game log and a screenshot of two slices.
  const RunResult replayed =
      run(FERROLT_REPLAY_BINARY,
          {std::string(FERROLT_DRIVES_FOLDER) + "/evening_run.drive", FERROLT_PLUGIN_LIBRARY},
          {{"HOME", deck_home()}, {"XDG_DATA_HOME", std::nullopt}});
  ASSERT_EQ(replayed.status, 0) << replayed.err;
  const std::string steam = deck_home() + "/.local/share/Steam/steamapps";
  make_dirs(steam + "/common/Euro Truck Simulator 2/bin");
  const std::string big_log = event_lines(700000);
  write_file(steam +
                 "/compatdata/227300/pfx/drive_c/users/steamuser/AppData/Local/Ferrolt/logs/"
                 "FerroltETS2-20261217.jsonl",
             big_log);
  const std::string user_data = deck_home() + "/.local/share/Euro Truck Simulator 2";
  write_file(
      user_data + "/game.log.txt",
      "00:00:00.000 : ================\n00:00:01.000 : New profile selected: 'J\xC3\xB6rg'\n");
  std::string photo("\x89PNG\r\n\x1a\n", 8);
  std::mt19937_64 random(7);
  while (photo.size() < 900000) photo.push_back(static_cast<char>(random()));
  const std::string shot = user_data + "/screenshot/ets2_20261217_201500_00.png";
  write_file(shot, photo);
  set_mtime_ms(shot, now_ms() - 120000);

  for (int round = 0; round < 20; ++round) {
    const RunResult synced = deck("sync");
    ASSERT_EQ(synced.status, 0) << synced.out << synced.err;
    if (json_line(synced)["more"] == false) break;
  }

  // Each receiver gets its own copy of the relay's database.
  ASSERT_EQ(relay().stop(), 0);
  const std::string backup = root() / "relay-backup.db";
  copy_database(relay().db_path(), backup);

  relay().restart();
  const std::string linux_out = root() / "linux-out";
  const RunResult linux_received = WindowsPc::pc_linux({"receive", linux_out}, linux_twin());
  ASSERT_EQ(linux_received.status, 0) << linux_received.out << linux_received.err;

  ASSERT_EQ(relay().stop(), 0);
  copy_database(backup, relay().db_path());
  relay().restart();
  // On another drive than the data folder, beyond ASCII.
  const std::string windows_out = root() / "windows-out-\xC3\x9C";
  const RunResult windows_received = pc_exe({"receive", windows_path(windows_out)});
  ASSERT_EQ(windows_received.status, 0) << windows_received.out << windows_received.err;
  EXPECT_EQ(windows_received.out, linux_received.out);
  const Json counts = json_line(windows_received);
  EXPECT_GE(counts["applied"].get<int>(), 5) << windows_received.out;
  EXPECT_EQ(counts["photos"], 1) << windows_received.out;
  EXPECT_EQ(counts["game_logs"], 1) << windows_received.out;
  EXPECT_EQ(counts["waiting"], 0) << windows_received.out;

  auto linux_files = files_under(linux_out);
  auto windows_files = files_under(windows_out);
  // Each drive index lists the same drives; the file times it keeps are each
  // system's own.
  const auto drives_of = [](const std::string& text) {
    Json listed = Json::array();
    const Json index = Json::parse(text, nullptr, false);
    if (!index.is_object() || !index.contains("files")) return Json();
    for (const Json& file : index["files"]) listed.push_back(file.value("drives", Json()));
    return listed;
  };
  ASSERT_TRUE(linux_files.count("drives-index.json"));
  ASSERT_TRUE(windows_files.count("drives-index.json"));
  EXPECT_EQ(drives_of(windows_files["drives-index.json"]),
            drives_of(linux_files["drives-index.json"]));
  EXPECT_FALSE(drives_of(linux_files["drives-index.json"]).empty());
  linux_files.erase("drives-index.json");
  windows_files.erase("drives-index.json");
  EXPECT_EQ(windows_files.size(), linux_files.size());
  EXPECT_TRUE(windows_files == linux_files) << "the received folders differ";
  EXPECT_EQ(mtimes_under(windows_out)["game-logs/eut2.log"],
            mtimes_under(linux_out)["game-logs/eut2.log"]);
  // And both are the Deck's own files.
  EXPECT_EQ(windows_files.at("proton-eut2/FerroltETS2-20261217.jsonl"), big_log);
  EXPECT_EQ(windows_files.at("photos/deck-ets2_20261217_201500_00.png"), photo);
  int native_logs = 0;
  for (const auto& [name, bytes] : files_under(deck_home() + "/.local/share/Ferrolt/logs")) {
    if (name.size() != 26 || name.rfind("FerroltETS2-", 0) != 0) continue;
    ++native_logs;
    EXPECT_EQ(windows_files.at("native/" + name), bytes) << name;
  }
  EXPECT_EQ(native_logs, 1);

  // The trip page: the same bytes from both programs, on the same folder and
  // on each one's own.
  const std::string linux_page = root() / "linux-page.html";
  const RunResult linux_report =
      run(FERROLT_PC_BINARY, {"report", windows_out, "--out", linux_page});
  ASSERT_EQ(linux_report.status, 0) << linux_report.out;
  const RunResult windows_report =
      wine(windows_bin + "/ferrolt-pc.exe", {"report", windows_path(windows_out)});
  ASSERT_EQ(windows_report.status, 0) << windows_report.out << windows_report.err;
  Json windows_line = json_line(windows_report);
  EXPECT_EQ(windows_line["out"], windows_path(windows_out) + "\\report.html");
  EXPECT_GE(windows_line["drives"].get<int>(), 1);
  Json linux_line = json_line(linux_report);
  windows_line.erase("out");
  linux_line.erase("out");
  EXPECT_EQ(windows_line, linux_line);
  const std::string page = read_file(windows_out + "/report.html").value_or("");
  EXPECT_FALSE(page.empty());
  EXPECT_TRUE(page == read_file(linux_page).value_or("")) << "the pages differ";
  ASSERT_EQ(run(FERROLT_PC_BINARY, {"report", linux_out}).status, 0);
  EXPECT_TRUE(page == read_file(linux_out + "/report.html").value_or(""));
}

// The data folder's lock on Windows: a second handle is turned away as
// "held", the lock ends with its owner, and the lock file is the user's alone.
TEST_F(PcWindows, FileLockHoldsAgainstASecondHandle) {
  const std::string folder = root() / "lock-folder";
  make_dirs(folder);
  const RunResult probe = wine(windows_bin + "/file_lock_probe.exe", {windows_path(folder)});
  // Standard output is in text mode: the line ends with CR LF.
  EXPECT_EQ(probe.out, "ok\r\n") << probe.err;
  EXPECT_EQ(probe.status, 0);
  const RunResult read = wine(windows_bin + "/acl_read.exe", {windows_path(folder + "/lock")});
  ASSERT_EQ(read.status, 0) << read.out << read.err;
  const Json acl = json_line(read);
  ASSERT_TRUE(acl.is_object() && acl["entries"].is_array()) << read.out;
  for (const Json& entry : acl["entries"]) {
    EXPECT_NE(entry["sid"], "S-1-1-0") << "everyone may open the lock file: " << read.out;
  }
}

// The access lists as Wine shows them: key.json and link.json grant the user
// (and SYSTEM, which Wine always lists) and no one else, where a file made
// without one grants everyone read access.
TEST_F(PcWindows, KeyAndLinkFilesAreTheUsersAlone) {
  link_once();
  ASSERT_FALSE(HasFatalFailure());
  const std::string everyone_file = root() / "open.txt";
  write_file(everyone_file, "x");
  fs::permissions(everyone_file, fs::perms(0644));
  const RunResult open = wine(windows_bin + "/acl_read.exe", {windows_path(everyone_file)});
  ASSERT_EQ(open.status, 0) << open.out << open.err;
  const Json open_acl = json_line(open);
  bool everyone = false;
  for (const Json& entry : open_acl["entries"]) everyone |= entry["sid"] == "S-1-1-0";
  EXPECT_TRUE(everyone) << "the reader must see an open file as open: " << open.out;

  for (const std::string name : {"key.json", "link.json"}) {
    const std::string path = WindowsPc::windows_data() + "/" + name;
    const RunResult read = wine(windows_bin + "/acl_read.exe", {windows_path(path)});
    ASSERT_EQ(read.status, 0) << read.out << read.err;
    const Json acl = json_line(read);
    ASSERT_TRUE(acl.is_object() && acl["entries"].is_array()) << read.out;
    bool user = false;
    for (const Json& entry : acl["entries"]) {
      const std::string sid = entry["sid"];
      if (entry["type"] != "allow") continue;
      user |= sid == acl["user"];
      EXPECT_TRUE(sid == acl["user"] || sid == "S-1-5-18") << name << " grants " << sid;
    }
    EXPECT_TRUE(user) << name << ": " << read.out;
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::others_all, fs::perms::none) << name;
  }
}

// Every hostile name is refused by both programs with the member it came
// in, and neither writes anything outside its output and data folders.
TEST_F(PcWindows, HostileNamesAreRefusedAndNothingIsWrittenOutside) {
  link_once();
  ASSERT_FALSE(HasFatalFailure());
  const Config config = load_config(deck_data() + "/config.json");
  const std::string token = config.token.value_or("");
  ASSERT_FALSE(token.empty());
  const Json link = Json::parse(read_file(WindowsPc::windows_data() + "/link.json").value());
  const int64_t device_id = link["device_id"].get<int64_t>();
  const Json key = Json::parse(read_file(WindowsPc::windows_data() + "/key.json").value());
  const auto pc_key_bytes = crypto::base64url_decode(key["public_key"].get<std::string>());
  ASSERT_TRUE(pc_key_bytes && pc_key_bytes->size() == 32);
  crypto::PublicKey pc_key{};
  std::copy(pc_key_bytes->begin(), pc_key_bytes->end(), pc_key.begin());

  // Past every number the Deck used.
  const std::vector<HostileCase> cases = hostile_cases();
  std::map<int64_t, HostileCase> by_seq;
  int64_t seq = 100000;
  for (const HostileCase& hostile : cases) {
    const std::vector<uint8_t> sealed = seal_text(pc_key, device_id, seq, hostile.content.dump());
    const HttpsAnswer put = https_request(
        relay().url(), "PUT", "/v1/deck/inbox/" + std::to_string(seq),
        {{"Authorization", "Bearer " + token}, {"Content-Type", "application/octet-stream"}},
        std::string(sealed.begin(), sealed.end()));
    ASSERT_EQ(put.status, 201) << hostile.label << ": " << put.body << put.error;
    by_seq.emplace(seq++, hostile);
  }

  const auto check = [&](const std::string& system, const RunResult& received,
                         const std::string& out, const std::string& data,
                         const std::set<std::string>& before) {
    SCOPED_TRACE(system);
    ASSERT_EQ(received.status, 0) << received.out << received.err;
    const Json line = json_line(received);
    EXPECT_EQ(line["applied"], 0) << received.out;
    std::set<int64_t> refused;
    for (const Json& entry : line["refused"]) {
      const int64_t number = entry["seq"].get<int64_t>();
      refused.insert(number);
      const auto found = by_seq.find(number);
      if (found == by_seq.end()) continue;
      EXPECT_EQ(entry["reason"],
                std::string("the piece has a missing or bad \"") + found->second.member + "\"")
          << found->second.label;
    }
    for (const auto& [number, hostile] : by_seq) {
      EXPECT_TRUE(refused.count(number)) << hostile.label << " was not refused";
    }
    for (const std::string& path : paths_under(root().path())) {
      if (before.count(path) || path.rfind(out, 0) == 0 || path.rfind(data, 0) == 0) continue;
      // The prefix's registry files (and the temporary file wineserver
      // writes one through while it saves it) and the program's own
      // wine.out/err.
      const std::string in_prefix = WindowsPc::prefix() + "/";
      const bool registry_save = path.rfind(in_prefix + "reg", 0) == 0 && path.ends_with(".tmp") &&
                                 path.find('/', in_prefix.size()) == std::string::npos;
      if (path.rfind(in_prefix, 0) == 0 && (path.ends_with(".reg") || registry_save ||
                                            path.find("/drive_c/windows/") != std::string::npos)) {
        continue;
      }
      if (path.ends_with("/wine.out") || path.ends_with("/wine.err")) continue;
      ADD_FAILURE() << "written outside the output folder: " << path;
    }
  };

  // Refused pieces stay at the relay, so both programs see them all.
  std::set<std::string> before = paths_under(root().path());
  const std::string linux_out = root() / "hostile-linux";
  const std::string linux_data = linux_twin();
  check("Linux", WindowsPc::pc_linux({"receive", linux_out}, linux_data), linux_out, linux_data,
        before);

  before = paths_under(root().path());
  const std::string windows_out = root() / "hostile-windows";
  check("Windows", pc_exe({"receive", windows_path(windows_out)}), windows_out,
        WindowsPc::windows_data(), before);
}

// UTF-16LE (after a byte order mark) as UTF-8, for the basic plane.
std::string utf8_of_utf16(const std::string& bytes) {
  std::string text;
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
    const unsigned c =
        static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else if (c < 0x800) {
      text += static_cast<char>(0xC0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      text += static_cast<char>(0xE0 | (c >> 12));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return text;
}

// setup registers the task from the definition it keeps, a second run
// changes nothing, --remove takes both away. Wine's Task Scheduler keeps the
// settings of a definition but drops its triggers, principal and actions, so
// those are checked in the definition setup keeps and gives schtasks.
TEST_F(PcWindows, SetupRegistersTheTaskAndRemoveTakesItAway) {
  link_once();
  ASSERT_FALSE(HasFatalFailure());
  const std::string out = root() / "scheduled-out";
  const std::string local = WindowsPc::prefix() + "/drive_c/users/" + kUser + "/AppData/Local";
  const std::string definition = local + "/Ferrolt/schedule/ferrolt-receive.xml";
  const std::string registered =
      WindowsPc::prefix() + "/drive_c/windows/system32/tasks/Ferrolt receive";

  const RunResult set_up = pc_exe({"setup", windows_path(out)});
  ASSERT_EQ(set_up.status, 0) << set_up.out << set_up.err;
  const Json line = json_line(set_up);
  EXPECT_EQ(line["changed"], true) << set_up.out;
  EXPECT_EQ(line["task"], "Ferrolt receive");
  EXPECT_EQ(line["task_state"], "registered");
  EXPECT_EQ(line["definition"],
            "C:\\users\\" + kUser + "\\AppData\\Local\\Ferrolt\\schedule\\ferrolt-receive.xml");
  EXPECT_EQ(line["page"], windows_path(out) + "\\report.html");

  const std::string kept = read_file(definition).value_or("");
  ASSERT_TRUE(kept.rfind("\xFF\xFE", 0) == 0) << "UTF-16 with its byte order mark";
  const std::string text = utf8_of_utf16(kept);
  const std::string exe = windows_path(windows_bin + "/ferrolt-pc.exe");
  const std::string data = "C:\\users\\" + kUser + "\\AppData\\Local\\Ferrolt\\pc";
  for (const std::string& part :
       {std::string("<Interval>PT5M</Interval>"), std::string("<Priority>9</Priority>"),
        std::string("<MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>"),
        std::string("<LogonType>InteractiveToken</LogonType>"),
        std::string("<RunLevel>LeastPrivilege</RunLevel>"),
        std::string("<StartWhenAvailable>true</StartWhenAvailable>"),
        "<Command>" + exe + "</Command>",
        "<Arguments>receive " + windows_path(out) + " --data " + data + " --relay " +
            relay().url() + " --ca " + windows_path(WindowsPc::ca()) + "</Arguments>",
        "<Arguments>report " + windows_path(out) + "</Arguments>"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << " is not in\n" << text;
  }
  EXPECT_LT(text.find("<Arguments>receive"), text.find("<Arguments>report"))
      << "receive runs first";

  const std::string stored = read_file(registered).value_or("");
  ASSERT_FALSE(stored.empty()) << "Task Scheduler holds no task \"Ferrolt receive\"";
  for (const char* part : {"<Priority>9</Priority>", "IgnoreNew", "writes the trip page"}) {
    EXPECT_NE(stored.find(part), std::string::npos) << part << " is not in\n" << stored;
  }

  const RunResult again = pc_exe({"setup", windows_path(out)});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(json_line(again)["changed"], false) << again.out;

  const RunResult removed = wine(windows_bin + "/ferrolt-pc.exe", {"setup", "--remove"});
  ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_EQ(json_line(removed)["removed"], true) << removed.out;
  EXPECT_FALSE(exists(registered));
  EXPECT_FALSE(exists(definition));
  const RunResult none = wine(windows_bin + "/ferrolt-pc.exe", {"setup", "--remove"});
  ASSERT_EQ(none.status, 0) << none.out << none.err;
  EXPECT_EQ(json_line(none)["removed"], false) << none.out;
}

// ferrolt-pc.exe app serves on loopback as on Linux: its guards, its
// session, the lock file that holds the secret with the access list of
// key.json, a second start that finds it, and the page closing it.
TEST_F(PcWindows, AppServesOnLoopbackAndASecondStartFindsTheRunningApp) {
  link_once();
  ASSERT_FALSE(HasFatalFailure());
  const std::string out = root() / "app-out";
  const std::string line_file = root() / "app.out";
  const std::vector<std::string> args = {
      "-c",         "exec timeout -k 5 120 \"$0\" \"$@\" >\"$WINE_OUT\" 2>\"$WINE_ERR\"",
      FERROLT_WINE, windows_path(windows_bin + "/ferrolt-pc.exe"),
      "app",        "--no-browser",
      "--out",      windows_path(out),
      "--relay",    relay().url(),
      "--ca",       windows_path(WindowsPc::ca())};
  const pid_t app =
      start_quietly("/bin/sh", args, WindowsPc::wine_env(line_file, root() / "app.err"));
  // A hang guard only.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::string line;
  while (std::chrono::steady_clock::now() < deadline) {
    line = read_file(line_file).value_or("");
    if (line.find('\n') != std::string::npos || reap(app, false) >= 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  line = line.substr(0, line.find('\n'));
  const auto [port, secret] = app_address(line);
  ASSERT_GT(port, 0) << line << read_file(root() / "app.err").value_or("");

  const HttpReply page = send_to_app(port, HttpRequest{});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-security-policy"), "default-src 'self'; frame-ancestors 'none'");
  HttpRequest foreign;
  foreign.path = "/api/status";
  foreign.host = "evil.example:" + std::to_string(port);
  EXPECT_EQ(send_to_app(port, foreign).status, 403);
  HttpRequest session;
  session.method = "POST";
  session.path = "/api/session";
  session.body = Json{{"secret", secret}}.dump();
  const HttpReply opened = send_to_app(port, session);
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string cookie = opened.header("set-cookie").value_or(";");
  const std::string session_cookie = cookie.substr(0, cookie.find(';'));
  HttpRequest status;
  status.path = "/api/status";
  const Json shown = send_to_app(port, status, session_cookie).json();
  EXPECT_EQ(shown["linked"], true) << shown;
  EXPECT_EQ(shown["out"], windows_path(out));

  // The lock file's secret is the user's alone, as key.json is.
  const std::string instance = WindowsPc::windows_data() + "/app_instance.json";
  const RunResult acl_run = wine(windows_bin + "/acl_read.exe", {windows_path(instance)});
  ASSERT_EQ(acl_run.status, 0) << acl_run.out << acl_run.err;
  const Json acl = json_line(acl_run);
  ASSERT_TRUE(acl.is_object() && acl["entries"].is_array()) << acl_run.out;
  for (const Json& entry : acl["entries"]) {
    if (entry["type"] != "allow") continue;
    EXPECT_TRUE(entry["sid"] == acl["user"] || entry["sid"] == "S-1-5-18") << acl_run.out;
  }

  const RunResult second = pc_exe({"app", "--no-browser"});
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(second.out,
            "app already running http://127.0.0.1:" + std::to_string(port) + "/#" + secret + "\n");

  HttpRequest quit;
  quit.method = "POST";
  quit.path = "/api/quit";
  quit.body = "{}";
  EXPECT_EQ(send_to_app(port, quit, session_cookie).json()["ok"], true);
  EXPECT_EQ(wait_for_exit(app, std::chrono::seconds(60)), 0);
  EXPECT_FALSE(exists(instance));
}

// status after a receive: linked, the last receive with its folder, the
// page, what waits at the relay; with the relay out of reach, the reason in
// the line and still a success.
TEST_F(PcWindows, StatusWithTheRelayReachableAndNot) {
  link_once();
  ASSERT_FALSE(HasFatalFailure());
  const std::string out = root() / "status-out";
  const RunResult received = pc_exe({"receive", windows_path(out)});
  ASSERT_EQ(received.status, 0) << received.out << received.err;
  ASSERT_EQ(wine(windows_bin + "/ferrolt-pc.exe", {"report", windows_path(out)}).status, 0);

  const RunResult reachable = pc_exe({"status"});
  ASSERT_EQ(reachable.status, 0) << reachable.out << reachable.err;
  const Json line = json_line(reachable);
  EXPECT_EQ(line["linked"], true) << reachable.out;
  EXPECT_TRUE(line["last_receive"].is_object()) << reachable.out;
  EXPECT_EQ(line["last_receive"]["ok"], true) << reachable.out;
  EXPECT_EQ(line["last_receive"]["out"], windows_path(out)) << reachable.out;
  EXPECT_EQ(line["page"], windows_path(out) + "\\report.html") << reachable.out;
  EXPECT_TRUE(line["relay"].is_object() && line["relay"]["pieces"].is_number()) << reachable.out;
  EXPECT_FALSE(line.contains("relay_error")) << reachable.out;

  const int closed = free_loopback_port();
  const RunResult unreachable =
      wine(windows_bin + "/ferrolt-pc.exe",
           {"status", "--relay", "https://127.0.0.1:" + std::to_string(closed), "--ca",
            windows_path(WindowsPc::ca())});
  ASSERT_EQ(unreachable.status, 0) << unreachable.out << unreachable.err;
  const Json off = json_line(unreachable);
  EXPECT_EQ(off["linked"], true) << unreachable.out;
  EXPECT_TRUE(off["relay_error"].is_string()) << unreachable.out;
  EXPECT_FALSE(off.contains("relay")) << unreachable.out;
}

}  // namespace
}  // namespace ferrolt::test
