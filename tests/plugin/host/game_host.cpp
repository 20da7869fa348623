/*
 * Drives a plugin library from the game's side: it loads the library, hands it a set of C
 * functions, and plays the recorded callbacks back to it. The C functions carry no pointer to a
 * host, so they reach it through active_host, which the constructor sets and the destructor
 * clears. What the plugin registers lands in lists on the host, refused attempts included, and
 * deliveries search those lists for the newest accepted entry. So init must have run before a
 * delivery can find a callback, and after unload deliveries return false because the callbacks
 * point into code that is gone.
 */
#include "game_host.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <stdexcept>

namespace ferrolt::test {
namespace {

// Null while no host exists; the functions below then drop log messages and answer registrations
// with an error.
GameHost* active_host = nullptr;

void host_log(scs_log_type_t type, scs_string_t message) {
  if (active_host != nullptr) active_host->record_log(type, message);
}

scs_result_t host_register_event(scs_event_t event, scs_telemetry_event_callback_t callback,
                                 scs_context_t context) {
  if (active_host == nullptr) return SCS_RESULT_generic_error;
  return active_host->record_event(event, callback, context);
}

// Unregistering is acknowledged but leaves the recorded entry in place, so a later delivery still
// reaches the callback. The channel counterpart below does the same.
scs_result_t host_unregister_event(scs_event_t) {
  return SCS_RESULT_ok;
}

scs_result_t host_register_channel(scs_string_t name, scs_u32_t index, scs_value_type_t type,
                                   scs_u32_t flags, scs_telemetry_channel_callback_t callback,
                                   scs_context_t context) {
  if (active_host == nullptr) return SCS_RESULT_generic_error;
  return active_host->record_channel(name, index, type, flags, callback, context);
}

scs_result_t host_unregister_channel(scs_string_t, scs_u32_t, scs_value_type_t) {
  return SCS_RESULT_ok;
}

// Sets the type tag and leaves the rest of the value zeroed; the factories below then fill the
// union member that matches the tag.
Attribute make(std::string name, scs_u32_t index, scs_value_type_t type) {
  Attribute attribute;
  attribute.name = std::move(name);
  attribute.index = index;
  attribute.value.type = type;
  return attribute;
}

// The attribute array as the game passes it: entries pointing into the
// Attribute texts, ended by an entry with a null name.
std::vector<scs_named_value_t> named_values(const std::vector<Attribute>& attributes) {
  std::vector<scs_named_value_t> entries;
  // Room for one entry more than there are attributes: two attributes give three entries, the last
  // a zeroed one whose null name ends the array.
  entries.reserve(attributes.size() + 1);
  for (const Attribute& attribute : attributes) {
    scs_named_value_t entry{};
    entry.name = attribute.name.c_str();
    entry.index = attribute.index;
    entry.value = attribute.value;
    // The text pointer is taken here and not stored in the Attribute, because copying or moving an
    // Attribute can move its characters and leave an earlier pointer dangling. The pointers hold
    // as long as the attributes are neither changed nor destroyed.
    if (attribute.value.type == SCS_VALUE_TYPE_string) {
      entry.value.value_string.value = attribute.text ? attribute.text->c_str() : nullptr;
    }
    entries.push_back(entry);
  }
  entries.push_back(scs_named_value_t{});
  return entries;
}

#ifdef _WIN32
std::wstring wide(const std::string& text) {
  // UTF-16 needs no more units than UTF-8 needs bytes, so text.size() is enough room: a two-byte
  // letter becomes one unit, a four-byte character two. The string is then cut to the units
  // written; a failed conversion reports 0 and gives an empty string.
  std::wstring result(text.size(), L'\0');
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         result.data(), static_cast<int>(result.size()));
  result.resize(length > 0 ? static_cast<size_t>(length) : 0);
  return result;
}

// The game's side of loading: LoadLibraryW and GetProcAddress on Windows,
// dlopen and dlsym elsewhere.
void* open_library(const std::string& path, std::string& error) {
  HMODULE library = LoadLibraryW(wide(path).c_str());
  if (library == nullptr) error = "LoadLibraryW failed with " + std::to_string(GetLastError());
  return reinterpret_cast<void*>(library);
}
void* find_symbol(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}
void close_library(void* library) {
  FreeLibrary(static_cast<HMODULE>(library));
}
#else
void* open_library(const std::string& path, std::string& error) {
  // RTLD_NOW resolves the library's function references at once, so a missing one fails here and
  // not in the middle of a test.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) error = std::string("dlopen: ") + dlerror();
  return library;
}
void* find_symbol(void* library, const char* name) {
  return dlsym(library, name);
}
void close_library(void* library) {
  dlclose(library);
}
#endif

}  // namespace

