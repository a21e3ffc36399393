// The plans as people and the web UI see them: the plan in the worst state
// (for the reminders and the tray), every plan with its last and next run
// and what the scheduler saw (for the state answer), and the command `jobs`.
#pragma once

#include <string>
#include <vector>

#include "cmd/quorvane-backup/plans.h"
#include "cmd/quorvane-backup/runs.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/timeutil.h"

namespace quorvane::backupcli {

struct Config;

// The plan in the worst state: "ok", "old", "never" or "failed". `last` is
// the plan's last-run record, empty (zero `at`) when it has none.
struct WorstJob {
  BackupJob plan;
  LastRun last;
  std::string state;
};
WorstJob worstJob(const Config& c, base::TimePoint now);

// One object per plan in plan-list order: every key of the plan, then
// nextRun, lastRun, staleAfterHours, since, and what the last look saw.
std::vector<base::OrderedJson> jobInfos(const Config& c, base::TimePoint now);

// The command `jobs`: every plan of this computer. Its arguments are ignored.
[[nodiscard]] base::Status jobsCmd(const std::vector<std::string>& args);

}  // namespace quorvane::backupcli
