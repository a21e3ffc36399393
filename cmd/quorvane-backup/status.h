// The command `status`: how protected this computer is, from local files
// only; it never starts the plugin and changes nothing.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "cmd/quorvane-backup/plans.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace quorvane::backupcli {

[[nodiscard]] base::Status status(const std::vector<std::string>& args);

// The plan texts the report shows, read from the stored plan records.

// The age after which a plan's last good backup counts as old.
std::chrono::hours staleAfter(const BackupJob& plan);
// The first plan's age limit; 72 hours without plans.
std::chrono::hours staleAfterFor(const Config& c);
// A schedule for people; "keiner" for none.
std::string scheduleText(const std::optional<base::OrderedJson>& schedule);
// Every plan with its content, schedule and last backup.
void printJobs(const Config& c);
// An age as hours, minutes and seconds with leading zero units left out.
std::string ageText(std::chrono::seconds age);

}  // namespace quorvane::backupcli