std::string plugin_library_path() {
#ifdef _WIN32
  // The DLL is built beside the Windows programs.
  wchar_t module[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, module, MAX_PATH);
  std::wstring path(module, length);
  // The program's file name is replaced by the DLL's. Without a separator find_last_of gives npos,
  // and npos + 1 wraps to 0, so the bare DLL name remains.
  path = path.substr(0, path.find_last_of(L"\\/") + 1) + L"FerroltETS2.dll";
  // The first call measures the UTF-8 bytes and the second fills a string of just that size. The
  // length is passed in, so no terminator is counted.
  const int size = WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), text.data(), size,
                      nullptr, nullptr);
  return text;
#else
  return FERROLT_PLUGIN_LIBRARY;
#endif
}

Attribute Attribute::string(std::string name, std::string text, scs_u32_t index) {
  Attribute attribute = make(std::move(name), index, SCS_VALUE_TYPE_string);
  attribute.text = std::move(text);
  return attribute;
}
// Leaves text unset, which named_values turns into a null pointer; an empty text would give a
// pointer to an empty string instead.
Attribute Attribute::null_string(std::string name) {
  return make(std::move(name), SCS_U32_NIL, SCS_VALUE_TYPE_string);
}
Attribute Attribute::boolean(std::string name, bool value, scs_u32_t index) {
  Attribute attribute = make(std::move(name), index, SCS_VALUE_TYPE_bool);
  attribute.value.value_bool.value = value ? 1 : 0;
  return attribute;
}
Attribute Attribute::s32(std::string name, int32_t value, scs_u32_t index) {
  Attribute attribute = make(std::move(name), index, SCS_VALUE_TYPE_s32);
  attribute.value.value_s32.value = value;
  return attribute;
}
Attribute Attribute::u32(std::string name, uint32_t value, scs_u32_t index) {
  Attribute attribute = make(std::move(name), index, SCS_VALUE_TYPE_u32);
  attribute.value.value_u32.value = value;
  return attribute;
}
Attribute Attribute::u64(std::string name, uint64_t value, scs_u32_t index) {
  Attribute attribute = make(std::move(name), index, SCS_VALUE_TYPE_u64);
  attribute.value.value_u64.value = value;
  return attribute;
}
Attribute Attribute::s64(std::string name, int64_t value, scs_u32_t index) {
  Attribute attribute = make(std::move(name), index, SCS_VALUE_TYPE_s64);
  attribute.value.value_s64.value = value;
  return attribute;
}
Attribute Attribute::float32(std::string name, float value, scs_u32_t index) {
  Attribute attribute = make(std::move(name), index, SCS_VALUE_TYPE_float);
  attribute.value.value_float.value = value;
  return attribute;
}
Attribute Attribute::float64(std::string name, double value, scs_u32_t index) {
  Attribute attribute = make(std::move(name), index, SCS_VALUE_TYPE_double);
  attribute.value.value_double.value = value;
  return attribute;
}
Attribute Attribute::fvector(std::string name, float x, float y, float z, scs_u32_t index) {
  Attribute attribute = make(std::move(name), index, SCS_VALUE_TYPE_fvector);
  attribute.value.value_fvector = {x, y, z};
  return attribute;
}

