// Schedules as people write and read them: the argument list of the
// `schedule` and `job` commands, the way back to it, and the texts that
// describe a schedule and what a plan waits for.
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/trigger/schedule.h"

namespace quorvane::settings {
struct Config;
}  // namespace quorvane::settings

namespace quorvane::due {

// A time of day first (optional), then options. `flagErrors` receives the
// option parser's message and list when an option is wrong (standard error
// when null).
[[nodiscard]] base::Result<trigger::Schedule> parseSchedule(const std::vector<std::string>& args,
                                                            std::ostream* flagErrors = nullptr);
// Arguments that parseSchedule turns back into the same schedule.
std::vector<std::string> scheduleArgs(const trigger::Schedule& s);
// The schedule as one line for people; "keiner" (translated) when absent.
std::string scheduleText(const std::optional<trigger::Schedule>& s);
// The same for a schedule kept as JSON; one that does not read counts as
// absent.
std::string scheduleText(const std::optional<base::OrderedJson>& s);
// The text of a waiting cause; an unknown cause as it is.
std::string waitingText(std::string_view cause);
// The age limit of the configuration's first plan; 72 hours without plans.
std::chrono::hours staleAfterFor(const settings::Config& c);

}  // namespace quorvane::due
