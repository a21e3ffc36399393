// Local wall-clock time: this computer's time zone and the parts of a time
// on its clock, the one place that reads TZ and the zone database.
#pragma once

#include <cstdint>

#include "internal/base/timeutil.h"

namespace date {
class time_zone;
}

namespace quorvane::base {

// The computer's time zone: TZ when it names a known zone (read anew on
// every call, so a changed TZ counts at once), else the system's, else UTC.
const date::time_zone* LocalZone();

struct LocalParts {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int64_t offsetSeconds = 0;  // east of UTC
};

// The time on this computer's clock, whole seconds.
LocalParts ToLocal(TimePoint t);

}  // namespace quorvane::base