GameHost::GameHost(const std::string& library_path) {
  if (active_host != nullptr) throw std::runtime_error("only one game host at a time");
  std::string error;
  library_ = open_library(library_path, error);
  if (library_ == nullptr) throw std::runtime_error(error);
  init_ = reinterpret_cast<decltype(init_)>(find_symbol(library_, "scs_telemetry_init"));
  shutdown_ =
      reinterpret_cast<decltype(shutdown_)>(find_symbol(library_, "scs_telemetry_shutdown"));
  if (init_ == nullptr || shutdown_ == nullptr) {
    // The destructor does not run for a constructor that throws, so the library is closed here.
    close_library(library_);
    library_ = nullptr;
    throw std::runtime_error("the library lacks an entry point");
  }
  // Set last, when nothing can fail any more, so a failed construction leaves the place free for
  // the next host.
  active_host = this;
}

// active_host stays set while the library is closed, so code the library runs as it unloads can
// still log through this host. The recording lists are members and outlive this body.
GameHost::~GameHost() {
  unload();
  active_host = nullptr;
}

scs_result_t GameHost::init(const GameParams& params) {
  // The texts are copied into members so that the pointers handed to the plugin stay valid after
  // this call, until the next init assigns new texts or the host is destroyed. The parameter block
  // itself lives only for the call.
  game_name_ = params.game_name.value_or("");
  game_id_ = params.game_id.value_or("");
  scs_telemetry_init_params_t block{};
  // An unset text has to arrive as a null pointer, not as a pointer to the empty copy made above.
  block.common.game_name = params.game_name ? game_name_.c_str() : nullptr;
  block.common.game_id = params.game_id ? game_id_.c_str() : nullptr;
  block.common.game_version = params.game_version;
  block.common.log = params.with_log ? host_log : nullptr;
  block.register_for_event = host_register_event;
  block.unregister_from_event = host_unregister_event;
  block.register_for_channel = host_register_channel;
  block.unregister_from_channel = host_unregister_channel;
  // The library must still be loaded here, since unload sets init_ to null.
  return init_(params.api_version, params.null_params ? nullptr : &block);
}

// Does nothing after unload. The recorded registrations are kept, so a test can still call the
// plugin's callbacks after shutdown.
void GameHost::shutdown() {
  if (shutdown_ != nullptr) shutdown_();
}

// A repeated call, such as the destructor's after an explicit unload, returns at once. The
// recorded registrations stay for inspection.
void GameHost::unload() {
  if (library_ == nullptr) return;
  close_library(library_);
  library_ = nullptr;
  init_ = nullptr;
  shutdown_ = nullptr;
}

// The library stays loaded, but deliveries find no callback until another init registers some.
void GameHost::forget_earlier_loads() {
  refused_events_.clear();
  refused_channels_.clear();
  messages_.clear();
  events_.clear();
  channels_.clear();
}

void GameHost::record_log(scs_log_type_t type, scs_string_t message) {
  messages_.push_back({type, message != nullptr ? message : ""});
}

scs_result_t GameHost::record_event(scs_event_t event, scs_telemetry_event_callback_t callback,
                                    scs_context_t context) {
  // A refused attempt is recorded too, with accepted false, so a test can see what the plugin
  // tried and in which order.
  const bool accepted = !refused_events_.contains(event);
  events_.push_back({event, callback, context, accepted});
  return accepted ? SCS_RESULT_ok : SCS_RESULT_generic_error;
}

scs_result_t GameHost::record_channel(scs_string_t name, scs_u32_t index, scs_value_type_t type,
                                      scs_u32_t flags, scs_telemetry_channel_callback_t callback,
                                      scs_context_t context) {
  std::string channel_name = name != nullptr ? name : "";
  // The lookup has to come before the move below, which takes the text out of channel_name.
  const bool accepted = !refused_channels_.contains(channel_name);
  channels_.push_back({std::move(channel_name), index, type, flags, callback, context, accepted});
  return accepted ? SCS_RESULT_ok : SCS_RESULT_generic_error;
}

const EventRegistration* GameHost::accepted_event(scs_event_t event) const {
  // Searches from the newest entry back: after a second init the list holds the registrations of
  // both loads, and the later one must get the event. The returned pointer is valid until events_
  // changes.
  for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
    if (it->event == event && it->accepted) return &*it;
  }
  return nullptr;
}

