/*
 * Names the harsh driving kinds and returns the trackers to their defaults; a timer restart also
 * clears the policy's has_previous flag.
 */
#include "driving.h"

namespace ferrolt::plugin {

const char* harsh_kind_name(HarshKind kind) {
  return kind == HarshKind::brake ? "brake" : "accel";
}

void reset_trackers(RefuelTracker& refuel, HarshTracker& harsh) {
  refuel = RefuelTracker{};
  harsh = HarshTracker{};
}

void reset_after_timer_restart(SamplePolicy& policy, RefuelTracker& refuel, HarshTracker& harsh) {
  policy.has_previous = false;
  reset_trackers(refuel, harsh);
}

}  // namespace ferrolt::plugin
