/*
 * Turns configuration and gameplay events into single record texts. "job", "truck" and "trailer.0"
 * go through fixed key maps, while "bus_job" and gameplay events copy their attribute list
 * generically, and only that generic path filters out plates here. Both builders are noexcept and
 * give an empty text when building fails.
 */
#include "game_events.h"

#include <cstring>
#include <string_view>

namespace ferrolt::plugin {

namespace {

// Each pair holds the game's attribute name, then the record's key, which may differ:
// "delivery.time" becomes "deadline". No plate filter runs in this file for mapped records, so a
// plate name must not be added to any of these maps.
constexpr AttributeKey job_map[] = {
    {"cargo.id", "cargo_id"},
    {"cargo", "cargo"},
    {"cargo.mass", "cargo_mass"},
    {"source.city.id", "source_city_id"},
    {"source.city", "source_city"},
    {"source.company.id", "source_company_id"},
    {"source.company", "source_company"},
    {"destination.city.id", "destination_city_id"},
    {"destination.city", "destination_city"},
    {"destination.company.id", "destination_company_id"},
    {"destination.company", "destination_company"},
    {"income", "income"},
    {"delivery.time", "deadline"},
    {"planned_distance.km", "planned_distance_km"},
    {"job.market", "market"},
    {"is.special.job", "special"},
    {"cargo.loaded", "cargo_loaded"},
};

constexpr AttributeKey truck_map[] = {
    {"id", "id"},     {"brand_id", "brand_id"},           {"brand", "brand"},
    {"name", "name"}, {"fuel.capacity", "fuel_capacity"},
};

constexpr AttributeKey trailer_map[] = {
    {"id", "id"},
    {"name", "name"},
    {"brand_id", "brand_id"},
    {"brand", "brand"},
    {"body.type", "body_type"},
    {"chain.type", "chain_type"},
    {"cargo.accessory.id", "cargo_accessory_id"},
};

// A null text equals nothing, so a null configuration id ends as an unrecorded one.
bool equals(const char* text, const char* expected) {
  return text != nullptr && std::strcmp(text, expected) == 0;
}

}  // namespace

std::span<const AttributeKey> job_attribute_map() {
  return job_map;
}
std::span<const AttributeKey> truck_attribute_map() {
  return truck_map;
}
std::span<const AttributeKey> trailer_attribute_map() {
  return trailer_map;
}

// Matches "plate" anywhere in the name, case-sensitively, so "license.plate.country" is dropped as
// well as "license.plate". The name must not be null.
bool is_plate_attribute(const char* name) {
  return std::strstr(name, "plate") != nullptr;
}

bool is_truck_configuration(const char* id) {
  return equals(id, "truck");
}

void append_attributes(RecordText& record, const scs_named_value_t* attributes, int limit) {
  record.raw(",\"attributes\":{");
  int examined = 0;
  bool first = true;
  std::string indexed_key;
  for (const scs_named_value_t* entry = attributes; entry != nullptr && entry->name != nullptr;
       ++entry) {
    // Skipped entries count too: with a limit of 64 and two plates among the first 64, at most 62
    // members are written.
    if (++examined > limit) break;
    if (is_plate_attribute(entry->name)) continue;
    // The member goes in whole and is taken back out when the value's type
    // cannot be written, so no key and no comma are left behind.
    const size_t before = record.size();
    if (!first) record.raw(',');
    // SCS_U32_NIL marks an attribute without an index; otherwise name "stop" with index 2 gives
    // the key "stop[2]".
    if (entry->index == SCS_U32_NIL) {
      record.string(std::string_view(entry->name));
    } else {
      indexed_key.assign(entry->name);
      indexed_key.push_back('[');
      append_unsigned(indexed_key, entry->index);
      indexed_key.push_back(']');
      record.string(std::string_view(indexed_key));
    }
    record.raw(':');
    if (!record.value(entry->value)) {
      record.truncate(before);
      continue;
    }
    // Cleared only after a value was kept, so a rejected first entry does not leave the next one
    // with a leading comma.
    first = false;
  }
  record.raw('}');
}

std::string build_configuration_record(int64_t t, const char* id,
                                       const scs_named_value_t* attributes) noexcept {
  if (equals(id, "job")) return build_mapped_record(t, "job", job_map, attributes);
  if (equals(id, "truck")) return build_mapped_record(t, "truck", truck_map, attributes);
  if (equals(id, "trailer.0")) return build_mapped_record(t, "trailer", trailer_map, attributes);
  if (!equals(id, "bus_job")) return {};
  try {
    RecordText record;
    record.begin(t, "bus_job");
    append_attributes(record, attributes, bus_job_attribute_limit);
    // Judged from the game's own list, not from the filtered and limited copy just written.
    record.key("active").boolean(attributes_active(attributes));
    return record.end().take();
  } catch (...) {
    // An exception leaving a noexcept function would terminate the game's process; the partial
    // record is discarded instead.
    return {};
  }
}

std::string build_gameplay_record(int64_t t, const char* id,
                                  const scs_named_value_t* attributes) noexcept {
  try {
    RecordText record;
    record.begin(t, "gameplay");
    record.key("id").string(id);
    append_attributes(record, attributes, gameplay_attribute_limit);
    return record.end().take();
  } catch (...) {
    return {};
  }
}

}  // namespace ferrolt::plugin
