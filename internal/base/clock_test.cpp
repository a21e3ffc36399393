/*
 * Checks that sleeps on the fake, real and boot clocks end at the right time or on a stop. The
 * fake clock tests wait until the sleeper is registered before they act on it.
 */
#include "internal/base/clock.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/test_helpers.h"

namespace quorvane::base {
namespace {

TEST(FakeClock, SleepersWakeOnlyWhenTimeIsReached) {
  FakeClock clock;
  std::atomic<bool> woke{false};
  std::jthread t([&] {
    EXPECT_TRUE(clock.Sleep(std::chrono::seconds(20)));
    woke = true;
  });
  // Without this wait the clock could advance before the thread has worked out its deadline, which
  // would then lie 19 seconds later.
  clock.WaitForSleepers(1);
  clock.Advance(std::chrono::seconds(19));
  // A wake that must not come has no event: it is given a moment.
  (void)quorvane::testing::StaysFalseFor([&] { return woke.load(); }, std::chrono::milliseconds(20));
  EXPECT_FALSE(woke);
  // This makes exactly 20 seconds; reaching the deadline is enough to wake.
  clock.Advance(std::chrono::seconds(1));
  t.join();
  EXPECT_TRUE(woke);
}

TEST(FakeClock, StopEndsASleepEarly) {
  FakeClock clock;
  std::stop_source stop;
  std::jthread t([&] { EXPECT_FALSE(clock.Sleep(std::chrono::hours(1), stop.get_token())); });
  clock.WaitForSleepers(1);
  stop.request_stop();
}

TEST(RealClock, StopEndsASleepEarly) {
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(RealClock().Sleep(std::chrono::hours(1), stop.get_token()));
}

TEST(BootClock, MovesOnAndSleepsUntilItsOwnTimeHasPassed) {
  Clock& c = BootClock();
  const auto a = c.Now();
  EXPECT_TRUE(c.Sleep(std::chrono::milliseconds(30)));
  EXPECT_GE(c.Now() - a, std::chrono::milliseconds(30)) << "a sleep ends only once its time has passed";
  EXPECT_TRUE(c.Sleep(std::chrono::nanoseconds(0)));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(c.Sleep(std::chrono::hours(1), stop.get_token()));
  std::stop_source later;
  std::jthread t([&] { EXPECT_FALSE(c.Sleep(std::chrono::hours(1), later.get_token())); });
  // The stop may come before or during the sleep, and both must return false. The jthread joins
  // when it goes out of scope.
  later.request_stop();
}

}  // namespace
}  // namespace quorvane::base
