// The built plugin loaded by the test game host and played by the input:
// init parameters, then a random order of pauses, frames, channel values of
// any type, and configuration and gameplay events whose attributes have
// random names, indexes, types and texts (long and not UTF-8 included).
// Property: no crash, no hang, and every line of the event log is one JSON
// object that begins with the record header, or a "dropped" record.
#include <dirent.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "common/sys.h"
#include "fuzz_check.h"
#include "game_host.h"

namespace {

using ferrolt::test::Attribute;
using ferrolt::test::GameHost;

// attribute() picks from this table about half the time, so the plugin often meets names a game
// would use rather than random ones. The pick depends on the table's size: adding an entry changes
// which name a saved input produces.
constexpr const char* kAttributeNames[] = {"brand",
                                           "brand_id",
                                           "cargo",
                                           "cargo.id",
                                           "cargo.mass",
                                           "cargo.loaded",
                                           "income",
                                           "deadline",
                                           "delivery.time",
                                           "destination.city",
                                           "destination.company",
                                           "source.city",
                                           "source.company",
                                           "planned_distance.km",
                                           "is.special.job",
                                           "job.market",
                                           "fuel.capacity",
                                           "id",
                                           "name",
                                           "plate",
                                           "body.type",
                                           "chain.type",
                                           "cargo.accessory.id",
                                           "fine.amount"};
constexpr const char* kConfigurationIds[] = {"job",     "truck",      "trailer.0", "bus_job",
                                             "trailer", "substances", "controls"};
constexpr const char* kGameplayIds[] = {"job.delivered", "job.cancelled", "player.fined",
                                        "player.tollgate.paid", "player.use.ferry"};

// Set once by LLVMFuzzerInitialize before any input runs; remove_logs() and event_log_lines() both
// read it.
std::string log_folder;

// Empties the folder before each input, so that event_log_lines() later sees only what that input
// wrote. A folder that does not exist yet makes opendir return null, and there is nothing to do.
void remove_logs() {
  if (DIR* folder = opendir(log_folder.c_str())) {
    while (const dirent* entry = readdir(folder)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") unlink((log_folder + "/" + name).c_str());
    }
    closedir(folder);
  }
}

// Collects the lines of every matching log file without their newlines. Files come in readdir
// order, which is not sorted, so the result says nothing about time order; check_line() judges
// each line alone.
std::vector<std::string> event_log_lines() {
  std::vector<std::string> lines;
  if (DIR* folder = opendir(log_folder.c_str())) {
    while (const dirent* entry = readdir(folder)) {
      const std::string name = entry->d_name;
      if (!name.starts_with("FerroltETS2-") || !name.ends_with(".jsonl")) continue;
      std::ifstream file(log_folder + "/" + name, std::ios::binary);
      std::stringstream bytes;
      bytes << file.rdbuf();
      const std::string text = bytes.str();
      // The split below depends on this. With a final newline, find() always succeeds: "a\nb\n"
      // moves `at` through 0, 2 and 4 and ends. Without one, `end` would be npos, `end + 1` would
      // wrap to 0 and the loop would start over without end.
      FUZZ_CHECK(text.empty() || text.back() == '\n');
      size_t at = 0;
      while (at < text.size()) {
        const size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
      }
    }
    closedir(folder);
  }
  return lines;
}

// Checks the raw text as well as the parsed value, because parsing alone does not show the order
// of the members. utf8_lossy comes first since the JSON parser rejects invalid UTF-8, and the
// `false` argument makes a parse error a discarded value instead of an exception.
void check_line(const std::string& line) {
  // Game texts pass through byte for byte, so only the structure is checked.
  const auto value = nlohmann::json::parse(ferrolt::utf8_lossy(line), nullptr, false);
  FUZZ_CHECK(!value.is_discarded() && value.is_object());
  if (line.starts_with("{\"type\":\"dropped\",\"count\":")) {
    FUZZ_CHECK(value.size() == 2 && value["count"].is_number_unsigned());
    return;
  }
  FUZZ_CHECK(line.starts_with("{\"t\":"));
  const size_t type = line.find(",\"type\":\"");
  FUZZ_CHECK(type != std::string::npos);
  // Index 5 is the first character after `{"t":`. In `{"t":12,"type":"paused"}` the search gives
  // 7, so characters 5 and 6 are checked. This also proves that "type" directly follows the time,
  // as any member between them would bring in other characters.
  for (size_t i = 5; i < type; ++i)
    FUZZ_CHECK(line[i] == '-' || (line[i] >= '0' && line[i] <= '9'));
  FUZZ_CHECK(value["t"].is_number_integer() && value["type"].is_string());
}

// One time in four the text is a single byte repeated up to 600 times, which gives long texts for
// very little input; otherwise it is up to 300 bytes taken from the input.
std::string text(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange(0, 3)) {
    case 0:
      return std::string(input.ConsumeIntegralInRange<size_t>(0, 600),
                         static_cast<char>(input.ConsumeIntegral<uint8_t>()));
    default:
      return input.ConsumeRandomLengthString(300);
  }
}

