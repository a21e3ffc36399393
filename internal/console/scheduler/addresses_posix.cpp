#include "internal/console/scheduler/scheduler.h"

namespace quorvane::scheduler {
std::string addressSet() { return ""; }
}  // namespace quorvane::scheduler
