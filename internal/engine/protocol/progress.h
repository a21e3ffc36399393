// The progress counter of a backup or a disk restore: bytes counted towards
// a total, and at most one progress line of the operation's phase a second
// however many tasks add.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/engine/protocol/protocol.h"

namespace quorvane::protocol {

// Safe for several tasks. `usedOnly`: the total holds only the blocks that
// are read, so the blocks left unread are not counted as done.
class ProgressCounter {
 public:
  ProgressCounter(std::string phase, int64_t total, Output& out, bool usedOnly = false,
                  base::Clock& clock = base::RealClock())
      : phase_(std::move(phase)), total_(total), usedOnly_(usedOnly), out_(out), clock_(clock) {}
  // A counter of phase "backup".
  ProgressCounter(int64_t total, Output& out, bool usedOnly = false, base::Clock& clock = base::RealClock())
      : ProgressCounter("backup", total, out, usedOnly, clock) {}
  void add(int64_t n, std::string_view detail);
  void addTotal(int64_t n);
  bool usedOnly() const { return usedOnly_; }
  int64_t done();
  int64_t total();

 private:
  std::mutex mu_;
  const std::string phase_;
  int64_t done_ = 0, total_ = 0;
  bool usedOnly_;
  std::optional<base::Clock::time_point> last_;
  Output& out_;
  base::Clock& clock_;
};

}  // namespace quorvane::protocol
