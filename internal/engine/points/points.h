// Restore points of a repository: listing, verifying, removing and
// pruning them, and browsing the volumes and folders of one point. This
// header holds the operations of this layer; point_files.h the reading of
// a point's files that the restores above build on.
#pragma once

#include <string>
#include <vector>

#include "imagerepo/backend.h"
#include "internal/engine/protocol/protocol.h"

namespace quorvane::points {

using protocol::Answer;
using protocol::Output;
using protocol::RawParams;

Answer list(const RawParams&, Output&);
Answer verify(const RawParams&, Output&);
Answer remove(const RawParams&, Output&);
// The work of `remove` on an opened repository that can remove objects: an
// item per removed point, also when a later removal fails.
Answer removePoints(imagerepo::Backend& b, const std::vector<std::string>& ids, Output& out);
Answer prune(const RawParams&, Output&);
Answer browse(const RawParams&, Output&);

}  // namespace quorvane::points
