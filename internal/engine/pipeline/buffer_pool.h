// Aligned block buffers handed back by a block pipeline's last stage and
// taken again by its workers, so a stream of millions of blocks allocates
// only as many as are on their way at once. Aligned, so that a device
// opened without buffering reads into them or writes from them straight.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "internal/image/win/device.h"

namespace quorvane::pipeline {

class AlignedPool {
 public:
  // A buffer of n bytes; its contents are not cleared.
  win::AlignedBuffer take(size_t n) {
    win::AlignedBuffer b;
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        b = std::move(free_.back());
        free_.pop_back();
      }
    }
    b.resize(n);
    return b;
  }
  // Buffers without storage are not kept.
  void put(win::AlignedBuffer b) {
    if (b.span().data() == nullptr) return;
    std::lock_guard lock(mu_);
    if (free_.size() < kKeep) free_.push_back(std::move(b));
  }

 private:
  static constexpr size_t kKeep = 64;
  std::mutex mu_;
  std::vector<win::AlignedBuffer> free_;
};

}  // namespace quorvane::pipeline
