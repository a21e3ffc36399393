/*
 * Checks the time conversions at their edges: the epoch, the second before it, offsets on both
 * sides of UTC, and the text for a time not set.
 */
#include "internal/base/timeutil.h"

#include <gtest/gtest.h>

namespace quorvane::base {
namespace {

TEST(Time, Rfc3339RoundTripsInUtc) {
  EXPECT_EQ(FormatRFC3339(FromUnixSeconds(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(FromUnixSeconds(1798706181)), "2026-12-31T08:36:21Z");
  EXPECT_EQ(FormatRFC3339(FromUnixSeconds(-1)), "1969-12-31T23:59:59Z");
  EXPECT_EQ(UnixSeconds(*ParseRFC3339("2026-12-31T08:36:21Z")), 1798706181);
  // The offset is taken off and the half second is lost in rounding down, so this equals the line
  // above.
  EXPECT_EQ(UnixSeconds(*ParseRFC3339("2026-12-31T09:36:21.5+01:00")), 1798706181);
  EXPECT_FALSE(ParseRFC3339("2026-12-31 garbage"));
  // Without a zone the text is 19 characters long and is refused; no zone is assumed.
  EXPECT_FALSE(ParseRFC3339("2026-12-31T08:36:21"));
}

TEST(Time, Filetime) {
  EXPECT_EQ(ToFiletime(FromUnixSeconds(0)), 116444736000000000LL);
  // Ten million intervals of 100 ns make one second.
  EXPECT_EQ(UnixSeconds(FromFiletime(116444736000000000LL + 10'000'000)), 1);
}

TEST(Time, OrZeroTexts) {
  EXPECT_EQ(FormatTimeOrZero(std::nullopt), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatTimeOrZero(FromUnixSeconds(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatTimeOrZero(FromUnixSeconds(0) + std::chrono::milliseconds(500)), "1970-01-01T00:00:00.5Z");
  // The local time at an offset: the day and year roll over with it.
  EXPECT_EQ(FormatTimeOrZero(FromUnixSeconds(0) + std::chrono::milliseconds(250), std::chrono::hours(2)),
            "1970-01-01T02:00:00.25+02:00");
  // Midnight less five and a half hours falls on the day before, in the previous year.
  EXPECT_EQ(FormatTimeOrZero(FromUnixSeconds(0), -std::chrono::minutes(5 * 60 + 30)), "1969-12-31T18:30:00-05:30");
  EXPECT_EQ(FormatTimeOrZero(std::nullopt, std::chrono::hours(1)), "0001-01-01T00:00:00Z");
  auto zero = ParseTimeOrZero("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero);
  // Not set is a success with an empty value, unlike the failure that unreadable text gives below.
  EXPECT_FALSE(zero->has_value());
  EXPECT_FALSE(ParseTimeOrZero("yesterday"));
}

}  // namespace
}  // namespace quorvane::base