// Fills the value's union from its start with raw input, whatever the type says. Near the end of
// the input ConsumeBytes may return fewer bytes, or none; the rest then stays zero from the
// initialisation.
scs_value_t value(FuzzedDataProvider& input, scs_value_type_t type) {
  scs_value_t value{};
  value.type = type;
  const auto raw = input.ConsumeBytes<uint8_t>(sizeof value.value_dplacement);
  if (!raw.empty()) std::memcpy(&value.value_bool, raw.data(), raw.size());
  // Random bytes must not remain as a string pointer, because the reader would follow it.
  // attribute() supplies real text separately.
  if (type == SCS_VALUE_TYPE_string) value.value_string.value = nullptr;
  return value;
}

Attribute attribute(FuzzedDataProvider& input) {
  Attribute attribute;
  attribute.name =
      input.ConsumeBool() ? std::string(input.PickValueInArray(kAttributeNames)) : text(input);
  attribute.index = input.ConsumeBool() ? SCS_U32_NIL : input.ConsumeIntegralInRange(0u, 20u);
  const auto type = input.ConsumeIntegralInRange<scs_value_type_t>(0, 14);
  attribute.value = value(input, type);
  // One string attribute in eight gets no text here and keeps the null pointer set by value().
  if (type == SCS_VALUE_TYPE_string && input.ConsumeIntegralInRange(0, 7) != 0) {
    attribute.text = text(input);
  }
  return attribute;
}

// Gives no id one time in six, random text one time in six, and otherwise a known id from the
// table that matches the kind of event.
std::optional<std::string> event_id(FuzzedDataProvider& input, bool configuration) {
  switch (input.ConsumeIntegralInRange(0, 5)) {
    case 0:
      return std::nullopt;
    case 1:
      return text(input);
    default:
      return configuration ? input.PickValueInArray(kConfigurationIds)
                           : input.PickValueInArray(kGameplayIds);
  }
}

