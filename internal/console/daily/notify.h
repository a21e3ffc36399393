// The command `notify` (started by a task when someone signs in): a toast
// that reminds when the backup failed, is old or has never run.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/timeutil.h"

namespace quorvane::settings {
struct Config;
}  // namespace quorvane::settings

namespace quorvane::daily {

// The reminder for the plan in the worst state; none (empty title) when
// every plan is fine.
struct Reminder {
  std::string title;
  std::string text;
};
Reminder reminderFor(const settings::Config& c, base::TimePoint now);

[[nodiscard]] base::Status notify(const std::vector<std::string>& args);

}  // namespace quorvane::daily
