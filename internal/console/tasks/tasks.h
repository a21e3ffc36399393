// Library `tasks`: what the console leaves with the system: scheduled
// tasks, notices (event log and toasts) and the ransomware warning.
//
// The program's scheduled tasks: their task XML, their registration with
// the task scheduler's tool, and the whole set laid out for a schedule. In
// test mode (QUORVANE_TARVO_HOME set) a task is a file in the data folder's
// `tasks` folder instead of a registration with the system.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/timeutil.h"
#include "internal/trigger/schedule.h"

namespace quorvane::tasks {

// The folder that holds the tasks' files in test mode.
std::string tasksDir();

// "&", "<", ">" and the double quote as entities; the apostrophe stays.
std::string xmlEscape(std::string_view s);
// The trigger element of a task started by an entry of an event log.
std::string eventTrigger(std::string_view log, std::string_view provider, int eventId, std::string_view delay);
// The events that have a task of their own, with their trigger elements
// ("boot" is served by the backup task's start-up trigger).
const std::vector<std::pair<std::string, std::string>>& eventTriggers();

// The XML of a task of the SYSTEM account that runs the running program
// with `args`; `triggers` are inserted as they are.
std::string taskXML(std::string_view description, std::string_view triggers, std::string_view args);
// The two tasks of the signed-in user. `today` is the local date as
// YYYY-MM-DD.
std::string notifyTaskXML(std::string_view today);
std::string trayTaskXML();

// Registers or replaces one task.
[[nodiscard]] base::Status createTask(std::string_view name, std::string_view xml);
// Deletes one task; a task that does not exist, or cannot be removed, is
// no failure of the caller.
void deleteTask(std::string_view name);
// Deletes every task of the program. Reports nothing: a task that does not
// exist, or cannot be removed, is no failure of the caller.
void removeTasks();
// Creates the task set for a schedule: the backup task every 15 minutes
// and at start-up, one task per listed event, the notify and tray tasks.
[[nodiscard]] base::Status layOutTasks(const trigger::Schedule& s);

// The state of the program's service as the service manager reports it
// (4: running). Here the service is found only while it runs: a running
// service core holds the named mutex "Global\quorvane-backup-qov-service".
struct ServiceState {
  int state = 0;
  bool found = false;
};
ServiceState serviceState();
// Whether the Windows service of the program is installed (never in test
// mode).
bool serviceInstalled();

// Platform: whether the task scheduler's tool is there to register tasks
// with; where it is not, only a running service starts the plans.
bool taskSchedulerPresent();
// Outside test mode: no task scheduler and no running service, so no
// schedule fires.
bool nothingStartsPlans();

// The registration file's bytes: UTF-16 little-endian with its byte-order
// mark; characters beyond the basic plane become "?".
std::string utf16File(std::string_view utf8);

// The present time; in test mode QUORVANE_TARVO_NOW (RFC 3339) stands in
// for the clock, so whole program runs can be set at a given moment.
base::TimePoint programNow();
// The local date and time of an instant as "YYYY-MM-DD" and "hh:mm:ss".
std::string localDate(base::TimePoint t);
std::string localClock(base::TimePoint t);

// Platform: runs the task scheduler's tool with the arguments; its output
// (standard output and error together) is given beside the error.
struct ToolResult {
  std::string output;
  std::optional<base::Error> err;
};
ToolResult runSchtasks(const std::vector<std::string>& args);
// Platform: whether only administrators can change the program file's
// folder, so a task of the SYSTEM account may start it.
bool programFolderTrusted(const std::string& program);

}  // namespace quorvane::tasks
