/*
 * These tests check how Probes turns raw platform answers into power, boot time, metered state and
 * wake requests. Most use a fake platform, and where time matters a fake clock, so a minute passes
 * without waiting. ConnectionCost runs on the worker thread of Probes, so the fake's hang and
 * release are guarded by a mutex and condition variable. The last test runs the real platform on a
 * folder made for it.
 */
#include "internal/sysstate/sysstate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/file.h"
#include "tests/support/test_helpers.h"

namespace quorvane::sysstate {
namespace {

using namespace std::chrono;

// Answers with whatever the test has put into its fields. With hang set, ConnectionCost blocks
// until Release; let then stays true, so later queries pass straight through.
class FakePlatform : public Platform {
 public:
  uint64_t tick = 0;
  std::optional<RawPower> power;
  std::optional<uint32_t> cost;
  bool hang = false;
  // Atomic because the worker counts up while the test reads.
  std::atomic<int> queries{0};
  int requests = 0, released = 0;
  std::u16string lastReason;

  std::mutex mu;
  std::condition_variable cv;
  bool let = false;

  ~FakePlatform() override { Release(); }
  void Release() {
    std::lock_guard l(mu);
    let = true;
    cv.notify_all();
  }
  uint64_t TickCount64() override { return tick; }
  std::optional<RawPower> PowerStatus() override { return power; }
  std::optional<uint32_t> ConnectionCost() override {
    queries++;
    if (hang) {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return let; });
    }
    return cost;
  }
  std::unique_ptr<void, void (*)(void*)> SystemRequired(std::u16string_view reason) override {
    requests++;
    lastReason = reason;
    // The object handed out is the fake itself, and its deleter only counts, so released shows how
    // often a request was cleared.
    return std::unique_ptr<void, void (*)(void*)>(this, [](void* p) { static_cast<FakePlatform*>(p)->released++; });
  }
};

// Flag 128 means no battery and yields mains without a percentage. A percentage of 255 becomes -1.
// An unknown line status leaves Known false but keeps the 50 percent.
TEST(Power, TheTableOfWindowsAnswers) {
  struct {
    std::optional<RawPower> raw;
    Power want;
  } cases[] = {
      {std::nullopt, {false, true, -1}},
      {RawPower{.ACLineStatus = 1, .BatteryFlag = 128, .BatteryLifePercent = 255}, {true, true, -1}},  // desktop
      {RawPower{.ACLineStatus = 0, .BatteryFlag = 0, .BatteryLifePercent = 35}, {true, false, 35}},
      {RawPower{.ACLineStatus = 0, .BatteryFlag = 0, .BatteryLifePercent = 255}, {true, false, -1}},
      {RawPower{.ACLineStatus = 1, .BatteryFlag = 8, .BatteryLifePercent = 80}, {true, true, 80}},
      {RawPower{.ACLineStatus = 255, .BatteryFlag = 0, .BatteryLifePercent = 50}, {false, true, 50}},
  };
  for (const auto& k : cases) {
    FakePlatform f;
    f.power = k.raw;
    Probes p(f);
    EXPECT_EQ(p.Power(), k.want);
  }
}

