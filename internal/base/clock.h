// An injectable clock and sleep, so retries, heartbeats and pacing run on a
// fake clock in tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stop_token>

namespace quorvane::base {

class Clock {
 public:
  using time_point = std::chrono::system_clock::time_point;
  using duration = std::chrono::nanoseconds;
  virtual ~Clock() = default;
  virtual time_point Now() = 0;
  // Sleeps for d; returns false when stopped early through the token.
  virtual bool Sleep(duration d, std::stop_token stop = {}) = 0;
};

// The process's real clock.
Clock& RealClock();

// A monotonic clock that counts the time the computer was suspended, for
// cadences that must keep pace with the storage's clock (refreshing locks
// and pins): the wall clock may jump, and a monotonic clock that stops
// during suspend would let a holder go stale unnoticed. Its Now counts from
// an arbitrary start; only differences of its times mean anything.
Clock& BootClock();

// A clock that moves only when a test advances it. Sleepers wake when the
// time they wait for has been reached.
class FakeClock : public Clock {
 public:
  explicit FakeClock(time_point start = time_point(std::chrono::seconds(1'700'000'000)));
  time_point Now() override;
  bool Sleep(duration d, std::stop_token stop = {}) override;
  void Advance(duration d);
  // With auto-advance on, a sleep moves the clock by its own length and
  // returns at once: retry loops run instantly and their pauses add up.
  void SetAutoAdvance(bool on);
  // Blocks until at least n tasks sleep on this clock for a time not yet reached.
  void WaitForSleepers(int n);
  int Sleepers();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  time_point now_;
  bool autoAdvance_ = false;
  std::multiset<time_point> deadlines_;
  int pendingLocked();
};

}  // namespace quorvane::base
