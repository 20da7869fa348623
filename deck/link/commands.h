// The linking commands: pair-start registers a fresh link code with the
// service, pair-poll asks whether the PC has answered and checks its key
// against the code's secret, unpair forgets the link on this Deck.
#pragma once

#include "common/command.h"
#include "service/service.h"
#include "state/state.h"

namespace ferrolt::link {

inline constexpr int kCodeAttempts = 5;
inline constexpr int64_t kAttemptLifetimeMs = 600000;

inline constexpr const char* kNoFreeCodeMessage = "Could not get a free code. Try again.";
inline constexpr const char* kNothingPendingMessage = "Start the link again.";
inline constexpr const char* kExpiredMessage = "The code expired. Start the link again.";
inline constexpr const char* kKeyMismatchMessage =
    "The PC's key did not match the code. Nothing was linked: start again and check the code.";

// {"code": displayed code}; the attempt is pending in State afterwards.
CommandResult pair_start(State& state, Config& config);
// {"linked": bool}.
CommandResult pair_poll(State& state, Config& config);
// The same over a given agent, so that any answer can be played to it.
CommandResult pair_poll(service::ServiceAgent& agent, State& state, Config& config);
// {}; never fails and sends nothing.
CommandResult unpair(State& state, Config& config);

}  // namespace ferrolt::link
