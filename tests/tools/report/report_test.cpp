// The report command run as a program on received folders: drives replayed
// into the real plugin, hand-made day files for the damaged and odd cases,
// and the page read back, checked statically and in headless Chromium.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "page_check.h"
#include "support.h"

namespace ferrolt::test {
namespace {

namespace fs = std::filesystem;

// Day file name for the hand-written logs. Its 26 characters and prefix are the same shape that
// receive() picks out of the plugin's folder.
const char* const kDay = "FerroltETS2-20261218.jsonl";

// Replays a drive into the plugin with HOME at `home`; gives the simulated
// seconds the replay reports.
double replay(const std::string& home, const std::string& drive) {
  // XDG_DATA_HOME is given no value so that a setting of the test machine cannot move the logs
  // away from .local/share under `home`, where receive() looks.
  const RunResult run = test::run(FERROLT_REPLAY_BINARY, {drive, FERROLT_PLUGIN_LIBRARY},
                                  {{"HOME", home}, {"XDG_DATA_HOME", std::nullopt}});
  // The function returns a value, so a fatal ASSERT cannot be used here; a failed replay is
  // recorded and the caller goes on.
  EXPECT_EQ(run.status, 0) << run.err;
  // Nine is the length of " frames, ". stod then reads the number after it and ignores the rest of
  // the line; output without that text gives 0.
  const size_t at = run.out.find(" frames, ");
  return at == std::string::npos ? 0.0 : std::stod(run.out.substr(at + 9));
}

std::string drive_path(const std::string& name) {
  return std::string(FERROLT_DRIVES_FOLDER) + "/" + name;
}

// Copies the event logs the plugin wrote under `home` into OUTDIR/native, as
// receive lays them out.
void receive(const std::string& home, const std::string& outdir) {
  // Creates the target first, since copy_file does not make folders. Copying onto an existing file
  // throws, so call this once for each output folder, after the last replay.
  make_dirs(outdir + "/native");
  for (const auto& entry : fs::directory_iterator(home + "/.local/share/Ferrolt/logs")) {
    const std::string name = entry.path().filename();
    // Length and prefix together pick the day files and leave out others, such as the shorter
    // FerroltETS2-live.json.
    if (name.size() == 26 && name.rfind("FerroltETS2-", 0) == 0)
      fs::copy_file(entry.path(), outdir + "/native/" + name);
  }
}

// One run of the command: its exit status and output, the JSON it printed, and the page that JSON
// points to. Output that is not JSON leaves `line` discarded and `html` empty.
struct Report {
  RunResult run;
  nlohmann::json line;
  std::string html;
};

// Follows the "out" path the command printed instead of assuming one, so the same helper serves
// the default place and a chosen --out. It does not check the exit status; that is left to the
// caller.
Report report(const std::string& outdir, std::vector<std::string> extra = {}) {
  std::vector<std::string> arguments = {"report", outdir};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  Report result;
  result.run = test::run(FERROLT_PC_BINARY, arguments);
  // The false turns off exceptions: unreadable output becomes a discarded value, which is no
  // object, and the test can still show what the command said.
  result.line = nlohmann::json::parse(result.run.out, nullptr, false);
  if (result.line.is_object() && result.line.contains("out"))
    result.html = read_file(result.line["out"].get<std::string>()).value_or("");
  // Checks the page of each run made through this helper. The message is built on failure alone,
  // so the [0] is not reached for an empty list.
  EXPECT_TRUE(page::unsafe_parts(result.html).empty()) << page::unsafe_parts(result.html)[0];
  return result;
}

// The figures worked out from the records themselves, load by load.
struct Load {
  std::vector<nlohmann::json> records;
  double distance_km = 0;
  // Sums of the four "drv" numbers: seconds with a known limit, then the time behind the over-5,
  // over-10 and beyond shares of the summary.
  double counters[4] = {};
  int brakings = 0, accelerations = 0;
  double fuel = 0, income = 0;
};

// Recomputes the expected figures straight from the log, apart from the report's own code, so that
// the two can be compared. Lines must be valid JSON, since parse throws on a damaged one; the
// tests with damaged files state their numbers by hand instead.
std::vector<Load> loads_of(const std::string& jsonl) {
  std::vector<Load> loads;
  std::istringstream lines(jsonl);
  // The odometer of the previous sample; NaN at a load's or truck's start.
  double last_odometer = NAN;
  for (std::string line; std::getline(lines, line);) {
    const auto record = nlohmann::json::parse(line);
    if (!record.contains("t")) continue;  // "dropped"
    const std::string type = record["type"];
    // A load starts at each plugin_loaded, or at the first record when the log begins in the
    // middle of one.
    if (type == "plugin_loaded" || loads.empty()) {
      loads.emplace_back();
      last_odometer = NAN;
    }
    Load& load = loads.back();
    load.records.push_back(record);
    if (type == "truck") last_odometer = NAN;
    if (type == "sample") {
      const double odometer = record["odo"];
      // Any comparison with NaN is false, so the first sample after a start adds nothing, and
      // neither does an odometer running backwards. Samples at 100.0 and 100.05 add 0.05 km; a new
      // truck at 9000.0 then adds none.
      if (odometer > last_odometer) load.distance_km += odometer - last_odometer;
      last_odometer = odometer;
      for (int i = 0; i < 4; ++i) load.counters[i] += record["drv"][i].get<double>();
    }
    // The conditional picks the counter itself, which the ++ then raises. Every kind other than
    // "brake" counts as an acceleration.
    if (type == "harsh") (record["kind"] == "brake" ? load.brakings : load.accelerations)++;
    if (type == "refuel") load.fuel += record["liters"].get<double>();
    if (type == "gameplay" && record["id"] == "job.delivered")
      load.income += record["attributes"]["revenue"].get<double>();
  }
  return loads;
}

void expect_summary_matches(const std::map<std::string, double>& shown,
                            const std::vector<Load>& loads) {
  // Shares and rates come from the totals over all loads, not from averaging each load's own, so a
  // long drive weighs more than a short one.
  double distance = 0, known = 0, over[3] = {}, fuel = 0, income = 0;
  int brakings = 0, accelerations = 0;
  for (const Load& load : loads) {
    distance += load.distance_km;
    known += load.counters[0];
    // Shifted by one because counter 0 is the time all three shares are divided by.
    for (int i = 0; i < 3; ++i) over[i] += load.counters[i + 1];
    brakings += load.brakings;
    accelerations += load.accelerations;
    fuel += load.fuel;
    income += load.income;
  }
  // at() throws when the page lacks a figure, so a missing key fails the test instead of passing
  // as zero.
  EXPECT_EQ(shown.at("drives"), double(loads.size()));
  EXPECT_NEAR(shown.at("distance_km"), distance, 1e-6);
  EXPECT_NEAR(shown.at("known_limit_s"), known, 1e-6);
  EXPECT_NEAR(shown.at("over_5_share"), known > 0 ? over[0] / known : 0, 1e-6);
  EXPECT_NEAR(shown.at("over_10_share"), known > 0 ? over[1] / known : 0, 1e-6);
  EXPECT_NEAR(shown.at("beyond_share"), known > 0 ? over[2] / known : 0, 1e-6);
  // Factor from a count to a rate per 100 km: over 50 km it is 2, so 3 brakings show as 6. Without
  // distance the rates are expected to be 0 rather than infinite.
  const double per_100 = distance > 0 ? 100 / distance : 0;
  EXPECT_NEAR(shown.at("brakings_per_100km"), brakings * per_100, 1e-6);
  EXPECT_NEAR(shown.at("accelerations_per_100km"), accelerations * per_100, 1e-6);
  EXPECT_NEAR(shown.at("harsh_per_100km"), (brakings + accelerations) * per_100, 1e-6);
  EXPECT_NEAR(shown.at("fuel_bought_l"), fuel, 1e-6);
  EXPECT_NEAR(shown.at("income"), income, 1e-6);
}

// The position of the record itself, or of the last sample before it.
std::pair<double, double> place_of(const std::vector<nlohmann::json>& records, size_t index) {
  // The map is flat: only the first and third numbers of "pos" are used, and the middle one is
  // left aside.
  if (records[index].contains("pos"))
    return {records[index]["pos"][0].get<double>(), records[index]["pos"][2].get<double>()};
  // Testing before the decrement lets the index visit index - 1 down to 0 without wrapping, and
  // makes the loop do nothing for index 0.
  for (size_t i = index; i-- > 0;) {
    if (records[i]["type"] == "sample")
      return {records[i]["pos"][0].get<double>(), records[i]["pos"][2].get<double>()};
  }
  // Set up before the first frame: where the truck was first seen.
  for (size_t i = index; i < records.size(); ++i) {
    if (records[i]["type"] == "sample")
      return {records[i]["pos"][0].get<double>(), records[i]["pos"][2].get<double>()};
  }
  ADD_FAILURE() << "no sample for record " << index;
  return {0, 0};
}

// The marker kind a record should leave on the map, or "".
std::string marker_kind(const nlohmann::json& record) {
  // The empty string means no marker, as for samples, a job record that is no longer active, or
  // gameplay events other than a delivery or a fine.
  const std::string type = record["type"];
  if (type == "harsh") return record["kind"] == "brake" ? "brake" : "accel";
  if (type == "refuel") return "refuel";
  if (type == "job" && record["active"] == true) return "job";
  if (type == "gameplay" && record["id"] == "job.delivered") return "delivery";
  if (type == "gameplay" && record["id"] == "player.fined") return "fine";
  return "";
}

// Pairs markers and records one to one. Each match is removed, so two events at the same place
// need two markers, and whatever remains at the end has no record behind it. The load must hold at
// least one event with a marker, or the last check fails.
void expect_markers_at_records(const std::string& section, const Load& load) {
  auto shown = page::markers(section);
  size_t expected = 0;
  for (size_t i = 0; i < load.records.size(); ++i) {
    const std::string kind = marker_kind(load.records[i]);
    if (kind.empty()) continue;
    ++expected;
    const auto place = place_of(load.records, i);
    const double x = place.first, z = place.second;
    const auto found = std::find_if(shown.begin(), shown.end(), [&](const page::Marker& m) {
      // The kind must agree and each axis must lie within half a metre, which leaves room for
      // rounding in the drawn coordinates.
      return m.kind == kind && std::fabs(m.x - x) < 0.5 && std::fabs(m.z - z) < 0.5;
    });
    // Fatal because erasing the end iterator below would be undefined. It leaves this helper only;
    // the calling test goes on.
    ASSERT_NE(found, shown.end()) << kind << " at " << x << "," << z << " of record " << i;
    shown.erase(found);
  }
  EXPECT_TRUE(shown.empty()) << shown.size() << " markers without a record";
  EXPECT_GT(expected, 0u);
}

// Replays one drive once for the whole suite and shares the log and page among its tests. They
// only read the shared members, which keeps them independent of their order.
class EveningDrive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempDir;
    // The order matters: the replay writes the log, receive() copies it to where the report looks,
    // and only then can the page be made.
    simulated_s_ = replay(*folder_ / "home", drive_path("evening_run.drive"));
    receive(*folder_ / "home", *folder_ / "out");
    jsonl_ = read_file(*folder_ / "out/native/" + std::string(kDay)).value_or("");
    // Several files may be there after such a replay; the last one visited is kept.
    if (jsonl_.empty()) {
      // A replay across midnight or on another day names its own file.
      for (const auto& entry : fs::directory_iterator(*folder_ / "out/native"))
        jsonl_ = read_file(entry.path()).value_or("");
    }
    report_ = new Report(report(*folder_ / "out"));
  }
  static void TearDownTestSuite() {
    delete report_;
    delete folder_;
  }
  static TempDir* folder_;
  static double simulated_s_;
  static std::string jsonl_;
  static Report* report_;
};
TempDir* EveningDrive::folder_ = nullptr;
double EveningDrive::simulated_s_ = 0;
std::string EveningDrive::jsonl_;
Report* EveningDrive::report_ = nullptr;

