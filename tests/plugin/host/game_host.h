// A stand-in for the game in tests: loads the plugin library from a path with
// dlopen (LoadLibraryW in the Windows build), resolves its two entry points by name, and plays the
// game's side of the telemetry interface. Its log function and registration functions record every
// call and can refuse chosen registrations; the recorded callbacks can then be given events, frame
// information and channel values. One host may exist at a time (the functions handed to the plugin
// carry no context).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sdk.h"

namespace ferrolt::test {

// The path of the built plugin library (in the Windows build: the DLL beside
// the running program).
std::string plugin_library_path();

struct LogMessage {
  scs_log_type_t type;
  std::string text;
  bool operator==(const LogMessage&) const = default;
};

struct EventRegistration {
  scs_event_t event;
  scs_telemetry_event_callback_t callback;
  scs_context_t context;
  bool accepted;
};

struct ChannelRegistration {
  std::string name;
  scs_u32_t index;
  scs_value_type_t type;
  scs_u32_t flags;
  scs_telemetry_channel_callback_t callback;
  scs_context_t context;
  bool accepted;
};

// What the host passes to init. Unset texts are passed as null pointers.
struct GameParams {
  scs_u32_t api_version = SCS_TELEMETRY_VERSION_1_01;
  bool null_params = false;  // pass a null parameter pointer
  std::optional<std::string> game_name = std::string("Euro Truck Simulator 2");
  std::optional<std::string> game_id = std::string("eut2");
  scs_u32_t game_version = 0x00010012;  // 1.18
  bool with_log = true;                 // pass a log function (else null)
};

// One attribute of a configuration or gameplay event. String values are
// owned here and pointed to when the event is delivered.
struct Attribute {
  std::string name;
  scs_u32_t index = SCS_U32_NIL;
  scs_value_t value{};
  std::optional<std::string> text;  // for string values; nullopt with a string type = null text

  static Attribute string(std::string name, std::string text, scs_u32_t index = SCS_U32_NIL);
  static Attribute null_string(std::string name);
  static Attribute boolean(std::string name, bool value, scs_u32_t index = SCS_U32_NIL);
  static Attribute s32(std::string name, int32_t value, scs_u32_t index = SCS_U32_NIL);
  static Attribute u32(std::string name, uint32_t value, scs_u32_t index = SCS_U32_NIL);
  static Attribute u64(std::string name, uint64_t value, scs_u32_t index = SCS_U32_NIL);
  static Attribute s64(std::string name, int64_t value, scs_u32_t index = SCS_U32_NIL);
  static Attribute float32(std::string name, float value, scs_u32_t index = SCS_U32_NIL);
  static Attribute float64(std::string name, double value, scs_u32_t index = SCS_U32_NIL);
  static Attribute fvector(std::string name, float x, float y, float z,
                           scs_u32_t index = SCS_U32_NIL);
};

class GameHost {
 public:
  // Loads the library; throws std::runtime_error when it cannot be loaded or
  // lacks an entry point.
  explicit GameHost(const std::string& library_path = plugin_library_path());
  // Unloads the library if still loaded (without calling shutdown).
  ~GameHost();
  GameHost(const GameHost&) = delete;
  GameHost& operator=(const GameHost&) = delete;

  // Registration behaviour, set before init.
  void refuse_event(scs_event_t event) { refused_events_.insert(event); }
  void refuse_channel(const std::string& name) { refused_channels_.insert(name); }

  scs_result_t init(const GameParams& params = {});
  void shutdown();
  // dlclose (FreeLibrary) without shutdown, as a game that unloads the
  // library directly.
  void unload();
  // Forgets the recorded registrations, messages and refusals of earlier
  // loads, so a long-lived host (a fuzzer's) does not grow with every load.
  void forget_earlier_loads();
  bool loaded() const { return library_ != nullptr; }

  const std::vector<LogMessage>& messages() const { return messages_; }
  // Every registration attempt in order, refused ones included.
  const std::vector<EventRegistration>& event_registrations() const { return events_; }
  const std::vector<ChannelRegistration>& channel_registrations() const { return channels_; }
  bool has_event(scs_event_t event) const;
  bool has_channel(std::string_view name) const;

  // Deliveries to the callbacks that were registered and accepted. Each
  // returns false when the plugin holds no such registration.
  bool deliver_event(scs_event_t event, const void* event_info);
  bool pause() { return deliver_event(SCS_TELEMETRY_EVENT_paused, nullptr); }
  bool start() { return deliver_event(SCS_TELEMETRY_EVENT_started, nullptr); }
  // Times in microseconds; the simulation time stops while paused.
  bool frame_start(scs_timestamp_t paused_simulation_time, scs_u32_t flags = 0,
                   scs_timestamp_t simulation_time = 0, scs_timestamp_t render_time = 0);
  bool frame_end() { return deliver_event(SCS_TELEMETRY_EVENT_frame_end, nullptr); }
  // A null id is passed when `id` is nullopt; `with_attributes` false passes a
  // null attribute pointer instead of an empty list.
  bool configuration(std::optional<std::string> id, const std::vector<Attribute>& attributes,
                     bool with_attributes = true);
  bool gameplay(std::optional<std::string> id, const std::vector<Attribute>& attributes,
                bool with_attributes = true);

  // A channel value (null: the channel has no value now).
  bool channel(std::string_view name, const scs_value_t* value);
  bool channel_float(std::string_view name, float value);
  bool channel_u32(std::string_view name, uint32_t value);
  bool channel_s32(std::string_view name, int32_t value);
  // Heading, pitch and roll as fractions of a full turn.
  bool placement(double x, double y, double z, float heading, float pitch = 0.0f,
                 float roll = 0.0f);
  bool placement_lost() { return channel("truck.world.placement", nullptr); }

  // Recording entry points for the functions handed to the plugin.
  void record_log(scs_log_type_t type, scs_string_t message);
  scs_result_t record_event(scs_event_t event, scs_telemetry_event_callback_t callback,
                            scs_context_t context);
  scs_result_t record_channel(scs_string_t name, scs_u32_t index, scs_value_type_t type,
                              scs_u32_t flags, scs_telemetry_channel_callback_t callback,
                              scs_context_t context);

 private:
  bool deliver_attributes(scs_event_t event, const std::optional<std::string>& id,
                          const std::vector<Attribute>& attributes, bool with_attributes);
  const EventRegistration* accepted_event(scs_event_t event) const;

  void* library_ = nullptr;
  scs_result_t (*init_)(scs_u32_t, const scs_telemetry_init_params_t*) = nullptr;
  void (*shutdown_)() = nullptr;
  std::set<scs_event_t> refused_events_;
  std::set<std::string> refused_channels_;
  std::vector<LogMessage> messages_;
  std::vector<EventRegistration> events_;
  std::vector<ChannelRegistration> channels_;
  std::string game_name_;
  std::string game_id_;
};

}  // namespace ferrolt::test
