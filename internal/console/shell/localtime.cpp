/*
 * Turns time points into text and calendar days into ISO weeks. localRFC3339 and layoutTime both
 * split the time with base::ToLocal; fullTime and shortTime pass layoutTime a layout that lang::T
 * translates, so the order of day and month can follow the language.
 */
#include "internal/console/shell/localtime.h"

#include <date/date.h>
#include <date/iso_week.h>
#include <fmt/format.h>

#include "internal/lang/lang.h"

namespace quorvane::shell {

std::string localRFC3339(base::TimePoint t, bool fraction) {
  using namespace std::chrono;
  base::LocalParts p = base::ToLocal(t);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", p.year, p.month, p.day, p.hour, p.minute,
                                p.second);
  if (fraction) {
    auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
    // floor rounds towards the past, so the rest is never negative: 0.25 s before 1970 gives
    // 750000000, written ".75".
    int64_t frac = (ns - floor<seconds>(ns)).count();
    if (frac > 0) {
      // Padding to nine digits keeps the place value: 5000000 ns is "005000000", cut to ".005".
      // The loop ends because frac is above zero.
      std::string digits = fmt::format("{:09d}", frac);
      while (digits.back() == '0') digits.pop_back();
      out += "." + digits;
    }
  }
  if (p.offsetSeconds == 0) return out + "Z";
  // The sign is written apart from the digits: -12600 gives 3 and 30, so "-03:30".
  int64_t off = p.offsetSeconds < 0 ? -p.offsetSeconds : p.offsetSeconds;
  return out + fmt::format("{}{:02d}:{:02d}", p.offsetSeconds < 0 ? '-' : '+', off / 3600, (off % 3600) / 60);
}

std::string layoutTime(base::TimePoint t, std::string_view layout) {
  base::LocalParts p = base::ToLocal(t);
  std::string out;
  for (size_t i = 0; i < layout.size();) {
    // Near the end substr gives a shorter piece, which matches no token and is copied.
    auto at = [&](std::string_view token) { return layout.substr(i, token.size()) == token; };
    if (at("YYYY")) {
      out += fmt::format("{:04d}", p.year);
      i += 4;
    } else if (at("DD")) {
      out += fmt::format("{:02d}", p.day);
      i += 2;
    } else if (at("MM")) {
      out += fmt::format("{:02d}", p.month);
      i += 2;
    } else if (at("hh")) {
      out += fmt::format("{:02d}", p.hour);
      i += 2;
    } else if (at("mm")) {
      out += fmt::format("{:02d}", p.minute);
      i += 2;
    } else {
      out += layout[i++];
    }
  }
  return out;
}

std::string fullTime(base::TimePoint t) { return layoutTime(t, lang::T("DD.MM.YYYY hh:mm")); }
std::string shortTime(base::TimePoint t) { return layoutTime(t, lang::T("DD.MM. hh:mm")); }

// The ISO year can differ from the calendar year: 1 January 2021 gives 2020, week 53.
IsoWeek isoWeekOf(int year, int month, int day) {
  date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                           date::day{static_cast<unsigned>(day)}};
  iso_week::year_weeknum_weekday w{date::sys_days{ymd}};
  return {static_cast<int>(w.year()), static_cast<int>(static_cast<unsigned>(w.weeknum()))};
}

}  // namespace quorvane::shell
