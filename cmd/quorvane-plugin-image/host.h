// The few facilities of this computer that the start test and the
// stand-ins need beside the portable code: exclusive lock files, ages of
// files, free TCP ports and processes. Defined in host_posix.cpp.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "internal/base/error.h"

namespace quorvane::pluginimage::host {

// Creates a file that must not exist yet (mode 0600, no link followed).
[[nodiscard]] base::Status createExclusive(const std::string& path);
// How long ago the entry at the path was last modified; none when it
// cannot be read. Links are not followed.
std::optional<std::chrono::seconds> modifiedAge(const std::string& path);
// Whether the path is a folder itself, not a link to one.
bool isRealDir(const std::string& path);
// Whether a listener on 127.0.0.1 can be opened on the port now.
bool portFree(int port);

}  // namespace quorvane::pluginimage::host
