// Older installations had one plain daily task that started a backup; the
// first look at the state takes its time over as the whole-computer plan's
// schedule.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::plans {

// The time of day "HH:MM" of an older task's XML; none for a task of this
// system (its arguments hold "-when-due") or a start that does not read.
std::optional<std::string> oldTaskTime(std::string_view xml);

// Takes an older daily task over; fails silently at every step and does
// nothing in test mode.
void adoptOldTask();

}  // namespace quorvane::plans
