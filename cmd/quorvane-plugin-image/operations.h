// The handlers of the plugin's operations. Each takes the raw parameters
// and the output writer and returns a result value or a failure.
#pragma once

#include <string>
#include <vector>

#include "cmd/quorvane-plugin-image/protocol.h"
#include "imagerepo/backend.h"

namespace quorvane::pluginimage {

// Identity and capabilities.
Answer describe(const RawParams&, Output&);
OrderedJson describeRecord();
std::vector<std::string> capabilities();
// The disks of this computer that can be backed up.
Answer check(const RawParams&, Output&);

// Repository operations.
Answer list(const RawParams&, Output&);
Answer verify(const RawParams&, Output&);
Answer remove(const RawParams&, Output&);
// The work of `remove` on an opened repository that can remove objects: an
// item per removed point, also when a later removal fails.
Answer removePoints(imagerepo::Backend& b, const std::vector<std::string>& ids, Output& out);
Answer prune(const RawParams&, Output&);
Answer backup(const RawParams&, Output&);
Answer measure(const RawParams&, Output&);

// Restore side.
Answer browse(const RawParams&, Output&);
Answer restoreFiles(const RawParams&, Output&);
Answer restore(const RawParams&, Output&);
Answer bootTest(const RawParams&, Output&);
Answer bootTestEnd(const RawParams&, Output&);
Answer instant(const RawParams&, Output&);
Answer instantResume(const RawParams&, Output&);
Answer instantEnd(const RawParams&, Output&);
Answer instantKeep(const RawParams&, Output&);
Answer buildMedia(const RawParams&, Output&);
Answer mediaTargets();
Answer mediaResults(const RawParams&, Output&);

// Body of the process started as "instant-daemon <folder>".
void instantDaemonOnWindows(const std::string& folder);

// Readiness questions of the restore side; no side effects.
bool workstationReady();
bool proxmoxNode();
bool mediaSupported();

// Splits a path at "/" and "\", dropping empty and "." parts.
std::vector<std::string> splitPath(std::string_view path);

}  // namespace quorvane::pluginimage
