// The snapshot source of a backup: the disks of this computer that can be
// saved, the shadow-copy snapshot set and its stage, the devices read
// under it, the volumes' file catalogs, the exclusions and the folder
// choice with its placement. This header holds the operations of this
// layer; the other headers of the library hold its pieces.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/engine/protocol/protocol.h"

namespace quorvane::snapsource {

using protocol::Answer;
using protocol::Output;
using protocol::RawParams;

// The disks of this computer that can be backed up.
Answer check(const RawParams&, Output&);
// The counts of a folder choice.
Answer measure(const RawParams&, Output&);

// Splits a path at "/" and "\", dropping empty and "." parts.
std::vector<std::string> splitPath(std::string_view path);

}  // namespace quorvane::snapsource
