/*
 * Reads the start time out of an older scheduled task's XML and saves it as a daily schedule, then
 * lays out the tasks for it. An existing schedule always wins, and tasks are laid out only once
 * the configuration is saved.
 */
#include "internal/console/plans/old_task.h"

#include "internal/base/process.h"
#include "internal/console/plans/plan_store.h"
#include "internal/console/settings/config.h"
#include "internal/console/tasks/tasks.h"
#include "internal/trigger/schedule.h"

namespace quorvane::plans {

using settings::Config;
using settings::kProgramName;
using settings::loadConfig;
using tasks::layOutTasks;
using tasks::runSchtasks;
using tasks::ToolResult;

std::optional<std::string> oldTaskTime(std::string_view xml) {
  if (xml.find("-when-due") != std::string_view::npos) return std::nullopt;
  auto start = xml.find("<StartBoundary>");
  if (start == std::string_view::npos) return std::nullopt;
  // The tag is 15 characters long, so the search starts at its content; in "2024-03-01T21:30:00"
  // the five characters after the T give "21:30".
  auto t = xml.find('T', start + 15);
  // The T and five more characters must fit, or the fixed indexes below would read past the end.
  if (t == std::string_view::npos || t + 6 > xml.size()) return std::nullopt;
  std::string_view hhmm = xml.substr(t + 1, 5);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!digit(hhmm[0]) || !digit(hhmm[1]) || hhmm[2] != ':' || !digit(hhmm[3]) || !digit(hhmm[4]))
    return std::nullopt;
  int hour = (hhmm[0] - '0') * 10 + (hhmm[1] - '0');
  int minute = (hhmm[3] - '0') * 10 + (hhmm[4] - '0');
  if (hour > 23 || minute > 59) return std::nullopt;
  return std::string(hhmm);
}

void adoptOldTask() {
  if (base::TestMode()) return;
  Config c;
  if (!loadConfig(c)) return;
  auto type = c.target.is_object() ? c.target.value("type", std::string()) : std::string();
  // A configuration without a target or without an image has no use for the old time.
  if (type.empty() || c.noImage || c.schedule) return;
  ToolResult r = runSchtasks({"/query", "/tn", std::string(kProgramName), "/xml"});
  if (r.err) return;
  auto time = oldTaskTime(r.output);
  if (!time) return;
  trigger::Schedule s{.Kind = "daily", .Time = *time};
  // The check above used a copy loaded before the schtasks call, so it is repeated on the fresh
  // configuration.
  auto saved = changeConfig(c, [&](Config& fresh) -> base::Status {
    // Another writer may have set a schedule meanwhile; it stays.
    if (fresh.schedule || fresh.noImage) return base::Failf("the schedule is set");
    fresh.schedule = trigger::ToJson(s);
    return base::Ok();
  });
  if (saved) (void)layOutTasks(s);
}

}  // namespace quorvane::plans
