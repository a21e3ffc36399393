// Saving one partition of a disk backup: from its volume's shadow copy (an
// NTFS volume by its used clusters), from its volume locked for this
// process, or from the raw disk read until two reads agree.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "imagerepo/backend.h"
#include "imagerepo/keys.h"
#include "imagerepo/point.h"
#include "imagerepo/writer.h"
#include "internal/engine/backup/change_context.h"
#include "internal/engine/backup/change_detection.h"
#include "internal/engine/pipeline/pipeline.h"
#include "internal/engine/protocol/protocol.h"
#include "internal/engine/snapsource/device_source.h"
#include "internal/engine/snapsource/folder_choice.h"
#include "internal/engine/snapsource/point_description.h"
#include "internal/image/ntfs/source.h"
#include "internal/image/ntfs/volume.h"
#include "internal/image/win/device.h"
#include "internal/image/win/journal.h"
#include "internal/image/win/plan.h"

namespace quorvane::backup {

using protocol::Output;
using protocol::ProgressCounter;
using pipeline::Allocation;
using snapsource::FolderChoice;
using snapsource::FolderCount;
using snapsource::SavedPartition;

// Saves the partition of the plan into its stream. The record is filled as
// far as the work went, also when it fails.
[[nodiscard]] base::Status savePartition(imagerepo::Writer& w, const imagerepo::Keys& keys, ProgressCounter& c, Output& out,
                                         ChangeContext& ctx, const win::PartPlan& plan, SavedPartition& rec);

}  // namespace quorvane::backup
