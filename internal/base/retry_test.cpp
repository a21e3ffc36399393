/*
 * Runs Retry against a fake clock, so hour-long pauses cost no real time. One test checks a table
 * of plans for result, pauses and number of calls; the other stops a try from outside while it
 * waits.
 */
#include "internal/base/retry.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quorvane::base {
namespace {

using namespace std::chrono_literals;

TEST(Retry, PausesGrowUpToTheirLimitAndNoneFollowsTheLastAttempt) {
  struct {
    const char* name;
    RetryPlan plan;
    int doneAt;  // the attempt that succeeds; 0: none
    bool want;
    std::vector<Clock::duration> pauses;  // the waits between attempts, in order
  } cases[] = {
      {"fixed pause, all fail", {3, 200ms}, 0, false, {200ms, 200ms}},
      {"fixed pause, second succeeds", {3, 200ms}, 2, true, {200ms}},
      {"first succeeds, no pause", {5, 1s}, 1, true, {}},
      {"no pause at all", {3}, 0, false, {0ns, 0ns}},
      {"doubling up to a limit", {7, 1s, 2, 16s}, 0, false, {1s, 2s, 4s, 8s, 16s, 16s}},
      {"limit below a doubling", {4, 3s, 2, 5s}, 0, false, {3s, 5s, 5s}},
      {"no attempts", {0, 1s}, 0, false, {}},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    clock.SetAutoAdvance(true);
    std::vector<Clock::duration> pauses;
    auto last = clock.Now();
    int calls = 0;
    bool done = Retry(
        c.plan,
        [&] {
          // Measures from the start of the previous attempt. The first call has no predecessor and
          // records nothing, so n calls give n - 1 pauses.
          if (calls > 0) pauses.push_back(clock.Now() - last);
          last = clock.Now();
          return ++calls == c.doneAt;
        },
        clock);
    EXPECT_EQ(done, c.want) << c.name;
    EXPECT_EQ(pauses, c.pauses) << c.name;
    // With doneAt 0 no call ever matches, since calls is at least 1 when compared, so the whole
    // plan must be used up.
    EXPECT_EQ(calls, c.doneAt ? c.doneAt : c.plan.attempts) << c.name;
  }
}

TEST(Retry, AStopDuringAPauseEndsTheTries) {
  FakeClock clock;
  std::stop_source stop;
  int calls = 0;
  std::jthread t([&] {
    EXPECT_FALSE(Retry({5, 1h}, [&] { return ++calls > 10; }, clock, stop.get_token()));
  });
  // Holds the stop back until the thread sleeps in its first pause, with one attempt already made.
  clock.WaitForSleepers(1);
  stop.request_stop();
  // calls is a plain int written by the other thread, so it is read only after the join.
  t.join();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace quorvane::base
