/*
 * Gives the fixed folder of the machine-wide data on this platform.
 */
#include "cmd/quorvane-backup/config.h"

namespace quorvane::backupcli {

std::string machineDataDir() { return "/var/lib/quorvane-backup-qov"; }

}  // namespace quorvane::backupcli
