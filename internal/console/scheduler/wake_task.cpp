#include <string>

#include "internal/console/scheduler/scheduler.h"
#include "internal/console/settings/config.h"
#include "internal/console/tasks/tasks.h"

namespace quorvane::scheduler {

namespace {

void replaceFirst(std::string& s, std::string_view from, std::string_view to) {
  if (auto at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
}

}  // namespace

std::string wakeTaskName() { return std::string(settings::kProgramName) + "-wake"; }

std::string wakeTaskXML(base::TimePoint wake) {
  // The task only wakes the computer: the program prints its version and
  // ends. Unlike the program's other tasks it wakes the computer and does
  // not start on batteries.
  std::string trigger = "<TimeTrigger><StartBoundary>" + tasks::localDate(wake) + "T" + tasks::localClock(wake) +
                        "</StartBoundary></TimeTrigger>";
  std::string xml =
      tasks::taskXML(std::string(settings::kProgramName) + ": Rechner für die nächste Sicherung wecken", trigger,
                     "version");
  replaceFirst(xml, "<WakeToRun>false</WakeToRun>", "<WakeToRun>true</WakeToRun>");
  replaceFirst(xml, "<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>",
               "<DisallowStartIfOnBatteries>true</DisallowStartIfOnBatteries>");
  return xml;
}

}  // namespace quorvane::scheduler
