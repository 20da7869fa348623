// Configuration and gameplay events as event-log records: the attribute maps
// that flatten "job", "truck" and "trailer.0" into fixed keys, and the generic
// "attributes" object of "bus_job" and of every gameplay event.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "record_text.h"
#include "records.h"
#include "sdk.h"

namespace ferrolt::plugin {

// The most attributes examined of a gameplay event and of a bus job.
inline constexpr int gameplay_attribute_limit = 64;
inline constexpr int bus_job_attribute_limit = 256;

std::span<const AttributeKey> job_attribute_map();
std::span<const AttributeKey> truck_attribute_map();
std::span<const AttributeKey> trailer_attribute_map();

// Licence plates identify the player's vehicles and never reach the log.
bool is_plate_attribute(const char* name);

// Appends ,"attributes":{…}: the first `limit` entries (ending at the first
// null name), keyed by name with "[index]" for indexed ones, leaving out
// plates and values of a type a record cannot carry.
void append_attributes(RecordText& record, const scs_named_value_t* attributes, int limit);

// True for the configuration ("truck") that replaces the truck being driven.
bool is_truck_configuration(const char* id);

// The record of a configuration event, or an empty text for an id that is
// not recorded (anything but "job", "truck", "trailer.0" and "bus_job").
std::string build_configuration_record(int64_t t, const char* id,
                                       const scs_named_value_t* attributes) noexcept;

// The "gameplay" record of any gameplay event; a null id is written as "".
std::string build_gameplay_record(int64_t t, const char* id,
                                  const scs_named_value_t* attributes) noexcept;

}  // namespace ferrolt::plugin
