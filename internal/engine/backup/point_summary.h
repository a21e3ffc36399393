// The summary of one restore point that "list" items and the backup's
// result carry.
#pragma once

#include "imagerepo/manifest.h"
#include "imagerepo/point.h"
#include "internal/engine/protocol/protocol.h"

namespace quorvane::backup {

using base::OrderedJson;

// From a point's manifest and its description; cannot fail.
OrderedJson restorePoint(const imagerepo::Manifest& m);
// A listing without key: only what the object's name and time tell.
OrderedJson restorePointWithoutKey(const imagerepo::PointFile& f);

}  // namespace quorvane::backup
