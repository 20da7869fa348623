// A drive written as a short text timeline, one step a line, and its parser.
//
//   # text after '#' is a comment; blank lines are ignored
//   start                      the game starts or resumes the simulation
//   pause                      the game pauses it
//   frame T [restart] [heading=DEG] [CH=V…]
//                              one frame at simulation time T seconds ("+D"
//                              for D after the previous frame); "restart" sets
//                              the timer-restart flag; heading turns the truck
//                              to DEG degrees; CH=V are channel values
//   run D [hz=H] [accel=A] [turn=W] [refuel=R] [heading=DEG] [CH=V…]
//                              D seconds of frames, H a second (default 64,
//                              so that every frame time is an exact binary
//                              fraction and a whole number of microseconds);
//                              the speed changes by A m/s² (braking stops
//                              the truck, it never drives it backwards),
//                              the heading by W degrees a second and the fuel
//                              by R litres a second
//   lost / found               the placement becomes unavailable / available
//   channel CH=V               one channel value outside a frame
//   config ID [ATTR…]          configuration event
//   gameplay ID [ATTR…]        gameplay event
//   wait S                     sleep S seconds of real time (live snapshots)
//
// Channel values: CH is the channel name, optionally with ":type" to send a
// type other than the registered one; V is a number, or for
// truck.world.placement "x,y,z,heading" (heading in degrees, optionally
// followed by pitch and roll as fractions) or "none" for no value.
//
// Every frame also delivers the truck as the replay keeps it: the placement
// (unless lost), truck.speed, truck.fuel.amount, truck.odometer and game.time.
// Between frames the truck moves speed × elapsed time along its heading
// (heading 0 towards −z, 90 degrees towards −x), the odometer follows and
// the game time advances by elapsed × local.scale / 60 in-game minutes.
// While paused the simulation time and the truck stand still.
//
// Attributes: NAME[INDEX]:TYPE=VALUE, TYPE one of bool s32 u32 u64 s64 float
// double string (the default) fvector dvector euler fplacement dplacement;
// vector-like values are comma-separated numbers. A double-quoted part may
// hold spaces and the escapes \" \\ \t \n \r \xHH; an unquoted string value
// "null" is a null text. An ID of "@null" is a null id, a lone "@null"
// attribute a null attribute array.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sdk.h"

namespace ferrolt::test::replay {

struct TimelineError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A value as the game hands it: the SDK type and its payload. Text values
// keep their bytes here; `null_text` stands for a null text pointer.
struct Value {
  scs_value_type_t type = SCS_VALUE_TYPE_INVALID;
  bool boolean = false;
  int64_t signed_integer = 0;
  uint64_t unsigned_integer = 0;
  double numbers[6] = {};  // float, double, vectors, euler angles, placements
  std::string text;
  bool null_text = false;
};

struct Attribute {
  std::string name;
  uint32_t index = SCS_U32_NIL;
  Value value;
};

struct ChannelValue {
  std::string channel;
  // Sent with this type instead of the registered one.
  std::optional<scs_value_type_t> type;
  bool none = false;            // no value (placement unavailable)
  std::vector<double> numbers;  // the number, or the placement's parts
};

enum class StepKind { start, pause, frame, run, lost, found, channel, config, gameplay, wait };

struct Step {
  StepKind kind = StepKind::frame;
  int line = 0;

  // frame: time (absolute, or relative when `relative_time`); run: duration;
  // wait: real seconds.
  double seconds = 0.0;
  bool relative_time = false;
  bool timer_restart = false;
  double hz = 64.0;
  double accel = 0.0;             // m/s²
  double turn = 0.0;              // degrees a second
  double refuel = 0.0;            // litres a second
  std::optional<double> heading;  // the truck turns to this many degrees
  std::vector<ChannelValue> channels;

  // config, gameplay
  std::string id;
  bool null_id = false;
  bool null_attributes = false;
  std::vector<Attribute> attributes;
};

using Timeline = std::vector<Step>;

// Parses a timeline; the error names the line and what is wrong with it.
Timeline parse_timeline(const std::string& text);

// Reads and parses a drive file.
Timeline load_timeline(const std::string& path);

// The value type called `name` ("float", "dvector", ...), if there is one.
std::optional<scs_value_type_t> value_type_named(const std::string& name);

// Parses VALUE for TYPE as an attribute value.
Value parse_value(scs_value_type_t type, const std::string& text);

}  // namespace ferrolt::test::replay
