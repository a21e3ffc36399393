/*
 * Paces writers by sleeping off the gap between the time their bytes are due and the time gone by,
 * and counts written bytes.
 */
#include "internal/archive/pace.h"

namespace quorvane::archive {

void Pace::Wait(int64_t n, std::stop_token stop) {
  if (perSecond <= 0) return;
  TimePoint now = clock->Now();
  if (start == TimePoint{}) start = now;
  sent += n;
  auto due = std::chrono::nanoseconds(
      static_cast<int64_t>(static_cast<double>(sent) / static_cast<double>(perSecond) * 1e9));
  // 4 MiB at 1 MiB/s, 1 s in: 3 s remain.
  auto rest = due - std::chrono::duration_cast<std::chrono::nanoseconds>(now - start);
  if (rest > std::chrono::nanoseconds::zero()) clock->Sleep(rest, stop);
}

IoResult CountWriter::Write(std::span<const uint8_t> p) {
  IoResult r = W->Write(p);
  N += static_cast<int64_t>(r.n);
  return r;
}

}  // namespace quorvane::archive