TEST_F(EveningDrive, PrintsWhatItWrote) {
  const Report& result = *report_;
  ASSERT_EQ(result.run.status, 0) << result.run.out << result.run.err;
  EXPECT_EQ(result.line["ok"], true);
  EXPECT_EQ(result.line["out"], *folder_ / "out/report.html");
  EXPECT_EQ(result.line["drives"], 1);
  // Each record takes one line, so the count of line ends is the expected number. It also demands
  // that no line of a real log is left out.
  EXPECT_EQ(result.line["records"], std::count(jsonl_.begin(), jsonl_.end(), '\n'));
  EXPECT_EQ(result.line["bytes"], result.html.size());
  EXPECT_EQ(result.run.out, result.line.dump() + "\n");  // one compact line, keys ascending
  // Readable and writable by the owner alone. The mask drops the file type bits and keeps the
  // permission bits.
  EXPECT_EQ(file_mode(*folder_ / "out/report.html") & 0777, 0600u);
}

TEST_F(EveningDrive, SummaryMatchesTheRecords) {
  const auto loads = loads_of(jsonl_);
  ASSERT_EQ(loads.size(), 1u);
  expect_summary_matches(page::figures(page::summary_section(report_->html)), loads);
  EXPECT_GT(loads[0].counters[3], 0.0);  // the overtake
  // These expectations belong to evening_run.drive; changing that drive means changing them as
  // well.
  EXPECT_EQ(loads[0].brakings, 1);
}

