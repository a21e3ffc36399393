// Choosing the disks a backup names by its source texts ("system", "disk0",
// "C:") and cutting each chosen disk into the streams of a point: one per
// partition and one per raw area that no partition covers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/image/win/disk.h"

namespace quorvane::win {

struct RawArea {
  std::string stream;  // "d%d.a%d": disk number, byte offset
  int64_t offset = 0;
  int64_t length = 0;
  bool operator==(const RawArea&) const = default;
};
inline auto JsonFieldsOf(const RawArea*) {
  return std::tuple{base::JsonField{"stream", &RawArea::stream}, base::JsonField{"offset", &RawArea::offset},
                    base::JsonField{"length", &RawArea::length}};
}

struct PartPlan {
  Disk disk;
  Partition part;
  std::string stream;  // "d%d.p%d": disk number, partition number
  std::string shadow;  // device of the shadow copy of the partition's volume, or ""
};

struct DiskPlan {
  Disk disk;
  std::vector<RawArea> areas;  // in disk order
  std::vector<PartPlan> parts;  // in the order of their offsets
};

std::string partitionStream(int disk, int partition);
std::string areaStream(int disk, int64_t offset);

bool diskMatches(std::string_view source, const Disk& disk);

// The disks the sources name, in the order first named, and the first
// source that names no disk ("" when every source named one).
std::pair<std::vector<Disk>, std::string> chooseDisks(const std::vector<Disk>& disks,
                                                      const std::vector<std::string>& sources);

// Shadow map: volume GUID path in lower case to its shadow-copy device.
using ShadowMap = std::map<std::string, std::string>;

// The plans of the disks and the byte total they cover (every partition's
// full length and every raw area).
std::pair<std::vector<DiskPlan>, int64_t> planDisks(const std::vector<Disk>& disks, const ShadowMap& shadows);

}  // namespace quorvane::win
