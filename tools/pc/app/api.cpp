/*
 * Turns each request from the app's page into calls on the pc, drive_index and report functions
 * and packs the outcome as an HTTP status and JSON. Changes to the settings, the link and the
 * schedule are made under mutex_; the drive list and its cached rows have index_mutex_, and
 * current_rows takes mutex_ while index_mutex_ is held, so the two must not be taken the other way
 * round. A receive runs on a thread of its own: start_receive launches it, the counters in
 * progress_ show how far it is, and receive_progress hands out the result it leaves behind.
 */
#include "app/api.h"

#include "app/desktop.h"
#include "common/file_lock.h"
#include "common/sys.h"
#include "pc/files.h"
#include "pc/link.h"
#include "pc/pc.h"
#include "pc/relay_client.h"
#include "pc/setup.h"
#include "pc/store.h"
#include "report/page.h"
#include "report/report.h"
#include "report/trip.h"
#include "report/words.h"

namespace ferrolt::app {

namespace {

Answer ok(Json body = Json::object()) {
  body["ok"] = true;
  return {200, std::move(body)};
}

// A request that was understood but could not be carried out goes out as 200 with "ok" false. The
// callers pass 400 for a malformed request and 404 for an unknown drive.
Answer refused(const std::string& sentence, int status = 200) {
  return {status, Json{{"ok", false}, {"error", sentence}}};
}

// Nothing for a missing member and for one that is not a string alike; settings() tells the two
// apart with contains().
std::optional<std::string> text_member(const Json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// An output folder the receive can use: made when missing, and a file can
// be written into it and removed again.
Status check_output_folder(const std::string& path) {
  if (path.empty()) return fail("Choose a folder for your drives.");
  auto folder = pc::open_folder(path, true);
  if (!folder) return fail("The folder " + path + " cannot be made: " + folder.error());
  const std::string probe = ".ferrolt-write-check";
  // Opening a folder does not prove that files can be made in it, so a small one is really
  // written.
  if (Status written = pc::replace_file(*folder, probe, "ok\n"); !written)
    return fail("Ferrolt cannot write into the folder " + path + ": " + written.error());
  (void)pc::remove_file(*folder, probe);
  return {};
}

// "https://host" or "https://host:port", with one trailing slash allowed.
Status check_relay_address(const std::string& url, const std::optional<std::string>& ca) {
  const std::string shape =
      "The relay address must look like https://relay.example or "
      "https://relay.example:8443, without a path.";
  constexpr std::string_view scheme = "https://";
  // Also refuses an address shorter than the scheme, which makes the substr below safe.
  if (url.compare(0, scheme.size(), scheme) != 0) return fail(shape);
  std::string rest = url.substr(scheme.size());
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.empty() || rest.find_first_of("/?#@ \\") != std::string::npos) return fail(shape);
  if (auto client = pc::RelayClient::open(url, ca); !client) return fail(shape);
  return {};
}

// The last receive's record as `status` gives it, without where it went.
Json last_receive_of(const Json& record) {
  // Anything but an object becomes null, which status() reads as "no receive yet" when it works
  // out first_run.
  if (!record.is_object()) return nullptr;
  Json out = record;
  out.erase("out");
  return out;
}

}  // namespace

App::App(AppConfig config) : config_(std::move(config)) {
  auto kept = pc::read_regular_file(join_path(config_.data, kSettingsFile));
  if (kept && *kept) {
    // Parsed without exceptions: a damaged file gives a value that is no object, and
    // schedule_wanted_ stays empty, meaning that no choice was made. The folder and the relay are
    // not read here; they come settled in the config.
    const Json settings = Json::parse(**kept, nullptr, false);
    if (settings.is_object()) {
      const auto found = settings.find("schedule");
      if (found != settings.end() && found->is_boolean()) schedule_wanted_ = found->get<bool>();
    }
  }
}

App::~App() {
  // Destroying a thread that is still joinable would end the program, so this waits for a running
  // receive to finish.
  if (receive_thread_.joinable()) receive_thread_.join();
}

// The settings are copied in, so a receive keeps the ones it started with even when they are
// changed meanwhile.
pc::Invocation App::invocation(std::vector<std::string> arguments) const {
  pc::Invocation invocation;
  invocation.arguments = std::move(arguments);
  invocation.data = config_.data;
  invocation.relay = config_.relay;
  invocation.ca = config_.ca;
  return invocation;
}

// Writes the whole file anew from the members; the callers hold mutex_. "schedule" is left out
// while no choice was made, so that the next start finds it open again.
void App::keep_settings() {
  Json settings{{"out", config_.out}, {"relay", config_.relay}};
  if (schedule_wanted_) settings["schedule"] = *schedule_wanted_;
  (void)pc::prepare_data_folder(config_.data);
  (void)pc::replace_file(config_.data, kSettingsFile, settings.dump() + "\n");
}

// Asks what is installed instead of looking at schedule_wanted_, because the wish and the real
// state can differ.
Json App::schedule_json() const {
  const bool on = pc::schedule_installed();
  return Json{{"on", on},
              {"state", on ? "Ferrolt receives on its own every 5 minutes."
                           : "Ferrolt receives only when you press \"Receive now\"."}};
}

// Puts the scheduled receive in place for the current folder and relay, or
// takes it away; its state in the player's words.
Json App::schedule_on(bool on) {
  if (!on) {
    auto removed = pc::remove_schedule();
    Json state = schedule_json();
    if (!removed) state["error"] = removed.error();
    return state;
  }
  auto line = pc::setup_command(invocation({config_.out}), false);
  // Read after setup_command, so that "on" shows what the setup achieved.
  Json state = schedule_json();
  if (!line) {
    // schedule() takes the presence of "error" as the sign of failure and then shows "state" to
    // the player.
    state["error"] = line.error();
    state["state"] = "Automatic receiving could not be set up: " + line.error();
  } else if (line->value("timer_state", "") == "not running") {
    // Not a failure: no "error" is set, so schedule() still answers ok with this sentence.
    state["state"] =
        "Automatic receiving is set up and starts with your next login (systemd is not "
        "running for you now).";
  }
  return state;
}

// Tries the receive lock without waiting. A lock it gets is a temporary that ends with the
// statement; a failure other than "held by another" counts as no receive running.
bool App::other_receive_running() const {
  return held_by_another(
      lock_file(join_path(config_.data, "receive.lock"), std::chrono::milliseconds(0)));
}

Answer App::status() {
  pc::Invocation asked = invocation({});
  std::string out, relay;
  {
    // Held just for the copy, so that a slow status_command below does not block the calls that
    // change something.
    std::lock_guard hold(mutex_);
    out = config_.out;
    relay = config_.relay;
  }
  auto line = pc::status_command(asked);
  if (!line) return refused(line.error());
  // A missing "last_receive" is added as null by operator[] and comes out of last_receive_of as
  // null.
  Json body{{"linked", line->value("linked", false)},
            {"device_id", line->contains("device_id") ? (*line)["device_id"] : Json(nullptr)},
            {"out", out},
            {"relay", relay},
            {"schedule", schedule_json()},
            {"last_receive", last_receive_of((*line)["last_receive"])},
            {"receiving", receive_running_ || other_receive_running()}};
  // Null stands for "not known" and stays when no relay answer with "photos" is there.
  body["photos"] = nullptr;
  if (const auto waiting = line->find("relay"); waiting != line->end() && waiting->is_object()) {
    body["waiting"] = *waiting;
    if (waiting->contains("photos")) body["photos"] = (*waiting)["photos"];
  } else if (line->contains("relay_error")) {
    body["relay_error"] = (*line)["relay_error"];
  }
  // Both must hold: a PC that was unlinked but still has the record of an earlier receive is not
  // on its first run.
  body["first_run"] = !body["linked"].get<bool>() && body["last_receive"].is_null();
  return ok(std::move(body));
}

Answer App::settings(const Json& request) {
  // Empty also when the member has the wrong type, so the check below compares with contains() to
  // refuse {"out": 5} instead of passing over it.
  const auto out = text_member(request, "out");
  const auto relay = text_member(request, "relay");
  if ((request.contains("out") && !out) || (request.contains("relay") && !relay))
    return refused("The folder and the relay address are texts.", 400);
  std::lock_guard hold(mutex_);
  // Both values are checked before either is stored, so a good folder sent with a bad relay
  // address changes no setting.
  if (out) {
    if (Status usable = check_output_folder(*out); !usable) return refused(usable.error());
  }
  if (relay) {
    if (Status usable = check_relay_address(*relay, config_.ca); !usable)
      return refused(usable.error());
  }
  if (out) config_.out = *out;
  if (relay) {
    config_.relay = *relay;
    if (config_.relay.back() == '/') config_.relay.pop_back();
  }
  // Comes after both members are set, as it writes them out; schedule_on below also builds its
  // command from them.
  keep_settings();
  Json body{{"out", config_.out}, {"relay", config_.relay}};
  // A schedule in place follows the new folder and relay.
  if ((out || relay) && pc::schedule_installed()) body["schedule"] = schedule_on(true);
  return ok(std::move(body));
}

Answer App::link(const Json& request) {
  const auto code = text_member(request, "code");
  if (!code) return refused("Type the code your Deck shows.", 400);
  std::lock_guard hold(mutex_);
  auto linked = pc::link_command(invocation({*code}));
  if (!linked) return refused(linked.error());
  // The link stands even when the schedule cannot be set up: that failure travels inside
  // "schedule" while the answer stays ok.
  Json body{{"device_id", (*linked)["device_id"]}};
  // Receiving on its own is on once linked, unless the player turned it off.
  if (schedule_wanted_.value_or(true)) body["schedule"] = schedule_on(true);
  // schedule_wanted_ is left as it was, so switching the schedule on by default is not recorded as
  // the player's choice.
  keep_settings();
  return ok(std::move(body));
}

Answer App::start_receive() {
  std::lock_guard hold(mutex_);
  // A receive already under way, here or in another process, is no error: the page gets "started"
  // false and can follow that one.
  if (receive_running_ || other_receive_running()) return ok(Json{{"started", false}});
  // A finished thread must be joined before its object is assigned again, or the program ends.
  // Joining under mutex_ cannot deadlock: the flag was seen false, and the thread clears it after
  // its last use of the mutex.
  if (receive_thread_.joinable()) receive_thread_.join();
  progress_.done = 0;
  progress_.total = 0;
  progress_.bytes = 0;
  receive_result_.reset();
  // Set before the thread starts, so that a second call finds it as soon as mutex_ is free.
  receive_running_ = true;
  const pc::Invocation asked = invocation({config_.out});
  receive_thread_ = std::thread([this, asked] {
    const CommandResult outcome = pc::receive_with_progress(asked, &progress_);
    // The trip page follows, as after a scheduled receive.
    if (outcome) (void)report::report_command(asked.arguments[0], std::nullopt);
    // The record on disk is preferred as the result. If it is missing or not a JSON object, a
    // short one is made from the outcome, with the present time.
    auto record = pc::read_regular_file(join_path(asked.data, pc::kLastReceiveFile));
    Json result = record && *record ? Json::parse(**record, nullptr, false) : Json();
    if (!result.is_object()) {
      result = outcome ? Json{{"ok", true}} : Json{{"ok", false}, {"error", outcome.error()}};
      result["at_ms"] = now_ms();
    }
    {
      std::lock_guard done(mutex_);
      receive_result_ = last_receive_of(result);
    }
    // Last on purpose: whoever sees false finds the result stored and the mutex released. Clearing
    // it earlier would let receive_progress report an end without a result.
    receive_running_ = false;
  });
  return ok(Json{{"started", true}});
}

Answer App::receive_progress() {
  Json body{{"done", progress_.done.load()},
            {"total", progress_.total.load()},
            {"bytes", progress_.bytes.load()}};
  // Read once and before the lock. If it is false, the result has already been stored; if it is
  // true, "result" stays null even when the thread finishes in between.
  const bool here = receive_running_;
  // A receive in another process counts as running too, but the counters and the result belong to
  // this app's own.
  body["running"] = here || other_receive_running();
  std::lock_guard hold(mutex_);
  body["result"] = !here && receive_result_ ? *receive_result_ : Json(nullptr);
  return ok(std::move(body));
}

Answer App::schedule(const Json& request) {
  const auto on = request.find("on");
  if (on == request.end() || !on->is_boolean()) return refused("Say on or off.", 400);
  std::lock_guard hold(mutex_);
  // The wish is kept before it is tried, so it survives a failed setup and link() follows it
  // later.
  schedule_wanted_ = on->get<bool>();
  keep_settings();
  Json state = schedule_on(*schedule_wanted_);
  if (state.contains("error")) return refused(state["state"].get<std::string>());
  return ok(Json{{"on", state["on"]}, {"state", state["state"]}});
}

Answer App::photos(const Json& request) {
  const auto on = request.find("on");
  if (on == request.end() || !on->is_boolean()) return refused("Say on or off.", 400);
  std::lock_guard hold(mutex_);
  auto line = pc::photos_command(invocation({on->get<bool>() ? "on" : "off"}));
  if (!line) return refused(line.error());
  // Gives the value photos_command reports, not the one that was asked for.
  return ok(Json{{"photos", (*line)["photos"]}});
}

// The caller must hold index_mutex_ for as long as it uses the returned reference, since the next
// call may replace the rows. On failure `error` is filled and the rows are empty.
const std::vector<drive_index::DriveRow>& App::current_rows(std::string& error) {
  std::string out;
  {
    std::lock_guard hold(mutex_);
    out = config_.out;
  }
  // The index file's size and time tell whether a receive changed it.
  std::string stamp;
  // A file of 5120 bytes changed at 1000 ms gives "5120/1000". Without the file the stamp stays
  // empty, which does not count as a match, so the index is refreshed.
  auto facts = pc::regular_file_facts(join_path(out, drive_index::kIndexFile));
  if (facts && *facts)
    stamp = std::to_string((*facts)->size) + "/" + std::to_string((*facts)->modified_ms);
  if (out == index_out_ && !stamp.empty() && stamp == index_stamp_) return rows_;
  auto index = drive_index::refresh(out);
  if (!index) {
    error = index.error();
    rows_.clear();
    // Forgets the folder as well, so that the next call does not take the emptied rows for a good
    // copy.
    index_out_.clear();
    return rows_;
  }
  rows_ = std::move(index->rows);
  index_out_ = out;
  // Looked up again in case refresh wrote the file; the earlier stamp would then miss on the next
  // call and cause another refresh.
  facts = pc::regular_file_facts(join_path(out, drive_index::kIndexFile));
  index_stamp_ = facts && *facts
                     ? std::to_string((*facts)->size) + "/" + std::to_string((*facts)->modified_ms)
                     : "";
  return rows_;
}

Answer App::drives(const std::optional<std::string>& before,
                   const std::optional<std::string>& limit_text) {
  size_t limit = 50;
  if (limit_text) {
    // At most four digits keep stoul from overflowing or throwing: "0050" passes as 50, "+5" fails
    // here and "0" fails the range below.
    if (limit_text->empty() || limit_text->size() > 4 ||
        limit_text->find_first_not_of("0123456789") != std::string::npos)
      return refused("The limit must be a number from 1 to 200.", 400);
    limit = std::stoul(*limit_text);
    if (limit < 1 || limit > 200) return refused("The limit must be a number from 1 to 200.", 400);
  }
  if (before && !drive_index::is_cursor(*before))
    return refused("The list's position is not one this app gave.", 400);
  // Held to the end, because the page's rows are pointers into rows_.
  std::lock_guard hold(index_mutex_);
  std::string error;
  const auto& rows = current_rows(error);
  if (!error.empty()) return refused(error);
  const drive_index::Page page = drive_index::page_of(rows, before, limit);
  Json list = Json::array();
  for (const drive_index::DriveRow* row : page.rows) list.push_back(row->to_json());
  return ok(
      Json{{"drives", std::move(list)}, {"next", page.next ? Json(*page.next) : Json(nullptr)}});
}

Answer App::drive(const std::string& id) {
  const auto parsed = drive_index::parse_drive_id(id);
  if (!parsed) return refused("There is no such drive.", 404);
  std::string out;
  {
    std::lock_guard hold(mutex_);
    out = config_.out;
  }
  const auto drive = drive_index::read_drive(out, *parsed);
  if (!drive) return refused("There is no such drive.", 404);
  std::optional<Json> row;
  const auto bytes = read_whole_file(join_path(join_path(out, parsed->source), parsed->file));
  // The row is built from the drive's own log instead of the cached list, so index_mutex_ is not
  // needed. An unreadable log counts as empty text.
  for (const auto& candidate :
       drive_index::rows_of_log(bytes ? *bytes : "", parsed->source, parsed->file)) {
    if (candidate.id == id) row = candidate.to_json();
  }
  if (!row) return refused("There is no such drive.", 404);
  const report::Trip trip = report::analyse(*drive);
  const std::string game = (*row)["game"].get<std::string>();
  Json events = Json::array();
  for (const report::Event& event : drive->events) {
    const report::EventText text = report::describe_event(event, game);
    Json entry{{"at_ms", event.t}, {"kind", event.type}, {"text", text.sentence()}};
    if (event.type == "gameplay") entry["id"] = event.record.value("id", "");
    events.push_back(std::move(entry));
  }
  // The page counts the drawn events by the elements of class
  // "event-marker" in map_svg.
  return ok(Json{{"drive", *row},
                 {"map_svg", report::map_svg(*drive, trip)},
                 {"chart_svg", report::chart_svg(*drive, trip)},
                 {"events", std::move(events)}});
}

Answer App::open_folder() {
  std::string out;
  {
    std::lock_guard hold(mutex_);
    out = config_.out;
  }
  // Made when missing, so that there is something to show even before the first receive.
  if (auto made = pc::open_folder(out, true); !made)
    return refused("The folder " + out + " cannot be made: " + made.error());
  if (Status shown = show_folder(out); !shown) return refused(shown.error());
  return ok();
}

// Leaves schedule_wanted_ alone, so linking again brings the scheduled receive back unless the
// player had turned it off.
Answer App::unlink() {
  std::lock_guard hold(mutex_);
  auto line = pc::unlink_command(invocation({}));
  if (!line) return refused(line.error());
  // Without a link the scheduled receive has nothing to do.
  (void)pc::remove_schedule();
  return ok();
}

}  // namespace ferrolt::app
