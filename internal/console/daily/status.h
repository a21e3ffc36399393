// The command `status`: how protected this computer is, from local files
// only; it never starts the plugin and changes nothing.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/console/due/schedule_args.h"
#include "internal/console/settings/plans.h"

namespace quorvane::daily {

[[nodiscard]] base::Status status(const std::vector<std::string>& args);

// The plan texts the report shows, read from the stored plan records.

// Every plan with its content, schedule and last backup.
void printJobs(const settings::Config& c);
// An age as hours, minutes and seconds with leading zero units left out.
std::string ageText(std::chrono::seconds age);

}  // namespace quorvane::daily
