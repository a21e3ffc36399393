// Write pacing and byte counting for writers of a store.
#pragma once

#include <cstdint>
#include <span>
#include <stop_token>

#include "internal/archive/store.h"
#include "internal/base/clock.h"

namespace quorvane::archive {

// A limit on the average write rate: Wait before each write.
struct Pace {
  int64_t perSecond = 0;  // bytes per second; 0: no limit
  TimePoint start{};      // the first Wait; zero until then
  int64_t sent = 0;       // bytes announced so far
  base::Clock* clock = &base::RealClock();

  // Announces n bytes about to be written and sleeps until the average rate
  // since the first Wait is within the limit. Idle time counts as credit.
  void Wait(int64_t n, std::stop_token stop = {});
};

// Counts the bytes written through it.
struct CountWriter : ByteWriter {
  ByteWriter* W = nullptr;
  int64_t N = 0;

  CountWriter() = default;
  explicit CountWriter(ByteWriter& w) : W(&w) {}
  // What W returns; N grows by what W wrote, also on an error.
  IoResult Write(std::span<const uint8_t> p) override;
};

}  // namespace quorvane::archive
