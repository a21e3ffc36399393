/*
 * Supplies the POSIX data folder that baseDir falls back to.
 */
#include "internal/console/settings/config.h"

namespace quorvane::settings {

std::string machineDataDir() { return "/var/lib/quorvane-backup-qov"; }

}  // namespace quorvane::settings
