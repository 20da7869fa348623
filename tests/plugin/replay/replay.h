// Replays a drive timeline (timeline.h) into the plugin through the test game
// host, frame by frame, as the game would call it.
#pragma once

#include <string>

#include "game_host.h"
#include "timeline.h"

namespace ferrolt::test::replay {

// The truck as the replay keeps it between frames.
struct Truck {
  double x = 0.0, y = 0.0, z = 0.0;
  double heading = 0.0;            // degrees
  double pitch = 0.0, roll = 0.0;  // fractions of a turn
  double speed = 0.0;              // m/s
  double fuel = 0.0;               // litres
  double odometer = 0.0;           // km
  double game_minutes = 0.0;
  double local_scale = 0.0;
  bool placement_lost = false;
};

class DriveReplay {
 public:
  // The host must have loaded and initialised the plugin.
  explicit DriveReplay(GameHost& host) : host_(host) {}

  // Plays every step in order. Throws TimelineError naming the line when the
  // plugin holds no registration for a step's event or channel.
  void play(const Timeline& timeline);
  void play_text(const std::string& text) { play(parse_timeline(text)); }
  void play_file(const std::string& path) { play(load_timeline(path)); }

  const Truck& truck() const { return truck_; }
  // Simulation time of the last frame, seconds.
  double time() const { return time_; }
  bool paused() const { return paused_; }
  int frames() const { return frames_; }

 private:
  void step(const Step& step);
  void frame(const Step& step, double time, double dt);
  void deliver(const ChannelValue& channel, int line);
  void adopt(const ChannelValue& channel);
  void deliver_model(const Step& step);

  GameHost& host_;
  Truck truck_;
  double time_ = 0.0;
  bool had_frame_ = false;
  bool paused_ = true;  // the game starts paused until it sends "started"
  int frames_ = 0;
};

// The folder of the drive library (tests/plugin/drives).
std::string drives_folder();

}  // namespace ferrolt::test::replay
