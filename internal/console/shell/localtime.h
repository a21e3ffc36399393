// Local times as the console writes them: RFC 3339 with the local offset
// and the date layouts of the catalogs, over base::ToLocal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/localtime.h"
#include "internal/base/timeutil.h"

namespace quorvane::shell {

// RFC 3339 in local time with its offset; with `fraction`, the fractional
// seconds as far as they are not zero.
std::string localRFC3339(base::TimePoint t, bool fraction = true);

// A time written by a layout: "DD", "MM", "YYYY", "hh" and "mm" stand for
// the two-digit day, month, four-digit year, 24-hour hours and minutes;
// everything else is copied.
std::string layoutTime(base::TimePoint t, std::string_view layout);
// The full and the short layout of the current language.
std::string fullTime(base::TimePoint t);
std::string shortTime(base::TimePoint t);

// The ISO week (year and number) of a calendar day.
struct IsoWeek {
  int year = 0, week = 0;
  bool operator==(const IsoWeek&) const = default;
};
IsoWeek isoWeekOf(int year, int month, int day);

}  // namespace quorvane::shell