TEST_F(EveningDrive, HeaderFiguresComeFromTheSamples) {
  const auto sections = page::drive_sections(report_->html);
  ASSERT_EQ(sections.size(), 1u);
  const auto shown = page::figures(sections[0]);
  const Load load = loads_of(jsonl_)[0];
  double top = 0;
  size_t samples = 0;
  for (const auto& record : load.records) {
    if (record["type"] != "sample") continue;
    ++samples;
    // Metres per second to km/h: 20 gives 72. The absolute value lets reversing count as speed
    // too.
    top = std::max(top, std::fabs(record["spd"].get<double>()) * 3.6);
  }
  EXPECT_NEAR(shown.at("distance_km"), load.distance_km, 1e-6);
  EXPECT_NEAR(shown.at("top_kmh"), top, 1e-6);
  EXPECT_EQ(shown.at("samples"), double(samples));
  // Simulation time is not in the records: it must lie between the counted
  // driving time and what the replay simulated, and not far from the latter.
  EXPECT_GE(shown.at("duration_s"), load.counters[0]);
  EXPECT_LE(shown.at("duration_s"), simulated_s_);
  // Allows at most 15 % less than the replay: for 1000 simulated seconds the page must show more
  // than 850.
  EXPECT_GT(shown.at("duration_s"), simulated_s_ * 0.85);
  // The duration shown is divided into the distance, so this checks that the two printed figures
  // agree with the average beside them.
  EXPECT_NEAR(shown.at("average_kmh"), load.distance_km / (shown.at("duration_s") / 3600), 1e-3);
  EXPECT_NE(sections[0].find("Euro Truck Simulator 2"), std::string::npos);
}

TEST_F(EveningDrive, EachMarkerSitsWhereItsRecordIs) {
  const auto sections = page::drive_sections(report_->html);
  ASSERT_EQ(sections.size(), 1u);
  // The first load is enough here, because SummaryMatchesTheRecords requires the log to hold
  // exactly one.
  expect_markers_at_records(sections[0], loads_of(jsonl_)[0]);
}

TEST_F(EveningDrive, RouteFollowsTheSamplesAndIsColouredBySpeeding) {
  // The lines come back in world metres, the unit of "pos" in the records, so the two can be
  // compared directly.
  const auto lines = page::route_lines(page::drive_sections(report_->html)[0]);
  std::set<std::string> bands;
  for (const auto& line : lines) bands.insert(line.band);
  EXPECT_TRUE(bands.count("b-within"));
  EXPECT_TRUE(bands.count("b-more"));  // 13.6 km/h over while overtaking
  // Every sample lies on the drawn route, within a pixel.
  const auto svg_scale = [&] {
    const std::string& html = report_->html;
    const size_t at = html.find("data-scale=\"");
    // Twelve is the length of the searched text including its opening quote. The first map of the
    // page is the right one, as this page has a single drive.
    return std::stod(html.substr(at + 12));
  }();
  std::istringstream records(jsonl_);
  for (std::string text; std::getline(records, text);) {
    const auto record = nlohmann::json::parse(text);
    if (record["type"] != "sample") continue;
    const double x = record["pos"][0], z = record["pos"][2];
    double nearest = 1e18;
    for (const auto& line : lines) {
      for (size_t i = 0; i + 1 < line.points.size(); ++i) {
        const auto [ax, az] = line.points[i];
        const auto [bx, bz] = line.points[i + 1];
        const double dx = bx - ax, dz = bz - az, length2 = dx * dx + dz * dz;
        // Where the sample falls along the segment, from 0 at its start to 1 at its end. For a
        // segment from (0,0) to (100,0) and a sample at (40,3) it is 0.4, and the distance is 3. A
        // segment without length stands for its first point.
        const double u =
            length2 > 0 ? std::clamp(((x - ax) * dx + (z - az) * dz) / length2, 0.0, 1.0) : 0;
        nearest = std::min(nearest, std::hypot(ax + u * dx - x, az + u * dz - z));
      }
    }
    // Metres times pixels per metre: 3 metres off at scale 0.2 is 0.6 pixels and passes.
    EXPECT_LT(nearest * svg_scale, 1.0) << text;
  }
}

