// The ransomware warning: each successful backup's activity judged against
// the plan's history; an open warning holds back every deletion of points
// until a person confirms it with `explain`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/timeutil.h"
#include "internal/console/settings/plans.h"
#include "internal/ransomsigns/ransomsigns.h"

namespace quorvane::tasks {

// The open warning, suspicion.json in the public folder.
struct Suspicion {
  base::TimePoint at{};
  std::string point;
  std::vector<ransomsigns::Reason> reasons;
};


// The warning when its file decodes and holds at least one reason.
std::optional<Suspicion> loadSuspicion();
// The reasons' texts joined by "; ".
std::string reasonsText(const std::vector<ransomsigns::Reason>& reasons);

// Judges a backup result, keeps the plan's history and opens a warning
// when there are signs and none is open. Never fails.
std::vector<ransomsigns::Reason> judgeBackup(std::string_view planId, std::string_view pointId,
                                             std::string_view result, base::Clock& clock = base::RealClock());
// Tells the people of the computer: console, event log, notification.
void warnSuspicion(std::string_view pointId, const std::vector<ransomsigns::Reason>& reasons);

// The command `explain -note <reason>`.
[[nodiscard]] base::Status explain(const std::vector<std::string>& args);

}  // namespace quorvane::tasks
