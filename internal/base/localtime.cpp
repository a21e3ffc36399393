/*
 * Picks the time zone, asks it for the offset in force at the given instant, adds that offset and
 * splits the sum into calendar date and clock time.
 */
#include "internal/base/localtime.h"

#include <date/tz.h>

#include <chrono>
#include <string_view>

#include "internal/base/process.h"

namespace quorvane::base {

const date::time_zone* LocalZone() {
  if (auto tz = GetEnv("TZ"); tz && !tz->empty()) {
    std::string_view name(*tz);
    if (name.front() == ':') name.remove_prefix(1);
    // locate_zone throws on an unknown name; swallowing that lets the system's zone take over.
    try {
      return date::locate_zone(name);
    } catch (...) {
    }
  }
  try {
    return date::current_zone();
  } catch (...) {
    return date::locate_zone("UTC");
  }
}

LocalParts ToLocal(TimePoint t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  auto info = LocalZone()->get_info(secs);
  auto local = secs + info.offset;
  // floor rounds down before 1970 too, so at offset 0 one second before the epoch gives 23:59:59
  // of the previous day, not a negative time.
  auto day = floor<date::days>(local);
  date::year_month_day ymd{day};
  date::hh_mm_ss<seconds> hms{local - day};
  LocalParts p;
  p.year = static_cast<int>(ymd.year());
  p.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  p.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  p.hour = static_cast<int>(hms.hours().count());
  p.minute = static_cast<int>(hms.minutes().count());
  p.second = static_cast<int>(hms.seconds().count());
  p.offsetSeconds = info.offset.count();
  return p;
}

}  // namespace quorvane::base