TEST_F(EveningDrive, EventTableListsJobAndGameplayInOrder) {
  const std::string section = page::drive_sections(report_->html)[0];
  // Expected table texts in the order of the drive. Colons inside attribute texts appear as &#58;
  // on the page, so they must be written that way here.
  const char* const in_order[] = {
      "Apples (12.0 t) from Berlin (Tradeaux) to Praha (Posped), income €18,340",
      "Harsh braking",
      "<td>Toll</td><td>€24</td>",
      "<td>Speed camera fine</td><td>€300</td>",
      "Refuelling",
      ("<td>Delivered</td><td>€18,340, 620 XP, cargo damage 0.3 %, 350 km, loaded "
       "automatically, delivery.time&#58; 1850</td>"),
      "Job ended"};
  size_t at = 0;
  for (const char* text : in_order) {
    // Searching from the last match onward is what checks the order: a text that stands only
    // earlier in the table is not found.
    const size_t found = section.find(text, at);
    ASSERT_NE(found, std::string::npos) << text;
    at = found;
  }
}

TEST_F(EveningDrive, BrowserDrawsMapAndChartFromDiskWithoutNetwork) {
  TempDir browser;
  const std::string url = "file://" + *folder_ / "out/report.html";
  const std::string shot = browser / "shot.png", netlog = browser / "net.json";
  const auto run = page::run_chromium(
      browser / "profile",
      {"--window-size=820,1400", "--hide-scrollbars", "--host-resolver-rules=MAP * ~NOTFOUND",
       "--log-net-log=" + netlog, "--screenshot=" + shot, url});
  if (!run.available) GTEST_SKIP() << "chromium is not on PATH";
  ASSERT_EQ(run.status, 0) << run.err;
  const auto colours = page::png_colours(read_file(shot).value_or(""));
  ASSERT_TRUE(colours) << "screenshot is not a readable PNG";
  // A blank page would show a few colours at most, whereas text edges and drawings give many
  // shades.
  EXPECT_GT(colours->size(), 50u) << "a blank or broken page";
  // The three colours below are matched exactly as 0xRRGGBB, so a changed colour on the page needs
  // the same change here.
  EXPECT_GT(colours->count(0x2e9d4a), 0u) << "no route within the limit on the map";
  EXPECT_GT(colours->count(0xd42a2a), 0u) << "no speeding stretch or limit line";
  EXPECT_GT(colours->count(0x1f5fbf), 0u) << "no speed line in the chart";

  // A second run, with a profile of its own, prints the document as the browser parsed it. It
  // shows that the map and speed line are real elements, which a colour count alone cannot tell.
  const auto dom = page::run_chromium(browser / "profile2", {"--dump-dom", url});
  ASSERT_EQ(dom.status, 0) << dom.err;
  EXPECT_NE(dom.out.find("<svg class=\"map\""), std::string::npos);
  EXPECT_NE(dom.out.find("<polyline class=\"speed\""), std::string::npos);

  // The browser's own service requests are refused by the resolver rule;
  // anything else would have come from the page.
  const std::string log = read_file(netlog).value_or("");
  // An empty log would let the loop below pass without having looked at a single request.
  ASSERT_FALSE(log.empty());
  for (size_t at = log.find("\"url\":\""); at != std::string::npos;
       at = log.find("\"url\":\"", at + 1)) {
    const std::string requested = log.substr(at + 7, log.find('"', at + 7) - at - 7);
    // The host lies between "://" and the next slash. A file URL has nothing there, so its host is
    // empty and it passes by its prefix instead.
    const size_t host_start = requested.find("://") + 3;
    const std::string host =
        requested.substr(host_start, requested.find('/', host_start) - host_start);
    const bool browser_service = host.ends_with("google.com") || host.ends_with("googleapis.com") ||
                                 host.ends_with("gvt1.com");
    EXPECT_TRUE(browser_service || requested.rfind("file://", 0) == 0) << requested;
  }
}

TEST(DriveLibrary, EveryLoadIsADriveAndTheTotalsMatch) {
  // All drives are replayed into the same home folder, so their logs add up as on a machine that
  // is used again and again.
  TempDir folder;
  std::vector<std::string> drives;
  for (const auto& entry : fs::directory_iterator(FERROLT_DRIVES_FOLDER)) {
    if (entry.path().extension() == ".drive") drives.push_back(entry.path());
  }
  // Directory order is unspecified. Sorting fixes the order of the replays, so drives[i], loads[i]
  // and sections[i] speak of the same drive below.
  std::sort(drives.begin(), drives.end());
  for (const std::string& drive : drives) replay(folder / "home", drive);
  receive(folder / "home", folder / "out");
  std::string jsonl;
  for (const auto& entry : fs::directory_iterator(folder / "out/native"))
    jsonl += read_file(entry.path()).value_or("");
  const auto loads = loads_of(jsonl);
  // Fatal because the loop below uses one index for all three lists.
  ASSERT_EQ(loads.size(), drives.size());

  const Report result = report(folder / "out");
  ASSERT_EQ(result.run.status, 0) << result.run.err;
  EXPECT_EQ(result.line["drives"], drives.size());
  expect_summary_matches(page::figures(page::summary_section(result.html)), loads);
  const auto sections = page::drive_sections(result.html);
  ASSERT_EQ(sections.size(), loads.size());
  for (size_t i = 0; i < loads.size(); ++i) {
    SCOPED_TRACE(drives[i]);
    EXPECT_NEAR(page::figures(sections[i]).at("distance_km"), loads[i].distance_km, 1e-6);
    bool has_marker = false;
    for (const auto& record : loads[i].records) has_marker |= !marker_kind(record).empty();
    // A load without such events is left out, because the marker check demands at least one.
    if (has_marker) expect_markers_at_records(sections[i], loads[i]);
  }
  // Gameplay attributes as written, the largest unsigned and a negative one too.
  EXPECT_NE(result.html.find("cookies&#58; 18446744073709551615"), std::string::npos);
  // The sign must survive as well as the full unsigned range above, so both kinds of number have
  // to reach the page unchanged.
  EXPECT_NE(result.html.find("balance&#58; -5"), std::string::npos);
  EXPECT_NE(result.html.find("fine[2]&#58; 300"), std::string::npos);
}

