/*
 * Checks number, duration and time texts against fixed expectations while switching language and
 * time zone within a test. TempHome supplies German as the starting language and undoes the
 * changes afterwards, so it has to exist before the first switch.
 */
#include "internal/console/shell/display.h"

#include <gtest/gtest.h>

#include "internal/console/settings/plans.h"
#include "internal/console/settings/test_env.h"
#include "internal/console/shell/localtime.h"

namespace quorvane::shell {

using settings::sourcesText;

namespace {

using settings::testing::TempHome;
using namespace std::chrono_literals;

TEST(Display, SizesCountsAndDurationsInEachLanguage) {
  TempHome home;
  // The byte counts sit at the unit limits: 1048575 is one byte short of 2^20 and still shows as
  // 1023 KB, while one more gives 1,0 MB.
  struct {
    const char* lang;
    int64_t bytes;
    const char* size;
    int64_t count;
    const char* grouped;
  } cases[] = {
      {"de", 0, "0 KB", 999, "999"},
      {"de", 1023, "0 KB", 1000, "1.000"},
      {"de", 1048575, "1023 KB", 1234567, "1.234.567"},
      {"de", 1048576, "1,0 MB", 0, "0"},
      {"en", 1048576, "1.0 MB", 1234567, "1,234,567"},
      {"de", 1610612736, "1,5 GB", 100000, "100.000"},
      {"fr", 1610612736, "1,5 GB", 1234567, "1\u00a0234\u00a0567"},
      {"pl", 5 * 1048576 + 524288, "5,5 MB", 12345, "12\u00a0345"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(lang::Set(c.lang));
    EXPECT_EQ(size(c.bytes), c.size) << c.lang << " " << c.bytes;
    EXPECT_EQ(thousands(c.count), c.grouped) << c.lang << " " << c.count;
  }

  ASSERT_TRUE(lang::Set("de"));
  // 59400 ms rounds down and stays in seconds, 59600 ms rounds up into the next unit. 7325 s is 2
  // h 2 min 5 s, and the seconds are dropped once hours are shown.
  struct {
    std::chrono::nanoseconds d;
    const char* text;
  } durations[] = {
      {0s, "0 Sek."},          {59400ms, "59 Sek."},     {59600ms, "1 Min."},     {61s, "1 Min. 1 Sek."},
      {120s, "2 Min."},        {3599s, "59 Min. 59 Sek."}, {3600s, "1 Std. 0 Min."}, {7325s, "2 Std. 2 Min."},
  };
  for (const auto& c : durations) EXPECT_EQ(lasted(c.d), c.text);
  ASSERT_TRUE(lang::Set("en"));
  EXPECT_EQ(lasted(61s), "1 min 1 s");
  EXPECT_EQ(lasted(3600s), "1 h 0 min");
  EXPECT_EQ(sourcesText({"system", "disk1"}), "the system disk (with Windows), disk1");
}

TEST(Display, LocalTimesFollowTheZoneAndTheCatalogLayouts) {
  TempHome home;
  home.env.Put("TZ", "Europe/Berlin");
  // 2026-12-27 03:24:05.5 UTC is 04:24 in Berlin (winter time, +01:00);
  // 2026-07-01 10:00 UTC is 12:00 (summer time, +02:00).
  auto winter = base::FromUnixSeconds(1798341845) + 500ms;
  auto summer = base::FromUnixSeconds(1782900000);
  EXPECT_EQ(localRFC3339(winter), "2026-12-27T04:24:05.5+01:00");
  EXPECT_EQ(localRFC3339(winter, false), "2026-12-27T04:24:05+01:00");
  EXPECT_EQ(localRFC3339(summer), "2026-07-01T12:00:00+02:00");
  EXPECT_EQ(fullTime(winter), "27.12.2026 04:24");
  EXPECT_EQ(shortTime(winter), "27.12. 04:24");
  ASSERT_TRUE(lang::Set("en"));
  EXPECT_EQ(fullTime(winter), "2026-12-27 04:24");
  // The zone changes in mid-test, so it must be read again for the next time; a zero offset is
  // written as "Z".
  home.env.Put("TZ", "UTC");
  EXPECT_EQ(localRFC3339(winter), "2026-12-27T03:24:05.5Z");

  // ISO weeks start on Monday and may belong to the neighbouring year: Sunday 2027-01-03 is still
  // in week 53 of 2026, and Monday 2024-12-30 is already in week 1 of 2025.
  struct {
    int y, m, d;
    IsoWeek w;
  } weeks[] = {{2026, 12, 27, {2026, 52}}, {2026, 12, 28, {2026, 53}}, {2027, 1, 3, {2026, 53}},
               {2027, 1, 4, {2027, 1}},    {2024, 12, 30, {2025, 1}}};
  for (const auto& c : weeks) EXPECT_EQ(isoWeekOf(c.y, c.m, c.d), c.w) << c.y << "-" << c.m << "-" << c.d;
}

}  // namespace
}  // namespace quorvane::shell
