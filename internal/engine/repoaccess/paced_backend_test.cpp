#include "internal/engine/repoaccess/paced_backend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "imagerepo/mem.h"

namespace quorvane::repoaccess {
namespace {

// A clock that records the sleeps asked of it and moves by them.
class SleepLog final : public base::Clock {
 public:
  time_point Now() override { return now; }
  bool Sleep(duration d, std::stop_token = {}) override {
    sleeps.push_back(d);
    now += d;
    return true;
  }
  time_point now{std::chrono::seconds(1'000'000)};
  std::vector<duration> sleeps;
};

TEST(PacedBackend, SlowsOnlyCreates) {
  auto mem = imagerepo::NewMem();
  SleepLog clock;
  PacedBackend b(mem, 1 << 20, {}, clock);
  std::vector<uint8_t> data(2 << 20, 7);
  ASSERT_TRUE(b.Create("packs/a", data));
  ASSERT_TRUE(b.Create("packs/b", data));
  // Two MiB at one MiB per second: the first create waits 2 s, the second
  // another 2 s.
  ASSERT_EQ(clock.sleeps.size(), 2u);
  EXPECT_EQ(clock.sleeps[0], std::chrono::seconds(2));
  EXPECT_EQ(clock.sleeps[1], std::chrono::seconds(2));
  ASSERT_TRUE(b.ReadFile("packs/a"));
  ASSERT_TRUE(b.List("packs"));
  EXPECT_EQ(clock.sleeps.size(), 2u) << "reads are never paced";

  std::stop_source cancel;
  cancel.request_stop();
  PacedBackend stopped(mem, 1 << 20, cancel.get_token(), clock);
  auto st = stopped.Create("packs/c", data);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Code(), "cancelled");
  EXPECT_FALSE(mem->Stat("packs/c"));
}

}  // namespace
}  // namespace quorvane::repoaccess
