/*
 * Reads a committed point back and checks it against the disks and shadow copies it came from.
 * compareWithSource opens the point and passes one raw disk area or partition after another to
 * Comparison::stream. There a listing task hands out the used blocks, workers read and compare
 * both sides, and a taking step receives the results in block order and alone updates the
 * counters. One Comparison serves all streams, so its totals and lists cover the whole run. For
 * NTFS partitions explainBytes turns the kept offsets into file names while the shadow copy is
 * still open, and the point is marked last.
 */
#include "internal/engine/backup/compare.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>

#include "imagerepo/index.h"
#include "internal/base/ordered_pool.h"
#include "internal/base/queue.h"
#include "internal/base/raii.h"
#include "internal/engine/backup/partition.h"
#include "internal/engine/protocol/codes.h"
#include "internal/engine/repoaccess/point_marks.h"
#include "internal/engine/repoaccess/repo_access.h"
#include "internal/engine/snapsource/device_source.h"
#include "internal/engine/snapsource/exclusions.h"
#include "internal/image/win/device.h"

using namespace quorvane::protocol;
using namespace quorvane::repoaccess;
using namespace quorvane::pipeline;
using namespace quorvane::snapsource;
using quorvane::base::OrderedJob;
using quorvane::base::runOrdered;


namespace quorvane::backup {

namespace {

// What the repository answers for a stored block it cannot give back as
// written: a difference of the point, not a failure of the comparison.
bool storedDamage(const base::Error& e) {
  return e.Is(imagerepo::ErrDamaged) || e.Is(imagerepo::ErrBlockMissing) || e.Is(imagerepo::ErrKeyVersion);
}

// One used block on its way from the listing task through a worker to
// the comparison's own task, which takes them in block order.
struct Job : OrderedJob {
  int64_t i = 0;
  int64_t length = 0;
  int64_t walkedTo = 0;  // bytes walked once this block is
  // May be empty. It is applied to the source's bytes alone, before the two sides are compared.
  std::function<void(std::span<uint8_t>)> clear;
  bool differs = false;
  // Set only together with `differs`; it decides which of the two ID lists receives the stored
  // block.
  bool damaged = false;
  std::vector<int64_t> pieces;  // stream offsets of differing 4 KiB pieces, at most kKeptOffsets
  // Ends the whole comparison, whereas a difference is only counted.
  std::optional<base::Error> failure;
};

// Reads block j of the source and of the stored stream into the buffers
// and compares them.
void compareBlock(Job& j, const VolumeReader& source, const imagerepo::StreamReader& stored, const std::string& name,
                  std::vector<uint8_t>& mine, std::vector<uint8_t>& theirs) {
  const int64_t at = j.i * kBlockSize;
  // The buffers belong to the worker and are reused from job to job. The size still has to be set
  // each time, since the last block of a stream may be shorter.
  mine.resize(static_cast<size_t>(j.length));
  theirs.resize(static_cast<size_t>(j.length));
  auto got = source.ReadAt(mine, at);
  if (!got && got.error().Is(base::ErrEndOfData)) got = size_t{0};  // told below as the source's end
  if (!got) {
    j.failure = coded(CodeProviderError, got.error().Message());
    return;
  }
  if (*got < mine.size()) {
    j.failure = coded(CodeProviderError, fmt::format("the source of {} ends before byte {}", name, at + int64_t(*got)));
    return;
  }
  // This must follow the full read, which would overwrite the cleared bytes, and precede the
  // memcmp, which would otherwise report them as differences.
  if (j.clear) j.clear(mine);
  auto r = stored.ReadAt(theirs, at);
  // A read that reports success but gives too few bytes counts as damage too, as does a stored
  // stream that ends early. Other errors say nothing about the block's content and stop the run as
  // "target_unreachable".
  if (!r.status || r.n < theirs.size()) {
    const base::Error e = r.status ? base::Error(imagerepo::ErrDamaged) : r.status.error();
    if (storedDamage(e) || e.Is(imagerepo::ErrEndOfStream)) {
      j.differs = j.damaged = true;
      // There are no stored bytes to compare piece by piece, so the start of the block stands for
      // all of it.
      j.pieces.push_back(at);
      return;
    }
    j.failure = coded(CodeUnreachable, name + ": " + e.Message());
    return;
  }
  if (std::memcmp(mine.data(), theirs.data(), mine.size()) == 0) return;
  j.differs = true;
  // The last piece may be short: a block of 10000 bytes is compared in pieces of 4096, 4096 and
  // 1808 bytes, and a difference only in the last one keeps the offset `at` + 8192.
  for (int64_t p = 0; p < j.length && j.pieces.size() < kKeptOffsets; p += kUnitSize) {
    const auto n = static_cast<size_t>(std::min<int64_t>(kUnitSize, j.length - p));
    if (std::memcmp(mine.data() + p, theirs.data() + p, n) != 0) j.pieces.push_back(at + p);
  }
}

}  // namespace

base::Status Comparison::stream(const std::string& name, const std::string& display, const VolumeReader& source,
                                int64_t length, const Allocation& alloc) {
  auto opened = point_.Stream(name);
  if (!opened) return base::Fail(coded(CodeInternal, "repo: no stream " + name));
  const imagerepo::StreamReader& stored = *opened;
  const int64_t blocks = blockCount(length);
  const int n = workers_ > 0 ? workers_ : pipelineWorkers();
  std::optional<base::Error> listError;
  // `walked` runs on over all streams of the run, so this stream counts from where the one before
  // it ended.
  const int64_t walkedBefore = walked;

  auto list = [&](const auto& give, std::stop_token halt) {
    int64_t walkedTo = walkedBefore;
    for (int64_t i = 0; i < blocks && !halt.stop_requested(); i++) {
      if (cancel_.stop_requested()) {
        listError = cancelledFailure();
        break;
      }
      const int64_t len = blockLength(length, i);
      walkedTo += len;
      BlockUse use = alloc.block(i, len);
      // An unused block is never read, but its length is already in walkedTo, so progress jumps
      // over it with the next used block.
      if (!use.used) continue;
      auto j = std::make_shared<Job>();
      j->i = i;
      j->length = len;
      j->walkedTo = walkedTo;
      j->clear = std::move(use.clear);
      if (!give(std::move(j), true)) break;
    }
  };
  auto worker = [&] {
    // Each worker gets its own closure and with it its own pair of buffers, so no two workers
    // share one.
    return [&, mine = std::vector<uint8_t>(), theirs = std::vector<uint8_t>()](Job& j) mutable {
      compareBlock(j, source, stored, name, mine, theirs);
    };
  };

  std::optional<base::Error> failure;
  // The reference stays valid because a std::map does not move its elements. The entry is created
  // even if nothing will differ, which is why an empty one is erased after the run.
  auto& kept = offsets[name];
  auto take = [&](Job& j) {
    // Jobs arrive in block order, so the failure kept is that of the earliest failing block.
    // Returning false ends the run.
    if (j.failure) {
      failure = *j.failure;
      return false;
    }
    walked = j.walkedTo;
    compared++;
    bytes += j.length;
    if (j.differs) {
      differing++;
      if (differing <= kBlockLines) out_.log("error", fmt::format("{} block {} differs from the source", name, j.i));
      for (int64_t off : j.pieces) {
        if (kept.size() >= kKeptOffsets) break;
        kept.push_back(off);
      }
      // The stored block that holds the block's first byte.
      const int64_t bs = stored.Info().BlockSize > 0 ? stored.Info().BlockSize : kBlockSize;
      // The point may be stored in blocks of another size than the comparison's. If they are twice
      // as large, blocks 6 and 7 both lead to entry 3. An entry without data has no ID to file.
      if (auto e = stored.Entry(j.i * kBlockSize / bs); e && e->Data) (j.damaged ? damaged : differ).push_back(e->ID);
    }
    if (compared % kCompareProgressEvery == 0) out_.progress("compare", walked, total_, display);
    return true;
  };
  runOrdered<Job>(n, list, worker, take);
  if (kept.empty()) offsets.erase(name);
  // Cancellation is reported ahead of a read failure that came up in the meantime. Differences do
  // not show here: the caller has to look at `differing`.
  if (cancel_.stop_requested()) return base::Fail(cancelledFailure());
  if (failure) return base::Fail(*failure);
  if (listError) return base::Fail(*listError);
  // Unused blocks behind the last used one never reached `take`, so the total is set to the
  // stream's full length here.
  walked = walkedBefore + length;
  return base::Ok();
}

// ---- naming the owners of differing bytes ----

std::string quotedText(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // `continue` goes on with the outer loop; only `break` reaches the range checks below.
    switch (c) {
      case '"': out += "\\\""; i++; continue;
      case '\\': out += "\\\\"; i++; continue;
      case '\n': out += "\\n"; i++; continue;
      case '\r': out += "\\r"; i++; continue;
      case '\t': out += "\\t"; i++; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
      i++;
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      i++;
      continue;
    }
    // A whole UTF-8 sequence stays as it is; a broken one is escaped bytewise.
    size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    // A sequence cut off by the end of the text counts as broken: a lone 0xC3 as the last byte
    // becomes \xc3, while 0xC3 0xA9 is copied unchanged.
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; k++) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (!ok) {
      out += fmt::format("\\x{:02x}", c);
      // Only the one byte is skipped, so a valid character right behind it is still recognised.
      i++;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  out.push_back('"');
  return out;
}

// Walks the MFT once and tests each run of the non-resident attributes against the offsets, which
// are bytes from the start of the volume.
std::vector<std::string> explainBytes(const ntfs::Volume& vol, std::span<const int64_t> offsets, Output& out,
                                      std::string_view stream) {
  std::vector<std::string> texts;
  std::set<std::string> named;
  const int64_t cs = vol.ClusterSize;
  // A damaged walk keeps what it found so far.
  auto walked = vol.ReadMFT([&](uint64_t number, const ntfs::Record* r) -> base::Status {
    if (!r || !r->InUse() || cs <= 0) return base::Ok();
    for (const auto& a : r->Attributes) {
      if (!a.NonResident) continue;
      for (const auto& run : a.Runs) {
        // A run with a negative cluster number or no length occupies no place on the volume.
        if (run.Lcn < 0 || run.Length <= 0) continue;
        // Runs of a damaged record may point anywhere; no product may overflow.
        if (run.Lcn > std::numeric_limits<int64_t>::max() / cs) continue;
        const int64_t from = run.Lcn * cs;
        const int64_t room = (std::numeric_limits<int64_t>::max() - from) / cs;
        // The end is exclusive. With clusters of 4096 bytes, a run of 2 at cluster 100 covers
        // 409600 up to 417792, so offset 413696 belongs to it and 417792 does not.
        const int64_t to = from + std::min(run.Length, room) * cs;
        for (int64_t off : offsets) {
          if (off < from || off >= to) continue;
          auto names = r->Names();
          std::string file = names.empty() ? "" : names.back().Name;
          std::string d = fmt::format("record {} (base {}) {} attribute 0x{:X} {}", number, r->Base, quotedText(file),
                                      a.Type, quotedText(a.Name));
          // The set's key leaves out the offset, so several offsets in the same attribute give one
          // text, with the first offset that matched.
          if (named.insert(d).second) texts.push_back(fmt::format("offset {}: {}", off, d));
        }
      }
    }
    return base::Ok();
  });
  // Only a complete walk can show that no file owns the offsets; after a damaged one the list
  // stays empty.
  if (texts.empty() && walked) texts.push_back(fmt::format("offsets [{}] lie on no file", fmt::join(offsets, " ")));
  for (const auto& t : texts) out.log("warn", std::string(stream) + ": differs: " + t);
  return texts;
}

// ---- the comparison of a run ----

namespace {

// Throws its lines away: the exclusions' names were logged by the backup.
Output& silent() {
  static Output o([](std::string_view) {});
  return o;
}

// A point that differs stays committed but is marked, and its stored
// blocks that failed the repository's checks are filed as bad, as a
// verification files them. Blocks that read back well are left alone: an
// earlier point may hold the same block as its sound data.
void markPoint(const CompareRun& run, imagerepo::Index& index, const Comparison& c, Output& out) {
  // Failing to mark is only a warning, so the caller's own result is what gets reported.
  if (auto st = markDiffering(*run.b, run.manifest->Point); !st) {
    out.log("warn", "the point could not be marked as differing from its source: " + st.error().Message());
  }
  if (!c.damaged.empty()) {
    if (auto st = imagerepo::MarkBad(*run.b, index, c.damaged); !st) {
      out.log("warn", "damaged blocks could not be marked: " + st.error().Message());
    }
  }
}

}  // namespace

base::Status compareWithSource(const CompareRun& run, Output& out) {
  auto loaded = imagerepo::LoadIndexLean(*run.b);
  if (!loaded) return base::Fail(repoFailure(loaded.error()));
  std::shared_ptr<imagerepo::Index> index(std::move(*loaded));
  // Declared before the point, so the index is closed only after the point that reads through it
  // is gone.
  base::ScopeExit closeIndex([&] { index->Close(); });
  auto ring = std::make_shared<imagerepo::Ring>(run.keys);
  auto point = imagerepo::OpenPoint(run.b, ring, index, run.device, run.manifest->Point);
  if (!point) return base::Fail(repoFailure(point.error()));

  std::map<std::string, std::string> display;
  for (const auto& d : run.plans) {
    for (const auto& p : d.parts) display[p.stream] = label(p);
  }

  // The phase shows at once, not only after the first 256 blocks.
  out.progress("compare", 0, run.total);
  Comparison c(**point, out, run.total, out.cancelToken());
  std::map<std::string, std::vector<std::string>> explained;
  // Every return from here on passes through this, except the one where nothing differs.
  auto finish = [&](base::Status st) -> base::Status {
    // What differed is filed also when a later step failed.
    if (c.differing > 0) markPoint(run, *index, c, out);
    return st;
  };
  for (const auto& plan : run.plans) {
    {
      auto disk = win::OpenDevice(fmt::format("\\\\.\\PhysicalDrive{}", plan.disk.Number), false);
      if (!disk) return finish(base::Fail(failureOf(CodeDeviceNoAccess, disk.error(), false)));
      DeviceReader raw(**disk, 0);
      for (const auto& area : plan.areas) {
        // Offset 0 of the stream is the area's start on the disk.
        StableReader live(raw, area.offset);
        if (auto st = c.stream(area.stream, area.stream, live, area.length, FullAllocation()); !st) return finish(st);
      }
    }
    for (const auto& part : plan.parts) {
      if (part.shadow.empty()) continue;
      auto dev = win::OpenDevice(part.shadow, false);
      if (!dev) return finish(base::Fail(failureOf(CodeProviderError, dev.error(), false)));
      const bool isNTFS = part.part.Vol && part.part.Vol->FS == "NTFS";
      std::shared_ptr<const Allocation> alloc;
      // The backup's own allocation comes first, since it says exactly which blocks were taken.
      // Without one, NTFS volumes get it rebuilt from bitmap and exclusions, and others are
      // compared in full.
      if (run.allocs) {
        if (auto it = run.allocs->find(part.stream); it != run.allocs->end()) alloc = it->second;
      }
      if (!alloc && isNTFS) {
        auto facts = (*dev)->NTFS();
        // The bitmap is asked for only if the NTFS facts were read; otherwise their error is
        // passed on in its place.
        auto bitmap = facts ? (*dev)->Bitmap() : base::Result<win::VolumeBitmap>(std::unexpected(facts.error()));
        if (!facts || !bitmap) return finish(base::Fail(coded(CodeProviderError, "bitmap for the comparison")));
        DeviceSource src(**dev, facts->SectorSize);
        // The patterns must be those of the backup, or files it left out would be compared and
        // show up as differences.
        ExcludedFiles ex = exclusions(part.shadow, *part.part.Vol, src, run.exclude, silent());
        auto made = newBitmapAllocation(bitmap->bits, bitmap->totalClusters, facts->ClusterSize, part.part.Length,
                                        ex.extents);
        if (!made) return finish(base::Fail(coded(CodeProviderError, "bitmap for the comparison")));
        alloc = std::make_shared<BitmapAllocation>(std::move(*made));
      }
      if (!alloc) alloc = std::make_shared<FullAllocation>();
      DeviceReader shadow(**dev, 0);
      if (auto st = c.stream(part.stream, display[part.stream], shadow, part.part.Length, *alloc); !st) {
        return finish(st);
      }
      if (auto it = c.offsets.find(part.stream); it != c.offsets.end() && isNTFS) {
        DeviceSource src(**dev);
        // A volume that cannot be opened only costs the file names; the differences are already
        // counted.
        if (auto vol = ntfs::Volume::Open(src)) explained[part.stream] = explainBytes(**vol, it->second, out, part.stream);
      }
    }
  }
  out.log("info", fmt::format("compared with the source: {} blocks, {} MB, {} different", c.compared, c.bytes >> 20,
                              c.differing));
  if (c.differing == 0) return base::Ok();
  std::string why;
  for (const auto& [stream, texts] : explained) {
    if (texts.empty()) continue;
    why += " " + stream + ": " + fmt::format("{}", fmt::join(texts, "; "));
  }
  return finish(base::Fail(
      coded(CodeVerifyFailed, fmt::format("{} blocks of the point differ from the source{}", c.differing, why))));
}

}  // namespace quorvane::backup
