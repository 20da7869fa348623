// The plugin's lifecycle and overflow cases on Windows, run under Wine: the
// built FerroltETS2.dll loaded by the test game host as the game loads it,
// its files read back from the local application data folder. A plain
// program (there is no GoogleTest for mingw): it runs the cases named on the
// command line, or all, and prints "ok NAME" or "FAIL NAME: reason" for each;
// a Linux-side test checks those lines.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which they build on.
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "game_host.h"

namespace {

namespace fs = std::filesystem;
using ferrolt::test::Attribute;
using ferrolt::test::GameHost;
using ferrolt::test::GameParams;
using ferrolt::test::LogMessage;

// Takes the plugin through loads, refusals, an unload and an overflow, and judges it by its return
// codes, its log messages, its files and the number of threads in this process. main empties the
// Ferrolt folder, runs a case and prints the result; a case fails by throwing from check, which
// main catches before it goes on to the next. The cases share one process and one data folder, so
// each has to end its writer threads for the next one's baseline to hold. The run that ends the
// process during a load has its own command line switch, because nothing could follow it.
constexpr const char* loaded_message = "[Ferrolt] Telemetry plugin loaded.";
// This and the next text are compared whole, together with the error type, so a changed wording in
// the plugin has to be changed here too.
constexpr const char* folder_message = "[Ferrolt] Could not open the log folder; plugin disabled.";
constexpr const char* events_message = "[Ferrolt] Could not register events; plugin disabled.";

// Derives from std::runtime_error so that the one catch in main takes it together with the
// exceptions of the standard library, such as filesystem errors.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throwing leaves the case at once and unwinds its host and held threads. The text is built before
// the call even when the condition holds, so an expression in it must be valid in both outcomes.
void check(bool condition, const std::string& what) {
  if (!condition) throw Failure(what);
}

fs::path local_app_data() {
  PWSTR known = nullptr;
  // KF_FLAG_DONT_VERIFY returns the path without requiring the folder to exist; non_ascii_folder
  // asks for it before anything has created the moved folder.
  if (FAILED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DONT_VERIFY, nullptr, &known))) {
    throw Failure("no local application data folder");
  }
  fs::path folder(known);
  // The shell allocated the string and the caller has to free it, which is possible here because
  // the path holds its own copy.
  CoTaskMemFree(known);
  return folder;
}

fs::path log_folder() {
  return local_app_data() / "Ferrolt" / "logs";
}

std::vector<DWORD> thread_ids() {
  std::vector<DWORD> ids;
  // A thread snapshot covers the whole system whatever process id is passed, hence the filter on
  // the owner below.
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return ids;
  THREADENTRY32 entry{};
  // Thread32First fails unless the size is set beforehand, and the list would then be empty.
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ids.push_back(entry.th32ThreadID);
  }
  CloseHandle(snapshot);
  return ids;
}

