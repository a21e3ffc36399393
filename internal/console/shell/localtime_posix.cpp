#include <time.h>

#include "internal/console/shell/localtime.h"

namespace quorvane::shell {

LocalParts toLocal(base::TimePoint t) {
  time_t secs = static_cast<time_t>(base::UnixSeconds(t));
  struct tm tm {};
  LocalParts p;
  tzset();  // TZ may have changed since the last call
  if (!localtime_r(&secs, &tm)) return p;
  p.year = tm.tm_year + 1900;
  p.month = tm.tm_mon + 1;
  p.day = tm.tm_mday;
  p.hour = tm.tm_hour;
  p.minute = tm.tm_min;
  p.second = tm.tm_sec;
  p.offsetSeconds = tm.tm_gmtoff;
  return p;
}

}  // namespace quorvane::shell
