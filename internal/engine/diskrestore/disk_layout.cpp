/*
 * Works out where a saved disk's partitions go on a destination of a given size; it computes
 * values and writes to no disk. planLayout starts from planAsSaved, which sorts the partitions by
 * offset, and returns that plan as it is when nothing can grow. Otherwise it packs the partitions
 * behind the chosen one against the disk's end and gives the chosen one the room left.
 */
#include "internal/engine/diskrestore/disk_layout.h"

#include <algorithm>

#include "internal/base/casefold.h"

namespace quorvane::diskrestore {

namespace {
constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kMinGrowth = 256 * kMiB;

int64_t downMiB(int64_t n) { return n / kMiB * kMiB; }
int64_t upMiB(int64_t n) { return (n + kMiB - 1) / kMiB * kMiB; }

bool extendedType(uint8_t t) { return t == 0x05 || t == 0x0F || t == 0x85; }

LayoutPlan planAsSaved(const win::Disk& point, int64_t size) {
  LayoutPlan p;
  p.disk = point;
  p.disk.Size = size;
  std::stable_sort(p.disk.Partitions.begin(), p.disk.Partitions.end(),
                   [](const win::Partition& a, const win::Partition& b) { return a.Offset < b.Offset; });
  p.sameSize = size == point.Size;
  if (!p.disk.Partitions.empty()) p.lastEnd = p.disk.Partitions.back().Offset + p.disk.Partitions.back().Length;
  return p;
}
}  // namespace

int64_t gptBackupBytes(int logicalSector) { return (logicalSector == 4096 ? 6 : 34) * int64_t{logicalSector}; }

LayoutPlan planLayout(const win::Disk& point, int64_t size, bool grow) {
  LayoutPlan p = planAsSaved(point, size);
  if (!grow || size <= point.Size || p.disk.Partitions.empty()) return p;
  const bool gpt = point.Style == "gpt", mbr = point.Style == "mbr";
  auto& parts = p.disk.Partitions;
  // An MBR chain of logical drives keeps its links only at their places.
  if (mbr && std::any_of(parts.begin(), parts.end(), [](const auto& x) { return extendedType(x.MBRType); })) return p;

  int chosen = -1;
  for (size_t i = 0; i < parts.size(); i++) {
    bool candidate = (gpt && base::EqualFold(parts[i].GPTType, kBasicDataType)) || (mbr && parts[i].MBRType == 7);
    // The strict comparison lets the lowest offset win among equal lengths.
    if (candidate && (chosen < 0 || parts[i].Length > parts[static_cast<size_t>(chosen)].Length))
      chosen = static_cast<int>(i);
  }
  if (chosen < 0) return p;

  const int64_t sector = point.LogicalSector > 0 ? point.LogicalSector : 512;
  int64_t end = size;
  if (gpt) end -= gptBackupBytes(point.LogicalSector);
  // An MBR entry holds start and length in 32 bits of sectors.
  if (mbr) end = std::min(end, (int64_t{0xFFFFFFFF}) * sector);
  end = downMiB(end);

  // Runs backwards, so each partition ends at or just below the start of the one placed before it
  // and the order stays. Its room is rounded up to whole MiB; its Length is not changed.
  for (size_t i = parts.size() - 1; i > static_cast<size_t>(chosen); i--) {
    end -= upMiB(parts[i].Length);
    parts[i].Offset = end;
    parts[i].HiddenSectors = static_cast<uint32_t>(end / sector);
  }
  auto& g = parts[static_cast<size_t>(chosen)];
  int64_t newLength = downMiB(end - g.Offset);
  // The loop has already moved partitions in p, so a fresh plan is returned instead.
  if (newLength - g.Length < kMinGrowth) return planAsSaved(point, size);
  p.oldLength = g.Length;
  g.Length = newLength;
  p.grownNumber = g.Number;
  p.grownIndex = chosen;
  p.unchanged = false;
  return p;
}

}  // namespace quorvane::diskrestore
