/*
 * Sets TZ to a zone, converts a fixed Unix time and compares the local parts and the offset with
 * the expected ones.
 */
#include "internal/base/localtime.h"

#include <gtest/gtest.h>

#include "tests/support/env_guard.h"

namespace quorvane::base {
namespace {

TEST(LocalTime, PartsFollowTheZoneInTZ) {
  struct {
    const char* tz;
    int64_t unix;
    LocalParts want;
  } cases[] = {
      // Winter and summer time in Berlin, and the hour before the clocks go forward.
      {"Europe/Berlin", 1798341845, {2026, 12, 27, 4, 24, 5, 3600}},
      {"Europe/Berlin", 1782900000, {2026, 7, 1, 12, 0, 0, 7200}},
      {":Europe/Berlin", 1774746000, {2026, 3, 29, 3, 0, 0, 7200}},
      {"America/New_York", 1782900000, {2026, 7, 1, 6, 0, 0, -4 * 3600}},
      {"UTC", 1798341845, {2026, 12, 27, 3, 24, 5, 0}},
  };
  // 1774746000 is 01:00 UTC, the moment Berlin's clock jumps from 02:00 to 03:00, so the offset is
  // already 7200.
  for (const auto& c : cases) {
    testing::EnvGuard env;
    env.Put("TZ", c.tz);
    LocalParts p = ToLocal(FromUnixSeconds(c.unix));
    // LocalParts has no equality operator, so tuples are compared; the outer parentheses keep the
    // commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ((std::tuple{p.year, p.month, p.day, p.hour, p.minute, p.second, p.offsetSeconds}),
              (std::tuple{c.want.year, c.want.month, c.want.day, c.want.hour, c.want.minute, c.want.second,
                          c.want.offsetSeconds}))
        << c.tz << " " << c.unix;
  }
}

}  // namespace
}  // namespace quorvane::base
