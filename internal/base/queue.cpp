#include "internal/base/queue.h"

namespace quorvane::base {

WorkerGroup::WorkerGroup(std::stop_token parent)
    : parentLink_(parent, std::function<void()>([this] { stop_.request_stop(); })) {}

WorkerGroup::~WorkerGroup() { (void)Wait(); }

void WorkerGroup::Go(std::function<Status(std::stop_token)> task) {
  threads_.emplace_back([this, task = std::move(task)] {
    Status s = task(stop_.get_token());
    if (!s) {
      std::lock_guard lock(mu_);
      if (!first_) first_ = s.error();
      stop_.request_stop();
    }
  });
}

Status WorkerGroup::Wait() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  std::lock_guard lock(mu_);
  if (first_) return Fail(*first_);
  return Ok();
}

}  // namespace quorvane::base
