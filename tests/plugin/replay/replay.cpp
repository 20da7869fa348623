/*
 * Plays a timeline into the test host as if a truck were driving. Each step either changes the
 * modelled truck or sends something to the plugin, and the state left behind carries over to the
 * next step. For a frame, the truck is first moved by the elapsed time, then takes over the values
 * the step gives, and only then are the frame start, the modelled channels, the step's own
 * channels and the frame end sent. Values are built in the type the plugin registered, unless the
 * step names another. What the plugin can't receive throws an error with the script's line, except
 * for modelled channels it did not ask for.
 */
#include "replay.h"

#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

namespace ferrolt::test::replay {

namespace {

constexpr const char* placement_channel = "truck.world.placement";
constexpr const char* speed_channel = "truck.speed";
constexpr const char* fuel_channel = "truck.fuel.amount";
constexpr const char* odometer_channel = "truck.odometer";
constexpr const char* game_time_channel = "game.time";
constexpr const char* scale_channel = "local.scale";

[[noreturn]] void fail(int line, const std::string& message) {
  throw TimelineError("line " + std::to_string(line) + ": " + message);
}

// The type the plugin registered the channel with, if it holds it.
std::optional<scs_value_type_t> registered_type(const GameHost& host, const std::string& name) {
  // Searched from the newest, so the latest accepted registration decides the type. Refused ones
  // are passed over.
  const auto& registrations = host.channel_registrations();
  for (auto it = registrations.rbegin(); it != registrations.rend(); ++it) {
    if (it->name == name && it->accepted) return it->type;
  }
  return std::nullopt;
}

scs_value_t channel_value(scs_value_type_t type, const std::vector<double>& numbers, int line,
                          const std::string& name) {
  scs_value_t value{};
  value.type = type;
  // Reads past the end of the list give the fallback, which lets a placement leave out pitch and
  // roll.
  auto at = [&](size_t index, double fallback = 0.0) {
    return index < numbers.size() ? numbers[index] : fallback;
  };
  // A placement needs x, y, z and heading. The numbers 10 0 20 90 are enough, and give a heading
  // of 0.25 with pitch and roll 0.
  const size_t needed = (type == SCS_VALUE_TYPE_dplacement || type == SCS_VALUE_TYPE_fplacement) ? 4
                        : (type == SCS_VALUE_TYPE_fvector || type == SCS_VALUE_TYPE_dvector ||
                           type == SCS_VALUE_TYPE_euler)
                            ? 3
                            : 1;
  if (numbers.size() < needed) fail(line, "too few numbers for " + name);
  switch (type) {
    case SCS_VALUE_TYPE_bool:
      value.value_bool.value = at(0) != 0.0;
      break;
    case SCS_VALUE_TYPE_s32:
      value.value_s32.value = static_cast<int32_t>(at(0));
      break;
    case SCS_VALUE_TYPE_u32:
      value.value_u32.value = static_cast<uint32_t>(at(0));
      break;
    case SCS_VALUE_TYPE_u64:
      value.value_u64.value = static_cast<uint64_t>(at(0));
      break;
    case SCS_VALUE_TYPE_s64:
      value.value_s64.value = static_cast<int64_t>(at(0));
      break;
    case SCS_VALUE_TYPE_float:
      value.value_float.value = static_cast<float>(at(0));
      break;
    case SCS_VALUE_TYPE_double:
      value.value_double.value = at(0);
      break;
    case SCS_VALUE_TYPE_fvector:
      value.value_fvector = {static_cast<float>(at(0)), static_cast<float>(at(1)),
                             static_cast<float>(at(2))};
      break;
    case SCS_VALUE_TYPE_dvector:
      value.value_dvector = {at(0), at(1), at(2)};
      break;
    case SCS_VALUE_TYPE_euler:
      value.value_euler = {static_cast<float>(at(0)), static_cast<float>(at(1)),
                           static_cast<float>(at(2))};
      break;
    case SCS_VALUE_TYPE_dplacement:
      value.value_dplacement.position = {at(0), at(1), at(2)};
      // Scripts and the truck model hold the heading in degrees, while the SDK wants a fraction of
      // a full turn: 90 becomes 0.25. Pitch and roll are passed on unscaled.
      value.value_dplacement.orientation = {static_cast<float>(at(3) / 360.0),
                                            static_cast<float>(at(4)), static_cast<float>(at(5))};
      break;
    case SCS_VALUE_TYPE_fplacement:
      value.value_fplacement.position = {static_cast<float>(at(0)), static_cast<float>(at(1)),
                                         static_cast<float>(at(2))};
      value.value_fplacement.orientation = {static_cast<float>(at(3) / 360.0),
                                            static_cast<float>(at(4)), static_cast<float>(at(5))};
      break;
    default:
      // Strings end up here too, since a list of numbers can't express one.
      fail(line, "channel " + name + " cannot carry that type");
  }
  return value;
}

ferrolt::test::Attribute host_attribute(const Attribute& attribute) {
  ferrolt::test::Attribute converted;
  converted.name = attribute.name;
  converted.index = attribute.index;
  const Value& value = attribute.value;
  scs_value_t& out = converted.value;
  // Here the type comes from the script, not from a registration, as attributes are not registered
  // one by one.
  out.type = value.type;
  const double* n = value.numbers;
  auto f = [](double number) { return static_cast<float>(number); };
  switch (value.type) {
    case SCS_VALUE_TYPE_bool:
      out.value_bool.value = value.boolean ? 1 : 0;
      break;
    case SCS_VALUE_TYPE_s32:
      out.value_s32.value = static_cast<int32_t>(value.signed_integer);
      break;
    case SCS_VALUE_TYPE_s64:
      out.value_s64.value = value.signed_integer;
      break;
    case SCS_VALUE_TYPE_u32:
      out.value_u32.value = static_cast<uint32_t>(value.unsigned_integer);
      break;
    case SCS_VALUE_TYPE_u64:
      out.value_u64.value = value.unsigned_integer;
      break;
    case SCS_VALUE_TYPE_float:
      out.value_float.value = f(n[0]);
      break;
    case SCS_VALUE_TYPE_double:
      out.value_double.value = n[0];
      break;
    case SCS_VALUE_TYPE_fvector:
      out.value_fvector = {f(n[0]), f(n[1]), f(n[2])};
      break;
    case SCS_VALUE_TYPE_dvector:
      out.value_dvector = {n[0], n[1], n[2]};
      break;
    case SCS_VALUE_TYPE_euler:
      out.value_euler = {f(n[0]), f(n[1]), f(n[2])};
      break;
    case SCS_VALUE_TYPE_fplacement:
      out.value_fplacement.position = {f(n[0]), f(n[1]), f(n[2])};
      // The heading goes out as given, without the division by 360 that channel values get.
      out.value_fplacement.orientation = {f(n[3]), f(n[4]), f(n[5])};
      break;
    case SCS_VALUE_TYPE_dplacement:
      out.value_dplacement.position = {n[0], n[1], n[2]};
      out.value_dplacement.orientation = {f(n[3]), f(n[4]), f(n[5])};
      break;
    case SCS_VALUE_TYPE_string:
      // A null text is left unset instead of being copied as an empty string.
      if (!value.null_text) converted.text = value.text;
      break;
    default:
      break;
  }
  return converted;
}

// Braking stops the truck and keeps it standing; it never drives it the
// other way. Only a speed given outright makes it reverse.
double accelerate(double speed, double change) {
  const double changed = speed + change;
  // The result stops at zero on crossing it: 2 with a change of -3 gives 0, and so does -2 with
  // +3. A truck already in reverse gets faster with a negative change, from -2 to -3.
  if (speed > 0.0) return changed > 0.0 ? changed : 0.0;
  if (speed < 0.0) return changed < 0.0 ? changed : 0.0;
  // From a standstill only a positive change moves the truck.
  return changed > 0.0 ? changed : 0.0;
}

bool given(const Step& step, const char* channel) {
  for (const auto& value : step.channels) {
    if (value.channel == channel) return true;
  }
  return false;
}

}  // namespace

void DriveReplay::play(const Timeline& timeline) {
  for (const Step& one : timeline) step(one);
}

void DriveReplay::step(const Step& step) {
  switch (step.kind) {
    case StepKind::start:
      // The flag below changes only once the host has delivered the event, as fail throws.
      if (!host_.start()) fail(step.line, "the plugin holds no started event");
      paused_ = false;
      break;
    case StepKind::pause:
      if (!host_.pause()) fail(step.line, "the plugin holds no paused event");
      paused_ = true;
      break;
    case StepKind::lost:
      // Nothing is sent now; the next frame's modelled placement shows the change.
      truck_.placement_lost = true;
      break;
    case StepKind::found:
      truck_.placement_lost = false;
      break;
    case StepKind::wait:
      // Sleeps in real time. The replay's own clock stands still, so the next relative frame
      // counts from the same time.
      std::this_thread::sleep_for(std::chrono::duration<double>(step.seconds));
      break;
    case StepKind::channel:
      // Sent at once, outside any frame. The model takes the value over first, so that the next
      // frame goes on from it and does not send the old one.
      adopt(step.channels[0]);
      deliver(step.channels[0], step.line);
      break;
    case StepKind::frame: {
      const double time = step.relative_time ? time_ + step.seconds : step.seconds;
      // The first frame, a timer restart and a pause give no elapsed time, so a jump of the clock
      // never moves the truck. A restart from 10 s to 0 s yields 0, not -10.
      frame(step, time, had_frame_ && !step.timer_restart && !paused_ ? time - time_ : 0.0);
      break;
    }
    case StepKind::run: {
      // Frame times count from the run's start so that rounding never adds up.
      const double start = time_;
      // Rounded to whole frames: 2 s at 20 Hz makes 40, while 0.01 s at 20 Hz makes none.
      const int frames = static_cast<int>(std::lround(step.seconds * step.hz));
      double previous = start;
      for (int at = 1; at <= frames; ++at) {
        // While paused, the frames are still sent, but all with the same time and so with dt 0.
        const double time = paused_ ? start : start + at / step.hz;
        const double dt = time - previous;
        previous = time;
        // Changed before the frame moves the truck, so the whole interval is driven at the new
        // speed. From 0 with 2 m/s² and 0.5 s, the speed is 1 and the truck moves 0.5 m.
        truck_.speed = accelerate(truck_.speed, step.accel * dt);
        // The added 360 keeps a left or right turn past north in range: 5 - 10 gives 355, and 350
        // + 20 gives 10.
        truck_.heading = std::fmod(truck_.heading + step.turn * dt + 360.0, 360.0);
        truck_.fuel += step.refuel * dt;
        frame(step, time, dt);
      }
      break;
    }
    case StepKind::config:
    case StepKind::gameplay: {
      std::vector<ferrolt::test::Attribute> attributes;
      for (const auto& attribute : step.attributes) attributes.push_back(host_attribute(attribute));
      // A missing id is kept apart from an empty one.
      const std::optional<std::string> id =
          step.null_id ? std::nullopt : std::optional<std::string>(step.id);
      const bool delivered = step.kind == StepKind::config
                                 ? host_.configuration(id, attributes, !step.null_attributes)
                                 : host_.gameplay(id, attributes, !step.null_attributes);
      if (!delivered) fail(step.line, "the plugin holds no such event");
      break;
    }
  }
}

void DriveReplay::frame(const Step& step, double time, double dt) {
  // A clock that stands still or runs backwards moves nothing.
  if (dt > 0.0) {
    const double turn = truck_.heading * std::numbers::pi / 180.0;
    // Heading 0 drives towards negative z and 90 towards negative x. At 10 m/s and heading 90, one
    // second takes 10 off x.
    truck_.x -= truck_.speed * dt * std::sin(turn);
    truck_.z -= truck_.speed * dt * std::cos(turn);
    // Metres become kilometres, and reversing adds distance as well.
    truck_.odometer += std::fabs(truck_.speed) * dt / 1000.0;
    // Real seconds times the scale are game seconds: 60 s at a scale of 19 are 19 game minutes.
    truck_.game_minutes += dt * truck_.local_scale / 60.0;
  }
  // Applied after the move, so the way up to this frame still used the old heading. A placement
  // given in the same step comes last and overrides it.
  if (step.heading) truck_.heading = *step.heading;
  for (const auto& channel : step.channels) adopt(channel);
  time_ = time;
  had_frame_ = true;
  ++frames_;

  const scs_u32_t flags = step.timer_restart ? SCS_TELEMETRY_FRAME_START_FLAG_timer_restart : 0;
  // Rounded to the nearest microsecond, as cutting off could lose one when the product falls just
  // short: 1.5 s is 1500000. All three clocks get the same value.
  const auto microseconds = static_cast<scs_timestamp_t>(std::llround(time * 1e6));
  if (!host_.frame_start(microseconds, flags, microseconds, microseconds)) {
    fail(step.line, "the plugin holds no frame start event");
  }
  deliver_model(step);
  for (const auto& channel : step.channels) deliver(channel, step.line);
  if (!host_.frame_end()) fail(step.line, "the plugin holds no frame end event");
}

// The channels every frame carries, unless the step gives them itself.
void DriveReplay::deliver_model(const Step& step) {
  auto send = [&](const char* name, std::vector<double> numbers) {
    if (given(step, name)) return;
    // A test may run with channels refused, so a modelled channel without a registration is
    // skipped, whereas deliver fails for one named in the script.
    const auto type = registered_type(host_, name);
    if (!type) return;
    const scs_value_t value = channel_value(*type, numbers, step.line, name);
    host_.channel(name, &value);
  };
  if (!given(step, placement_channel)) {
    if (truck_.placement_lost) {
      // A null value tells the plugin that there is no placement, while the model keeps its
      // position and goes on moving.
      host_.channel(placement_channel, nullptr);
    } else {
      send(placement_channel,
           {truck_.x, truck_.y, truck_.z, truck_.heading, truck_.pitch, truck_.roll});
    }
  }
  send(speed_channel, {truck_.speed});
  send(fuel_channel, {truck_.fuel});
  send(odometer_channel, {truck_.odometer});
  // The channel carries whole minutes. The fraction stays in the model, so short frames still add
  // up.
  send(game_time_channel, {std::floor(truck_.game_minutes)});
}

// A value the step gives for a channel the replay models becomes the truck's.
void DriveReplay::adopt(const ChannelValue& channel) {
  if (channel.type) return;  // deliberately mistyped: the plugin keeps its value
  const auto& n = channel.numbers;
  if (channel.channel == placement_channel) {
    // Giving numbers also ends an earlier loss; giving none starts one and leaves the position as
    // it was.
    truck_.placement_lost = channel.none;
    if (channel.none) return;
    truck_.x = n.size() > 0 ? n[0] : truck_.x;
    truck_.y = n.size() > 1 ? n[1] : truck_.y;
    truck_.z = n.size() > 2 ? n[2] : truck_.z;
    truck_.heading = n.size() > 3 ? n[3] : truck_.heading;
    truck_.pitch = n.size() > 4 ? n[4] : truck_.pitch;
    truck_.roll = n.size() > 5 ? n[5] : truck_.roll;
    return;
  }
  // Without a value the model keeps its last one, and the next frame that doesn't give the channel
  // sends that again.
  if (channel.none || n.empty()) return;
  if (channel.channel == speed_channel) truck_.speed = n[0];
  if (channel.channel == fuel_channel) truck_.fuel = n[0];
  if (channel.channel == odometer_channel) truck_.odometer = n[0];
  if (channel.channel == game_time_channel) truck_.game_minutes = n[0];
  // A frame moves the truck before it gets here, so a new scale counts from the next frame on.
  if (channel.channel == scale_channel) truck_.local_scale = n[0];
}

void DriveReplay::deliver(const ChannelValue& channel, int line) {
  // Checked even when no value is to be sent, so a misspelt name fails in either case.
  const auto type = registered_type(host_, channel.channel);
  if (!type) fail(line, "the plugin holds no channel " + channel.channel);
  if (channel.none) {
    host_.channel(channel.channel, nullptr);
    return;
  }
  const scs_value_t value =
      channel_value(channel.type.value_or(*type), channel.numbers, line, channel.channel);
  host_.channel(channel.channel, &value);
}

std::string drives_folder() {
  // play_drive adds the slash before the file name, so the folder needs none at its end.
  return FERROLT_DRIVES_FOLDER;
}

}  // namespace ferrolt::test::replay
