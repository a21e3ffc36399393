// Trying an operation again: a bounded number of attempts with pauses
// between them, waited on an injected clock and cut short by a stop request.
#pragma once

#include <chrono>
#include <stop_token>

#include "internal/base/clock.h"

namespace quorvane::base {

// How often to try and how long to wait between tries: `pause` before the
// second attempt, multiplied by `growth` after each further one and never
// more than `maxPause`.
struct RetryPlan {
  int attempts = 1;
  Clock::duration pause{};
  int growth = 1;
  Clock::duration maxPause = Clock::duration::max();
};

// Calls `attempt` until it says it is done (returns true) or the plan's
// attempts are used up, pausing on the clock between attempts; no pause
// follows the last one. False when no attempt was done, also when a stop
// request ended a pause. The attempt keeps what it found itself, so each
// caller decides what counts as done and what is worth another try.
template <class F>
bool Retry(const RetryPlan& plan, F&& attempt, Clock& clock = RealClock(), std::stop_token stop = {}) {
  Clock::duration pause = plan.pause;
  for (int i = 0; i < plan.attempts; ++i) {
    if (i > 0 && pause > Clock::duration::zero()) {
      if (!clock.Sleep(pause, stop)) return false;
      if (pause <= plan.maxPause / (plan.growth > 1 ? plan.growth : 1)) {
        pause *= plan.growth > 1 ? plan.growth : 1;
      } else {
        pause = plan.maxPause;
      }
    }
    if (attempt()) return true;
  }
  return false;
}

}  // namespace quorvane::base
