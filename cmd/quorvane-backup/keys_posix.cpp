/*
 * Asks the system for this computer's name, giving an empty string when that fails.
 */
#include <unistd.h>

#include <climits>
#include <string>

#include "cmd/quorvane-backup/keys.h"

namespace quorvane::backupcli {

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace quorvane::backupcli
