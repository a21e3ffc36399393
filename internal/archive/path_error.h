// Path errors of the remote stores: "<op> <path>: <cause>", the cause's
// sentinel kept reachable (not-exist, permission, exists).
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quorvane::archive {

inline base::Error PathError(std::string_view op, std::string_view path, const base::Error& cause) {
  return cause.Wrap(std::string(op) + " " + std::string(path));
}

}  // namespace quorvane::archive
