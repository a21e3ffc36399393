#include "internal/console/scheduler/scheduler.h"

namespace quorvane::scheduler {
std::string wakeTaskName() { return ""; }
std::string wakeTaskXML(base::TimePoint) { return ""; }
}  // namespace quorvane::scheduler
