/*
 * Turns one drive's samples and events into figures per sample and totals. analyse walks the
 * samples once, hands each neighbouring pair to interval_s and breaks_between, and pushes one
 * entry per sample onto each vector of the Trip, so all of them share the sample's index. It then
 * adds up the events on their own. event_time_s relies on that shared index, so the Trip it gets
 * must come from the same drive as the event.
 */
#include "report/trip.h"

#include <algorithm>
#include <cmath>

namespace ferrolt::report {

namespace {

// The plugin samples a moving truck at least every 5 s and a standing one
// (moved less than 3 m) once a minute.
constexpr double kStandingRadius_m = 3.0;
constexpr double kStandingInterval_s = 60.0;
constexpr double kRegularInterval_s = 5.0;

// Straight line over x and z. A missing coordinate gives nothing rather than 0, so callers can
// tell an unknown move from a standing truck.
std::optional<double> distance_m(const Sample& a, const Sample& b) {
  if (!a.x || !a.z || !b.x || !b.z) return std::nullopt;
  return std::hypot(*b.x - *a.x, *b.z - *a.z);
}

// The sign is dropped, and a missing speed counts as standing still.
double speed_of(const Sample& sample) {
  return sample.speed ? std::fabs(*sample.speed) : 0.0;
}

// Non-finite values are refused because a single one would spoil every sum it is added to.
std::optional<double> number(const nlohmann::ordered_json& record, const char* key) {
  const auto found = record.find(key);
  if (found == record.end() || !found->is_number()) return std::nullopt;
  const double value = found->get<double>();
  return std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
}

// The pointer reaches into the event's own record, so it is valid only while that event lives.
const nlohmann::ordered_json* attributes_of(const Event& event) {
  const auto found = event.record.find("attributes");
  return found != event.record.end() && found->is_object() ? &*found : nullptr;
}

std::string text(const nlohmann::ordered_json& record, const char* key) {
  const auto found = record.find(key);
  return found != record.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

void TripTotals::add(const TripTotals& other) {
  duration_s += other.duration_s;
  distance_km += other.distance_km;
  top_speed_ms = std::max(top_speed_ms, other.top_speed_ms);
  for (size_t i = 0; i < counters.size(); ++i) counters[i] += other.counters[i];
  brakings += other.brakings;
  accelerations += other.accelerations;
  fuel_bought_l += other.fuel_bought_l;
  income += other.income;
  paid += other.paid;
  deliveries += other.deliveries;
  samples += other.samples;
}

double interval_s(const Sample& previous, const Sample& current) {
  // A clock that steps backwards counts as no time, so the result is never negative.
  const double wall = std::max(0.0, current.active_s - previous.active_s);
  const double counted = current.counters[0];
  double travel = 0.0;
  if (const auto moved = distance_m(previous, current)) {
    if (*moved < kStandingRadius_m) {
      travel = kStandingInterval_s;
    } else {
      const double mean_speed = (speed_of(previous) + speed_of(current)) / 2.0;
      // The floor of 0.5 m/s prevents a division by zero and the cap keeps the guess within one
      // standing interval. 100 m at a mean of 20 m/s gives 5 s; 100 m with both speeds at 0 would
      // give 200 s and is cut to 60.
      travel = std::min(kStandingInterval_s, *moved / std::max(mean_speed, 0.5));
    }
  }
  return std::max({wall, counted, travel});
}

bool breaks_between(const Sample& previous, const Sample& current) {
  if (current.after_pause || current.after_truck_change) return true;
  const auto moved = distance_m(previous, current);
  if (!moved) return true;
  // Farther than the faster of the two speeds carries the truck in one and a
  // half regular intervals, with some slack for a change of speed.
  const double reach =
      30.0 + 1.5 * kRegularInterval_s * std::max(speed_of(previous), speed_of(current));
  // With 20 m/s as the faster speed the reach is 30 + 7.5 * 20 = 180 m; between two standing
  // samples it is 30 m.
  return *moved > reach;
}

SpeedBand band_of(const std::array<double, 4>& counters) {
  if (counters[0] <= 0.0) return SpeedBand::no_limit;
  // The three over-limit counters are parts of the first, so what they leave is the time within
  // the limit.
  const double within = counters[0] - counters[1] - counters[2] - counters[3];
  SpeedBand band = SpeedBand::within;
  double longest = within;
  const SpeedBand over[] = {SpeedBand::over_5, SpeedBand::over_10, SpeedBand::beyond};
  for (int i = 0; i < 3; ++i) {
    // Strictly longer, so a tie keeps the milder band: {10, 4, 4, 0} leaves 2 within and gives
    // over_5.
    if (counters[i + 1] > longest) {
      longest = counters[i + 1];
      band = over[i];
    }
  }
  return band;
}

Trip analyse(const Drive& drive) {
  Trip trip;
  TripTotals& totals = trip.totals;
  const auto& samples = drive.samples;
  totals.samples = samples.size();
  double clock = 0.0;
  // Carried over samples without one, so a null odometer loses nothing.
  double odometer = NAN;
  for (size_t i = 0; i < samples.size(); ++i) {
    const Sample& sample = samples[i];
    // The first sample has nothing before it to draw a line from.
    bool broken = true;
    if (i > 0) {
      const Sample& previous = samples[i - 1];
      clock += interval_s(previous, sample);
      broken = breaks_between(previous, sample);
    }
    // A changed truck brings its own odometer.
    if (sample.after_truck_change) odometer = NAN;
    if (sample.odometer) {
      // Comparing with NaN is false, so the first reading of a truck only sets the base. A lower
      // reading adds nothing but becomes the new base. Readings of 100, null and 103 add 3 km.
      if (*sample.odometer > odometer) totals.distance_km += *sample.odometer - odometer;
      odometer = *sample.odometer;
    }
    for (size_t k = 0; k < 4; ++k) totals.counters[k] += sample.counters[k];
    trip.time_s.push_back(clock);
    trip.breaks_before.push_back(broken);
    trip.band.push_back(band_of(sample.counters));
    totals.top_speed_ms = std::max(totals.top_speed_ms, speed_of(sample));
  }
  totals.duration_s = clock;

  for (const Event& event : drive.events) {
    if (event.type == "harsh") {
      const std::string kind = text(event.record, "kind");
      if (kind == "brake") ++totals.brakings;
      if (kind == "accel") ++totals.accelerations;
    } else if (event.type == "refuel") {
      if (const auto liters = number(event.record, "liters"); liters && *liters > 0)
        totals.fuel_bought_l += *liters;
    } else if (event.type == "gameplay") {
      const std::string id = text(event.record, "id");
      const nlohmann::ordered_json* attributes = attributes_of(event);
      // Without an attributes object the record counts for nothing, not even as a delivery.
      if (attributes == nullptr) continue;
      if (id == "job.delivered") {
        ++totals.deliveries;
        // A delivery without a usable revenue is still counted above.
        if (const auto revenue = number(*attributes, "revenue")) totals.income += *revenue;
      } else if (id == "player.fined") {
        if (const auto amount = number(*attributes, "fine.amount")) totals.paid += *amount;
      } else if (id == "player.tollgate.paid" || id == "player.use.ferry" ||
                 id == "player.use.train") {
        if (const auto amount = number(*attributes, "pay.amount")) totals.paid += *amount;
      }
    }
  }
  return trip;
}

double event_time_s(const Trip& trip, const Event& event) {
  if (event.samples_before == 0 || trip.time_s.empty()) return 0.0;
  // samples_before is a count, so 3 reads time_s[2]; the min keeps a count beyond the last sample
  // inside the vector.
  return trip.time_s[std::min(event.samples_before, trip.time_s.size()) - 1];
}

std::optional<std::array<double, 2>> event_position(const Drive& drive, const Event& event) {
  if (const auto pos = event.record.find("pos");
      pos != event.record.end() && pos->is_array() && pos->size() == 3) {
    const auto x = (*pos)[0], z = (*pos)[2];
    // A position out of range is passed over, and the samples below decide instead.
    if (x.is_number() && z.is_number() && std::fabs(x.get<double>()) <= kFarthest_m &&
        std::fabs(z.get<double>()) <= kFarthest_m)
      return std::array<double, 2>{x.get<double>(), z.get<double>()};
  }
  const auto& samples = drive.samples;
  // The index runs one ahead because an unsigned value cannot go below 0. Only x is tested here,
  // so a sample must carry x and z together.
  for (size_t i = std::min(event.samples_before, samples.size()); i > 0; --i) {
    if (samples[i - 1].x) return std::array<double, 2>{*samples[i - 1].x, *samples[i - 1].z};
  }
  for (size_t i = event.samples_before; i < samples.size(); ++i) {
    if (samples[i].x) return std::array<double, 2>{*samples[i].x, *samples[i].z};
  }
  return std::nullopt;
}

}  // namespace ferrolt::report
