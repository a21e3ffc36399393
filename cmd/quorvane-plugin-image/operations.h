// The handlers of the plugin's operations. Each takes the raw parameters
// and the output writer and returns a result value or a failure.
#pragma once

#include <string>
#include <vector>

#include "cmd/quorvane-plugin-image/protocol.h"
#include "imagerepo/backend.h"

namespace quorvane::plugin {

// Identity and capabilities.
answer describe(const rawParams&, output&);
OrderedJson describeRecord();
std::vector<std::string> capabilities();
// The disks of this computer that can be backed up.
answer check(const rawParams&, output&);

// Repository operations.
answer list(const rawParams&, output&);
answer verify(const rawParams&, output&);
answer remove(const rawParams&, output&);
// The work of `remove` on an opened repository that can remove objects: an
// item per removed point, also when a later removal fails.
answer removePoints(imagerepo::Backend& b, const std::vector<std::string>& ids, output& out);
answer prune(const rawParams&, output&);
answer backup(const rawParams&, output&);
answer measure(const rawParams&, output&);

// Restore side.
answer browse(const rawParams&, output&);
answer restoreFiles(const rawParams&, output&);
answer restore(const rawParams&, output&);
answer bootTest(const rawParams&, output&);
answer bootTestEnd(const rawParams&, output&);
answer instant(const rawParams&, output&);
answer instantResume(const rawParams&, output&);
answer instantEnd(const rawParams&, output&);
answer instantKeep(const rawParams&, output&);
answer buildMedia(const rawParams&, output&);
answer mediaTargets();
answer mediaResults(const rawParams&, output&);

// Body of the process started as "instant-daemon <folder>".
void instantDaemonOnWindows(const std::string& folder);

// Readiness questions of the restore side; no side effects.
bool workstationReady();
bool proxmoxNode();
bool mediaSupported();

// Splits a path at "/" and "\", dropping empty and "." parts.
std::vector<std::string> splitPath(std::string_view path);

}  // namespace quorvane::plugin
