/*
 * Pins down the written form of schedules, their derived limits and the time format of the state
 * files. The exact JSON text matters, key order included, because it is what ends up stored.
 */
#include "internal/trigger/schedule.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quorvane::trigger {
namespace {

TEST(Schedule, JsonKeepsItsKeysInOrderAndOmitsEmptyOnes) {
  Schedule s;
  s.Kind = "weekly";
  s.Time = "18:30";
  s.Days = {1, 3};
  s.Events = {"target"};
  // Zero but set, so it must be written and survive the round trip, unlike the plain zero fields.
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
  // The days are a string instead of a list; the decoder must refuse it rather than leave the days
  // empty.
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
  // Negative delay and gap fall back to 5 and 0, while the maximum age of 30 stands.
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

TEST(StateTime, WrittenWithTheLocalOffset) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv; later, old only tells whether TZ
  // was set.
  std::string kept = old ? old : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  auto t = base::ParseRFC3339("2026-06-10T06:45:00.25Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(formatStateTime(*t), "2026-06-10T08:45:00.25+02:00");
  // One hour ahead of UTC moves this instant into the next year, so the date must shift with the
  // time.
  EXPECT_EQ(formatStateTime(*base::ParseRFC3339("2026-12-31T23:30:00Z")), "2027-01-01T00:30:00+01:00");
  EXPECT_EQ(formatStateTime(std::nullopt), "0001-01-01T00:00:00Z");
  ::setenv("TZ", "America/New_York", 1);
  // The same instant after a change of TZ: the zone must be looked up anew and not kept from the
  // first call.
  EXPECT_EQ(formatStateTime(*t), "2026-06-10T02:45:00.25-04:00");
  auto back = base::ParseTimeOrZero("2026-06-10T02:45:00.25-04:00");
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, *t);
  ::setenv("TZ", "UTC", 1);
  EXPECT_EQ(formatStateTime(*t), "2026-06-10T06:45:00.25Z");
  if (old) {
    ::setenv("TZ", kept.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
}

}  // namespace
}  // namespace quorvane::trigger
