// Scope guards for releasing what a function took on every way out.
#pragma once

#include <atomic>
#include <utility>

namespace quorvane::base {

template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() {
    if (active_) f_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  void Dismiss() { active_ = false; }

 private:
  F f_;
  bool active_ = true;
};

// Runs a function exactly once, however often it is called.
class Once {
 public:
  template <class F>
  void operator()(F&& f) {
    bool expected = false;
    if (done_.compare_exchange_strong(expected, true)) f();
  }

 private:
  std::atomic<bool> done_{false};
};

}  // namespace quorvane::base
