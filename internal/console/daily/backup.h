// Library `daily`: the daily commands over the layers below: backup,
// points, status, recover, retention, the plan views, notify and job logs.
//
// The backup command and the backup run: the plugin's backup of one plan,
// its run record, what was read and saved, the ransomware judgement, then
// retention and the automatic check.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/console/due/runs.h"
#include "internal/console/keys/keys.h"
#include "internal/console/settings/plans.h"

namespace quorvane::daily {

// The power status: unknown when it cannot be read; on mains when the
// computer has no battery.
struct PowerState {
  bool known = false;
  bool onMains = true;
  int batteryPercent = -1;
};
// The power status now.
PowerState Power();
// Platform: the number of logical processors (at least 1).
int logicalProcessors();

// "gentle", "balanced" or "fast": on battery always gentle.
std::string effectiveLoad(const settings::Config& c, const PowerState& power);

// The parameters of the plugin's backup of a plan.
base::OrderedJson backupParams(const keys::SessionData& s, const settings::BackupJob& plan, bool verifyAfter,
                               const PowerState& power, int processors);

// The command `backup`.
[[nodiscard]] base::Status backupNow(const std::vector<std::string>& args);
// One plan's run; an empty name is the first plan.
[[nodiscard]] base::Status doBackup(std::string_view planName, const std::vector<std::string>& options,
                                    std::string_view trigger);

// The backup work of a scheduled-task start without a service.
[[nodiscard]] base::Status backupWhenDue(std::string_view event);
// Whether the Windows service of the program runs (never in test mode).
bool serviceRunning();

// The plugin's English reason for a full read, for people.
std::string fullReason(std::string_view reason);
// What was read of each stream, from the raw result.
void printDetection(std::string_view result);
// File counts and missing folders of a run.
void printFolders(const due::LastRun& r);

// The check after a backup: every point once a week, else the new one.
void autoVerify(std::string_view planId, std::string_view pointId);
[[nodiscard]] base::Error checkFailure(const base::Error& err);
void noteCheck(std::string_view planId, std::string_view pointId, base::Clock::time_point start,
               const std::optional<base::Error>& err);

}  // namespace quorvane::daily
