// Configuration and gameplay events replayed into the built plugin: the job,
// truck, trailer, bus job and gameplay records they leave, byte for byte
// after "t".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin_drive.h"

namespace ferrolt::test::replay {
namespace {

// "a0", "a1", …: built by appending (GCC 12 warns falsely about
// "literal" + std::string at -O3).
std::string numbered(int at) {
  std::string name = "a";
  name += std::to_string(at);
  return name;
}

// The record's text after its "t" member: {"t":…, is cut off.
std::string after_time(const LoggedRecord& record) {
  return record.line.substr(record.line.find(",\"type\""));
}

TEST(ConfigurationEvents, JobTruckAndTrailerHaveTheMappedKeysInTheGamesOrder) {
  PluginDrive drive;
  drive.play_drive("job.drive");
  drive.finish();

  const auto records = drive.drive_records();
  // trailer.1, a plain "trailer" and "substances" leave nothing.
  ASSERT_EQ(types_of(records), (std::vector<std::string>{"truck", "trailer", "job", "started",
                                                         "sample", "sample", "job", "bus_job"}));
  // Not mapped (wheel.count, license.plate) or indexed (brand[0]): left out.
  EXPECT_EQ(after_time(records[0]),
            R"(,"type":"truck","id":"vehicle.scania.s_2016","brand_id":"scania","brand":"Scania",)"
            R"("name":"S","fuel_capacity":1400.0000,"active":true})");
  EXPECT_EQ(
      after_time(records[1]),
      R"(,"type":"trailer","id":"trailer.scs.box","name":"Box Trailer","chain_type":"single",)"
      R"("brand_id":"krone","brand":"Krone","body_type":"dryvan",)"
      R"("cargo_accessory_id":"cargo.apples","active":true})");
  EXPECT_EQ(after_time(records[2]),
            R"(,"type":"job","cargo_id":"apples","cargo":"Apples","cargo_mass":12000.0000,)"
            R"("source_city_id":"berlin","source_city":"Berlin","source_company_id":"tradeaux",)"
            R"("source_company":"Tradeaux","destination_city_id":"praha",)"
            R"("destination_city":"Praha","destination_company_id":"posped",)"
            R"("destination_company":"Posped","income":18340,"deadline":1620,)"
            R"("planned_distance_km":350,"market":"freight_market","special":false,)"
            R"("cargo_loaded":true,"active":true})");
  // The job withdrawn, and a bus job configuration without attributes.
  EXPECT_EQ(after_time(records[6]), R"(,"type":"job","active":false})");
  EXPECT_EQ(after_time(records[7]), R"(,"type":"bus_job","attributes":{},"active":false})");
}

TEST(ConfigurationEvents, MappedRecordsFollowTheGameAndTheAttributeArray) {
  struct Case {
    const char* step;
    const char* expected;  // after "t"; empty: no record
  };
  const Case cases[] = {
      {"config job delivery.time:u32=90 unknown=x cargo.id=fish",
       R"(,"type":"job","deadline":90,"cargo_id":"fish","active":true})"},
      {"config job cargo.id=a cargo.id=b",
       R"(,"type":"job","cargo_id":"a","cargo_id":"b","active":true})"},
      {"config job @null", R"(,"type":"job","active":false})"},
      {"config truck id[0]=ignored", R"(,"type":"truck","active":true})"},
      {"config truck brand:fvector=1,2,3 name=FH", R"(,"type":"truck","name":"FH","active":true})"},
      {"config trailer.0", R"(,"type":"trailer","active":false})"},
      {"config Job cargo.id=a", ""},
      {"config trailer.1 id=a", ""},
      {"config @null id=a", ""},
      {"config bus_job @null", R"(,"type":"bus_job","attributes":{},"active":false})"},
      {"config bus_job route=\"City 1\" stop[3]:u32=7 driver.plate=X",
       R"(,"type":"bus_job","attributes":{"route":"City 1","stop[3]":7},"active":true})"},
  };
  for (const auto& c : cases) {
    PluginDrive drive;
    drive.play(c.step);
    drive.finish();
    const auto records = drive.drive_records();
    if (*c.expected == '\0') {
      EXPECT_TRUE(records.empty()) << c.step;
      continue;
    }
    ASSERT_EQ(records.size(), 1u) << c.step;
    EXPECT_EQ(after_time(records[0]), c.expected) << c.step;
  }
}

TEST(GameplayEvents, AreWrittenWithTheirAttributesLeavingOutPlatesAndVectors) {
  PluginDrive drive;
  drive.play_drive("gameplay.drive");
  drive.finish();

  const auto gameplay = drive.records_of("gameplay");
  ASSERT_EQ(gameplay.size(), 6u);
  const std::vector<std::string> expected = {
      R"(,"type":"gameplay","id":"player.fined","attributes":{"fine.offence":"speeding",)"
      R"("fine.amount":250,"fine[2]":300}})",
      R"(,"type":"gameplay","id":"player.tollgate.paid","attributes":{"pay.amount":12}})",
      R"(,"type":"gameplay","id":"player.use.ferry","attributes":{"pay.amount":180,)"
      R"("source.name":"Calais \"Port\"","target.name":"Dover\tline","source.id":"calais",)"
      R"("target.id":"dover"}})",
      R"(,"type":"gameplay","id":"job.delivered","attributes":{"revenue":18340,"earned.xp":620,)"
      R"("cargo.damage":0.0125,"distance.km":350.5000,"delivery.time":1400,)"
      R"("auto.park.used":false,"auto.load.used":true,"odometer":183752.1235,)"
      R"("cookies":18446744073709551615,"balance":-5}})",
      R"(,"type":"gameplay","id":"player.use.train","attributes":{}})",
      R"(,"type":"gameplay","id":"","attributes":{"note":""}})",
  };
  for (size_t at = 0; at < expected.size(); ++at) {
    EXPECT_EQ(after_time(gameplay[at]), expected[at]) << at;
  }
  // They come in between the samples, as the game sent them.
  EXPECT_EQ(types_of(drive.drive_records()),
            (std::vector<std::string>{"started", "sample", "gameplay", "gameplay", "gameplay",
                                      "gameplay", "gameplay", "gameplay", "sample"}));
}

TEST(GameplayEvents, OnlyTheFirstAttributesUpToTheLimitAreExamined) {
  struct Case {
    const char* step;
    int limit;
  };
  for (const auto& c : {Case{"gameplay many", 64}, Case{"config bus_job", 256}}) {
    // a0 … a(limit+5); a3 is a plate and a5 a vector: they still count.
    std::string step = c.step;
    for (int at = 0; at < c.limit + 6; ++at) {
      const std::string name = numbered(at);
      if (at == 3) {
        step += " " + name + ".plate=X";
      } else if (at == 5) {
        step += " " + name + ":fvector=1,2,3";
      } else {
        step += " " + name + ":s32=" + std::to_string(at);
      }
    }
    PluginDrive drive;
    drive.play(step);
    drive.finish();
    const auto records = drive.drive_records();
    ASSERT_EQ(records.size(), 1u) << c.step;
    const auto& attributes = records[0].json.at("attributes");
    EXPECT_EQ(attributes.size(), static_cast<size_t>(c.limit - 2)) << c.step;
    EXPECT_TRUE(attributes.contains(numbered(c.limit - 1))) << c.step;
    EXPECT_FALSE(attributes.contains(numbered(c.limit))) << c.step;
    EXPECT_FALSE(attributes.contains("a3.plate")) << c.step;
  }
}

TEST(GameplayEvents, KeysAreEscapedAndCutAt256Bytes) {
  const std::string long_name(300, 'k');
  PluginDrive drive;
  // Built by appending, which GCC 12 does not misjudge as an impossible copy.
  std::string line = "gameplay odd \"tab\\tquote\\\"\":u32=1 ";
  line.append(long_name).append("[7]:u32=2 plate=X last:u32=3");
  drive.play(line);
  drive.finish();
  const auto records = drive.records_of("gameplay");
  ASSERT_EQ(records.size(), 1u);
  std::string expected = R"(,"type":"gameplay","id":"odd","attributes":{"tab\tquote\"":1,")";
  expected.append(256, 'k').append(R"(":2,"last":3}})");
  EXPECT_EQ(after_time(records[0]), expected);
}

TEST(ConfigurationEvents, TruckChangeEndsDrivingEventsInProgressSilently) {
  // A hard braking and a refuelling in progress when the truck changes; the
  // same drive without the change records both (the control).
  const std::string before = R"(
frame 0 truck.world.placement=0,0,0,270 truck.speed=25 truck.fuel.amount=100 local.scale=60
start
run 2
run 1 accel=-4 refuel=20
)";
  const std::string after = "run 4\n";
  struct Case {
    const char* change;
    std::vector<std::string> types;
  };
  const Case cases[] = {
      {"", {"started", "sample", "harsh", "sample", "refuel"}},
      {"config truck brand=Volvo\n", {"started", "sample", "truck", "sample"}},
      {"config truck\n", {"started", "sample", "truck", "sample"}},
  };
  for (const auto& c : cases) {
    PluginDrive drive;
    drive.play(before + c.change + after);
    drive.finish();
    // The samples go on at their interval: the sample memory stays.
    EXPECT_EQ(types_of(drive.drive_records()), c.types) << c.change;
  }
}

}  // namespace
}  // namespace ferrolt::test::replay
