// The stand-ins' folder and the functions around their daemon.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace quorvane::pluginimage {

// A folder named "quorvane-instant-..." (longer than 16 characters) that
// holds the marker file.
bool isInstantDir(const std::string& dir);
// Stops a stand-in and its daemon, detaches its disk and, with `remove`,
// removes the folder.
[[nodiscard]] base::Status endInstantOnWindows(const std::string& dir, bool remove);

}  // namespace quorvane::pluginimage