// Call only after a successful init: the channel names come from the registrations the host has
// accepted by then, so a refused channel is never sent a value.
void play(GameHost& host, FuzzedDataProvider& input) {
  uint64_t time = 0;
  std::vector<std::string> channels;
  for (const auto& registration : host.channel_registrations()) {
    if (registration.accepted) channels.push_back(registration.name);
  }
  // Both limits matter. An exhausted provider keeps returning the lowest value of a range, which
  // would mean endless pauses, and the cap of 400 bounds the time a long input can take.
  for (int step = 0; step < 400 && input.remaining_bytes() > 0; ++step) {
    switch (input.ConsumeIntegralInRange(0, 9)) {
      case 0:
        host.pause();
        break;
      case 1:
        host.start();
        break;
      case 2:
        time += input.ConsumeIntegralInRange<uint64_t>(0, 10000000);
        // Time normally moves forward by at most 10000000, but one frame in sixteen jumps to an
        // arbitrary value, which may lie before the last one.
        if (input.ConsumeIntegralInRange(0, 15) == 0) time = input.ConsumeIntegral<uint64_t>();
        host.frame_start(time, input.ConsumeIntegral<uint32_t>(), time, time);
        break;
      case 3:
        host.frame_end();
        break;
      case 4:
      case 5: {
        // With no accepted channel, `size() - 1` below would wrap around.
        if (channels.empty()) break;
        const std::string& name =
            channels[input.ConsumeIntegralInRange<size_t>(0, channels.size() - 1)];
        if (input.ConsumeIntegralInRange(0, 9) == 0) {
          host.channel(name, nullptr);
        } else {
          // Three values in four are floats, the type most channels register with; the rest may
          // have any type, to exercise the type checks in the callbacks.
          const auto type = input.ConsumeIntegralInRange(0, 3) == 0
                                ? input.ConsumeIntegralInRange<scs_value_type_t>(0, 14)
                                : SCS_VALUE_TYPE_float;
          scs_value_t typed = value(input, type);
          // These two channels do not take floats, so the draw above would seldom give them a type
          // they accept. Only the type tag changes; the bytes already drawn stay.
          if (name == "truck.world.placement" && input.ConsumeBool()) {
            typed.type = SCS_VALUE_TYPE_dplacement;
          } else if (name == "game.time" && input.ConsumeBool()) {
            typed.type = SCS_VALUE_TYPE_u32;
          }
          host.channel(name, &typed);
        }
        break;
      }
      case 6:
      case 7:
      case 8: {
        const bool configuration = input.ConsumeBool();
        const auto id = event_id(input, configuration);
        std::vector<Attribute> attributes;
        const size_t count = input.ConsumeIntegralInRange<size_t>(0, 12);
        for (size_t i = 0; i < count; ++i) attributes.push_back(attribute(input));
        const bool with_attributes = input.ConsumeIntegralInRange(0, 15) != 0;
        if (configuration) {
          host.configuration(id, attributes, with_attributes);
        } else {
          host.gameplay(id, attributes, with_attributes);
        }
        break;
      }
      default:
        host.placement(input.ConsumeFloatingPoint<double>(), input.ConsumeFloatingPoint<double>(),
                       input.ConsumeFloatingPoint<double>(), input.ConsumeFloatingPoint<float>());
    }
  }
}

}  // namespace

// Runs once, before the first input and so before the static GameHost is built, which lets the
// plugin see the changed environment. log_folder must name the place where the plugin writes below
// XDG_DATA_HOME: if the two differ, no lines are found and the line checks pass without testing
// anything.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* base = getenv("FERROLT_FUZZ_DIR");
  std::string pattern = std::string(base ? base : "/tmp") + "/ferrolt-plugin-fuzz-XXXXXX";
  // mkdtemp replaces the X characters in `pattern` itself, so this must come before the path is
  // used. Each process gets its own folder and cannot disturb another's logs.
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  setenv("XDG_DATA_HOME", pattern.c_str(), 1);
  setenv("HOME", pattern.c_str(), 1);
  log_folder = pattern + "/Ferrolt/logs";
  return 0;
}

// The host lives across inputs, so traces of the previous one are cleared first: its files and its
// earlier loads. The logs are read only after shutdown, and also when init fails, since whatever
// was written must still be well formed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static GameHost host;
  FuzzedDataProvider input(data, size);
  remove_logs();
  host.forget_earlier_loads();

  ferrolt::test::GameParams params;
  params.game_id = input.ConsumeIntegralInRange(0, 7) == 0
                       ? std::optional<std::string>(text(input))
                       : std::optional<std::string>(input.ConsumeBool() ? "eut2" : "ats");
  if (input.ConsumeIntegralInRange(0, 7) == 0) params.game_name = text(input);
  params.game_version = input.ConsumeIntegral<uint32_t>();
  if (input.ConsumeIntegralInRange(0, 15) == 0)
    params.api_version = input.ConsumeIntegral<uint32_t>();
  // Must be set before init, so that the refusal is in place when the plugin registers its
  // channels.
  if (input.ConsumeIntegralInRange(0, 7) == 0) {
    host.refuse_channel(input.ConsumeBool() ? "truck.speed" : "truck.world.placement");
  }
  const scs_result_t result = host.init(params);
  if (result == SCS_RESULT_ok) {
    play(host, input);
    host.shutdown();
  }
  for (const std::string& line : event_log_lines()) check_line(line);
  return 0;
}
