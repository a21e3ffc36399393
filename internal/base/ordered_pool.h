// The ordered worker pool of the block pipelines (the backup's pump, the
// read-back comparison, disk restore, the loading of a volume's file
// catalog): one task hands out jobs in block order, a group of
// workers does each job's heavy part at once, and the calling thread takes
// the jobs back in the order they were handed out, each once its work is
// done. Both queues are bounded, so at most a few jobs per worker are held.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <stop_token>

#include "internal/base/error.h"
#include "internal/base/queue.h"

namespace quorvane::base {

// What every job of the pool carries: whether its work is done.
struct OrderedJob {
  std::atomic<bool> done{false};

  void finish() {
    done.store(true, std::memory_order_release);
    done.notify_all();
  }
  void await() { done.wait(false, std::memory_order_acquire); }
};

// Runs the pool with `workers` workers (at least one). Each of the two
// queues holds `room` jobs, or two per worker when `room` is 0.
//
// `hand(give, stop)` runs on a task of its own and calls
// `give(job, needsWork)` for each job in order; a job without work is
// handed back as it is. `give` returns false once the pool stops: `hand`
// then returns. `makeWork()` runs once per worker and gives the callable
// that does a job's work, so a worker can keep its buffers. `take(job)`
// runs on the calling thread in order; returning false stops the pool: the
// handing task and the workers end at their next job, and the jobs still
// queued are dropped unseen. Returns once every task has ended.
template <class Job, class Hand, class MakeWork, class Take>
void runOrdered(int workers, Hand&& hand, MakeWork&& makeWork, Take&& take, size_t room = 0) {
  using Ptr = std::shared_ptr<Job>;
  if (room == 0) room = 2 * static_cast<size_t>(workers > 0 ? workers : 1);
  base::BoundedQueue<Ptr> order(room), work(room);
  base::WorkerGroup group;
  const std::stop_token stop = group.Token();

  group.Go([&](std::stop_token) {
    auto give = [&](Ptr j, bool needsWork) {
      if (!needsWork) j->finish();
      Ptr forWork = needsWork ? j : nullptr;
      if (!order.Push(std::move(j), stop)) return false;
      return !forWork || work.Push(std::move(forWork), stop);
    };
    hand(give, stop);
    order.Close();
    work.Close();
    return base::Ok();
  });
  for (int k = 0; k < (workers > 0 ? workers : 1); k++) {
    group.Go([&](std::stop_token) {
      auto doWork = makeWork();
      while (auto j = work.Pop(stop)) {
        doWork(**j);
        (*j)->finish();
      }
      return base::Ok();
    });
  }

  bool stopped = false;
  while (auto j = order.Pop()) {
    if (stopped) continue;  // its work may never come: drop it unseen
    (*j)->await();
    if (!take(**j)) {
      stopped = true;
      group.Stop();
    }
  }
  (void)group.Wait();
}

}  // namespace quorvane::base
