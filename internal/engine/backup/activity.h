// What happened to the files of the backed-up NTFS volumes since the
// previous backup: each volume's file list is compared with the one kept
// from then (its ".cat" catalog snapshot in the change-detection folder),
// and the volumes' counts are summed for the backup's result. The lists
// are only gathered here; judging them is the console's business.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/engine/protocol/protocol.h"
#include "internal/image/ntfs/signs.h"
#include "internal/image/ntfs/volume.h"

namespace quorvane::backup {

using base::OrderedJson;
using protocol::Output;

// The current file lists of a run's NTFS volumes, by stream name.
using FileLists = std::map<std::string, std::vector<ntfs::Info>>;

// A ".cat" file larger than this is not read: it cannot be one of ours.
inline constexpr int64_t kMaxSnapshotFile = int64_t{1} << 30;

struct FileActivity {
  bool compared = false;  // at least one volume's previous list was read and compared
  ntfs::Activity sum;
};

// Compares every list with its stream's previous one in `stateDir` and
// keeps the current list there for the next backup. Without a state
// folder nothing is compared or kept. Never fails: damage and what cannot
// be kept are warn lines.
FileActivity fileActivity(const std::string& stateDir, const FileLists& lists, Output& out);

// The `activity` record of the backup's result.
OrderedJson activityResult(bool compared, int64_t dataBytes, int64_t denseBytes, const ntfs::Activity& a);

}  // namespace quorvane::backup
