/*
 * Counts the processors online, giving 1 when the system names none.
 */
#include <unistd.h>

#include "cmd/quorvane-backup/backup.h"

namespace quorvane::backupcli {

int logicalProcessors() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace quorvane::backupcli