// A straight line of route points more than `limit` metres apart.
double longest_step_m(const std::vector<page::RouteLine>& lines) {
  // The longest distance between neighbouring points within one polyline. Gaps between polylines
  // are not measured, so a properly broken route stays short; no lines at all give 0.
  double longest = 0;
  for (const auto& line : lines) {
    for (size_t i = 0; i + 1 < line.points.size(); ++i)
      longest = std::max(longest, std::hypot(line.points[i + 1].first - line.points[i].first,
                                             line.points[i + 1].second - line.points[i].second));
  }
  return longest;
}

TEST(Breaks, LostPlacementLeavesAGapInsteadOfAJump) {
  TempDir folder;
  // A small replay script: the truck drives at a steady speed, and its placement is withheld
  // between "lost" and "found", which leaves about 200 metres of road without a position.
  write_file(folder / "lost.drive",
             "frame 0 truck.world.placement=0,0,0,270 truck.speed=20 "
             "truck.navigation.speed.limit=25\nstart\nrun 12\nlost\nrun 10\nfound\nrun 12\n");
  replay(folder / "home", folder / "lost.drive");
  receive(folder / "home", folder / "out");
  const Report result = report(folder / "out");
  // 10 s without a position at 20 m/s: the straight road is drawn before
  // and after, not across.
  EXPECT_EQ(page::route_lines(page::drive_sections(result.html).at(0)).size(), 2u);
}

// One sample line as the plugin writes it, with its line end. Speed is in metres per second and
// the odometer in kilometres; by default the sample adds 5 seconds under a known limit and none
// over it.
std::string sample(int64_t t, double x, double z, double speed, double odometer,
                   const std::string& drv = "[5.0,0.0,0.0,0.0]") {
  char text[512];
  // The number of decimals matters beyond looks: the forged-value cases search for texts such as
  // "spd":20.00 and "odo":100.400 in this line.
  std::snprintf(text, sizeof text,
                "{\"t\":%lld,\"type\":\"sample\",\"pos\":[%.2f,10.00,%.2f],\"hdg\":90.0,"
                "\"spd\":%.2f,\"lim\":25.00,\"fuel\":400.00,\"odo\":%.3f,\"gt\":600,"
                "\"dmg\":[0.0,0.0,0.0],\"drv\":%s}\n",
                static_cast<long long>(t), x, z, speed, odometer, drv.c_str());
  return text;
}

// The session goes in unescaped, so a caller who wants a quote inside it must pass it already
// escaped for JSON.
std::string loaded(int64_t t, const std::string& session) {
  return "{\"t\":" + std::to_string(t) + ",\"type\":\"plugin_loaded\",\"format\":1,\"session\":\"" +
         session +
         "\",\"plugin_version\":\"0.5.0\",\"game\":\"American Truck Simulator\",\"game_id\":"
         "\"ats\",\"telemetry_game_version\":\"1.5\"}\n";
}

// `rest` is empty or starts with its own comma, as it is put straight behind the type.
std::string record(int64_t t, const std::string& type, const std::string& rest = "") {
  return "{\"t\":" + std::to_string(t) + ",\"type\":\"" + type + "\"" + rest + "}\n";
}

