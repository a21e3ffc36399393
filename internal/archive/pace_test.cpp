/*
 * Tests the pacing on a clock that moves only when a sleep or the test moves it, so the expected
 * waits are exact and take no real time. The byte count is tested with a sink that fills up.
 */
#include "internal/archive/pace.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace quorvane::archive {
namespace {

// A clock whose sleeps pass at once, and on which the test spends work time.
struct SteppingClock : base::Clock {
  // Not zero, because Pace reads a zero start as "no Wait yet".
  time_point now{std::chrono::seconds(1'700'000'000)};
  std::vector<std::chrono::nanoseconds> sleeps;
  time_point Now() override { return now; }
  bool Sleep(duration d, std::stop_token) override {
    sleeps.push_back(d);
    now += d;
    return true;
  }
};

TEST(Pace, NoLimitNeverSleeps) {
  SteppingClock clock;
  Pace p{.perSecond = 0, .clock = &clock};
  for (int i = 0; i < 10; ++i) p.Wait(int64_t{1} << 30);
  EXPECT_TRUE(clock.sleeps.empty());
}

TEST(Pace, TheFirstObjectWaitsForItsOwnShare) {
  SteppingClock clock;
  Pace p{.perSecond = 1'048'576, .clock = &clock};
  // No time has passed at the first Wait, so all of the 4 s that 4 MiB take at 1 MiB/s is slept.
  p.Wait(4 * 1'048'576);
  ASSERT_EQ(clock.sleeps.size(), 1u);
  EXPECT_EQ(clock.sleeps[0], std::chrono::seconds(4));
}

TEST(Pace, HoldsTheAverageAndCountsIdleTimeAsCredit) {
  SteppingClock clock;
  const int64_t rate = 5 * 1'048'576;
  Pace p{.perSecond = rate, .clock = &clock};
  std::mt19937 rng(7);
  auto start = clock.now;
  int64_t sent = 0;
  for (int i = 0; i < 500; ++i) {
    int64_t n = 1 + rng() % (8 * 1'048'576);
    size_t before = clock.sleeps.size();
    p.Wait(n);
    sent += n;
    auto elapsed = clock.now - start;
    // The same rounding as in Wait, which lets the comparison below be exact to the nanosecond.
    auto due = std::chrono::nanoseconds(static_cast<int64_t>(double(sent) / double(rate) * 1e9));
    EXPECT_GE(elapsed, due) << "the average never passes the limit, write " << i;
    if (clock.sleeps.size() > before) {
      EXPECT_EQ(elapsed, due) << "and it sleeps no longer than needed";
    }
    clock.now += std::chrono::milliseconds(rng() % 3000);  // the write itself and other work
  }
  clock.now += std::chrono::seconds(60);
  size_t before = clock.sleeps.size();
  // This write adds 30 s to what is due, and the pause alone gave 60 s of credit.
  p.Wait(rate * 30);
  EXPECT_EQ(clock.sleeps.size(), before) << "after a pause, writes go on without waiting";
}

TEST(CountWriter, CountsWhatGotThroughAlsoOnErrors) {
  struct Sink : ByteWriter {
    std::string got;
    size_t room = 10;
    IoResult Write(std::span<const uint8_t> p) override {
      size_t n = std::min(room, p.size());
      got.append(base::AsText(p.first(n)));
      room -= n;
      if (n < p.size()) return {n, base::Error::New("disk full")};
      return {n, std::nullopt};
    }
  } sink;
  CountWriter w(sink);
  EXPECT_TRUE(w.Write(base::AsBytes("1234")).ok());
  // The first write left room for 6 of the 10 bytes, so 6 of these 8 go in and the error comes
  // with them; N is 4 + 6.
  IoResult r = w.Write(base::AsBytes("abcdefgh"));
  EXPECT_EQ(r.n, 6u);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Message(), "disk full");
  EXPECT_EQ(w.N, 10);
  EXPECT_EQ(sink.got, "1234abcdef");
}

}  // namespace
}  // namespace quorvane::archive
