/*
 * Returns this computer's name from gethostname, or an empty string when that call fails.
 */
#include <unistd.h>

#include <climits>
#include <string>

#include "internal/console/keys/keys.h"

namespace quorvane::keys {

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace quorvane::keys
