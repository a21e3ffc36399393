/*
 * Counts the processors online through sysconf, giving 1 when it fails.
 */
#include <unistd.h>

#include "internal/console/daily/backup.h"

namespace quorvane::daily {

int logicalProcessors() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace quorvane::daily
