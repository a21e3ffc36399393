#include "internal/console/scheduler/scheduler.h"

namespace quorvane::scheduler {
std::string addressSetOf(const std::vector<InterfaceAddress>&) { return ""; }
}  // namespace quorvane::scheduler
