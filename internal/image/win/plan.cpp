/*
 * Turns a backup's source texts into disks, and each disk into named byte ranges. chooseDisks puts
 * every source to diskMatches in order and returns copies of the disks found; planDisks walks each
 * disk's partitions by offset and fills the space between them with raw areas. Nothing here keeps
 * state or touches a device.
 */
#include "internal/image/win/plan.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/strings.h"

namespace quorvane::win {

std::string partitionStream(int disk, int partition) { return fmt::format("d{}.p{}", disk, partition); }
std::string areaStream(int disk, int64_t offset) { return fmt::format("d{}.a{}", disk, offset); }

bool diskMatches(std::string_view s, const Disk& disk) {
  if (base::EqualFoldAscii(s, fmt::format("disk{}", disk.Number))) return true;
  if (base::EqualFoldAscii(s, "system")) return disk.System;
  if (s.size() == 2 && s[1] == ':') {
    for (const auto& p : disk.Partitions) {
      if (!p.Vol) continue;
      for (const auto& l : p.Vol->Letters) {
        std::string_view letter = l;
        // Drops the backslash of "C:\" so that it equals "C:"; a mount folder stays longer than
        // two characters and cannot match.
        if (!letter.empty() && letter.back() == '\\') letter.remove_suffix(1);
        if (base::EqualFoldAscii(letter, s)) return true;
      }
    }
  }
  return false;
}

std::pair<std::vector<Disk>, std::string> chooseDisks(const std::vector<Disk>& disks,
                                                      const std::vector<std::string>& sources) {
  std::vector<Disk> taken;
  std::string unmatched;
  bool noted = false;
  for (const auto& s : sources) {
    auto it = std::find_if(disks.begin(), disks.end(), [&](const Disk& d) { return diskMatches(s, d); });
    if (it == disks.end()) {
      // The flag marks the first miss; testing unmatched for emptiness would fail when the missed
      // source is itself empty.
      if (!noted) {
        unmatched = s;
        noted = true;
      }
      continue;
    }
    bool already = std::any_of(taken.begin(), taken.end(), [&](const Disk& d) { return d.Number == it->Number; });
    if (!already) taken.push_back(*it);
  }
  return {std::move(taken), std::move(unmatched)};
}

std::pair<std::vector<DiskPlan>, int64_t> planDisks(const std::vector<Disk>& disks, const ShadowMap& shadows) {
  std::vector<DiskPlan> plans;
  int64_t total = 0;
  for (const auto& d : disks) {
    DiskPlan plan;
    plan.disk = d;
    std::vector<Partition> parts = d.Partitions;
    // Sorts a copy, because the gap search needs rising offsets.
    std::stable_sort(parts.begin(), parts.end(), [](const Partition& a, const Partition& b) { return a.Offset < b.Offset; });
    int64_t covered = 0;
    for (const auto& p : parts) {
      if (covered < p.Offset) {
        plan.areas.push_back({areaStream(d.Number, covered), covered, p.Offset - covered});
        total += p.Offset - covered;
      }
      PartPlan pp{d, p, partitionStream(d.Number, p.Number), ""};
      if (p.Vol) {
        if (auto it = shadows.find(base::AsciiLower(p.Vol->GUIDPath)); it != shadows.end()) pp.shadow = it->second;
      }
      plan.parts.push_back(std::move(pp));
      total += p.Length;
      // A partition inside an earlier one must not move the end back: after 0-10 MiB, one at 2-4
      // MiB leaves covered at 10.
      covered = std::max(covered, p.Offset + p.Length);
    }
    if (covered < d.Size) {
      plan.areas.push_back({areaStream(d.Number, covered), covered, d.Size - covered});
      total += d.Size - covered;
    }
    plans.push_back(std::move(plan));
  }
  return {std::move(plans), total};
}

}  // namespace quorvane::win