bool GameHost::has_event(scs_event_t event) const {
  return accepted_event(event) != nullptr;
}

bool GameHost::has_channel(std::string_view name) const {
  for (const ChannelRegistration& registration : channels_) {
    if (registration.name == name && registration.accepted) return true;
  }
  return false;
}

bool GameHost::deliver_event(scs_event_t event, const void* event_info) {
  const EventRegistration* registration = accepted_event(event);
  if (registration == nullptr || library_ == nullptr) return false;
  registration->callback(event, event_info, registration->context);
  return true;
}

bool GameHost::frame_start(scs_timestamp_t paused_simulation_time, scs_u32_t flags,
                           scs_timestamp_t simulation_time, scs_timestamp_t render_time) {
  scs_telemetry_frame_start_t info{};
  info.flags = flags;
  info.render_time = render_time;
  info.simulation_time = simulation_time;
  info.paused_simulation_time = paused_simulation_time;
  return deliver_event(SCS_TELEMETRY_EVENT_frame_start, &info);
}

bool GameHost::deliver_attributes(scs_event_t event, const std::optional<std::string>& id,
                                  const std::vector<Attribute>& attributes, bool with_attributes) {
  // The entries and the id must outlive the delivery, because info holds pointers to them. An
  // empty list still yields a pointer to the lone end entry, which differs from the null passed
  // when with_attributes is false.
  const std::vector<scs_named_value_t> entries = named_values(attributes);
  // Both event kinds have the same layout: an id and the attribute array.
  scs_telemetry_configuration_t info{};
  info.id = id ? id->c_str() : nullptr;
  info.attributes = with_attributes ? entries.data() : nullptr;
  return deliver_event(event, &info);
}

bool GameHost::configuration(std::optional<std::string> id,
                             const std::vector<Attribute>& attributes, bool with_attributes) {
  return deliver_attributes(SCS_TELEMETRY_EVENT_configuration, id, attributes, with_attributes);
}

bool GameHost::gameplay(std::optional<std::string> id, const std::vector<Attribute>& attributes,
                        bool with_attributes) {
  return deliver_attributes(SCS_TELEMETRY_EVENT_gameplay, id, attributes, with_attributes);
}

bool GameHost::channel(std::string_view name, const scs_value_t* value) {
  if (library_ == nullptr) return false;
  // Newest first, as in accepted_event. A refused entry is skipped and the search goes on, so an
  // older accepted one of the same name can still match.
  for (auto it = channels_.rbegin(); it != channels_.rend(); ++it) {
    if (it->name != name || !it->accepted) continue;
    it->callback(it->name.c_str(), it->index, value, it->context);
    return true;
  }
  return false;
}

bool GameHost::channel_float(std::string_view name, float value) {
  // The type tag tells the callback which union member to read, so the two must be set together.
  // The host does not compare the tag with the type the channel was registered for, which lets
  // tests send a value of the wrong type.
  scs_value_t typed{};
  typed.type = SCS_VALUE_TYPE_float;
  typed.value_float.value = value;
  return channel(name, &typed);
}

bool GameHost::channel_u32(std::string_view name, uint32_t value) {
  scs_value_t typed{};
  typed.type = SCS_VALUE_TYPE_u32;
  typed.value_u32.value = value;
  return channel(name, &typed);
}

bool GameHost::channel_s32(std::string_view name, int32_t value) {
  scs_value_t typed{};
  typed.type = SCS_VALUE_TYPE_s32;
  typed.value_s32.value = value;
  return channel(name, &typed);
}

bool GameHost::placement(double x, double y, double z, float heading, float pitch, float roll) {
  scs_value_t typed{};
  typed.type = SCS_VALUE_TYPE_dplacement;
  typed.value_dplacement.position = {x, y, z};
  typed.value_dplacement.orientation = {heading, pitch, roll};
  return channel("truck.world.placement", &typed);
}

}  // namespace ferrolt::test
