#include "internal/engine/snapsource/placement.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "internal/base/byteorder.h"
#include "internal/base/fnv.h"

using namespace quorvane::pipeline;


namespace quorvane::snapsource {

namespace {

constexpr uint32_t kAttrIndexRoot = 0x90;
constexpr uint32_t kAttrIndexAllocation = 0xA0;
constexpr uint32_t kAttrBitmap = 0xB0;
constexpr uint64_t kLastReserved = 23;  // records 0-23 belong to NTFS itself
constexpr uint64_t kLastSystemFile = 11;  // $Extend, the last of NTFS's own named files
constexpr int64_t kFixupStride = 512;   // the update sequence stride of every volume
constexpr uint64_t kRefMask = ntfs::kRecordNumberMask;

__extension__ typedef __int128 wide;

// The small metadata files without which other NTFS readers (ntfs-3g, and
// Windows itself) refuse to open the stored partition: $MFTMirr, $Volume,
// $AttrDef, $Boot and $UpCase. They hold nothing of any file.
bool mountNeeds(uint64_t n, uint64_t base) {
  const uint64_t rec = base != 0 ? base : n;
  return rec == 1 || rec == 3 || rec == 4 || rec == 7 || rec == 10;
}

uint64_t fnv(uint64_t h, uint8_t b) { return base::Fnv1a(std::span<const uint8_t>(&b, 1), h); }

// Sets the clusters of a run in the chosen bitmap, counting those newly set.
void placeRun(BitmapAllocation& chosen, int64_t lcn, int64_t length) {
  if (lcn < 0 || length <= 0 || lcn >= chosen.clusters) return;
  const int64_t inBitmap = std::min<int64_t>(chosen.clusters, static_cast<int64_t>(chosen.bitmap.size()) * 8);
  const int64_t end = std::min<int64_t>(inBitmap, lcn + std::min(length, chosen.clusters - lcn));
  for (int64_t c = lcn; c < end; c++) {
    uint8_t& byte = chosen.bitmap[static_cast<size_t>(c / 8)];
    const uint8_t bit = uint8_t(1u << (c % 8));
    if (byte & bit) continue;
    byte |= bit;
    chosen.used += chosen.clusterSize;
  }
}

// Every MFT record piece in the volume bytes [o, o + n), with the piece's
// offset inside its record.
template <typename Fn>
void eachPiece(const FolderSelection& sel, int64_t o, int64_t n, Fn&& fn) {
  const int64_t cs = sel.chosen.clusterSize, rs = sel.recSize;
  if (cs <= 0 || rs <= 0 || n <= 0) return;
  const wide lo = o, hi = static_cast<wide>(o) + n;
  for (const auto& run : sel.mft) {
    if (run.Lcn < 0 || run.Length <= 0) continue;
    const wide at = static_cast<wide>(run.Lcn) * cs, atEnd = at + static_cast<wide>(run.Length) * cs;
    const wide vcnAt = static_cast<wide>(run.Vcn) * cs;
    wide e = std::max(lo, at);
    const wide end = std::min(hi, atEnd);
    while (e < end) {
      const wide place = e - at + vcnAt;
      const wide inRec = place % rs;
      const wide pieceEnd = std::min(end, e + (rs - inRec));
      fn(static_cast<uint64_t>(place / rs), static_cast<int64_t>(e - lo), static_cast<int64_t>(pieceEnd - lo),
         static_cast<int64_t>(inRec));
      e = pieceEnd;
    }
  }
}

// The byte ranges of one kept record (its bytes as stored, update sequence
// applied) that are stored as zeros in private mode: the tail after the
// end of its attributes, and in its folder index root the file references
// and names of entries for unchosen files, and the slack after the entries.
// The ranges are given for the record as stored: where a zeroed word carries
// the update sequence number, the number stays and the saved word in the
// update sequence array becomes zero, so the record still reads back.
std::vector<std::pair<uint32_t, uint32_t>> scrubRanges(std::vector<uint8_t> b,
                                                       const std::unordered_set<uint64_t>& keep) {
  const size_t size = b.size();
  if (size < 48 || std::memcmp(b.data(), "FILE", 4) != 0) return {};
  const size_t usaOff = base::Le16(b.data() + 0x04), usaCount = base::Le16(b.data() + 0x06);
  if (usaCount < 1 || usaOff + 2 * usaCount > size || (usaCount - 1) * kFixupStride > size) return {};
  const uint16_t usn = base::Le16(b.data() + usaOff);
  for (size_t i = 1; i < usaCount; i++) {
    const size_t pos = i * kFixupStride - 2;
    if (base::Le16(b.data() + pos) != usn) return {};  // torn: the reader refuses it as it is
    std::memcpy(b.data() + pos, b.data() + usaOff + 2 * i, 2);
  }

  std::vector<bool> zero(size, false);
  auto mark = [&](size_t from, size_t to) {
    for (size_t k = from; k < to && k < size; k++) zero[k] = true;
  };
  const size_t bound = std::min<size_t>(size, base::Le32(b.data() + 0x18));
  size_t off = base::Le16(b.data() + 0x14), tail = bound;
  while (off + 4 <= bound) {
    const uint32_t type = base::Le32(b.data() + off);
    if (type == 0xFFFFFFFF) {
      tail = off + 4;
      break;
    }
    if (off + 16 > bound) break;
    const size_t len = base::Le32(b.data() + off + 4);
    if (len < 16 || len > bound - off) break;
    const bool resident = b[off + 8] == 0;
    const size_t nameLen = b[off + 9], nameOff = base::Le16(b.data() + off + 0x0A);
    const bool i30 = nameLen == 4 && nameOff + 8 <= len &&
                     std::memcmp(b.data() + off + nameOff, "$\0I\0003\0000\0", 8) == 0;
    if (type == kAttrIndexRoot && resident && i30 && len >= 24) {
      const size_t vlen = base::Le32(b.data() + off + 0x10), voff = base::Le16(b.data() + off + 0x14);
      if (voff <= len && vlen <= len - voff && vlen >= 32) {
        const size_t v = off + voff, vend = v + vlen;
        const size_t ih = v + 16;
        const size_t first = ih + base::Le32(b.data() + ih);
        const size_t used = std::min<size_t>(vend, ih + base::Le32(b.data() + ih + 4));
        const size_t alloc = std::min<size_t>(vend, ih + base::Le32(b.data() + ih + 8));
        for (size_t e = first; e + 16 <= used;) {
          const size_t elen = base::Le16(b.data() + e + 8), klen = base::Le16(b.data() + e + 10);
          const uint16_t flags = base::Le16(b.data() + e + 12);
          if (flags & 2) break;  // the last entry carries no name
          if (elen < 16 || elen > used - e) break;
          const uint64_t child = base::Le64(b.data() + e) & kRefMask;
          if (child > kLastReserved && !keep.contains(child)) {
            mark(e, e + 8);
            mark(e + 16, e + 16 + std::min(klen, elen - 16));
          }
          e += elen;
        }
        if (used < alloc) mark(used, alloc);
      }
    }
    off += len;
  }
  mark(tail, size);

  // Onto the record as stored.
  std::vector<bool> stored(size, false);
  for (size_t k = 0; k < size; k++) {
    if (!zero[k]) continue;
    const size_t sector = k / kFixupStride, inSector = k % kFixupStride;
    if (inSector >= kFixupStride - 2 && sector + 1 < usaCount) {
      stored[usaOff + 2 * (sector + 1) + (inSector - (kFixupStride - 2))] = true;
    } else {
      stored[k] = true;
    }
  }
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (size_t k = 0; k < size;) {
    if (!stored[k]) {
      k++;
      continue;
    }
    size_t j = k;
    while (j < size && stored[j]) j++;
    out.emplace_back(static_cast<uint32_t>(k), static_cast<uint32_t>(j));
    k = j;
  }
  return out;
}

}  // namespace

void notePlacement(FileTree& tree, uint64_t n, const ntfs::Record& r) {
  const bool system = n == 0 || n == ntfs::kSecureRecord || r.Base == ntfs::kSecureRecord ||
                      (r.Base == 0 && n >= 12 && r.Names().empty()) || mountNeeds(n, r.Base);
  for (const auto& a : r.Attributes) {
    if (!a.NonResident) continue;
    // The reader builds folders from the file names, never from their indexes.
    if (!system && (a.Type == kAttrIndexAllocation || (a.Type == kAttrBitmap && a.Name == "$I30"))) continue;
    tree.placedRuns.insert(tree.placedRuns.end(), a.Runs.begin(), a.Runs.end());
  }
  tree.placed.push_back(FileTree::Placed{n, r.Base, system, tree.placedRuns.size()});
}

base::Status place(FolderSelection& sel, const FileTree& tree, BitmapAllocation& all) {
  if (!tree.vol) return base::Failf("the volume's file tree was not read");
  const ntfs::Volume& vol = *tree.vol;
  if (vol.ClusterSize != all.clusterSize) {
    return base::Failf(fmt::format("the volume's cluster size {} is not that of its bitmap ({})", vol.ClusterSize,
                                   all.clusterSize));
  }
  BitmapAllocation& chosen = sel.chosen;
  chosen.bitmap.assign(all.bitmap.size(), 0);
  chosen.clusters = all.clusters;
  chosen.clusterSize = all.clusterSize;
  chosen.size = all.size;
  chosen.used = 0;
  sel.recSize = vol.RecordSize;
  const int64_t cs = chosen.clusterSize;

  // The boot sector.
  placeRun(chosen, 0, (512 + cs - 1) / cs);

  // The whole MFT.
  QV_ASSIGN(ntfs::Record rec0, vol.Record(0));
  QV_ASSIGN(auto streams, vol.Streams(rec0));
  if (streams.empty() || !streams[0].Name.empty() || streams[0].IsResident) {
    return base::Failf("the MFT has no data runs");
  }
  sel.mft = streams[0].Runs;
  for (const auto& r : sel.mft) placeRun(chosen, r.Lcn, r.Length);

  // The system records and the kept records with their extensions, in
  // record order as the MFT's walk had them.
  auto& keep = sel.keep;
  size_t runsAt = 0;
  for (const auto& p : tree.placed) {
    const size_t from = runsAt;
    runsAt = p.runsEnd;
    if (!p.system && !keep.contains(p.rec) && !(p.base != 0 && keep.contains(p.base))) {
      // The records of NTFS's own files stay, as their mirror has them, so
      // that a private image still opens; their data is not stored.
      if (p.base == 0 && p.rec <= kLastSystemFile) keep.insert(p.rec);
      continue;
    }
    keep.insert(p.rec);
    for (size_t k = from; k < p.runsEnd && k < tree.placedRuns.size(); k++) {
      placeRun(chosen, tree.placedRuns[k].Lcn, tree.placedRuns[k].Length);
    }
  }

  // Every chosen cluster is in the whole-volume allocation too.
  for (size_t i = 0; i < chosen.bitmap.size() && i < all.bitmap.size(); i++) all.bitmap[i] |= chosen.bitmap[i];

  sel.mftBlocks.assign(static_cast<size_t>(blockCount(chosen.size)), false);
  for (const auto& r : sel.mft) {
    if (r.Lcn < 0 || r.Length <= 0) continue;
    const wide from = static_cast<wide>(r.Lcn) * cs;
    const wide to = std::min<wide>(from + static_cast<wide>(r.Length) * cs, chosen.size);
    for (wide b = from / kBlockSize; b * kBlockSize < to; b++) sel.mftBlocks[static_cast<size_t>(b)] = true;
  }

  if (sel.Private) {
    std::vector<uint8_t> raw(static_cast<size_t>(sel.recSize));
    std::vector<uint64_t> kept(keep.begin(), keep.end());
    std::sort(kept.begin(), kept.end());
    for (uint64_t n : kept) {
      wide at = static_cast<wide>(n) * sel.recSize;
      if (at > INT64_MAX - sel.recSize) continue;
      QV_TRY(vol.ReadRuns(sel.mft, raw, static_cast<int64_t>(at)));
      auto ranges = scrubRanges(raw, keep);
      if (!ranges.empty()) sel.scrub[n] = std::move(ranges);
    }
  }
  return base::Ok();
}

void eachRecord(const FolderSelection& sel, int64_t offset, int64_t length,
                const std::function<void(uint64_t rec, int64_t start, int64_t end)>& fn) {
  eachPiece(sel, offset, length, [&](uint64_t rec, int64_t s, int64_t e, int64_t) { fn(rec, s, e); });
}

std::map<int64_t, uint64_t> sums(const FolderSelection* sel) {
  std::map<int64_t, uint64_t> out;
  if (!sel || !sel->Private) return out;
  const BitmapAllocation& c = sel->chosen;
  if (c.clusterSize <= 0) return out;
  const int64_t perBlock = std::max<int64_t>(1, kBlockSize / c.clusterSize);
  for (int64_t a = 0; a * kBlockSize < c.size; a++) {
    const int64_t first = a * kBlockSize / c.clusterSize;
    const int64_t end = std::min(first + perBlock, c.clusters);
    uint64_t h = base::kFnvBasis;
    bool any = false;
    for (int64_t k = first; k < end; k++) {
      const bool on = c.inUse(k);
      any = any || on;
      h = fnv(h, on ? 1 : 0);
    }
    if (!any) continue;
    eachRecord(*sel, a * kBlockSize, kBlockSize,
               [&](uint64_t rec, int64_t, int64_t) { h = fnv(h, sel->keep.contains(rec) ? 1 : 0); });
    out[a] = h;
  }
  return out;
}

int64_t usedBytes(const FolderSelection& sel) {
  int64_t total = 0;
  const int64_t size = sel.chosen.size;
  for (int64_t i = 0; i < blockCount(size); i++) {
    const int64_t n = blockLength(size, i);
    if (sel.chosen.block(i, n).used) total += n;
  }
  return total;
}

namespace {
std::string modeName(bool isPrivate) { return isPrivate ? "private" : "shared"; }
}  // namespace

std::string mode(const FolderSelection* sel) {
  if (!sel) return "";
  return modeName(sel->Private);
}

std::string mode(const FolderChoice& choice) { return modeName(choice.Private); }

BlockUse FolderAllocation::block(int64_t i, int64_t n) const {
  BlockUse c = sel_->chosen.block(i, n);
  if (!c.used) return c;
  if (!sel_->Private) return all_->block(i, n);
  const auto& mftBlocks = sel_->mftBlocks;
  if (i < 0 || static_cast<size_t>(i) >= mftBlocks.size() || !mftBlocks[static_cast<size_t>(i)]) return c;
  BlockUse u;
  u.used = true;
  u.mask = c.mask;
  u.clear = [sel = sel_, prev = std::move(c.clear), a = i * kBlockSize](std::span<uint8_t> buf) {
    if (prev) prev(buf);
    eachPiece(*sel, a, static_cast<int64_t>(buf.size()), [&](uint64_t rec, int64_t s, int64_t e, int64_t inRec) {
      if (!sel->keep.contains(rec)) {
        std::memset(buf.data() + s, 0, static_cast<size_t>(e - s));
        return;
      }
      auto it = sel->scrub.find(rec);
      if (it == sel->scrub.end()) return;
      for (const auto& [from, to] : it->second) {
        const int64_t lo = std::max<int64_t>(from, inRec), hi = std::min<int64_t>(to, inRec + (e - s));
        if (lo < hi) std::memset(buf.data() + s + (lo - inRec), 0, static_cast<size_t>(hi - lo));
      }
    });
  };
  return u;
}

}  // namespace quorvane::snapsource
