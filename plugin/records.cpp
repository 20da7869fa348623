/*
 * Turns plain values and the telemetry state into finished JSON texts. A builder fills a local
 * RecordText, and the order of its calls is the byte order of the record, so moving a line changes
 * the output. begin() opens the object and leaves it open, key() brings its own leading comma,
 * end() closes it and take() moves the buffer out. The builders share no state, and a failed
 * allocation comes back as an empty string.
 */
#include "records.h"

#include <new>

#include "record_text.h"

namespace ferrolt::plugin {
namespace {

// The running maximum in order; a later value replaces it only when strictly
// greater, so a leading NaN stays (and is written as null).
template <size_t N>
double largest(const float (&values)[N]) {
  double maximum = values[0];
  for (size_t at = 1; at < N; ++at) {
    // A NaN after the first place compares false and is passed over: {0.1, NaN, 0.3} gives 0.3,
    // while {NaN, 0.5} gives NaN.
    if (values[at] > maximum) maximum = values[at];
  }
  return maximum;
}

// A quarter turn, 0.25, gives 90.0. The result is not wrapped, so an input of 1.0 gives 360.0 and
// not 0.
double degrees(float heading_turns) {
  return static_cast<double>(heading_turns) * 360.0;
}

}  // namespace

std::string build_header_record(int64_t t, std::string_view type) noexcept {
  try {
    RecordText record;
    record.begin(t, type).end();
    return record.take();
  } catch (...) {
    // An exception leaving a noexcept function would call std::terminate and take the whole
    // process down, so it ends here.
    return {};
  }
}

std::string build_plugin_loaded(int64_t t, std::string_view session, const char* game_name,
                                std::string_view game_id, scs_u32_t game_version) noexcept {
  try {
    std::string version;
    // The high half is the major number and the low half the minor: 0x0001000E becomes "1.14". The
    // parts are joined as text, not as a decimal fraction, so minor 5 gives "1.5" and minor 50
    // gives "1.50".
    append_unsigned(version, game_version >> 16);
    version.push_back('.');
    append_unsigned(version, game_version & 0xFFFFu);

    RecordText record;
    record.begin(t, "plugin_loaded");
    record.key("format").integer(record_format);
    record.key("session").string(session);
    record.key("plugin_version").string(plugin_version);
    // Picks the const char* overload, which accepts null. game_id is already a string_view, so a
    // null pointer has to be dealt with before the call.
    record.key("game").string(game_name);
    record.key("game_id").string(game_id);
    record.key("telemetry_game_version").string(version);
    return record.end().take();
  } catch (...) {
    return {};
  }
}

std::string build_plugin_ready(int64_t t, bool configuration_events, bool gameplay_events,
                               uint32_t refused_channels) noexcept {
  try {
    RecordText record;
    record.begin(t, "plugin_ready");
    record.key("configuration_events").boolean(configuration_events);
    record.key("gameplay_events").boolean(gameplay_events);
    record.key("refused_channels").integer(refused_channels);
    return record.end().take();
  } catch (...) {
    return {};
  }
}

std::string build_plugin_unloaded(int64_t t) noexcept {
  return build_header_record(t, "plugin_unloaded");
}
std::string build_paused(int64_t t) noexcept {
  return build_header_record(t, "paused");
}
std::string build_started(int64_t t) noexcept {
  return build_header_record(t, "started");
}

// The array reference fixes the length of drive_seconds at four when compiling; a bare pointer
// would not be accepted.
std::string build_sample(int64_t t, const TelemetryState& telemetry,
                         const double (&drive_seconds)[4]) noexcept {
  try {
    RecordText record;
    record.begin(t, "sample");
    record.key("pos").position(telemetry.x, telemetry.y, telemetry.z);
    record.key("hdg").fixed(degrees(telemetry.heading), 1);
    record.key("spd").fixed(telemetry.speed, 2);
    record.key("lim").fixed(telemetry.speed_limit, 2);
    record.key("fuel").fixed(telemetry.fuel, 2);
    record.key("odo").fixed(telemetry.odometer, 3);
    record.key("gt").integer(telemetry.game_time);
    // Array elements get no comma from key(), so the separators are written by hand. Truck wear
    // {0.01, 0.05, 0, 0, 0}, no trailer wear and cargo damage 0.01 give [0.0500,0.0000,0.0100].
    record.key("dmg").raw('[');
    record.fixed(largest(telemetry.truck_wear), 4).raw(',');
    record.fixed(largest(telemetry.trailer_wear), 4).raw(',');
    record.fixed(telemetry.cargo_damage, 4).raw(']');
    record.key("drv").raw('[');
    for (int at = 0; at < 4; ++at) {
      if (at > 0) record.raw(',');
      record.fixed(drive_seconds[at], 1);
    }
    record.raw(']');
    return record.end().take();
  } catch (...) {
    return {};
  }
}

std::string build_harsh(int64_t t, std::string_view kind, double peak, double start_speed,
                        double duration, double x, double y, double z) noexcept {
  try {
    RecordText record;
    record.begin(t, "harsh");
    record.key("kind").string(kind);
    record.key("peak").fixed(peak, 2);
    record.key("spd").fixed(start_speed, 2);
    record.key("dur").fixed(duration, 2);
    record.key("pos").position(x, y, z);
    return record.end().take();
  } catch (...) {
    return {};
  }
}

std::string build_refuel(int64_t t, double fuel_before, double fuel_after, double x, double y,
                         double z) noexcept {
  try {
    RecordText record;
    record.begin(t, "refuel");
    // The difference is taken from the unformatted values, so its last digit may differ from
    // subtracting the two written amounts. It is not clamped: a lower fuel_after gives a negative
    // number.
    record.key("liters").fixed(fuel_after - fuel_before, 2);
    record.key("fuel_before").fixed(fuel_before, 2);
    record.key("fuel_after").fixed(fuel_after, 2);
    record.key("pos").position(x, y, z);
    return record.end().take();
  } catch (...) {
    return {};
  }
}

bool attributes_active(const scs_named_value_t* attributes) noexcept {
  // The null test has to come first, since the second test reads through the pointer.
  return attributes != nullptr && attributes[0].name != nullptr;
}

std::string build_mapped_record(int64_t t, std::string_view type, std::span<const AttributeKey> map,
                                const scs_named_value_t* attributes) noexcept {
  try {
    RecordText record;
    record.begin(t, type);
    if (attributes != nullptr) {
      // The limit is tested before the name, so entry 64 is never read and a full array of 64
      // needs no terminator. A shorter array must end with a null name.
      for (int at = 0; at < mapped_attribute_limit && attributes[at].name != nullptr; ++at) {
        const scs_named_value_t& attribute = attributes[at];
        if (attribute.index != SCS_U32_NIL) continue;
        const std::string_view name = attribute.name;
        // The first row with this name wins. A name the map lacks adds nothing, and a name the
        // game repeats writes its key again.
        for (const AttributeKey& entry : map) {
          if (entry.game_name != name) continue;
          // The key goes in first; a value that cannot be written takes it
          // back out again.
          const size_t before = record.size();
          record.key(entry.output_key);
          // value() appends nothing when it fails, so only the key has to go. With 40 bytes before
          // and ,"cargo": adding 9, the text is cut from 49 back to 40.
          if (!record.value(attribute.value)) record.truncate(before);
          break;
        }
      }
    }
    // Depends on the first entry alone, so it can be true although no attribute was mapped or
    // written.
    record.key("active").boolean(attributes_active(attributes));
    return record.end().take();
  } catch (...) {
    return {};
  }
}

std::string build_live(int64_t t, const TelemetryState& telemetry, bool paused,
                       std::string_view game_id, bool unloaded) noexcept {
  try {
    RecordText record;
    record.begin(t, "live");
    record.key("pos").position(telemetry.x, telemetry.y, telemetry.z);
    record.key("hdg").fixed(degrees(telemetry.heading), 1);
    record.key("spd").fixed(telemetry.speed, 2);
    record.key("lim").fixed(telemetry.speed_limit, 2);
    record.key("fuel").fixed(telemetry.fuel, 2);
    record.key("range").fixed(telemetry.fuel_range, 1);
    record.key("avg").fixed(telemetry.fuel_consumption_average, 4);
    record.key("nav_m").fixed(telemetry.navigation_distance, 0);
    record.key("nav_s").fixed(telemetry.navigation_time, 0);
    record.key("scale").fixed(telemetry.local_scale, 2);
    // The key is left out until a value has arrived; zero and other negative values are still
    // written.
    if (telemetry.rest_stop != TelemetryState::no_rest_stop) {
      record.key("rest").integer(telemetry.rest_stop);
    }
    record.key("gt").integer(telemetry.game_time);
    record.key("cargo_dmg").fixed(telemetry.cargo_damage, 4);
    record.key("game").string(game_id);
    record.key("paused").boolean(paused);
    if (unloaded) record.key("unloaded").boolean(true);
    return record.end().take();
  } catch (...) {
    return {};
  }
}

std::string build_dropped(uint64_t count) noexcept {
  try {
    // Built on a plain string because RecordText::begin() would put "t" first. A count of 3 gives
    // {"type":"dropped","count":3}.
    std::string text = "{\"type\":\"dropped\",\"count\":";
    append_unsigned(text, count);
    text.push_back('}');
    return text;
  } catch (...) {
    return {};
  }
}

}  // namespace ferrolt::plugin
