// Loading and unloading the built plugin through the test game host: what
// init accepts, what it registers and logs, which records and files a load
// leaves, and how shutdown and unloading drain the writers.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "game_host.h"
#include "support.h"

namespace ferrolt::test {
namespace {

using Json = nlohmann::ordered_json;

// The tests compare these texts with the host's recorded messages as whole strings, so a change of
// wording in the plugin has to be made here too.
constexpr const char* loaded_message = "[Ferrolt] Telemetry plugin loaded.";
constexpr const char* folder_message = "[Ferrolt] Could not open the log folder; plugin disabled.";
constexpr const char* events_message = "[Ferrolt] Could not register events; plugin disabled.";
constexpr const char* version_message =
    "[Ferrolt] Newer telemetry major version than tested; some data may be missing.";

// The threads of this process as /proc lists them. A thread that was joined
// can stay listed for a moment while the kernel ends it, so counts are
// compared once they settle.
size_t thread_count() {
  // One directory entry stands for one thread; the entries "." and ".." are left out by their
  // first character. A directory that cannot be opened gives 0.
  size_t count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
    closedir(tasks);
  }
  return count;
}

// The thread count once it is `expected`, or what it still is after the
// hang guard's time (a thread left running never goes).
size_t threads_settled_at(size_t expected) {
  // The outcome of the wait is not used: a fresh count is returned, so a caller's EXPECT_EQ prints
  // the number that was really there.
  eventually([expected] { return thread_count() == expected; });
  return thread_count();
}

// Names come in the order readdir gives them, which is not sorted, and names starting with a dot
// are left out. A folder that cannot be opened looks the same as an empty one.
std::vector<std::string> list_folder(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* folder = opendir(path.c_str())) {
    while (const dirent* entry = readdir(folder)) {
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    closedir(folder);
  }
  return names;
}

// Unset and empty are different cases for the plugin's folder search, so nullopt removes the
// variable and an empty string sets it to empty text.
void set_or_unset(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

// Each test gets its own data folder through XDG_DATA_HOME (CTest runs every
// test in a process of its own).
class LifecycleTest : public testing::Test {
 protected:
  // The environment is set before a test creates its GameHost, so the plugin finds these folders
  // when it looks. HOME points into the temporary folder as well, so both variables lead to places
  // that belong to the test.
  void SetUp() override {
    setenv("XDG_DATA_HOME", (temp_ / "data").c_str(), 1);
    setenv("HOME", (temp_ / "home").c_str(), 1);
    // A thread started and joined first lets a sanitizer runtime start its
    // own helper thread before the count is taken, which waits until the
    // kernel no longer lists the joined one.
    pid_t started = 0;
    // The join makes the thread's write to started visible before it is read on the next line.
    std::thread([&started] { started = gettid(); }).join();
    const std::string listed = "/proc/self/task/" + std::to_string(started);
    // The thread's directory under /proc disappears when the kernel has ended it. Counting earlier
    // could make the baseline one too high, and later comparisons with it would fail.
    EXPECT_TRUE(eventually([&listed] { return ::access(listed.c_str(), F_OK) != 0; }));
    baseline_threads_ = thread_count();
  }

  // Holds for the XDG_DATA_HOME that SetUp chose. Tests that point the variable at a folder of
  // their own build the path themselves.
  std::string log_folder() const { return temp_ / "data/Ferrolt/logs"; }

  // The lines of the one event log the plugin wrote.
  std::vector<std::string> event_log() const {
    // Eight digits are required after the dash, so the live snapshot beside the log does not
    // match.
    static const std::regex name("FerroltETS2-[0-9]{8}\\.jsonl");
    std::vector<std::string> logs;
    for (const std::string& file : list_folder(log_folder())) {
      if (std::regex_match(file, name)) logs.push_back(file);
    }
    EXPECT_EQ(logs.size(), 1u) << "one event log expected";
    // EXPECT_EQ does not end the test, so the empty list must be caught before logs[0] is read.
    if (logs.empty()) return {};
    std::vector<std::string> lines;
    const std::string content = read_file(log_folder() + "/" + logs[0]).value_or("");
    EXPECT_TRUE(content.empty() || content.back() == '\n');
    for (size_t from = 0; from < content.size();) {
      const size_t end = content.find('\n', from);
      lines.push_back(content.substr(from, end - from));
      from = end + 1;
    }
    return lines;
  }

  // Reads the file again on every call, so the result shows what is on disk at that moment. A line
  // that is not JSON makes parse throw, which fails the test.
  std::vector<std::string> types() const {
    std::vector<std::string> result;
    for (const std::string& line : event_log()) result.push_back(Json::parse(line)["type"]);
    return result;
  }

  std::optional<std::string> live_file() const {
    return read_file(log_folder() + "/FerroltETS2-live.json");
  }

  TempDir temp_;
  // Taken in SetUp before a plugin is loaded; a test that gets back to this number has no plugin
  // thread left running.
  size_t baseline_threads_ = 0;
};

// Each case changes one field of parameters that are otherwise accepted, so a rejection can come
// from that field alone. Rejection has to happen before anything visible: no message,
// registration, folder or thread.
TEST_F(LifecycleTest, InitRejectsWhatItDoesNotKnowAndTouchesNothing) {
  struct Case {
    const char* name;
    GameParams params;
  };
  // Builds default parameters, applies the given change and returns them, which lets the table
  // below name just the field that differs.
  auto with = [](auto change) {
    GameParams params;
    change(params);
    return params;
  };
  // The two API versions lie directly below and above the accepted 1.01. The game id is compared
  // with case, so "EUT2" fails where "eut2" passes.
  const Case cases[] = {
      {"API version 1.00", with([](GameParams& p) { p.api_version = 0x00010000; })},
      {"API version 1.02", with([](GameParams& p) { p.api_version = 0x00010002; })},
      {"null parameters", with([](GameParams& p) { p.null_params = true; })},
      {"game id in capitals", with([](GameParams& p) { p.game_id = "EUT2"; })},
      {"ATS in capitals", with([](GameParams& p) { p.game_id = "ATS"; })},
      {"null game id", with([](GameParams& p) { p.game_id = std::nullopt; })},
      {"another game", with([](GameParams& p) { p.game_id = "ets2"; })},
      {"empty game id", with([](GameParams& p) { p.game_id = ""; })},
  };
  for (const Case& c : cases) {
    GameHost host;
    EXPECT_EQ(host.init(c.params), SCS_RESULT_unsupported) << c.name;
    EXPECT_TRUE(host.messages().empty()) << c.name;
    EXPECT_TRUE(host.event_registrations().empty()) << c.name;
    // Shutdown after a rejected init must be harmless, since no load was started.
    host.shutdown();
  }
  // Checks the folder above the logs folder, so a half-created path would be noticed too.
  EXPECT_FALSE(exists(temp_ / "data/Ferrolt")) << "no folder may be created";
  EXPECT_EQ(threads_settled_at(baseline_threads_), baseline_threads_);
}

// Walks through environments that give no usable data folder. In each, init must fail with one
// error message, register nothing and leave no thread behind.
TEST_F(LifecycleTest, WithoutAUsableFolderInitFailsWithTheFolderMessage) {
  // A regular file where a directory is needed: nothing can be created below it.
  write_file(temp_ / "plain-file", "x");
  struct Case {
    const char* name;
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> home;
    bool with_log;
  };
  const Case cases[] = {
      {"neither set", std::nullopt, std::nullopt, true},
      {"both relative", std::string("data"), std::string("home"), true},
      {"both empty", std::string(""), std::string(""), true},
      {"folder blocked by a file", temp_ / "plain-file", std::nullopt, true},
      {"no log function", std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    // The environment outlives a loop pass, so both variables are set or removed for each case;
    // otherwise a value from the case before would leak in.
    set_or_unset("XDG_DATA_HOME", c.xdg_data_home);
    set_or_unset("HOME", c.home);
    GameHost host;
    GameParams params;
    params.with_log = c.with_log;
    EXPECT_EQ(host.init(params), SCS_RESULT_generic_error) << c.name;
    // Without a log function the plugin gets a null pointer and the host records nothing, so init
    // must fail silently and without calling through it.
    const std::vector<LogMessage> expected =
        c.with_log ? std::vector<LogMessage>{{SCS_LOG_TYPE_error, folder_message}}
                   : std::vector<LogMessage>{};
    EXPECT_EQ(host.messages(), expected) << c.name;
    EXPECT_TRUE(host.event_registrations().empty()) << c.name;
    EXPECT_EQ(threads_settled_at(baseline_threads_), baseline_threads_) << c.name;
  }
}

TEST_F(LifecycleTest, ARefusedDrivingEventStopsInitAfterPluginLoaded) {
  // The order in which the plugin registers the four events it cannot work without. The loop
  // refuses them one at a time by their place in this list.
  const scs_event_t order[] = {SCS_TELEMETRY_EVENT_paused, SCS_TELEMETRY_EVENT_started,
                               SCS_TELEMETRY_EVENT_frame_start, SCS_TELEMETRY_EVENT_frame_end};
  for (size_t refused = 0; refused < 4; ++refused) {
    // A folder for each pass, so that the file count below sees one load. It is declared before
    // the host and therefore destroyed after it, when the library is already unloaded.
    TempDir data;
    setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    GameHost host;
    host.refuse_event(order[refused]);
    EXPECT_EQ(host.init(), SCS_RESULT_generic_error);
    EXPECT_EQ(host.messages(), (std::vector<LogMessage>{{SCS_LOG_TYPE_error, events_message}}));

    // Nothing is attempted after the refusal.
    const auto& attempts = host.event_registrations();
    // The refused attempt is the last one. With refused at 2, paused and started succeed,
    // frame_start is refused and frame_end is not tried, which makes 3 attempts.
    ASSERT_EQ(attempts.size(), refused + 1);
    for (size_t at = 0; at <= refused; ++at) EXPECT_EQ(attempts[at].event, order[at]);
    EXPECT_TRUE(host.channel_registrations().empty());
    // The host still has the library loaded here, so the failed init itself must have ended its
    // threads.
    EXPECT_EQ(threads_settled_at(baseline_threads_), baseline_threads_);

    const std::string folder = data / "Ferrolt/logs";
    std::vector<std::string> files = list_folder(folder);
    // No live snapshot may exist, as init failed before the load was complete.
    ASSERT_EQ(files.size(), 1u) << "only the event log";
    const std::string content = read_file(folder + "/" + files[0]).value_or("");
    // One line break means one finished record: plugin_loaded was written before the registrations
    // began, and plugin_ready did not follow.
    ASSERT_EQ(std::count(content.begin(), content.end(), '\n'), 1) << content;
    EXPECT_EQ(Json::parse(content)["type"], "plugin_loaded");

    // The registrations that succeeded stay with the game; their callbacks
    // find no plugin state and do nothing.
    host.pause();
    host.frame_start(1000000);
    host.shutdown();
    // Unchanged content shows that neither the callbacks nor shutdown wrote a record, not even
    // plugin_unloaded.
    EXPECT_EQ(read_file(folder + "/" + files[0]), content);
  }
}

TEST_F(LifecycleTest, AcceptedInitRegistersEveryEventAndChannelInOrder) {
  GameHost host;
  ASSERT_EQ(host.init(), SCS_RESULT_ok);
  EXPECT_EQ(host.messages(), (std::vector<LogMessage>{{SCS_LOG_TYPE_message, loaded_message}}));

  const auto& events = host.event_registrations();
  // The first four are the required events in the order of the test above. The two after them are
  // the optional ones, whose refusal does not stop init.
  const std::vector<scs_event_t> expected_events = {3, 4, 1, 2, 5, 6};
  ASSERT_EQ(events.size(), expected_events.size());
  for (size_t at = 0; at < events.size(); ++at) {
    EXPECT_EQ(events[at].event, expected_events[at]);
    EXPECT_EQ(events[at].context, nullptr);
  }
  // With a null context and one shared callback, the event number passed to it is what tells
  // paused from started.
  EXPECT_EQ(events[0].callback, events[1].callback) << "paused and started share a handler";

  struct Expected {
    const char* name;
    scs_value_type_t type;
    scs_u32_t flags;
  };
  // Compared by position, so the order counts as well as the content. The counts 21 and 42 in
  // later tests follow from this table and must change with it. Placement alone carries the
  // no_value flag, which asks the game to call back with a null value when there is none.
  const Expected channels[] = {
      {"truck.world.placement", SCS_VALUE_TYPE_dplacement, SCS_TELEMETRY_CHANNEL_FLAG_no_value},
      {"game.time", SCS_VALUE_TYPE_u32, 0},
      {"truck.speed", SCS_VALUE_TYPE_float, 0},
      {"truck.navigation.speed.limit", SCS_VALUE_TYPE_float, 0},
      {"truck.fuel.amount", SCS_VALUE_TYPE_float, 0},
      {"truck.odometer", SCS_VALUE_TYPE_float, 0},
      {"truck.wear.engine", SCS_VALUE_TYPE_float, 0},
      {"truck.wear.transmission", SCS_VALUE_TYPE_float, 0},
      {"truck.wear.cabin", SCS_VALUE_TYPE_float, 0},
      {"truck.wear.chassis", SCS_VALUE_TYPE_float, 0},
      {"truck.wear.wheels", SCS_VALUE_TYPE_float, 0},
      {"trailer.0.wear.chassis", SCS_VALUE_TYPE_float, 0},
      {"trailer.0.wear.body", SCS_VALUE_TYPE_float, 0},
      {"trailer.0.wear.wheels", SCS_VALUE_TYPE_float, 0},
      {"job.cargo.damage", SCS_VALUE_TYPE_float, 0},
      {"truck.navigation.distance", SCS_VALUE_TYPE_float, 0},
      {"truck.navigation.time", SCS_VALUE_TYPE_float, 0},
      {"local.scale", SCS_VALUE_TYPE_float, 0},
      {"truck.fuel.range", SCS_VALUE_TYPE_float, 0},
      {"truck.fuel.consumption.average", SCS_VALUE_TYPE_float, 0},
      {"rest.stop", SCS_VALUE_TYPE_s32, 0},
  };
  const auto& registered = host.channel_registrations();
  ASSERT_EQ(registered.size(), std::size(channels));
  // A set drops duplicates: if two channels shared a destination, it would hold 20 contexts for 21
  // registrations, and one channel's value would overwrite the other's.
  std::set<scs_context_t> contexts;
  for (size_t at = 0; at < registered.size(); ++at) {
    EXPECT_EQ(registered[at].name, channels[at].name);
    EXPECT_EQ(registered[at].index, SCS_U32_NIL) << channels[at].name;
    EXPECT_EQ(registered[at].type, channels[at].type) << channels[at].name;
    EXPECT_EQ(registered[at].flags, channels[at].flags) << channels[at].name;
    EXPECT_NE(registered[at].context, nullptr) << channels[at].name;
    contexts.insert(registered[at].context);
  }
  EXPECT_EQ(contexts.size(), registered.size()) << "each channel has its own destination";

  // The writer thread has written everything once shutdown returns.
  host.shutdown();
  // The three lines are plugin_loaded, plugin_ready and plugin_unloaded.
  const std::vector<std::string> lines = event_log();
  ASSERT_EQ(lines.size(), 3u);
  const Json loaded = Json::parse(lines[0]);
  std::vector<std::string> keys;
  // Json is the ordered variant, which keeps keys as they stand in the text, so this checks their
  // order too. The plain json type would sort them.
  for (const auto& item : loaded.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"t", "type", "format", "session", "plugin_version",
                                            "game", "game_id", "telemetry_game_version"}));
  EXPECT_EQ(loaded["type"], "plugin_loaded");
  EXPECT_EQ(loaded["format"], 1);
  EXPECT_TRUE(std::regex_match(loaded["session"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  // Has to be changed together with the plugin's version.
  EXPECT_EQ(loaded["plugin_version"], "0.5.0");
  EXPECT_EQ(loaded["game"], "Euro Truck Simulator 2");
  EXPECT_EQ(loaded["game_id"], "eut2");
  // The host's default version is 0x00010012: the upper 16 bits give 1, the lower 16 bits 0x12,
  // which is 18.
  EXPECT_EQ(loaded["telemetry_game_version"], "1.18");
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex("\\{\"t\":[0-9]+,\"type\":\"plugin_ready\",\"configuration_events\":"
                           "true,\"gameplay_events\":true,\"refused_channels\":0\\}")))
      << lines[1];
}

// Configuration events, gameplay events and channels are optional: init still succeeds when they
// are refused, and plugin_ready reports what is missing.
TEST_F(LifecycleTest, RefusedOptionalRegistrationsShowInPluginReady) {
  struct Case {
    const char* name;
    std::vector<scs_event_t> refused_events;
    std::vector<std::string> refused_channels;
    const char* ready;
  };
  const Case cases[] = {
      {"configuration refused",
       {SCS_TELEMETRY_EVENT_configuration},
       {},
       "\"configuration_events\":false,\"gameplay_events\":true,\"refused_channels\":0}"},
      {"gameplay refused",
       {SCS_TELEMETRY_EVENT_gameplay},
       {},
       "\"configuration_events\":true,\"gameplay_events\":false,\"refused_channels\":0}"},
      {"three channels refused",
       {},
       {"truck.world.placement", "truck.speed", "rest.stop"},
       "\"configuration_events\":true,\"gameplay_events\":true,\"refused_channels\":3}"},
  };
  for (const Case& c : cases) {
    TempDir data;
    setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    GameHost host;
    // The host looks up refusals at the moment of registration, so they must be set before init.
    for (scs_event_t event : c.refused_events) host.refuse_event(event);
    for (const std::string& channel : c.refused_channels) host.refuse_channel(channel);
    EXPECT_EQ(host.init(), SCS_RESULT_ok) << c.name;
    // The host records refused attempts too, so the count stays at 21 even in the case that
    // refuses three.
    EXPECT_EQ(host.channel_registrations().size(), 21u) << "all channels are attempted";
    host.shutdown();
    const std::string folder = data / "Ferrolt/logs";
    std::string content;
    for (const std::string& file : list_folder(folder)) {
      if (file.ends_with(".jsonl")) content = read_file(folder + "/" + file).value_or("");
    }
    // The text before and the line break after tie the match to the end of a plugin_ready line, so
    // an additional member at its end would fail the test.
    EXPECT_NE(content.find(std::string(",\"type\":\"plugin_ready\",") + c.ready + "\n"),
              std::string::npos)
        << c.name << "\n"
        << content;
  }
}

TEST_F(LifecycleTest, GameNamesAndVersionsAreRecorded) {
  struct Case {
    const char* name;
    std::optional<std::string> game_name;
    std::string game_id;
    scs_u32_t version;
    const char* recorded_version;
    bool warned;
  };
  // The upper 16 bits are the major number and the lower 16 the minor, both printed in decimal:
  // 0x0001000A is 1.10 and 0x0000FFFF is 0.65535. The warning depends on the major number, so 2.0
  // warns while 1.10 and 0.65535 do not.
  const Case cases[] = {
      {"version 2.0 is newer than tested", std::string("Euro Truck Simulator 2"), "eut2",
       0x00020000, "2.0", true},
      {"version 1.10", std::string("Euro Truck Simulator 2"), "eut2", 0x0001000A, "1.10", false},
      {"version 0.65535", std::string("x"), "eut2", 0x0000FFFF, "0.65535", false},
      {"no game name", std::nullopt, "ats", 0x00010005, "1.5", false},
      {"a name to escape", std::string("A \"quoted\"\tname"), "ats", 0x00010005, "1.5", false},
  };
  for (const Case& c : cases) {
    TempDir data;
    setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    GameHost host;
    GameParams params;
    params.game_name = c.game_name;
    params.game_id = c.game_id;
    params.game_version = c.version;
    ASSERT_EQ(host.init(params), SCS_RESULT_ok) << c.name;
    std::vector<LogMessage> expected;
    // The warning has to come before the loaded message, because the lists are compared in order.
    if (c.warned) expected.push_back({SCS_LOG_TYPE_warning, version_message});
    expected.push_back({SCS_LOG_TYPE_message, loaded_message});
    EXPECT_EQ(host.messages(), expected) << c.name;
    host.shutdown();

    const std::string folder = data / "Ferrolt/logs";
    std::string first_line;
    for (const std::string& file : list_folder(folder)) {
      if (file.ends_with(".jsonl")) {
        const std::string content = read_file(folder + "/" + file).value_or("");
        first_line = content.substr(0, content.find('\n'));
      }
    }
    // Parsing undoes the escaping, so the name with quotes and a tab must come back exactly as it
    // was given.
    const Json loaded = Json::parse(first_line);
    // A null game name is recorded as empty text, not left out.
    EXPECT_EQ(loaded["game"], c.game_name.value_or("")) << c.name;
    EXPECT_EQ(loaded["game_id"], c.game_id) << c.name;
    EXPECT_EQ(loaded["telemetry_game_version"], c.recorded_version) << c.name;
    // The snapshot's "game" holds the id, where the event log's "game" holds the name. If the file
    // cannot be read, "{}" makes the comparison fail instead of the parser.
    const Json live = Json::parse(read_file(folder + "/FerroltETS2-live.json").value_or("{}"));
    EXPECT_EQ(live["game"], c.game_id) << c.name;
  }
}

// With no channel value sent, the last snapshot shows the starting state: zeros, and paused true
// because no started event came. There is no "rest" member, which appears once rest.stop has had a
// value.
TEST_F(LifecycleTest, ShutdownClosesTheEventLogAndLeavesTheLastSnapshot) {
  GameHost host;
  ASSERT_EQ(host.init(), SCS_RESULT_ok);
  host.shutdown();
  EXPECT_EQ(types(),
            (std::vector<std::string>{"plugin_loaded", "plugin_ready", "plugin_unloaded"}));
  const std::string live = live_file().value_or("");
  EXPECT_TRUE(std::regex_match(
      live, std::regex("\\{\"t\":[0-9]+,\"type\":\"live\",\"pos\":\\[0.00,0.00,0.00\\],"
                       "\"hdg\":0.0,\"spd\":0.00,\"lim\":0.00,\"fuel\":0.00,\"range\":0.0,"
                       "\"avg\":0.0000,\"nav_m\":0,\"nav_s\":0,\"scale\":0.00,\"gt\":0,"
                       "\"cargo_dmg\":0.0000,\"game\":\"eut2\",\"paused\":true,"
                       "\"unloaded\":true\\}\n")))
      << live;
  // The snapshot is first written under this temporary name, so a file left here would mean the
  // last write was not completed.
  EXPECT_FALSE(exists(log_folder() + "/FerroltETS2-live.json.tmp"));
  EXPECT_EQ(threads_settled_at(baseline_threads_), baseline_threads_);

  // A second shutdown, like one without init, does nothing.
  host.shutdown();
  // Still three records: a repeated shutdown must not write a second plugin_unloaded.
  EXPECT_EQ(types().size(), 3u);
}

TEST_F(LifecycleTest, ChannelValuesReachTheSnapshot) {
  GameHost host;
  ASSERT_EQ(host.init(), SCS_RESULT_ok);
  // Heading 0.5 is half a turn and must appear as 180.0. Pitch and roll are sent but have no
  // member in the snapshot.
  host.placement(100.125, 20.5, -300.75, 0.5f, 0.1f, 0.2f);
  host.channel_float("truck.speed", 22.5f);
  host.channel_float("truck.navigation.speed.limit", 25.0f);
  host.channel_float("truck.fuel.amount", 400.0f);
  host.channel_float("truck.fuel.range", 1500.25f);
  host.channel_float("truck.fuel.consumption.average", 0.25f);
  host.channel_float("truck.navigation.distance", 12000.0f);
  host.channel_float("truck.navigation.time", 600.0f);
  host.channel_float("local.scale", 19.0f);
  host.channel_u32("game.time", 7200);
  host.channel_float("job.cargo.damage", 0.125f);
  host.channel_s32("rest.stop", -15);

  // Values of another type, or no value, leave the members as they are; a
  // lost placement keeps the last position.
  scs_value_t wrong{};
  // The same double value goes to a float, a u32 and an s32 channel. The callbacks must check the
  // type tag, since reading the wrong union member would yield a meaningless number.
  wrong.type = SCS_VALUE_TYPE_double;
  wrong.value_double.value = 99.0;
  host.channel("truck.speed", &wrong);
  host.channel("truck.fuel.amount", nullptr);
  host.channel("game.time", &wrong);
  host.channel("rest.stop", &wrong);
  host.placement_lost();
  // The snapshot is read after shutdown, when the writers have finished, so no waiting is needed.
  host.shutdown();

  // Numbers are rounded to a fixed count of decimals. 100.125 and 1500.25 are exact in binary and
  // lie halfway, and they appear as 100.12 and 1500.2, the even neighbour.
  EXPECT_TRUE(std::regex_match(
      live_file().value_or(""),
      std::regex("\\{\"t\":[0-9]+,\"type\":\"live\",\"pos\":\\[100.12,20.50,-300.75\\],"
                 "\"hdg\":180.0,\"spd\":22.50,\"lim\":25.00,\"fuel\":400.00,\"range\":1500.2,"
                 "\"avg\":0.2500,\"nav_m\":12000,\"nav_s\":600,\"scale\":19.00,\"rest\":-15,"
                 "\"gt\":7200,\"cargo_dmg\":0.1250,\"game\":\"eut2\",\"paused\":true,"
                 "\"unloaded\":true\\}\n")))
      << live_file().value_or("");
}

// The host is destroyed at the end of each pass, so the second load starts with a freshly loaded
// library and has to append to the existing file.
TEST_F(LifecycleTest, TwoLoadsInOneDayShareOneFile) {
  for (int load = 0; load < 2; ++load) {
    GameHost host;
    ASSERT_EQ(host.init(), SCS_RESULT_ok);
    host.shutdown();
  }
  const std::vector<std::string> lines = event_log();
  EXPECT_EQ(types(),
            (std::vector<std::string>{"plugin_loaded", "plugin_ready", "plugin_unloaded",
                                      "plugin_loaded", "plugin_ready", "plugin_unloaded"}));
  ASSERT_EQ(lines.size(), 6u);
  // Records 0 and 3 are the two plugin_loaded lines; a session id of its own tells the loads apart
  // within the shared file.
  EXPECT_NE(Json::parse(lines[0])["session"], Json::parse(lines[3])["session"]);
}

TEST_F(LifecycleTest, InitAgainReplacesTheRunningLoad) {
  GameHost host;
  ASSERT_EQ(host.init(), SCS_RESULT_ok);
  // There is no shutdown in between: the second init itself has to end the first load.
  ASSERT_EQ(host.init(), SCS_RESULT_ok);

  // The first load's registrations still point into its freed state; values
  // sent through them are ignored rather than written there.
  ASSERT_EQ(host.channel_registrations().size(), 42u);
  scs_value_t speed{};
  speed.type = SCS_VALUE_TYPE_float;
  speed.value_float.value = 33.0f;
  // The first 21 entries belong to the first load. They are called directly because host.channel
  // picks the newest registration and would not reach them.
  for (size_t at = 0; at < 21; ++at) {
    const ChannelRegistration& stale = host.channel_registrations()[at];
    stale.callback(stale.name.c_str(), stale.index, &speed, stale.context);
  }
  // This goes to the second load. The snapshot must show 12.50 and not the 33.00 sent through the
  // old registrations.
  host.channel_float("truck.speed", 12.5f);
  host.shutdown();
  EXPECT_NE(live_file().value_or("").find("\"spd\":12.50,"), std::string::npos);
  // The replaced load ends without a plugin_unloaded record; the one at the end belongs to the
  // second load's shutdown.
  EXPECT_EQ(types(), (std::vector<std::string>{"plugin_loaded", "plugin_ready", "plugin_loaded",
                                               "plugin_ready", "plugin_unloaded"}));
  EXPECT_EQ(threads_settled_at(baseline_threads_), baseline_threads_);
}

// Threads must have ended before the library's code is unmapped, so unloading itself has to wait
// for them. The records queued by init still reach the file, but plugin_unloaded is missing
// because shutdown was not called.
TEST_F(LifecycleTest, UnloadingWithoutShutdownStillDrainsTheWriters) {
  GameHost host;
  ASSERT_EQ(host.init(), SCS_RESULT_ok);
  host.unload();
  EXPECT_EQ(types(), (std::vector<std::string>{"plugin_loaded", "plugin_ready"}));
  EXPECT_EQ(threads_settled_at(baseline_threads_), baseline_threads_);
}

// Set by the file-size signal, which the kernel sends to the writer thread
// when a write finds the file at its size limit.
std::atomic<bool> file_size_exceeded{false};

// Runs as a signal handler on whichever thread was writing, so it does no more than set the atomic
// flag the test polls.
void note_file_size_exceeded(int) {
  file_size_exceeded.store(true);
}

// Fills the log up to an artificial limit in the middle of a record, lifts the limit, sends
// another record and checks that the file still consists of whole lines.
TEST_F(LifecycleTest, ALineCutShortByAFailedWriteNeverJoinsTheNextOne) {
  // A file that cannot grow past a limit stands for a full disk: the line
  // that crosses it is written only in part, and its rest fails. Once there
  // is room again the next line must start on a line of its own.
  file_size_exceeded.store(false);
  struct sigaction action {};
  struct sigaction previous_action {};
  // By default SIGXFSZ ends the process. With a handler installed the write fails with an error
  // instead, as it would on a full disk.
  action.sa_handler = note_file_size_exceeded;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGXFSZ, &action, &previous_action), 0);
  rlimit previous_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous_limit), 0);

  GameHost host;
  ASSERT_EQ(host.init(), SCS_RESULT_ok);
  // Wait for the writer to put "plugin_loaded" and "plugin_ready" down.
  std::string path;
  // Stays 0 if the two lines do not appear within 20 seconds, which the assertion after the loop
  // catches.
  off_t written = 0;
  for (auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < give_up;) {
    for (const std::string& file : list_folder(log_folder())) {
      if (file.ends_with(".jsonl")) path = log_folder() + "/" + file;
    }
    const std::string content = path.empty() ? "" : read_file(path).value_or("");
    if (std::count(content.begin(), content.end(), '\n') == 2) {
      written = static_cast<off_t>(content.size());
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GT(written, 0);

  rlimit limit = previous_limit;
  // Only the soft limit is lowered, so it can be raised again later. The offence text alone has
  // 100 characters, so the record cannot fit in the 40 bytes left: its start is written and the
  // rest fails.
  limit.rlim_cur = static_cast<rlim_t>(written) + 40;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  host.gameplay("player.fined", {Attribute::string("fine.offence", std::string(100, 'x'))});
  // The writer works on its own thread, so the limit must stay in force until the signal shows
  // that the write has hit it.
  for (auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !file_size_exceeded.load() && std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The limit and the signal handler are restored before the assertion, so a failure there does
  // not leave them changed.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &previous_limit), 0);
  sigaction(SIGXFSZ, &previous_action, nullptr);
  ASSERT_TRUE(file_size_exceeded.load()) << "the write never reached the limit";

  host.gameplay("player.tollgate.paid", {Attribute::s64("pay.amount", 12)});
  host.shutdown();
  const std::vector<std::string> lines = event_log();
  std::vector<std::string> parsed;
  for (const std::string& line : lines) {
    // With exceptions turned off, bad text gives a discarded value and the assertion can print the
    // line. A fragment left in the file, alone or joined to the next record, would be caught here.
    const Json record = Json::parse(line, nullptr, false);
    ASSERT_FALSE(record.is_discarded()) << line;
    parsed.push_back(record["type"]);
  }
  // The line the limit refused is counted as dropped, after the next line.
  EXPECT_EQ(parsed, (std::vector<std::string>{"plugin_loaded", "plugin_ready", "gameplay",
                                              "dropped", "plugin_unloaded"}));
  // The gameplay record that survived is the second one; nothing of the fine remains.
  EXPECT_NE(lines.at(2).find("player.tollgate.paid"), std::string::npos);
  // The dropped record carries a count and no time.
  EXPECT_EQ(lines.at(3), "{\"type\":\"dropped\",\"count\":1}");
}

// Looks at the built file with nm and readelf, without loading it, to check which symbols it
// offers and which libraries it needs.
TEST_F(LifecycleTest, TheLibraryExportsOnlyItsTwoEntryPoints) {
  const RunResult symbols = run("/usr/bin/nm", {"-D", "--defined-only", plugin_library_path()});
  ASSERT_EQ(symbols.status, 0) << symbols.err;
  std::vector<std::string> names;
  for (size_t from = 0; from < symbols.out.size();) {
    const size_t end = symbols.out.find('\n', from);
    const std::string line = symbols.out.substr(from, end - from);
    // The symbol name is the last column of an nm line, so it starts after the last space.
    names.push_back(line.substr(line.rfind(' ') + 1));
    // Output that does not end in a line break gives npos, which is kept as it is to end the loop;
    // adding 1 would wrap to 0 and start over.
    from = end == std::string::npos ? end : end + 1;
  }
  // nm sorts by name, so the two can be compared in a fixed order.
  EXPECT_EQ(names, (std::vector<std::string>{"scs_telemetry_init", "scs_telemetry_shutdown"}));

  // Nothing but the C library and its loader (and a sanitizer runtime in sanitizer builds).
  const RunResult dynamic = run("/usr/bin/readelf", {"-d", plugin_library_path()});
  ASSERT_EQ(dynamic.status, 0) << dynamic.err;
  const std::regex needed("\\(NEEDED\\)\\s+Shared library: \\[([^\\]]+)\\]");
  // One pass for each needed library; the bracketed part of the match is its file name, such as
  // libc.so.6, and has to fit one of the permitted patterns as a whole.
  for (auto it = std::sregex_iterator(dynamic.out.begin(), dynamic.out.end(), needed);
       it != std::sregex_iterator(); ++it) {
    const std::string library = (*it)[1];
    EXPECT_TRUE(std::regex_match(
        library, std::regex("lib(c|m|pthread|dl|rt)\\.so\\.[0-9]+|ld-linux-x86-64\\.so\\.2|"
                            "lib(a|ub|t)san\\.so\\.[0-9]+")))
        << library;
  }
}

}  // namespace
}  // namespace ferrolt::test
