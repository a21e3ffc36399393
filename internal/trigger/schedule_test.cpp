#include "internal/trigger/schedule.h"

#include <gtest/gtest.h>

namespace quorvane::trigger {
namespace {

TEST(Schedule, JsonKeepsItsKeysInOrderAndOmitsEmptyOnes) {
  Schedule s;
  s.Kind = "weekly";
  s.Time = "18:30";
  s.Days = {1, 3};
  s.Events = {"target"};
  s.MinGapMinutes = 0;
  s.Conds.MinBattery = 40;
  s.RetryPolicy = Retry{30, 6};
  EXPECT_EQ(ToJson(s).dump(),
            R"({"kind":"weekly","time":"18:30","days":[1,3],"events":["target"],"minGapMinutes":0,)"
            R"("conditions":{"minBattery":40},"retry":{"everyMinutes":30,"forHours":6}})");
  auto back = scheduleOf(ToJson(s));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, s);
  EXPECT_EQ(ToJson(Schedule{.Kind = "daily"}).dump(), R"({"kind":"daily","conditions":{}})");
}

TEST(Schedule, AWrongValueIsAnError) {
  auto bad = scheduleOf(base::OrderedJson{{"kind", "daily"}, {"days", "1,2"}});
  EXPECT_FALSE(bad);
}

TEST(Schedule, DerivedValues) {
  struct Case {
    Schedule s;
    int64_t startup, gap, maxAge;
  };
  Schedule daily{.Kind = "daily"};
  Schedule events{.Kind = "events", .Events = {"boot"}};
  Schedule logonZero{.Kind = "events", .Events = {"logon"}, .MinGapMinutes = 0};
  Schedule negative{.Kind = "daily", .StartupDelayMinutes = -3, .MinGapMinutes = -1, .MaxAgeHours = 30};
  Schedule set{.Kind = "interval", .StartupDelayMinutes = 0, .MinGapMinutes = 45};
  for (const auto& c : std::vector<Case>{{daily, 5, 0, 0},
                                         {events, 5, 240, 72},
                                         {logonZero, 5, 30, 72},
                                         {negative, 5, 0, 30},
                                         {set, 0, 45, 0}}) {
    SCOPED_TRACE(ToJson(c.s).dump());
    EXPECT_EQ(c.s.StartupDelay().count(), c.startup);
    EXPECT_EQ(c.s.MinGap().count(), c.gap);
    EXPECT_EQ(c.s.MaxAge().count(), c.maxAge);
  }
  EXPECT_TRUE(daily.SleepPrevented());
  EXPECT_FALSE((Schedule{.PreventSleep = false}).SleepPrevented());
}

}  // namespace
}  // namespace quorvane::trigger