TEST(Boot, NowLessTheTicksInWholeSeconds) {
  FakePlatform f;
  base::FakeClock clock(base::TimePoint(seconds(1'800'000'000) + milliseconds(700)));
  Probes p(f, clock);
  EXPECT_FALSE(p.Boot());
  f.tick = 3'600'200;
  // 1800000000.7 s less 3600.2 s is 1799996400.5 s, rounded down to 1799996400.
  EXPECT_EQ(p.Boot(), base::TimePoint(seconds(1'800'000'000 - 3600)));
}

TEST(Metered, CostFlagsAndTheMinuteCache) {
  FakePlatform f;
  base::FakeClock clock;
  Probes p(f, clock, milliseconds(2000));
  struct {
    std::optional<uint32_t> cost;
    bool metered;
  } cases[] = {{0x1, false}, {0x2, true}, {0x40000 | 0x1, true}, {0x4, true}, {0x10000, true}, {std::nullopt, false}};
  int queries = 0;
  for (const auto& k : cases) {
    f.cost = k.cost;
    EXPECT_EQ(p.Metered(), k.metered) << (k.cost ? *k.cost : 0);
    EXPECT_EQ(f.queries, ++queries);
    // Within the minute the answer is kept, whatever the connection does.
    f.cost = 0x1;
    // At 59 seconds the answer is still kept; the one second added below makes 60, which is no
    // longer under the limit, so each row makes exactly one query.
    clock.Advance(seconds(59));
    EXPECT_EQ(p.Metered(), k.metered);
    EXPECT_EQ(f.queries, queries);
    clock.Advance(seconds(1));
  }
}

TEST(Metered, AHungQueryCountsAsNotMeteredAndIsNotJoinedByAnother) {
  // Outlives the detached workers, which may still be returning.
  static FakePlatform f;
  f.hang = true;
  f.cost = 0x2;
  base::FakeClock clock;
  // The 50 ms run on the real clock, so the wait ends though the fake clock stands still.
  Probes p(f, clock, milliseconds(50));
  EXPECT_FALSE(p.Metered());
  EXPECT_FALSE(p.Metered());  // kept for the minute, no new query
  clock.Advance(seconds(61));
  EXPECT_FALSE(p.Metered());  // the first still hangs: no second worker
  EXPECT_EQ(f.queries, 1);
  // Must come before p ends, because p joins its worker and would wait forever on one still
  // blocked.
  f.Release();
  // Once it has answered, the next minute asks again. The worker's answer
  // lands inside the probes, out of sight: each look is a minute later.
  EXPECT_TRUE(quorvane::testing::WaitUntil(
      [&] {
        // Each look starts a new minute, even one that finds the query still hanging, so the clock
        // has to move before every try.
        clock.Advance(seconds(61));
        (void)p.Metered();
        return f.queries >= 2;
      },
      seconds(30), "a second query once the first has answered"));
  EXPECT_GE(f.queries, 2);
}

TEST(KeepAwake, RequestAndRelease) {
  FakePlatform f;
  Probes p(f);
  // "ä" takes two UTF-8 bytes and the emoji four, which must become a surrogate pair in UTF-16.
  auto release = p.KeepAwake("quorvane-backup-qov Sicherung ä😀");
  EXPECT_EQ(f.requests, 1);
  EXPECT_EQ(f.lastReason, u"quorvane-backup-qov Sicherung ä😀");
  EXPECT_EQ(f.released, 0);
  release();
  EXPECT_EQ(f.released, 1);
  release();
  EXPECT_EQ(f.released, 1);
  // A text with a zero character makes no request.
  auto none = p.KeepAwake(std::string_view("a\0b", 3));
  none();
  EXPECT_EQ(f.requests, 1);
}

TEST(PosixPower, ReadsThePowerSupplyFolder) {
  auto root = base::MakeTempDir("qvpower");
  ASSERT_TRUE(root);
  auto write = [&](std::string rel, std::string text) {
    std::filesystem::create_directories(std::filesystem::path(*root + "/" + rel).parent_path());
    std::ofstream(*root + "/" + rel) << text << "\n";
  };
  write("AC/type", "Mains");
  write("AC/online", "0");
  write("BAT0/type", "Battery");
  write("BAT0/capacity", "35");
  write("hidpp_battery_0/type", "Battery");
  write("hidpp_battery_0/scope", "Device");
  // A battery of scope Device belongs to a peripheral, so its 90 must not replace the 35.
  write("hidpp_battery_0/capacity", "90");
  ::setenv("QUORVANE_POWER_ROOT", root->c_str(), 1);
  Probes p(System());
  EXPECT_EQ(p.Power(), (Power{true, false, 35}));
  write("AC/online", "1");
  EXPECT_EQ(p.Power(), (Power{true, true, 35}));
  (void)base::RemoveAll(*root + "/BAT0");
  // With BAT0 gone only the peripheral's battery is left, which does not count as a system
  // battery.
  EXPECT_EQ(p.Power(), (Power{true, true, -1}));  // a desktop
  ::setenv("QUORVANE_POWER_ROOT", (*root + "/none").c_str(), 1);
  EXPECT_EQ(p.Power(), (Power{false, true, -1}));
  ::unsetenv("QUORVANE_POWER_ROOT");
  (void)base::RemoveAll(*root);
  EXPECT_TRUE(p.Boot());
}

}  // namespace
}  // namespace quorvane::sysstate
