#include "cmd/quorvane-plugin-image/disk_fixups.h"

#include <fmt/format.h>

#include <vector>

#include "internal/base/byteorder.h"

namespace quorvane::pluginimage {

namespace {

bool ntfsBoot(std::span<const uint8_t> s) {
  return s.size() >= 512 && std::equal(s.begin() + 3, s.begin() + 11, "NTFS    ") && s[510] == 0x55 && s[511] == 0xAA;
}

// Patches one boot sector at a device offset; false when none is there.
base::Result<bool> patchAt(DiskIO& dev, int64_t at, size_t sector, uint32_t hidden) {
  std::vector<uint8_t> s(sector);
  auto n = dev.ReadAt(s, at);
  if (!n) return base::Fail(n.error());
  if (*n != s.size() || !ntfsBoot(s)) return false;
  base::PutLe32(s.data() + 0x1C, hidden);
  auto w = dev.WriteAt(s, at);
  if (!w) return base::Fail(w.error());
  return true;
}

}  // namespace

void patchBootRecords(DiskIO& dev, const DiskInfo& point, const LayoutPlan& plan, output& out) {
  const int sector = plan.disk.LogicalSector > 0 ? plan.disk.LogicalSector : 512;
  for (const auto& p : plan.disk.Partitions) {
    const win::Partition* old = nullptr;
    for (const auto& q : point.disk.Partitions)
      if (q.Number == p.Number) old = &q;
    if (!old || old->Offset == p.Offset) continue;
    const auto hidden = static_cast<uint32_t>(p.Offset / sector);
    std::vector<uint8_t> first(static_cast<size_t>(sector));
    auto n = dev.ReadAt(first, p.Offset);
    if (!n || *n != first.size() || !ntfsBoot(first)) continue;
    auto done = patchAt(dev, p.Offset, first.size(), hidden);
    if (!done) {
      out.log("warn", fmt::format("the boot sector of partition {} could not be fixed: {}", p.Number, done.error().Message()));
      continue;
    }
    // The backup copy lies in the sector after the volume's last one.
    const int64_t bps = base::Le16(first.data() + 0x0B);
    const auto total = static_cast<int64_t>(base::Le64(first.data() + 0x28));
    if (bps != sector || total <= 0 || total > p.Length / sector - 1) continue;
    auto backup = patchAt(dev, p.Offset + total * sector, first.size(), hidden);
    if (!backup) {
      out.log("warn", fmt::format("the backup boot sector of partition {} could not be fixed: {}", p.Number,
                                  backup.error().Message()));
    }
  }
}

OrderedJson finish(int, const DiskInfo&, const std::string&, output&, const LayoutPlan&, const ImageInfo&) {
  return OrderedJson::object();
}

}  // namespace quorvane::pluginimage
