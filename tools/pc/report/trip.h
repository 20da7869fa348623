// Figures of a drive worked out from its samples and events: the simulation
// time of each sample, where the route line breaks, how each stretch relates
// to the speed limit, and the totals of the header and the summary.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "report/event_log.h"

namespace ferrolt::report {

// Speed against the known limit over one stretch between samples.
enum class SpeedBand { no_limit, within, over_5, over_10, beyond };

struct TripTotals {
  double duration_s = 0.0;
  double distance_km = 0.0;
  double top_speed_ms = 0.0;
  // Summed "drv": time with a known limit, then over it by up to 5, up to 10
  // and more than 10 km/h.
  std::array<double, 4> counters{};
  int brakings = 0;
  int accelerations = 0;
  double fuel_bought_l = 0.0;
  double income = 0.0;  // "revenue" of deliveries
  double paid = 0.0;    // fines, tolls, ferries and trains
  int deliveries = 0;
  size_t samples = 0;

  void add(const TripTotals& other);
};

struct Trip {
  // Per sample: simulation seconds since the first sample, whether the line
  // from the previous sample is broken, and the band of that stretch.
  std::vector<double> time_s;
  std::vector<bool> breaks_before;
  std::vector<SpeedBand> band;
  TripTotals totals;
};

// Simulation seconds between two samples. The records carry no simulation
// clock, so this is the longest of three lower bounds: the wall-clock time
// outside pauses, the counted driving time ("drv"), and the travel time the
// distance and speeds imply (a truck that moved less than 3 m is sampled
// once a minute).
double interval_s(const Sample& previous, const Sample& current);

// True when the route between the two samples is not drawn: a pause, a
// changed truck, a missing position, or a jump farther than the truck could
// go between two samples.
bool breaks_between(const Sample& previous, const Sample& current);

SpeedBand band_of(const std::array<double, 4>& counters);

Trip analyse(const Drive& drive);

// Simulation time of an event: that of the last sample before it.
double event_time_s(const Trip& trip, const Event& event);

// Where an event happened: its own "pos", else the nearest sample position
// before it, else the first after it.
std::optional<std::array<double, 2>> event_position(const Drive& drive, const Event& event);

}  // namespace ferrolt::report
