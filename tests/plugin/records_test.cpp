// The exact text of every record the core builds.
#include "records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace ferrolt::plugin {
namespace {

// Each expected string below spells this value out, so changing it means changing every one of
// them. It needs more than 32 bits, which also shows that the time is not cut short on its way
// into the text.
constexpr int64_t t = 1700000000000;

// The values are picked for how they round. 1.005 has no exact binary form and lies just below, so
// it is written as 1.00, and -0.001 keeps its sign as -0.00.
TelemetryState driving_truck() {
  TelemetryState telemetry;
  telemetry.x = 1.005;
  telemetry.y = -0.001;
  telemetry.z = 12345.678;
  // A quarter of a full turn, written in degrees: 0.25 * 360 gives 90.0.
  telemetry.heading = 0.25f;
  telemetry.placement_valid = true;
  telemetry.speed = 13.889f;
  telemetry.speed_limit = 0.0f;
  telemetry.fuel = 350.5f;
  telemetry.odometer = 12345.678f;
  telemetry.game_time = 4321;
  // Only the largest wear reaches a record. Here 0.05 occurs twice and gives 0.0500, and the
  // trailer's largest, 0.2, sits in the middle.
  telemetry.truck_wear[0] = 0.01f;
  telemetry.truck_wear[1] = 0.05f;
  telemetry.truck_wear[2] = 0.02f;
  telemetry.truck_wear[3] = 0.05f;
  telemetry.truck_wear[4] = 0.03f;
  telemetry.trailer_wear[0] = 0.1f;
  telemetry.trailer_wear[1] = 0.2f;
  telemetry.trailer_wear[2] = 0.15f;
  telemetry.cargo_damage = 0.0f;
  // Both navigation values are exact halves, which a float can hold. They round to the even
  // neighbour: 15234.5 becomes 15234, while 845.5 becomes 846.
  telemetry.navigation_distance = 15234.5f;
  telemetry.navigation_time = 845.5f;
  telemetry.local_scale = 19.0f;
  telemetry.fuel_range = 1234.56f;
  telemetry.fuel_consumption_average = 0.3456f;
  return telemetry;
}

TEST(RecordsTest, LifecycleRecords) {
  // The version packs the major number into the upper 16 bits and the minor into the lower 16:
  // 0x0001 and 0x0012 give 1.18.
  EXPECT_EQ(build_plugin_loaded(t, "0123456789abcdef0123456789abcdef", "Euro Truck Simulator 2",
                                "eut2", 0x00010012),
            "{\"t\":1700000000000,\"type\":\"plugin_loaded\",\"format\":1,"
            "\"session\":\"0123456789abcdef0123456789abcdef\",\"plugin_version\":\"0.5.0\","
            "\"game\":\"Euro Truck Simulator 2\",\"game_id\":\"eut2\","
            "\"telemetry_game_version\":\"1.18\"}");
  // A null game name becomes an empty string and keeps its key. The major number 0xFFFF must read
  // as 65535, which a signed shift would turn into -1.
  EXPECT_EQ(build_plugin_loaded(t, "s", nullptr, "ats", 0xFFFF0000),
            "{\"t\":1700000000000,\"type\":\"plugin_loaded\",\"format\":1,\"session\":\"s\","
            "\"plugin_version\":\"0.5.0\",\"game\":\"\",\"game_id\":\"ats\","
            "\"telemetry_game_version\":\"65535.0\"}");
  EXPECT_EQ(build_plugin_ready(t, true, false, 21),
            "{\"t\":1700000000000,\"type\":\"plugin_ready\",\"configuration_events\":true,"
            "\"gameplay_events\":false,\"refused_channels\":21}");
  EXPECT_EQ(build_plugin_unloaded(t), "{\"t\":1700000000000,\"type\":\"plugin_unloaded\"}");
  EXPECT_EQ(build_paused(t), "{\"t\":1700000000000,\"type\":\"paused\"}");
  EXPECT_EQ(build_started(t), "{\"t\":1700000000000,\"type\":\"started\"}");
  // This record carries no time, so it takes only the count.
  EXPECT_EQ(build_dropped(4097), "{\"type\":\"dropped\",\"count\":4097}");
}

TEST(RecordsTest, SampleHasEveryKeyWithItsDecimals) {
  // 1.25 is an exact tie and goes to the even 1.2. 0.05 is stored slightly above its decimal value
  // and so goes up to 0.1.
  const double drive[4] = {12.34, 1.25, 0.05, 0.0};
  EXPECT_EQ(build_sample(t, driving_truck(), drive),
            "{\"t\":1700000000000,\"type\":\"sample\",\"pos\":[1.00,-0.00,12345.68],"
            "\"hdg\":90.0,\"spd\":13.89,\"lim\":0.00,\"fuel\":350.50,\"odo\":12345.678,"
            "\"gt\":4321,\"dmg\":[0.0500,0.2000,0.0000],\"drv\":[12.3,1.2,0.1,0.0]}");
}

TEST(RecordsTest, SampleDamageIsTheRunningMaximumInOrder) {
  const double nan = std::nan("");
  struct Case {
    float truck[5];
    float trailer[3];
    float cargo;
    const char* expected;
  };
  // The largest value stands in the middle, at the end and at the start of the arrays, so a loop
  // that misses either end fails. A NaN that survives has no JSON number and is written as null.
  const Case cases[] = {
      {{0.5f, 0.25f, 0.75f, 0.0f, 0.125f}, {0.0f, 0.0f, 0.0f}, 0.5f, "[0.7500,0.0000,0.5000]"},
      // A leading NaN is never replaced; one later on is passed over.
      {{static_cast<float>(nan), 0.5f, 0.5f, 0.5f, 0.5f},
       {0.25f, static_cast<float>(nan), 0.5f},
       static_cast<float>(nan),
       "[null,0.5000,null]"},
      {{0.0f, 0.0f, 0.0f, 0.0f, 1.0f}, {1.0f, 0.0f, 0.0f}, 1.0f, "[1.0000,1.0000,1.0000]"},
  };
  for (const Case& c : cases) {
    // A fresh state for each case keeps one case's wear out of the next.
    TelemetryState telemetry;
    std::copy(std::begin(c.truck), std::end(c.truck), telemetry.truck_wear);
    std::copy(std::begin(c.trailer), std::end(c.trailer), telemetry.trailer_wear);
    telemetry.cargo_damage = c.cargo;
    const double drive[4] = {};
    const std::string sample = build_sample(t, telemetry, drive);
    // Only the tail is compared, as the other members hold defaults that don't matter here. The
    // closing brace in the text still pins dmg and drv as the last two members.
    EXPECT_NE(sample.find(std::string("\"dmg\":") + c.expected + ",\"drv\":[0.0,0.0,0.0,0.0]}"),
              std::string::npos)
        << sample;
  }
}

TEST(RecordsTest, HarshAndRefuel) {
  // 5.125 is an exact tie and rounds to the even 5.12.
  EXPECT_EQ(build_harsh(t, "brake", 3.14159, 22.225, 1.5, -10.0, 5.125, 7.0),
            "{\"t\":1700000000000,\"type\":\"harsh\",\"kind\":\"brake\",\"peak\":3.14,"
            "\"spd\":22.23,\"dur\":1.50,\"pos\":[-10.00,5.12,7.00]}");
  // The litres are not passed in but worked out as after minus before: 170.5 - 120.25 = 50.25.
  EXPECT_EQ(build_refuel(t, 120.25, 170.5, 1.0, 2.0, 3.0),
            "{\"t\":1700000000000,\"type\":\"refuel\",\"liters\":50.25,\"fuel_before\":120.25,"
            "\"fuel_after\":170.50,\"pos\":[1.00,2.00,3.00]}");
}

TEST(RecordsTest, LiveSnapshotShowsRestOnlyOnceKnownAndMarksTheLastOne) {
  // The truck starts without a rest time, so the first snapshot must leave the key out altogether.
  // Once set, a negative value such as -30 is written as it is.
  TelemetryState telemetry = driving_truck();
  EXPECT_EQ(build_live(t, telemetry, false, "eut2"),
            "{\"t\":1700000000000,\"type\":\"live\",\"pos\":[1.00,-0.00,12345.68],\"hdg\":90.0,"
            "\"spd\":13.89,\"lim\":0.00,\"fuel\":350.50,\"range\":1234.6,\"avg\":0.3456,"
            "\"nav_m\":15234,\"nav_s\":846,\"scale\":19.00,\"gt\":4321,\"cargo_dmg\":0.0000,"
            "\"game\":\"eut2\",\"paused\":false}");
  telemetry.rest_stop = -30;
  // The fifth argument adds the unloaded member at the end. The call above leaves it out and gets
  // no such key, not a false one.
  EXPECT_EQ(build_live(t, telemetry, true, "ats", true),
            "{\"t\":1700000000000,\"type\":\"live\",\"pos\":[1.00,-0.00,12345.68],\"hdg\":90.0,"
            "\"spd\":13.89,\"lim\":0.00,\"fuel\":350.50,\"range\":1234.6,\"avg\":0.3456,"
            "\"nav_m\":15234,\"nav_s\":846,\"scale\":19.00,\"rest\":-30,\"gt\":4321,"
            "\"cargo_dmg\":0.0000,\"game\":\"ats\",\"paused\":true,\"unloaded\":true}");
}

// SCS_U32_NIL marks an attribute that is not part of an array. Any other index, 0 included, makes
// it an indexed one.
scs_named_value_t named(const char* name, scs_value_type_t type, scs_u32_t index = SCS_U32_NIL) {
  scs_named_value_t entry{};
  entry.name = name;
  entry.index = index;
  entry.value.type = type;
  return entry;
}

// Only the pointer is stored, so the text must outlive the entry; the string literals used here
// do.
scs_named_value_t text(const char* name, const char* value, scs_u32_t index = SCS_U32_NIL) {
  scs_named_value_t entry = named(name, SCS_VALUE_TYPE_string, index);
  entry.value.value_string.value = value;
  return entry;
}

scs_named_value_t u64(const char* name, uint64_t value) {
  scs_named_value_t entry = named(name, SCS_VALUE_TYPE_u64);
  entry.value.value_u64.value = value;
  return entry;
}

// Pairs the game's attribute name with the key written to the record. The order of this table must
// not show in the output, which follows the attributes.
constexpr AttributeKey job_keys[] = {
    {"cargo.id", "cargo_id"},
    {"delivery.time", "deadline"},
    {"income", "income"},
    {"cargo", "cargo"},
};

TEST(RecordsTest, MappedRecordsFollowTheGamesOrder) {
  // Zeroed, so its name is null, which is what ends an attribute array.
  const scs_named_value_t end{};
  struct Case {
    const char* name;
    std::vector<scs_named_value_t> attributes;  // ended by a null name here
    // Tells a null array pointer apart from an array that holds nothing but the terminator.
    bool null_array;
    const char* members;
  };
  // The name is mapped but the type can't be written, so the entry must be dropped before its key
  // or comma is out.
  scs_named_value_t vector = named("cargo", SCS_VALUE_TYPE_fvector);
  // The active member depends on whether the array has any entry, not on whether one was mapped:
  // two unknown names still give true.
  const Case cases[] = {
      {"no attributes: the job went away", {end}, false, ",\"active\":false"},
      {"null attribute array", {}, true, ",\"active\":false"},
      {"game order, unmapped names ignored",
       {u64("delivery.time", 5000), text("unknown", "x"), text("cargo.id", "apples"), end},
       false,
       ",\"deadline\":5000,\"cargo_id\":\"apples\",\"active\":true"},
      {"indexed attributes ignored",
       {text("cargo.id", "apples", 0), u64("income", 1200), end},
       false,
       ",\"income\":1200,\"active\":true"},
      {"unwritable type leaves no key and no stray comma",
       {vector, u64("income", 7), end},
       false,
       ",\"income\":7,\"active\":true"},
      {"repeated names written twice",
       {u64("income", 1), u64("income", 2), end},
       false,
       ",\"income\":1,\"income\":2,\"active\":true"},
      {"names match exactly",
       {text("Cargo.ID", "x"), text("cargo.id ", "y"), end},
       false,
       ",\"active\":true"},
  };
  for (const Case& c : cases) {
    const std::string record =
        build_mapped_record(t, "job", job_keys, c.null_array ? nullptr : c.attributes.data());
    EXPECT_EQ(record, std::string("{\"t\":1700000000000,\"type\":\"job\"") + c.members + "}")
        << c.name;
  }
}

TEST(RecordsTest, MappedRecordsLookAtTheFirst64AttributesOnly) {
  // The 63 unmapped entries count towards the limit. Income 64 is the 64th entry and is written;
  // income 65 is the 65th and is not.
  std::vector<scs_named_value_t> attributes(63, text("other", "x"));
  attributes.push_back(u64("income", 64));
  attributes.push_back(u64("income", 65));
  attributes.push_back(scs_named_value_t{});
  EXPECT_EQ(build_mapped_record(t, "job", job_keys, attributes.data()),
            "{\"t\":1700000000000,\"type\":\"job\",\"income\":64,\"active\":true}");
}

}  // namespace
}  // namespace ferrolt::plugin
