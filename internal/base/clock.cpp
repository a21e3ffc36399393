/*
 * Provides the system clock and a hand-driven one for tests. In FakeClock one mutex guards all
 * state, and one condition variable serves both sleepers and those waiting for sleepers.
 */
#include "internal/base/clock.h"

#include <thread>

namespace quorvane::base {

namespace {
class Real : public Clock {
 public:
  time_point Now() override { return std::chrono::system_clock::now(); }
  bool Sleep(duration d, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // Nothing notifies this local variable and the predicate stays false, so only the timeout or a
    // stop ends the wait.
    return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
  }
};
}  // namespace

Clock& RealClock() {
  static Real clock;
  return clock;
}

FakeClock::FakeClock(time_point start) : now_(start) {}

Clock::time_point FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

bool FakeClock::Sleep(duration d, std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (autoAdvance_) {
    if (d > duration::zero()) now_ += d;
    cv_.notify_all();
    return !stop.stop_requested();
  }
  time_point until = now_ + d;
  // Registered before waiting, so that WaitForSleepers can see this sleeper.
  auto it = deadlines_.insert(until);
  cv_.notify_all();
  bool reached = cv_.wait(lock, stop, [&] { return now_ >= until; });
  // Erases by iterator, since erasing by value would also remove other sleepers with the same
  // deadline.
  deadlines_.erase(it);
  cv_.notify_all();
  return reached;
}

void FakeClock::Advance(duration d) {
  std::lock_guard lock(mu_);
  now_ += d;
  cv_.notify_all();
}

void FakeClock::SetAutoAdvance(bool on) {
  std::lock_guard lock(mu_);
  autoAdvance_ = on;
}

void FakeClock::WaitForSleepers(int n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return pendingLocked() >= n; });
}

int FakeClock::pendingLocked() {
  // Deadlines already reached do not count, even if their sleeper has not woken yet.
  return static_cast<int>(std::distance(deadlines_.upper_bound(now_), deadlines_.end()));
}

int FakeClock::Sleepers() {
  std::lock_guard lock(mu_);
  return pendingLocked();
}

}  // namespace quorvane::base
