#include "internal/sysstate/sysstate.h"

#include <thread>

namespace quorvane::sysstate {

using namespace std::chrono;

// One cost query: the worker puts its answer here and never waits for the
// caller, who may have given up.
struct Probes::Query {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<bool> answer;
};

Probes::Probes(Platform& p, base::Clock& clock, milliseconds costLimit)
    : platform_(p), clock_(clock), costLimit_(costLimit) {}

std::function<void()> Probes::KeepAwake(std::string_view reason) {
  std::u16string text;
  for (size_t i = 0; i < reason.size();) {
    unsigned char c = static_cast<unsigned char>(reason[i]);
    uint32_t cp = 0;
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // A text the request cannot carry (a NUL, broken UTF-8) makes none.
    if (len == 0 || i + len > reason.size() || c == 0) return [] {};
    cp = len == 1 ? c : c & (0xFF >> (len + 1));
    for (size_t k = 1; k < len; k++) {
      unsigned char d = static_cast<unsigned char>(reason[i + k]);
      if ((d & 0xC0) != 0x80) return [] {};
      cp = (cp << 6) | (d & 0x3F);
    }
    if (cp > 0xFFFF) {
      cp -= 0x10000;
      text += static_cast<char16_t>(0xD800 + (cp >> 10));
      text += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      text += static_cast<char16_t>(cp);
    }
    i += len;
  }
  auto req = platform_.SystemRequired(text);
  if (!req) return [] {};
  auto held = std::make_shared<std::unique_ptr<void, void (*)(void*)>>(std::move(req));
  return [held] { held->reset(); };
}

std::optional<base::TimePoint> Probes::Boot() {
  uint64_t ms = platform_.TickCount64();
  if (ms == 0) return std::nullopt;
  return floor<seconds>(clock_.Now() - milliseconds(ms));
}

Power Probes::Power() {
  auto raw = platform_.PowerStatus();
  if (!raw) return {false, true, -1};
  int percent = raw->BatteryLifePercent >= 0 && raw->BatteryLifePercent <= 100 ? raw->BatteryLifePercent : -1;
  if (raw->BatteryFlag & 128) return {true, true, -1};
  if (raw->ACLineStatus == 0) return {true, false, percent};
  if (raw->ACLineStatus == 1) return {true, true, percent};
  return {false, true, percent};
}

bool Probes::Metered() {
  std::lock_guard lock(mu_);
  base::TimePoint now = clock_.Now();
  if (lastStart_ && now >= *lastStart_ && now - *lastStart_ < seconds(60)) return lastAnswer_;
  lastStart_ = now;
  // A query that still hangs from before is not joined by another: at most
  // one worker is ever outstanding.
  if (running_) {
    std::lock_guard l(running_->mu);
    if (!running_->answer) {
      lastAnswer_ = false;
      return false;
    }
  }
  // The one before has answered (or there was none): its thread ends at once.
  if (worker_.joinable()) worker_.join();
  auto q = std::make_shared<Query>();
  running_ = q;
  worker_ = std::jthread([q, this_platform = &platform_] {
    auto cost = this_platform->ConnectionCost();
    std::lock_guard l(q->mu);
    q->answer = cost && (*cost & kMeteredMask) != 0;
    q->cv.notify_all();
  });
  std::unique_lock l(q->mu);
  // Waiting on the real clock: the limit bounds a look, whatever clock the
  // look itself reads.
  q->cv.wait_for(l, costLimit_, [&] { return q->answer.has_value(); });
  lastAnswer_ = q->answer.value_or(false);
  return lastAnswer_;
}

Probes& Default() {
  static Probes probes;
  return probes;
}

}  // namespace quorvane::sysstate
