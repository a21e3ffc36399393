// The commands `job` (adds, changes and removes plans with the operations
// the web UI uses) and `schedule`.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace quorvane::plans {

// The command `schedule`: sets, shows or removes ("off") the whole-computer
// plan's schedule.
[[nodiscard]] base::Status scheduleCmd(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

[[nodiscard]] base::Status jobCmd(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace quorvane::plans
