#include "internal/base/queue.h"

#include <gtest/gtest.h>

#include <atomic>

namespace quorvane::base {
namespace {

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

TEST(WorkerGroup, FirstErrorWinsAndStopsTheOthers) {
  WorkerGroup g;
  std::atomic<bool> sawStop{false};
  g.Go([&](std::stop_token st) -> Status {
    while (!st.stop_requested()) std::this_thread::yield();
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
    while (!st.stop_requested()) std::this_thread::yield();
    return Ok();
  });
  parent.request_stop();
  EXPECT_TRUE(g.Wait());
}

}  // namespace
}  // namespace quorvane::base
