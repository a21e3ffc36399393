// Where a point's partitions go on the destination of a whole-disk restore:
// the saved layout as it is, or, on a larger disk, the largest data
// partition grown and the partitions behind it moved to the end.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/engine/snapsource/point_description.h"
#include "internal/image/win/disk.h"

namespace quorvane::diskrestore {

struct LayoutPlan {
  win::Disk disk;          // the point's disk at the destination's size, partitions by offset
  bool sameSize = false;   // the destination has the point disk's size
  bool unchanged = true;   // nothing grew, nothing moved
  int64_t lastEnd = 0;     // end of the last partition before any move
  int grownNumber = 0;
  int grownIndex = 0;
  int64_t oldLength = 0;   // above 0 exactly when a partition grew
  bool grew() const { return oldLength > 0; }
};

inline constexpr std::string_view kBasicDataType = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";

// The room a GPT keeps at the disk's end for its backup: 34 sectors, 6 at
// 4096-byte sectors.
int64_t gptBackupBytes(int logicalSector);

// The layout on a destination of `size` bytes. Cannot fail; a disk without
// partitions is planned as saved.
LayoutPlan planLayout(const win::Disk& point, int64_t size, bool grow);

}  // namespace quorvane::diskrestore
