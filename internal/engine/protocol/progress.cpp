#include "internal/engine/protocol/progress.h"

namespace quorvane::protocol {

void ProgressCounter::add(int64_t n, std::string_view detail) {
  // The line goes out under the lock, so the lines' figures never go back.
  std::lock_guard lock(mu_);
  done_ += n;
  auto now = clock_.Now();
  if (last_ && now - *last_ < std::chrono::seconds(1)) return;
  last_ = now;
  out_.progress(phase_, done_, total_, detail);
}

void ProgressCounter::addTotal(int64_t n) {
  std::lock_guard lock(mu_);
  total_ += n;
}

int64_t ProgressCounter::done() {
  std::lock_guard lock(mu_);
  return done_;
}

int64_t ProgressCounter::total() {
  std::lock_guard lock(mu_);
  return total_;
}

}  // namespace quorvane::protocol
