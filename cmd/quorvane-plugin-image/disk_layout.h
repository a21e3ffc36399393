// Where a point's partitions go on the destination of a whole-disk restore:
// the saved layout as it is, or, on a larger disk, the largest data
// partition grown and the partitions behind it moved to the end. Also the
// parts of a point's description that the restore reads.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/image/win/disk.h"

namespace quorvane::pluginimage {

// A stretch of the saved disk outside every partition, saved as a stream.
struct Area {
  std::string stream;
  int64_t offset = 0;
  int64_t length = 0;
};
base::Status DecodeJson(const base::Json& j, Area& a);

// A partition's stream in a point and the files the backup left out of it.
struct PartStream {
  std::string stream;
  std::vector<std::string> excluded;
};
base::Status DecodeJson(const base::Json& j, PartStream& s);

// A disk of a point's description: the disk record, its raw areas and the
// stream of each partition by partition number.
struct DiskInfo {
  win::Disk disk;
  std::vector<Area> areas;
  std::map<int, PartStream> streams;
  const PartStream* streamOf(int partition) const {
    auto it = streams.find(partition);
    return it == streams.end() ? nullptr : &it->second;
  }
};
base::Status DecodeJson(const base::Json& j, DiskInfo& d);

// What the restore reads of a point's description.
struct ImageInfo {
  std::string content;
  std::string os;
  std::string firmware;
  bool domainController = false;
  std::vector<DiskInfo> disks;
};
base::Status DecodeJson(const base::Json& j, ImageInfo& i);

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

}  // namespace quorvane::pluginimage
