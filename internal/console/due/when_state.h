// One plan's schedule state file: the decision's State and what the last
// look saw (boot time, target, waiting cause, refused events).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/base/timeutil.h"
#include "internal/trigger/schedule.h"

namespace quorvane::due {

struct WhenState {
  trigger::State state;
  std::optional<base::TimePoint> boot;
  std::optional<bool> targetSeen;
  std::optional<base::TimePoint> targetGone;
  std::string waiting;
  std::optional<base::TimePoint> lookedAt;
  std::string lastEvent;
  std::string skipped;
  std::optional<base::TimePoint> skippedAt;
  std::optional<base::TimePoint> skippedUntil;
  bool operator==(const WhenState&) const = default;
};

base::OrderedJson ToJson(const WhenState& w);
// Never fails: a member of the wrong type stays zero.
WhenState whenStateFromJson(const base::Json& j);

// The zero state when the file is missing, unreadable or not JSON.
WhenState loadWhenStateOf(std::string_view planId);
// A failure to write is dropped: the next look works from the older file.
void saveWhenStateOf(std::string_view planId, const WhenState& w);

}  // namespace quorvane::due