// Polls (a thread that has been joined may take a moment to leave the list).
bool threads_back_to(size_t baseline) {
  // 500 tries of 10 ms give about five seconds. The count must be equal to the baseline, so a
  // thread too few does not pass either.
  for (int tries = 0; tries < 500; ++tries) {
    if (thread_ids().size() == baseline) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string read_bytes(const fs::path& path) {
  // Binary mode keeps line ends as they are on disk; in text mode the C runtime would turn "\r\n"
  // into "\n" and hide the carriage returns that event_log_lines looks for. A file that cannot be
  // opened reads as empty.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The one event log of the log folder ("" when there is none).
fs::path event_log_path() {
  static const std::regex name("FerroltETS2-[0-9]{8}\\.jsonl");
  std::vector<fs::path> logs;
  // With an error code, a folder that does not exist yet gives an empty iteration instead of an
  // exception, so polling can start before the plugin has created it.
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(log_folder(), ignored)) {
    if (std::regex_match(entry.path().filename().string(), name)) logs.push_back(entry.path());
  }
  check(logs.size() <= 1, "more than one event log");
  return logs.empty() ? fs::path() : logs[0];
}

std::vector<std::string> event_log_lines() {
  const fs::path path = event_log_path();
  if (path.empty()) return {};
  const std::string content = read_bytes(path);
  // wait_for_lines comes through here while the writers run, so a half-written line seen during a
  // poll fails the case at once; it is not retried.
  check(content.empty() || content.back() == '\n', "the event log ends inside a line");
  check(content.find('\r') == std::string::npos, "the event log holds a carriage return");
  std::vector<std::string> lines;
  for (size_t from = 0; from < content.size();) {
    // Always finds a line end, because the content was checked above to finish with one.
    const size_t end = content.find('\n', from);
    lines.push_back(content.substr(from, end - from));
    from = end + 1;
  }
  return lines;
}

std::string type_of(const std::string& line) {
  // The first match in the line counts. A line without a type gives "?", which shows up in the
  // joined text and fails the comparison there.
  static const std::regex type("\"type\":\"([a-z_]+)\"");
  std::smatch match;
  return std::regex_search(line, match, type) ? match[1].str() : "?";
}

std::string types_text(const std::vector<std::string>& lines) {
  // Joins the types with commas, as in "plugin_loaded,plugin_ready", so that one comparison covers
  // number, kind and order, and a failure can print what was found.
  std::string text;
  for (const std::string& line : lines) {
    if (!text.empty()) text += ',';
    text += type_of(line);
  }
  return text;
}

// Waits until the event log holds `count` lines.
bool wait_for_lines(size_t count) {
  // 1000 tries of 10 ms give at least ten seconds. More lines than asked for are enough, so a case
  // that needs an exact number checks it afterwards.
  for (int tries = 0; tries < 1000; ++tries) {
    if (event_log_lines().size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void fresh_folder() {
  // Errors are ignored, since the folder is often not there. remove_all also takes a plain file of
  // that name, which a failed disabled_plugin can leave behind.
  std::error_code ignored;
  fs::remove_all(local_app_data() / "Ferrolt", ignored);
}

void init_and_shutdown_repeated() {
  GameHost host;
  // Counted before the first init, so the difference later is what the loads add.
  const size_t baseline = thread_ids().size();
  for (int load = 0; load < 3; ++load) {
    check(host.init() == SCS_RESULT_ok, "init failed");
    check(thread_ids().size() == baseline + 2, "a load runs two writer threads");
    // The same host is loaded again after this, so state kept from an ended load would show in the
    // next round.
    host.shutdown();
    check(threads_back_to(baseline), "a writer thread is left after shutdown");
  }
  host.shutdown();  // a second shutdown does nothing
  const std::vector<std::string> lines = event_log_lines();
  check(types_text(lines) ==
            "plugin_loaded,plugin_ready,plugin_unloaded,plugin_loaded,plugin_ready,"
            "plugin_unloaded,plugin_loaded,plugin_ready,plugin_unloaded",
        "three loads in one file, got " + types_text(lines));
  // A set keeps equal ids once: three loads must give three entries, while a reused id would leave
  // fewer. Lines without a session are passed over.
  std::set<std::string> sessions;
  static const std::regex session("\"session\":\"([0-9a-f]{32})\"");
  for (const std::string& line : lines) {
    std::smatch match;
    if (std::regex_search(line, match, session)) sessions.insert(match[1].str());
  }
  check(sessions.size() == 3, "each load draws its own session id");
  const std::string live = read_bytes(log_folder() / "FerroltETS2-live.json");
  // The expected text starts at a comma, so "game" is matched as a whole member, and it includes
  // the final newline.
  check(live.ends_with(",\"game\":\"eut2\",\"paused\":true,\"unloaded\":true}\n"),
        "the last snapshot closes the load: " + live);
  check(!fs::exists(log_folder() / "FerroltETS2-live.json.tmp"), "a temporary file is left");
  // Three messages for three loads also means that neither the shutdowns nor the extra one logged
  // anything.
  check(host.messages().size() == 3 && host.messages()[0].text == loaded_message,
        "each load logs the loaded message");
}

void init_again_replaces_the_running_load() {
  GameHost host;
  const size_t baseline = thread_ids().size();
  check(host.init() == SCS_RESULT_ok, "first init failed");
  check(host.init() == SCS_RESULT_ok, "second init failed");
  // Two loads that both kept their writers would give baseline + 4.
  check(thread_ids().size() == baseline + 2, "the first load's writers were not ended");
  // Sent after the second init, so finding it in the snapshot shows that the channel leads to the
  // new load; 12.5 is written with two decimals as 12.50.
  host.channel_float("truck.speed", 12.5f);
  host.shutdown();
  check(threads_back_to(baseline), "a writer thread is left after shutdown");
  const std::string types = types_text(event_log_lines());
  // The replaced load gets no plugin_unloaded line; the one at the end belongs to the second load,
  // which was shut down.
  check(types == "plugin_loaded,plugin_ready,plugin_loaded,plugin_ready,plugin_unloaded",
        "got " + types);
  const std::string live = read_bytes(log_folder() / "FerroltETS2-live.json");
  check(live.find("\"spd\":12.50,") != std::string::npos, "the second load's speed: " + live);
}

void refused_registration() {
  {
    GameHost host;
    const size_t baseline = thread_ids().size();
    host.refuse_event(SCS_TELEMETRY_EVENT_paused);
    check(host.init() == SCS_RESULT_generic_error, "a refused paused event must fail init");
    check(host.messages() == std::vector<LogMessage>{{SCS_LOG_TYPE_error, events_message}},
          "the events message");
    // One entry means that registration stopped at the refusal and did not go on to further
    // events.
    check(host.event_registrations().size() == 1, "nothing is registered after the refusal");
    check(host.channel_registrations().empty(), "no channel is registered");
    check(threads_back_to(baseline), "a writer thread is left after the failed init");
    check(types_text(event_log_lines()) == "plugin_loaded", "only plugin_loaded is written");
    // The game may still call into the library after a failed init, so a frame and a shutdown are
    // sent here too.
    host.frame_start(1000000);
    host.shutdown();
  }
  // The first host is gone by now. Its log holds one line, and if that stayed, the second part
  // would count four lines instead of three.
  fresh_folder();
  {
    GameHost host;
    // Unlike the paused event above, the configuration event and single channels may be refused:
    // init succeeds and plugin_ready records what is missing.
    host.refuse_event(SCS_TELEMETRY_EVENT_configuration);
    host.refuse_channel("truck.speed");
    host.refuse_channel("rest.stop");
    check(host.init() == SCS_RESULT_ok, "optional refusals keep the plugin running");
    // The 21 includes the two refused channels, so a refusal does not end the attempts; the same
    // two appear as refused_channels.
    check(host.channel_registrations().size() == 21, "all channels are attempted");
    host.shutdown();
    const std::vector<std::string> lines = event_log_lines();
    // The size is tested first, so lines[1] is not read from a shorter log; the message guards its
    // own access because it is built in any case.
    check(lines.size() == 3 && lines[1].ends_with(",\"type\":\"plugin_ready\","
                                                  "\"configuration_events\":false,"
                                                  "\"gameplay_events\":true,"
                                                  "\"refused_channels\":2}"),
          "plugin_ready shows the refusals: " + (lines.size() > 1 ? lines[1] : ""));
  }
}

void disabled_plugin() {
  GameHost host;
  const size_t baseline = thread_ids().size();
  GameParams old_version;
  // The major version is in the upper 16 bits and the minor in the lower, so this is 1.00.
  old_version.api_version = 0x00010000;
  check(host.init(old_version) == SCS_RESULT_unsupported, "API 1.00 is unsupported");
  GameParams capitals;
  capitals.game_id = "EUT2";
  check(host.init(capitals) == SCS_RESULT_unsupported, "a game id in capitals is unsupported");
  check(host.messages().empty(), "an unsupported init logs nothing");
  // Relies on main having emptied the folder before the case: whatever exists here was created by
  // one of the two calls above.
  check(!fs::exists(local_app_data() / "Ferrolt"), "an unsupported init creates no folder");

  // A plain file where the Ferrolt folder belongs: the log folder cannot be
  // created.
  std::ofstream(local_app_data() / "Ferrolt") << "in the way";
  // These are the default parameters, with which the other cases load, so the blocked folder is
  // what makes this init fail.
  check(host.init() == SCS_RESULT_generic_error, "without a log folder init fails");
  check(host.messages() == std::vector<LogMessage>{{SCS_LOG_TYPE_error, folder_message}},
        "the folder message");
  check(host.event_registrations().empty(), "a disabled plugin registers nothing");
  check(threads_back_to(baseline), "a disabled plugin leaves no thread");
  host.shutdown();
  // Clears the way for the next load. If a check above throws first, the next fresh_folder removes
  // the file instead.
  fs::remove(local_app_data() / "Ferrolt");
}

void unload_without_shutdown() {
  // Declared outside the block because the count is needed again after the first host is gone.
  size_t baseline = 0;
  {
    GameHost host;
    baseline = thread_ids().size();
    check(host.init() == SCS_RESULT_ok, "init failed");
    host.gameplay("player.tollgate.paid", {Attribute::s64("pay.amount", 12)});
    host.unload();
    // The library keeps itself loaded, so its writers still put every line
    // down; nothing hangs in the unload.
    check(wait_for_lines(3), "the queued lines are written after the unload");
  }
  const std::string types = types_text(event_log_lines());
  // There is no plugin_unloaded, since nothing called shutdown for this load.
  check(types == "plugin_loaded,plugin_ready,gameplay", "got " + types);
  // Loading it again finds the old load and ends it cleanly.
  GameHost again;
  check(again.init() == SCS_RESULT_ok, "init after the unload failed");
  again.shutdown();
  // The baseline dates from before the first load, so it is reached only when the old writers have
  // ended as well as the new ones.
  check(threads_back_to(baseline), "the writer threads of both loads are gone after shutdown");
  const std::string all = types_text(event_log_lines());
  // The new lines are appended to the old load's file, and the old load still gets no
  // plugin_unloaded of its own.
  check(all == "plugin_loaded,plugin_ready,gameplay,plugin_loaded,plugin_ready,plugin_unloaded",
        "got " + all);
}

// Threads held for a while; resumed when the holder goes away, whatever
// happens in between.
class HeldThreads {
 public:
  ~HeldThreads() { resume(); }
  void hold(DWORD id) {
    HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, id);
    check(thread != nullptr, "a writer thread cannot be opened");
    // SuspendThread returns the previous suspend count, or -1 as a DWORD on failure. The handle is
    // not in the list yet at that point, so it is closed here before the throw.
    if (SuspendThread(thread) == static_cast<DWORD>(-1)) {
      CloseHandle(thread);
      throw Failure("a writer thread cannot be held");
    }
    threads_.push_back(thread);
  }
  size_t size() const { return threads_.size(); }
  void resume() {
    for (HANDLE thread : threads_) {
      ResumeThread(thread);
      CloseHandle(thread);
    }
    // Emptying the list makes a second call do nothing. The destructor calls this again after an
    // explicit resume and would otherwise use closed handles.
    threads_.clear();
  }

 private:
  // Open handles owned by this object, each to a thread it has suspended once.
  std::vector<HANDLE> threads_;
};

// The writer falls behind: both writer threads are held (suspended while
// they wait for work, holding no lock), 4106 lines are handed over, then the
// writers resume.
void overflow() {
  GameHost host;
  // Taken before init, so the threads not in this list afterwards are the writers.
  const std::vector<DWORD> before = thread_ids();
  check(host.init() == SCS_RESULT_ok, "init failed");
  check(wait_for_lines(2), "plugin_loaded and plugin_ready are written");
  // Gives the writers time to go back to waiting after the second line. One suspended while it
  // held a lock could block the calls below for good, because this thread is the one that would
  // resume it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<DWORD> started;
  for (DWORD id : thread_ids()) {
    if (std::find(before.begin(), before.end(), id) == before.end()) started.push_back(id);
  }
  check(started.size() == 2, "init starts two writer threads");
  // Declared after the host and so destroyed before it: if a check throws in between, the writers
  // run again before the host goes away.
  HeldThreads writers;
  for (DWORD id : started) writers.hold(id);
  // 4106 is 4096 plus 10: with nothing being taken out, the first 4096 lines are kept and the last
  // ten are dropped.
  for (int n = 1; n <= 4106; ++n) {
    host.gameplay("overflow", {Attribute::s32("n", n)});
  }
  writers.resume();
  // 2 lines from init, 4096 kept and 1 dropped record make 4099. They are awaited before shutdown
  // adds the last one, for 4100 in all.
  check(wait_for_lines(2 + 4096 + 1), "the waiting lines are written");
  host.shutdown();
  const std::vector<std::string> lines = event_log_lines();
  check(lines.size() == 2 + 4096 + 1 + 1, "lines: " + std::to_string(lines.size()));
  // Gives the end of a line, for n = 7 with "attributes":{"n":7}}. The front is left out because
  // it changes from run to run.
  auto gameplay = [](int n) {
    return ",\"type\":\"gameplay\",\"id\":\"overflow\",\"attributes\":{\"n\":" + std::to_string(n) +
           "}}";
  };
  check(lines[2].ends_with(gameplay(1)), "the first waiting line: " + lines[2]);
  // The record stands after the first waiting line and not at the end; its count is 4106 - 4096 =
  // 10.
  check(lines[3] == "{\"type\":\"dropped\",\"count\":10}", "the dropped record: " + lines[3]);
  // The dropped record takes index 3, so from n = 2 on, line n is at index 2 + n: n = 2 at 4 and n
  // = 4096 at 4098, just before plugin_unloaded at 4099.
  for (int n = 2; n <= 4096; ++n) {
    check(lines[2 + n].ends_with(gameplay(n)), "line of n=" + std::to_string(n));
  }
  check(type_of(lines.back()) == "plugin_unloaded", "the load ends with plugin_unloaded");
}

// The profile's local application data folder moved to a name with letters
// beyond ASCII: the plugin writes there all the same.
void non_ascii_folder() {
  const wchar_t* key =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
  const fs::path original = local_app_data();
  // Accented Latin letters stand next to CJK characters, so a path that is squeezed through a
  // narrow Western code page on the way would lose some of them.
  const fs::path moved = original.parent_path() / L"Lok\u00e1ln\u00ed J\u00fcrgen \u65e5\u672c";
  const std::wstring value = moved.wstring();
  HKEY folders = nullptr;
  check(RegOpenKeyExW(HKEY_CURRENT_USER, key, 0, KEY_SET_VALUE | KEY_QUERY_VALUE, &folders) ==
            ERROR_SUCCESS,
        "the user shell folders key");
  // The size is in bytes and includes the terminating null. The result is not read here; the check
  // below asks for the folder again and fails if it did not move.
  RegSetValueExW(folders, L"Local AppData", 0, REG_EXPAND_SZ,
                 reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  // From here on the user's registry is changed, so a failure is stored and reported after the old
  // value is back; otherwise later cases would run in the moved folder.
  std::string problem;
  try {
    check(local_app_data() == moved, "the known folder did not move");
    GameHost host;
    check(host.init() == SCS_RESULT_ok, "init failed");
    host.shutdown();
    const fs::path logs = moved / "Ferrolt" / "logs";
    check(fs::exists(logs / "FerroltETS2-live.json"), "no live snapshot in the moved folder");
    size_t event_logs = 0;
    for (const auto& entry : fs::directory_iterator(logs)) {
      // The comparison counts as 0 or 1, so this adds up the .jsonl files.
      event_logs += entry.path().extension() == ".jsonl";
    }
    check(event_logs == 1, "no event log in the moved folder");
  } catch (const std::exception& error) {
    problem = error.what();
  }
  // Puts back the path that was resolved at the start of the case, whether or not the checks
  // passed.
  const std::wstring restored = original.wstring();
  RegSetValueExW(folders, L"Local AppData", 0, REG_EXPAND_SZ,
                 reinterpret_cast<const BYTE*>(restored.c_str()),
                 static_cast<DWORD>((restored.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(folders);
  std::error_code ignored;
  fs::remove_all(moved, ignored);
  // Raised last, so main still sees the failure, with its original text, after the cleanup.
  check(problem.empty(), problem);
}

// The name is both the command line argument that selects the case and the word printed after ok
// or FAIL.
struct Case {
  const char* name;
  std::function<void()> run;
};

// wine_test.cpp looks for these names in the output. A case added here runs with the others, but
// its result is tested there only once its name is in that list too.
const Case cases[] = {
    {"init_and_shutdown_repeated", init_and_shutdown_repeated},
    {"init_again_replaces_the_running_load", init_again_replaces_the_running_load},
    {"refused_registration", refused_registration},
    {"disabled_plugin", disabled_plugin},
    {"unload_without_shutdown", unload_without_shutdown},
    {"overflow", overflow},
    {"non_ascii_folder", non_ascii_folder},
};

}  // namespace

// A game that ends its process while a load runs: the process ends cleanly,
// with what the writer had put down.
int exit_with_a_load_running() {
  fresh_folder();
  auto* host = new GameHost;  // never unloaded
  // Waits for both lines of the load so that the log has a known content when the process ends; 3
  // sets this failure apart from the 1 that main returns for failed cases.
  if (host->init() != SCS_RESULT_ok || !wait_for_lines(2)) return 3;
  std::printf("ok exit_with_a_load_running\n");
  // Flushed before the process starts to end, so the line is out even if the ending goes wrong.
  // The log is left in place for the test that started this program.
  std::fflush(stdout);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--exit-with-a-load-running") {
    return exit_with_a_load_running();
  }
  // No arguments leave the set empty, which selects all cases. An unknown name selects nothing and
  // prints no line, so whoever reads the output has to look for the ok.
  std::set<std::string> wanted(argv + 1, argv + argc);
  int failed = 0;
  for (const Case& one : cases) {
    if (!wanted.empty() && !wanted.contains(one.name)) continue;
    fresh_folder();
    try {
      one.run();
      std::printf("ok %s\n", one.name);
    } catch (const std::exception& error) {
      std::printf("FAIL %s: %s\n", one.name, error.what());
      ++failed;
    }
    // Flushed after each case, so finished results survive if a later case hangs or takes the
    // process down.
    std::fflush(stdout);
  }
  fresh_folder();
  return failed == 0 ? 0 : 1;
}