// One forged line amid a drive of ten samples: the page is still made at
// once, with figures a truck can reach and a bounded chart. Each value
// beyond what a truck can do counts as unknown; a "t" beyond the plugin's
// years makes the line a damaged one.
TEST(ForgedValues, OneLineNeitherStallsThePageNorDistortsIt) {
  struct Case {
    const char* name;
    std::string from, to;  // in the fifth sample's line
    size_t records;        // used records of the drive
  };
  // The drive has 12 records: two opening ones and ten samples. Only the time of 9e18 makes its
  // line unusable and leaves 11; the other cases keep the line and lose at most the forged value.
  const Case cases[] = {
      {"speed 1e20", "\"spd\":20.00", "\"spd\":1e20", 12},
      {"speed -1e20", "\"spd\":20.00", "\"spd\":-1e20", 12},
      {"limit 1e20", "\"lim\":25.00", "\"lim\":1e20", 12},
      {"driving time 1e18", "\"drv\":[5.0,", "\"drv\":[1e18,", 12},
      {"time over the limit 1e18", "0.0,0.0,0.0]", "1e18,1e18,1e18]", 12},
      {"position 1e300", "\"pos\":[400.00,10.00,0.00]", "\"pos\":[1e300,10.00,-1e300]", 12},
      {"odometer 1e20", "\"odo\":100.400", "\"odo\":1e20", 12},
      {"time 9e18", "\"t\":22000", "\"t\":9000000000000000000", 11},
      {"time in 2099", "\"t\":22000", "\"t\":4070908800000", 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string day = loaded(1000, "aa") + record(1000, "started");
    int64_t t = 2000;
    double x = 0, odo = 100;
    // Samples are 5 s, 100 m and 0.1 km apart. The fifth, at i = 4, therefore has t 22000, x 400
    // and odometer 100.4, the values the cases look for.
    for (int i = 0; i < 10; ++i, t += 5000, x += 100, odo += 0.1) {
      std::string line = sample(t, x, 0, 20, odo);
      if (i == 4) {
        const size_t at = line.find(c.from);
        // Guards the cases against a changed line format: without a match nothing would be forged.
        ASSERT_NE(at, std::string::npos) << line;
        line.replace(at, c.from.size(), c.to);
      }
      day += line;
    }
    TempDir folder;
    write_file(folder / "out/native/" + std::string(kDay), day);
    // A page that never ends is cut off here rather than holding the suite.
    Report result;
    // Calls the command directly instead of through report() in order to put a time limit of 300
    // seconds around it; the page is read and checked for unsafe parts by hand below.
    result.run = test::run("/usr/bin/timeout", {"300", FERROLT_PC_BINARY, "report", folder / "out",
                                                "--out", folder / "page.html"});
    ASSERT_EQ(result.run.status, 0) << result.run.out << result.run.err;
    result.html = read_file(folder / "page.html").value_or("");
    EXPECT_EQ(nlohmann::json::parse(result.run.out)["records"], c.records);
    EXPECT_TRUE(page::unsafe_parts(result.html).empty());
    const auto sections = page::drive_sections(result.html);
    ASSERT_EQ(sections.size(), 1u);
    const auto shown = page::figures(sections[0]);
    // 360 km/h is 100 m/s, while the honest samples show 72 km/h.
    EXPECT_LE(shown.at("top_kmh"), 360.0);
    // Nine steps of 0.1 km make 0.9 km. A forged odometer must not add to that, neither on the way
    // up nor on the way back.
    EXPECT_LT(shown.at("distance_km"), 1.0);
    // The two records that are no samples are the load's start and "started": 12 gives 10 samples,
    // 11 gives 9.
    EXPECT_EQ(shown.at("samples"), double(c.records - 2));
    EXPECT_LT(result.html.size(), 64u * 1024);
    size_t axis_texts = 0;
    // Moving on by one after each hit keeps the search from finding the same label again.
    for (size_t at = 0; (at = result.html.find("class=\"axis\"", at)) != std::string::npos; ++at)
      ++axis_texts;
    // At most 39 labels in all. An axis stretched to a forged value would otherwise bring labels
    // without end.
    EXPECT_LE(axis_texts, 13u + 25u + 1u);
    // That time is accepted as a record, so the duration is not held to an hour in this case. For
    // the others the ten samples span 45 seconds.
    if (std::string(c.name) != "time in 2099") {
      EXPECT_LT(shown.at("duration_s"), 3600.0);
    }
  }
}

TEST(Breaks, PauseAndFerryJumpBreakTheLine) {
  TempDir folder;
  std::string day = loaded(1000, "aa") + record(1000, "started");
  int64_t t = 2000;
  double x = 0, odo = 100;
  for (int i = 0; i < 10; ++i, t += 5000, x += 100, odo += 0.1) day += sample(t, x, 0, 20, odo);
  // The pause lasts 60 seconds, and the next sample follows 5 seconds after the restart. The truck
  // itself moves on by only 100 metres, so this break shows in the number of lines and not in the
  // longest step.
  day += record(t, "paused") + record(t + 60000, "started");
  t += 65000;
  for (int i = 0; i < 10; ++i, t += 5000, x += 100, odo += 0.1) day += sample(t, x, 0, 20, odo);
  // Only the position jumps; the odometer goes on in steps of 0.1 km. A line drawn across would be
  // 40,100 metres long, from x 1900 to x 42000.
  x += 40000;  // the ferry
  for (int i = 0; i < 10; ++i, t += 5000, x += 100, odo += 0.1) day += sample(t, x, 0, 20, odo);
  // Written to another folder than the other tests use, so this also shows that the report reads
  // day files from out/proton-ats.
  write_file(folder / "out/proton-ats/" + std::string(kDay), day);
  const Report result = report(folder / "out");
  const auto lines = page::route_lines(page::drive_sections(result.html).at(0));
  EXPECT_LT(longest_step_m(lines), 1000.0);
  // Three stretches of ten samples: one before the pause, one between the
  // pause and the ferry, one after the ferry.
  EXPECT_EQ(lines.size(), 3u);
}

// One day file and what the report must make of it: the drives, the records it used over all
// drives, and the total distance.
struct EdgeCase {
  const char* name;
  std::string day;
  size_t drives;
  size_t records;
  double distance_km;
};

TEST(EdgeCases, DamagedAndOddDayFilesGiveSensibleDrives) {
  // In the first case the load's start, three full samples, the null sample and the harsh record
  // make 6; the dropped line, the unknown type and the cut last line do not count. Its distance
  // runs 50.0 to 50.05 to 50.1 across the null odometer. Two loads add 0.05 and 0.5 km, with the
  // step between their odometers left out. Records before the first start form a drive of their
  // own, and the truck change adds 0.05 km on either side but not the jump to 9000.
  const std::vector<EdgeCase> cases = {
      {"dropped line, partial last line, unknown type, null numbers",
       loaded(1000, "aa") + sample(2000, 0, 0, 10, 50.0) + "{\"type\":\"dropped\",\"count\":7}\n" +
           record(2500, "teleport", ",\"to\":[1,2,3]") + sample(3000, 50, 0, 10, 50.05) +
           "{\"t\":3500,\"type\":\"sample\",\"pos\":[null,1.00,null],\"hdg\":null,\"spd\":null,"
           "\"lim\":null,\"fuel\":null,\"odo\":null,\"gt\":1,\"dmg\":[null,null,null],"
           "\"drv\":[null,null,null,null]}\n" +
           record(3600, "harsh",
                  ",\"kind\":\"brake\",\"peak\":null,\"spd\":null,\"dur\":null,"
                  "\"pos\":[null,null,null]") +
           sample(4000, 100, 0, 10, 50.1) + sample(5000, 150, 0, 10, 60.0).substr(0, 80),
       1, 6, 0.1},
      {"two loads on one day, the second never unloaded",
       loaded(1000, "aa") + sample(2000, 0, 0, 10, 10.0) + sample(7000, 50, 0, 10, 10.05) +
           record(8000, "plugin_unloaded") + loaded(9000, "bb") + sample(10000, 0, 0, 10, 20.0) +
           sample(15000, 50, 0, 10, 20.5),
       2, 7, 0.55},
      {"a load with nothing but its start",
       loaded(1000, "aa") + record(1000, "plugin_ready",
                                   ",\"configuration_events\":true,"
                                   "\"gameplay_events\":true,\"refused_channels\":0"),
       1, 2, 0.0},
      {"records from before the load's start, then damaged lines",
       sample(1000, 0, 0, 10, 5.0) + sample(6000, 50, 0, 10, 5.05) + "{not json\n[1,2]\n" +
           "{\"t\":\"x\",\"type\":\"sample\"}\n\n" + loaded(9000, "cc") +
           sample(10000, 0, 0, 10, 7.0),
       2, 4, 0.05},
      {"a truck change brings another odometer",
       loaded(1000, "aa") + sample(2000, 0, 0, 10, 100.0) + sample(7000, 50, 0, 10, 100.05) +
           record(7500, "truck", ",\"brand\":\"Kenworth\",\"active\":true") +
           sample(8000, 60, 0, 10, 9000.0) + sample(13000, 110, 0, 10, 9000.05),
       1, 6, 0.1},
      {"an empty file", "", 0, 0, 0.0},
  };
  for (const EdgeCase& edge : cases) {
    SCOPED_TRACE(edge.name);
    TempDir folder;
    write_file(folder / "out/native/" + std::string(kDay), edge.day);
    // Not event logs, or not the report's: never read.
    write_file(folder / "out/native/notes.jsonl", loaded(1, "zz"));
    // Each of these holds a valid load start, so reading any one of them would raise the number of
    // drives and fail the case.
    write_file(folder / "out/native/FerroltETS2-live.json", loaded(1, "zz"));
    write_file(folder / "out/game-logs/ats.log", loaded(1, "zz"));
    write_file(folder / "out/photos/FerroltETS2-20261218.jsonl", loaded(1, "zz"));
    const Report result = report(folder / "out");
    ASSERT_EQ(result.run.status, 0) << result.run.out << result.run.err;
    EXPECT_EQ(result.line["drives"], edge.drives);
    EXPECT_EQ(result.line["records"], edge.records);
    const auto summary = page::figures(page::summary_section(result.html));
    EXPECT_NEAR(summary.at("distance_km"), edge.distance_km, 1e-9);
    // The file under photos is named like a day log, yet it counts as the one photo: the folder
    // decides, not the name.
    EXPECT_EQ(summary.at("photos"), 1.0);
    EXPECT_EQ(page::drive_sections(result.html).size(), edge.drives);
    // The closing tag shows that the page was written to its end, even for an empty log.
    EXPECT_NE(result.html.find("</html>"), std::string::npos);
  }
}

TEST(EdgeCases, LoadWithoutUnloadIsMarkedAndReportedAsEnded) {
  TempDir folder;
  // Two samples and no plugin_unloaded, as when the game stops without a proper end.
  write_file(folder / "out/native/" + std::string(kDay),
             loaded(1000, "aa") + sample(2000, 0, 0, 10, 10.0) + sample(7000, 50, 0, 10, 10.05));
  const Report result = report(folder / "out");
  EXPECT_NE(page::drive_sections(result.html).at(0).find("ended without unloading"),
            std::string::npos);
}

TEST(Escaping, TextsFromTheLogsCannotChangeThePage) {
  TempDir folder;
  // Markup is placed in every kind of text the log brings along: session, cargo, both cities, an
  // event id, and the name and value of an attribute. It is escaped for JSON only, so the report
  // reads it as raw markup.
  write_file(folder / "out/native/" + std::string(kDay),
             loaded(1000, "\\\"><script>alert(1)</script>") + sample(2000, 0, 0, 10, 10.0) +
                 record(2100, "job",
                        ",\"cargo\":\"<script>alert(2)</script>\",\"source_city\":\"\\\"><img "
                        "src=x onerror=alert(3)>\",\"destination_city\":\"Tom's <b>\","
                        "\"income\":5,\"active\":true") +
                 record(2200, "gameplay",
                        ",\"id\":\"<style>body{display:none}</style>\",\"attributes\":{\"<a "
                        "href='https://example.com'>\":\"javascript:alert(4)\"}") +
                 sample(7000, 50, 0, 10, 10.05));
  const Report result = report(folder / "out");
  ASSERT_EQ(result.run.status, 0);
  const std::string& html = result.html;
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_EQ(html.find("<img"), std::string::npos);
  EXPECT_EQ(html.find("<b>"), std::string::npos);
  EXPECT_EQ(html.find("<a "), std::string::npos);
  // Searched together with its body, so that a style element belonging to the page itself does not
  // count.
  EXPECT_EQ(html.find("<style>body{display:none}"), std::string::npos);
  // The texts must still be readable in escaped form; leaving them out of the page would satisfy
  // the checks above but not these.
  EXPECT_NE(html.find("&lt;script&gt;alert(2)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(html.find("Tom&#39;s &lt;b&gt;"), std::string::npos);
}

TEST(LongDrive, TenHoursGiveASmallPageWithoutVisibleLoss) {
  TempDir folder;
  // A shell is used for the redirection into the drive file. The single quotes keep a folder name
  // with spaces in one piece.
  const RunResult made = run("/bin/sh", {"-c", std::string(FERROLT_LONG_DRIVE_SCRIPT) +
                                                   " 10 4 > '" + (folder / "long.drive") + "'"});
  ASSERT_EQ(made.status, 0) << made.err;
  replay(folder / "home", folder / "long.drive");
  receive(folder / "home", folder / "out");
  const Report result = report(folder / "out");
  ASSERT_EQ(result.run.status, 0) << result.run.err;
  const auto sections = page::drive_sections(result.html);
  ASSERT_EQ(sections.size(), 1u);
  const auto shown = page::figures(sections[0]);
  EXPECT_GT(shown.at("samples"), 6500.0);
  // 9.5 hours are 34,200 seconds, so half an hour may be missing from the ten that were asked for.
  EXPECT_GT(shown.at("duration_s"), 9.5 * 3600);
  EXPECT_LT(result.html.size(), 2u * 1024 * 1024);
  // Simplified (the evening drive shows every sample stays on the line).
  const auto lines = page::route_lines(sections[0]);
  size_t drawn = 0;
  // Adds up the points of all polylines; a point where two of them meet is counted in both.
  for (const auto& line : lines) drawn += line.points.size();
  // Fewer points than samples proves that the route was thinned out. Without that, the page would
  // grow with each sample.
  EXPECT_LT(drawn, size_t(shown.at("samples")));
}

TEST(CommandLine, UsageMissingFolderAndChosenOutput) {
  TempDir folder;
  // Status 2 stands for wrong usage and 1 for a run that failed. Both report the failure as JSON
  // on standard output, where a calling program can read it.
  const RunResult no_folder = run(FERROLT_PC_BINARY, {"report"});
  EXPECT_EQ(no_folder.status, 2);
  EXPECT_NE(no_folder.out.find("\"ok\":false"), std::string::npos);

  const RunResult missing = run(FERROLT_PC_BINARY, {"report", folder / "nothing-here"});
  EXPECT_EQ(missing.status, 1);
  // This parse throws on anything that is not JSON, so the whole output has to be one valid value.
  const auto failure = nlohmann::json::parse(missing.out);
  EXPECT_EQ(failure["ok"], false);
  EXPECT_TRUE(failure["error"].is_string());

  make_dirs(folder / "out");
  // An empty folder is no error: the run succeeds with 0 drives and a page that says so.
  const Report chosen = report(folder / "out", {"--out", folder / "trip.html"});
  ASSERT_EQ(chosen.run.status, 0) << chosen.run.err;
  EXPECT_EQ(chosen.line["out"], folder / "trip.html");
  EXPECT_EQ(chosen.line["drives"], 0);
  EXPECT_TRUE(exists(folder / "trip.html"));
  // --out replaces the default place; it does not add a second copy there.
  EXPECT_FALSE(exists(folder / "out/report.html"));
  EXPECT_NE(chosen.html.find("No drives were received yet."), std::string::npos);

  // The parent folders do not exist and are not created, so the page cannot be written and the run
  // fails.
  const RunResult unwritable =
      run(FERROLT_PC_BINARY, {"report", folder / "out", "--out", folder / "no/such/page.html"});
  EXPECT_EQ(unwritable.status, 1);
}

}  // namespace
}  // namespace ferrolt::test

namespace ferrolt::test {
namespace {

// What the game reported, in the player's words, with the money in each
// game's currency; attributes the page does not know stay as they were.
TEST(EventWords, GameplayRecordsReadAsSentencesInTheGamesCurrency) {
  struct Case {
    const char* attributes;  // the record after its "t"
    const char* eut2;        // the title and details cells in Euro Truck Simulator 2
    const char* ats;         // and in American Truck Simulator
  };
  // Amounts are grouped by thousands, with a minus sign before the currency. A damage of 0.003
  // reads as 0.3 %. A false auto.park.used is not mentioned, a true one reads "parked
  // automatically", and the ferry's ids are left out beside its names. An unknown event keeps its
  // id as title and its attributes as name and value, with true shown as "yes". Each expected text
  // includes the closing cell tag, so extra details would fail it.
  const Case cases[] = {
      {R"("id":"player.fined","attributes":{"fine.offence":"speeding_camera","fine.amount":300})",
       "<td>Speed camera fine</td><td>€300</td>", "<td>Speed camera fine</td><td>$300</td>"},
      {R"("id":"player.fined","attributes":{"fine.offence":"red_signal","fine.amount":1250})",
       "<td>Fine for running a red light</td><td>€1,250</td>",
       "<td>Fine for running a red light</td><td>$1,250</td>"},
      {R"("id":"player.fined","attributes":{"fine.offence":"parking_on_rails","fine.amount":75})",
       "<td>Fine for parking on rails</td><td>€75</td>",
       "<td>Fine for parking on rails</td><td>$75</td>"},
      {R"("id":"job.delivered","attributes":{"revenue":18340,"earned.xp":620,"cargo.damage":0.003,"auto.park.used":false})",
       "<td>Delivered</td><td>€18,340, 620 XP, cargo damage 0.3 %</td>",
       "<td>Delivered</td><td>$18,340, 620 XP, cargo damage 0.3 %</td>"},
      {R"("id":"job.delivered","attributes":{"revenue":1234567,"auto.park.used":true,"bonus.kind":"night"})",
       "<td>Delivered</td><td>€1,234,567, parked automatically, bonus.kind&#58; night</td>",
       "<td>Delivered</td><td>$1,234,567, parked automatically, bonus.kind&#58; night</td>"},
      {R"("id":"job.cancelled","attributes":{"cancel.penalty":980})",
       "<td>Job cancelled</td><td>penalty €980</td>",
       "<td>Job cancelled</td><td>penalty $980</td>"},
      {R"("id":"player.tollgate.paid","attributes":{"pay.amount":24})", "<td>Toll</td><td>€24</td>",
       "<td>Toll</td><td>$24</td>"},
      {R"("id":"player.use.ferry","attributes":{"pay.amount":180,"source.name":"Calais","target.name":"Dover","source.id":"calais","target.id":"dover"})",
       "<td>Ferry</td><td>Calais to Dover, €180</td>",
       "<td>Ferry</td><td>Calais to Dover, $180</td>"},
      {R"("id":"player.use.train","attributes":{"pay.amount":-5})", "<td>Train</td><td>-€5</td>",
       "<td>Train</td><td>-$5</td>"},
      {R"("id":"player.something.new","attributes":{"odd.key":7,"flag":true})",
       "<td>player.something.new</td><td>odd.key&#58; 7, flag&#58; yes</td>",
       "<td>player.something.new</td><td>odd.key&#58; 7, flag&#58; yes</td>"},
  };
  // Both runs use the same file name and events; only game_id differs, so that alone must choose
  // the currency.
  for (const char* game : {"eut2", "ats"}) {
    TempDir folder;
    std::string log =
        "{\"t\":1797000000000,\"type\":\"plugin_loaded\",\"format\":1,"
        "\"session\":\"s\",\"game_id\":\"" +
        std::string(game) + "\"}\n" + sample(1797000001000, 0, 0, 20, 1000);
    int64_t t = 1797000002000;
    // The cases begin at "id" without a comma, which is added here to follow the type. Each event
    // gets its own millisecond, which keeps their order definite.
    for (const Case& c : cases) log += record(t++, "gameplay", std::string(",") + c.attributes);
    write_file(folder / "out/native/FerroltETS2-20261216.jsonl", log);
    const Report result = report(folder / "out");
    ASSERT_EQ(result.run.status, 0) << result.run.out;
    const std::string section = page::drive_sections(result.html).at(0);
    for (const Case& c : cases) {
      // Compared as std::string, because == on two char pointers would compare addresses.
      const char* expected = std::string(game) == "ats" ? c.ats : c.eut2;
      EXPECT_NE(section.find(expected), std::string::npos) << game << ": " << expected;
    }
  }
}

}  // namespace
}  // namespace ferrolt::test
