#include "internal/engine/backup/partition.h"

#include <fmt/format.h>

#include <cstring>
#include <optional>

#include "internal/base/queue.h"
#include "internal/base/raii.h"
#include "internal/base/strings.h"
#include "internal/engine/backup/folder_backup.h"
#include "internal/engine/repoaccess/repo_access.h"
#include "internal/engine/snapsource/exclusions.h"
#include "internal/engine/snapsource/placement.h"
#include "internal/engine/snapsource/volume_catalog.h"

using namespace quorvane::protocol;
using namespace quorvane::pipeline;
using namespace quorvane::snapsource;


namespace quorvane::backup {

std::shared_ptr<imagerepo::Point> ChangeContext::point(const std::string& name) {
  if (name.empty()) return nullptr;
  if (auto it = points.find(name); it != points.end()) return it->second;
  std::shared_ptr<imagerepo::Point> p;
  if (b && ring && w) {
    if (auto opened = imagerepo::OpenPoint(b, ring, w->Index(), device, name)) p = *opened;
  }
  points[name] = p;  // a failure is remembered too, so it is tried once
  return p;
}

std::string label(const win::PartPlan& plan) {
  if (plan.part.Vol && !plan.part.Vol->Letters.empty()) {
    std::string l = plan.part.Vol->Letters.front();
    if (!l.empty() && (l.back() == '\\' || l.back() == '/')) l.pop_back();
    if (!l.empty()) return l;
  }
  return plan.stream;
}

namespace {

base::Error providerError(const base::Error& e, std::string_view prefix = {}) {
  if (prefix.empty()) return failureOf(CodeProviderError, e, false);
  return base::Error::Coded(CodeProviderError, std::string(prefix) + e.Message(), false);
}

// The volume's GUID path without its trailing backslash, as its device opens.
std::string volumeDevice(const win::Volume& v) {
  std::string p = v.GUIDPath;
  if (!p.empty() && p.back() == '\\') p.pop_back();
  return p;
}

PumpTarget target(imagerepo::StreamWriter& s, const imagerepo::Keys& keys, imagerepo::Writer& w, ProgressCounter& c,
                  const ChangeContext& ctx, const std::string& detail) {
  return PumpTarget(s, keys, w, c, detail, ctx.cancel);
}

// The change detection of an NTFS stream. Its walk of the volume's
// metadata needs nothing of the allocation or the folder choice, so it runs
// on a task of its own while the exclusions, the catalog and the choice are
// made, which walk the same MFT.
struct ChangeWalk {
  DetectionInput in;
  PendingDetection pending;
  base::WorkerGroup task;  // declared last: joined before the input goes
};

// Fills in what the walk reads and starts it.
void startChanges(ChangeWalk& cw, const ntfs::ReaderAt& volume, const win::NTFSInfo& facts, ChangeContext& ctx,
                  const win::PartPlan& plan) {
  DetectionInput& in = cw.in;
  // A folder job's mode is the request's, known before the choice is made.
  if (ctx.folders) in.choice = mode(*ctx.folders);
  in.previous = loadState(ctx.stateDir, plan.stream);
  if (in.previous) in.previousPoint = ctx.point(in.previous->Point);
  if (plan.part.Vol) {
    if (auto j = ctx.journals.find(base::AsciiLower(plan.part.Vol->GUIDPath)); j != ctx.journals.end()) {
      in.journal = j->second;
      in.cut = j->second.NextUsn;
    }
  }
  in.ntfs = facts;
  in.plan = plan;
  in.folder = ctx.stateDir;
  in.interval = ctx.fullEvery;
  in.clock = ctx.clock;
  in.keys = ctx.keys;
  in.volume = &volume;
  cw.task.Go([&cw](std::stop_token) {
    cw.pending = walkChanges(cw.in);
    return base::Ok();
  });
}

// Ends the change detection of an NTFS stream and runs the pipeline, with
// the blocks no source named taken over from the previous point.
base::Status saveChanges(PumpTarget t, const VolumeReader& shadow, ChangeWalk& cw, const Allocation& alloc, Output& out,
                         ChangeContext& ctx, const win::PartPlan& plan, SavedPartition& rec,
                         const FolderSelection* selection) {
  const std::string& S = plan.stream;
  out.progress("changes", 0, 0, label(plan));
  std::optional<BlockHashes> choiceHashes;
  if (selection) {
    // A folder job's choice: blocks whose choice changed are read again.
    BlockHashes hashes(blockCount(plan.part.Length));
    for (const auto& [i, h] : sums(selection)) hashes.set(i, h);
    choiceHashes = std::move(hashes);
  }
  auto stop = heartbeat(out, "changes", S, ctx.clock ? *ctx.clock : base::RealClock());
  (void)cw.task.Wait();  // the walk cannot fail: its doubts are reasons in the detection
  Detection found = finishChanges(std::move(cw.pending), cw.in, &alloc, std::move(choiceHashes), out);
  stop();
  Detection& d = ctx.detections[S] = std::move(found);
  out.log("info", detectionSummary(S, d));
  base::Status st;
  if (d.incremental()) {
    t.reuse = reuseOf(d);
    t.reused = &d.Reused;
    st = pumpWith(std::move(t), shadow, plan.part.Length, alloc);
  } else {
    st = pumpWith(std::move(t), shadow, plan.part.Length, alloc);
  }
  // Written after the pipeline, which counts the blocks taken over.
  rec.detection = detectionJson(d);
  return st;
}

}  // namespace

base::Status savePartition(imagerepo::Writer& w, const imagerepo::Keys& keys, ProgressCounter& c, Output& out,
                           ChangeContext& ctx, const win::PartPlan& plan, SavedPartition& rec) {
  const win::Partition& part = plan.part;
  rec.stream = plan.stream;
  auto opened = w.Stream(plan.stream, part.Length);
  if (!opened) return base::Fail(failureOf(CodeInternal, opened.error(), false));
  imagerepo::StreamWriter& stream = **opened;
  const std::string detail = label(plan);
  rec.used = part.Length;

  if (!plan.shadow.empty()) {
    rec.source = "shadow";
    auto dev = win::OpenDevice(plan.shadow, false);
    if (!dev) return base::Fail(providerError(dev.error()));
    // The blocks are read once each and never again: past the system's
    // cache, which a copy through it would only fill. The file system's
    // own reads (catalog, exclusions) keep the cached handle.
    auto blocks = win::OpenDevice(plan.shadow, false, win::Buffering::None);
    if (!blocks) return base::Fail(providerError(blocks.error()));
    DeviceReader shadow(**blocks, 0, static_cast<int64_t>(win::AlignedBuffer::kAlign));
    if (part.Vol && part.Vol->FS == "NTFS") {
      auto facts = (*dev)->NTFS();
      if (!facts) return base::Fail(providerError(facts.error(), "NTFS data of the shadow copy: "));
      rec.ntfs = *facts;
      auto bitmap = (*dev)->Bitmap();
      if (!bitmap) return base::Fail(providerError(bitmap.error(), "cluster bitmap of the shadow copy: "));
      DeviceSource volume(**dev, facts->SectorSize);
      std::optional<ChangeWalk> changes;
      if (!ctx.stateDir.empty()) {
        changes.emplace();
        startChanges(*changes, volume, *facts, ctx, plan);
      }
      ExcludedFiles excluded = exclusions(plan.shadow, *part.Vol, volume, ctx.exclude, out);
      rec.excluded = excluded.names;
      auto alloc =
          newBitmapAllocation(bitmap->bits, bitmap->totalClusters, facts->ClusterSize, part.Length, excluded.extents);
      if (!alloc) return base::Fail(providerError(alloc.error(), "cluster bitmap of the shadow copy: "));
      rec.used = alloc->used;

      auto stopCatalog = heartbeat(out, "catalog", plan.stream, ctx.clock ? *ctx.clock : base::RealClock());
      std::shared_ptr<const Allocation> use;
      std::shared_ptr<const FolderSelection> selection;
      if (ctx.folders) {
        // Only the chosen files count as used.
        auto whole = std::make_shared<BitmapAllocation>(std::move(*alloc));
        auto picked = chooseFolders(w, volume, *whole, ctx, out, plan);
        stopCatalog();
        if (!picked) return base::Fail(picked.error());
        selection = picked->selection;
        use = std::make_shared<FolderAllocation>(whole, selection);
        ctx.allocs[plan.stream] = use;
        rec.used = selection->chosen.used;
        c.addTotal(usedBytes(*selection));
        rec.catalog = picked->catalog;
        if (!ctx.stateDir.empty()) ctx.catalogs[plan.stream] = selection->entries;
      } else {
        auto catalog = buildCatalog(w, volume);
        stopCatalog();
        if (!catalog) {
          out.log("warn", plan.stream + ": no file catalog: " + catalog.error().Message());
        } else {
          rec.catalog = std::move(catalog->ids);
          if (!ctx.stateDir.empty()) ctx.catalogs[plan.stream] = std::move(catalog->entries);
        }
        use = std::make_shared<BitmapAllocation>(std::move(*alloc));
      }
      if (changes) {
        return saveChanges(target(stream, keys, w, c, ctx, detail), shadow, *changes, *use, out, ctx, plan, rec,
                           selection.get());
      }
      return pumpWith(target(stream, keys, w, c, ctx, detail), shadow, part.Length, *use);
    }
    return pumpWith(target(stream, keys, w, c, ctx, detail), shadow, part.Length, FullAllocation());
  }

  // No shadow copy: the volume locked for this process, else the raw disk.
  std::unique_ptr<win::Device> vol;
  if (part.Vol) {
    if (auto v = win::OpenDevice(volumeDevice(*part.Vol), false)) {
      vol = std::move(*v);
      if (vol->Lock()) {
        rec.source = "locked";
        base::ScopeExit unlock([&] { vol->Unlock(); });
        DeviceReader locked(*vol, 0);
        return pumpWith(target(stream, keys, w, c, ctx, detail), locked, part.Length, FullAllocation());
      }
    }
  }
  rec.source = "live";
  auto disk = win::OpenDevice(fmt::format("\\\\.\\PhysicalDrive{}", plan.disk.Number), false);
  if (!disk) return base::Fail(failureOf(CodeDeviceNoAccess, disk.error(), false));
  DeviceReader raw(**disk, 0);
  StableReader live(raw, part.Offset);
  (void)out;
  return pumpWith(target(stream, keys, w, c, ctx, detail), live, part.Length, FullAllocation());
}

}  // namespace quorvane::backup
