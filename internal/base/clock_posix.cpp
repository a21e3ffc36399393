#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "internal/base/clock.h"

namespace quorvane::base {

namespace {

// Time since boot, suspend included: a computer that slept for three hours
// finds three hours gone, as the storage's clock does.
class Boot : public Clock {
 public:
  time_point Now() override {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return time_point(std::chrono::duration_cast<time_point::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                       std::chrono::nanoseconds(ts.tv_nsec)));
  }
  // Waits in short slices and looks at the boot time after each, so that
  // time spent suspended shortens the sleep instead of being added to it.
  bool Sleep(duration d, std::stop_token stop) override {
    const time_point until = Now() + d;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    for (;;) {
      if (stop.stop_requested()) return false;
      const duration left = until - Now();
      if (left <= duration::zero()) return true;
      cv.wait_for(lock, stop, std::min<duration>(left, kSlice), [] { return false; });
    }
  }

 private:
  static constexpr duration kSlice = std::chrono::seconds(10);
};

}  // namespace

Clock& BootClock() {
  static Boot clock;
  return clock;
}

}  // namespace quorvane::base
