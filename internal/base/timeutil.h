// Time texts and Windows FILETIME.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quorvane::base {

using TimePoint = std::chrono::system_clock::time_point;

// RFC 3339 in UTC with whole seconds and "Z": 2026-12-31T08:36:21Z.
std::string FormatRFC3339(TimePoint t);
// RFC 3339 with optional fractional seconds and any offset ("Z", "+01:00").
Result<TimePoint> ParseRFC3339(std::string_view text);

// The times of the settings and state files: RFC 3339 with fractional
// seconds only when there are any, and the zero time "0001-01-01T00:00:00Z"
// for a time never set. In UTC ("Z"), or as the local time at `offset`
// east of UTC ("+02:00"; "Z" when the offset is 0).
std::string FormatTimeOrZero(const std::optional<TimePoint>& t, std::chrono::seconds offset = {});
// Any RFC 3339 offset; years before 1678 (the zero time, which a time point
// cannot hold) read as not set.
Result<std::optional<TimePoint>> ParseTimeOrZero(std::string_view text);

// Seconds since 1970 of a time, rounded down.
int64_t UnixSeconds(TimePoint t);
TimePoint FromUnixSeconds(int64_t s);

// FILETIME: 100-nanosecond intervals since 1601-01-01 UTC.
int64_t ToFiletime(TimePoint t);
TimePoint FromFiletime(int64_t ft);

}  // namespace quorvane::base
