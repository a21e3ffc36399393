#include "internal/base/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace quorvane::base {
namespace {

// Returns once the task is asked to stop: the stop itself wakes it.
void waitForStop(std::stop_token st) {
  std::mutex mu;
  std::unique_lock lock(mu);
  std::condition_variable_any().wait(lock, st, [] { return false; });
}

TEST(BoundedQueue, ProducersAndConsumersMoveEveryItemOnce) {
  BoundedQueue<int> q(4);
  std::atomic<long> sum{0};
  {
    std::vector<std::jthread> consumers;
    for (int i = 0; i < 3; i++) {
      consumers.emplace_back([&] {
        while (auto v = q.Pop()) sum += *v;
      });
    }
    for (int i = 1; i <= 1000; i++) ASSERT_TRUE(q.Push(i));
    q.Close();
  }
  EXPECT_EQ(sum, 500500);
  EXPECT_FALSE(q.Push(1));
}

TEST(BoundedQueue, StopReleasesABlockedPush) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.Push(1));
  std::stop_source s;
  std::jthread t([&] { EXPECT_FALSE(q.Push(2, s.get_token())); });
  s.request_stop();
}

TEST(BoundedQueue, FiredStopMovesNothing) {
  std::stop_source s;
  s.request_stop();
  struct Case {
    const char* name;
    int queued;  // items in the queue (of capacity 2) before the call
  };
  for (const Case& c : {Case{"empty", 0}, Case{"with room and items", 1}, Case{"full", 2}}) {
    BoundedQueue<int> q(2);
    for (int i = 0; i < c.queued; i++) ASSERT_TRUE(q.Push(i));
    EXPECT_FALSE(q.Push(9, s.get_token())) << c.name;
    EXPECT_EQ(q.Size(), static_cast<size_t>(c.queued)) << c.name;
    if (c.queued > 0) {
      EXPECT_FALSE(q.Pop(s.get_token())) << c.name;
      EXPECT_EQ(q.Size(), static_cast<size_t>(c.queued)) << c.name;
    }
  }
}

TEST(WorkerGroup, FirstErrorWinsAndStopsTheOthers) {
  WorkerGroup g;
  std::atomic<bool> sawStop{false};
  g.Go([&](std::stop_token st) -> Status {
    waitForStop(st);
    sawStop = true;
    return Ok();
  });
  g.Go([](std::stop_token) -> Status { return Failf("first"); });
  auto s = g.Wait();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "first");
  EXPECT_TRUE(sawStop);
}

TEST(WorkerGroup, ParentStopReachesTasks) {
  std::stop_source parent;
  WorkerGroup g(parent.get_token());
  g.Go([](std::stop_token st) -> Status {
    waitForStop(st);
    return Ok();
  });
  parent.request_stop();
  EXPECT_TRUE(g.Wait());
}

}  // namespace
}  // namespace quorvane::base
