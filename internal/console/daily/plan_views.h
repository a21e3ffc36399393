// The plans as people and the web UI see them: the plan in the worst state
// (for the reminders and the tray), every plan with its last and next run
// and what the scheduler saw (for the state answer), and the command `jobs`.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/timeutil.h"
#include "internal/console/due/runs.h"
#include "internal/console/settings/plans.h"

namespace quorvane::settings {
struct Config;
}  // namespace quorvane::settings

namespace quorvane::daily {

// The plan in the worst state: "ok", "old", "never" or "failed". `last` is
// the plan's last-run record, empty (zero `at`) when it has none.
struct WorstJob {
  settings::BackupJob plan;
  due::LastRun last;
  std::string state;
};
WorstJob worstJob(const settings::Config& c, base::TimePoint now);

// One object per plan in plan-list order: every key of the plan, then
// nextRun, lastRun, staleAfterHours, since, and what the last look saw.
std::vector<base::OrderedJson> jobInfos(const settings::Config& c, base::TimePoint now);

// The command `jobs`: every plan of this computer. Its arguments are ignored.
[[nodiscard]] base::Status jobsCmd(const std::vector<std::string>& args);

}  // namespace quorvane::daily
