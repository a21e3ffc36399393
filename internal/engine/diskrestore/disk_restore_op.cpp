// The operation `restore` of a whole disk: every check before the first
// byte is written, then the areas and partitions, the read-back, the
// partition table and the fix-ups of the restored Windows.
#include <fmt/format.h>

#include "imagerepo/lock.h"
#include "imagerepo/manifest.h"
#include "internal/archive/target.h"
#include "internal/base/process.h"
#include "internal/base/raii.h"
#include "internal/base/strings.h"
#include "internal/engine/diskrestore/disk_fixups.h"
#include "internal/engine/diskrestore/disk_restore.h"
#include "internal/engine/protocol/codes.h"
#include "internal/engine/repoaccess/params.h"
#include "internal/engine/repoaccess/point_marks.h"
#include "internal/engine/repoaccess/repo_access.h"
#include "internal/image/win/device.h"

using namespace quorvane::protocol;
using namespace quorvane::repoaccess;
using namespace quorvane::snapsource;
using quorvane::base::Json;
using quorvane::base::OrderedJson;


namespace quorvane::diskrestore {

namespace {

constexpr int64_t kMiB = 1 << 20;

struct RestoreParams {
  archive::Target target;
  EncryptionParam encryption;
  PointRef restore_point;
  std::string what, source, destination, drivers, state_dir;
  std::optional<bool> grow;
  bool no_verify = false;
};
base::Status DecodeJson(const Json& j, RestoreParams& p) {
  return base::ObjectReader(j)
      .Get("target", p.target)
      .Get("encryption", p.encryption)
      .Get("restore_point", p.restore_point)
      .Get("source", p.source)
      .Get("state_dir", p.state_dir)
      .Get("what", p.what)
      .Get("destination", p.destination)
      .Get("grow", p.grow)
      .Get("drivers", p.drivers)
      .Get("no_verify", p.no_verify)
      .Done();
}


std::string volumeOf(const std::string& path) {
  if (path.empty()) return "";
  auto v = win::VolumeOfPath(path);
  return v ? *v : "";
}


// A point's disk that this restore can lay out: partitions inside the
// disk, each with its stream.
base::Status checkDisk(const DiskInfo& d) {
  if (d.disk.Partitions.empty()) return base::Fail(coded(CodeUnsupported, "the point's disk has no partition"));
  for (const auto& p : d.disk.Partitions) {
    if (p.Offset < 0 || p.Length <= 0 || p.Offset > d.disk.Size || p.Length > d.disk.Size - p.Offset)
      return base::Fail(coded(CodeInternal, "the point does not describe its disks"));
    if (!d.streamOf(p.Number))
      return base::Fail(coded(CodeInternal, fmt::format("the point has no stream of partition {}", p.Number)));
  }
  for (const auto& a : d.areas) {
    if (a.offset < 0 || a.length < 0 || a.offset > d.disk.Size || a.length > d.disk.Size - a.offset)
      return base::Fail(coded(CodeInternal, "the point does not describe its disks"));
  }
  return base::Ok();
}

}  // namespace

Answer restore(const RawParams& raw, Output& out) {
  RestoreParams p;
  QV_TRY(decodeParams(raw, p));
  if (p.what != "disk") return std::unexpected(unsupported("this plugin restores whole disks"));
  if (p.encryption.key.empty()) return std::unexpected(invalidParams("the key is missing"));

  auto repo = openRepo(p.state_dir, p.target);
  if (!repo) return std::unexpected(repo.error());
  base::ScopeExit closeRepo([&] { repo->close(); });
  auto& b = *repo->backend;
  auto cfg = imagerepo::ReadConfig(b);
  if (!cfg || !*cfg) return std::unexpected(coded(CodeUnreachable, "no repository at the target"));
  auto keys = keysFor(p.encryption.key);
  if (!keys) return std::unexpected(invalidParams(keys.error().Message()));
  auto ring = std::make_shared<imagerepo::Ring>(*keys);
  auto idx = imagerepo::LoadIndexLean(b);
  if (!idx) return std::unexpected(coded(CodeUnreachable, idx.error().Message()));
  std::shared_ptr<imagerepo::Index> index = std::move(*idx);
  base::ScopeExit closeIndex([&] { index->Close(); });
  if (auto s = index->DropMissing(b); !s) return std::unexpected(coded(CodeUnreachable, s.error().Message()));

  auto pt = imagerepo::OpenPoint(repo->backend, ring, index, (*cfg)->Device, p.restore_point.id);
  if (!pt) return std::unexpected(coded(CodeNotFound, "the point cannot be read: " + pt.error().Message()));
  std::shared_ptr<imagerepo::Point> point = std::move(*pt);
  if (pointDiffers(b, p.restore_point.id)) out.log("warn", std::string(kDiffersText) + "; the restored disk may not be as it was");
  PointDescription info;
  auto infoJson = base::ParseJson(point->Manifest.Info);
  if (!infoJson || !base::DecodeValue(*infoJson, info))
    return std::unexpected(coded(CodeInternal, "the point does not describe its disks"));
  if (info.content == "files")
    return std::unexpected(coded(CodeUnsupported, "the point holds single folders, not a whole disk"));
  const DiskInfo* chosen = nullptr;
  const std::string source = base::AsciiLower(p.source);
  for (const auto& d : info.disks)
    if ("disk" + std::to_string(d.disk.Number) == source) {
      chosen = &d;
      break;
    }
  if (!chosen) return std::unexpected(invalidParams("the point has no disk " + p.source));
  const DiskInfo& disk = *chosen;
  QV_TRY(checkDisk(disk));

  // The point is pinned, kept fresh while the disk is written. Without a pin a
  // prune could take the point's blocks away half-way, leaving the disk
  // neither old nor new, so the restore does not start without one.
  auto pin = imagerepo::HoldPin(repo->backend, p.restore_point.id, "restore");
  if (!pin) return std::unexpected(coded(CodeUnreachable, "the point cannot be pinned: " + pin.error().Message()));
  base::ScopeExit releasePin([&] { (void)(*pin)->Release(); });

  // Every block of every stream must be there before anything is written:
  // a missing one found half-way would leave a disk that starts nothing.
  out.progress("check", 0, 0, "blocks");
  std::vector<std::string> names;
  for (const auto& a : disk.areas) names.push_back(a.stream);
  for (const auto& [n, s] : disk.streams) names.push_back(s.stream);
  std::map<std::string, imagerepo::StreamReader> readers;
  int64_t total = 0;
  for (const auto& name : names) {
    if (readers.contains(name)) continue;
    auto r = point->Stream(name);
    if (!r) return std::unexpected(coded(CodeInternal, "repo: no stream " + name));
    const auto& si = r->Info();
    if (si.BlockSize <= 0 || si.BlockSize > static_cast<int64_t>(imagerepo::kMaxBlock) || si.Size < 0 ||
        r->Blocks() != (si.Size + si.BlockSize - 1) / si.BlockSize) {
      return std::unexpected(coded(CodeVerifyFailed, "the block list of " + name + " is damaged: it does not fit the stream's size"));
    }
    for (int64_t i = 0; i < r->Blocks(); i++) {
      if (out.cancelToken().stop_requested()) return std::unexpected(coded(CodeCancelled, "cancelled"));
      auto e = r->Entry(i);
      if (!e) return std::unexpected(coded(CodeVerifyFailed, "the block list of " + name + " is damaged: " + e.error().Message()));
      if (e->Data && !index->Has(e->ID)) {
        return std::unexpected(
            coded(CodeVerifyFailed, fmt::format("block {} of {} is missing at the target; nothing was written", i, name)));
      }
    }
    total += si.Size;
    readers.emplace(name, std::move(*r));
  }
  // Each stream must fill exactly the place it is written to.
  for (const auto& a : disk.areas)
    if (readers.at(a.stream).Info().Size != a.length)
      return std::unexpected(coded(CodeInternal, "the stream " + a.stream + " does not fit its place on the disk"));
  for (const auto& part : disk.disk.Partitions) {
    const auto& s = disk.streamOf(part.Number)->stream;
    if (readers.at(s).Info().Size != part.Length)
      return std::unexpected(coded(CodeInternal, "the stream " + s + " does not fit its place on the disk"));
  }

  Guarded guarded;
  guarded.programVolume = volumeOf(base::ExecutablePath());
  if (p.target.Type == "local") guarded.targetVolume = volumeOf(p.target.Path);
  guarded.stateVolume = volumeOf(p.state_dir);
  auto dest = chooseTarget(p.destination, disk, guarded);
  if (!dest) return std::unexpected(dest.error());

  const LayoutPlan plan = planLayout(disk.disk, dest->Size, p.grow.value_or(true));
  if (plan.grew()) {
    const auto& g = plan.disk.Partitions[static_cast<size_t>(plan.grownIndex)];
    out.log("info", fmt::format("partition {} grows from {} MB to {} MB", plan.grownNumber, plan.oldLength / kMiB,
                                g.Length / kMiB));
  }

  // The destination's volumes are locked first, so nothing of this computer
  // writes to them while the disk is replaced under them.
  auto unlock = win::LockVolumes(dest->Number);
  if (!unlock) return std::unexpected(unlock.error().WithCode(CodeBusy, false));
  base::ScopeExit unlockVolumes([&] { (*unlock)(); });
  auto dev = win::OpenDevice(fmt::format("\\\\.\\PhysicalDrive{}", dest->Number), true);
  if (!dev) return std::unexpected(dev.error().WithCode(CodeDeviceNoAccess, false));
  base::ScopeExit closeDevice([&] { (void)(*dev)->Close(); });
  DeviceIO io(**dev);
  // The blocks go through a handle of their own without buffering: each
  // write is on the device when it returns, so the read-back may follow it
  // at once and only the last flush forces the device's own cache. Where
  // the device cannot be opened so, the cache takes them and is flushed
  // behind the writer.
  auto direct = win::OpenDevice((*dev)->Path(), true, win::Buffering::None);
  std::optional<DeviceIO> directIO;
  if (direct) directIO.emplace(**direct);
  base::ScopeExit closeDirect([&] {
    if (direct) (void)(*direct)->Close();
  });
  FlushingIO flushing(
      directIO ? static_cast<DiskIO&>(*directIO) : io,
      [&] { return direct ? (*direct)->Flush() : (*dev)->Flush(); }, direct ? 0 : FlushingIO::kEvery);

  ProgressCounter counter(std::string(kWritePhase), total, out, false, base::RealClock());
  auto written = [&]() -> base::Status {
    std::unique_ptr<win::Device> back;
    std::optional<DeviceIO> backIO;
    if (!p.no_verify) {
      // The read-back bypasses the system's cache: through the writing
      // handle it would compare the cache's copy of each write, not what
      // the disk took.
      auto opened = win::OpenDevice((*dev)->Path(), false, win::Buffering::None);
      if (!opened) return base::Fail(opened.error().WithCode(CodeDeviceNoAccess, false));
      back = std::move(*opened);
      backIO.emplace(*back);
    }
    return writeAndCheck(flushing, backIO ? &*backIO : nullptr, disk, plan, readers, **keys, *ring, *repo->backend,
                         *index, counter, total, out);
  }();
  flushing.Stop();

  // Identity, partition table and boot records follow only a write (and
  // read-back) that ended well.
  std::string offline;
  if (written) {
    offline = signatureTaken(disk, *dest);
    patchBootRecords(io, disk, plan, out);
    if (!(plan.sameSize && plan.unchanged)) {
      if (auto s = (*dev)->SetLayout(plan.disk); !s)
        written = base::Fail(coded(CodeProviderError, "writing the partition table: " + s.error().Message()));
    }
    // The patched boot records and the new table came after the data's flush:
    // without one more, a success could leave the disk without its table.
    if (written) {
      if (auto s = (*dev)->Flush(); !s)
        written = base::Fail(coded(CodeProviderError, "flushing the disk: " + s.error().Message()));
    }
    if (!offline.empty()) {
      out.log("warn", offline + "; the disk stays offline and is not touched further");
      (void)(*dev)->SetOffline(true);
    } else {
      (void)(*dev)->UpdateProperties();
    }
  }

  // Both handles of the disk: the fix-ups below work on its volumes.
  closeDirect.Dismiss();
  if (direct) (void)(*direct)->Close();
  closeDevice.Dismiss();
  (void)(*dev)->Close();
  unlockVolumes.Dismiss();
  (*unlock)();
  if (!written) return std::unexpected(written.error());
  OrderedJson result;
  result["disk"] = p.destination;
  result["bytes"] = total;
  result["point"] = p.restore_point.id;
  if (plan.grew()) {
    result["grown"] = OrderedJson{{"partition", plan.grownNumber},
                                  {"to_bytes", plan.disk.Partitions[static_cast<size_t>(plan.grownIndex)].Length}};
  }
  if (!offline.empty()) {
    result["offline"] = offline;
    return result;
  }
  OrderedJson keysAdded = finish(dest->Number, disk, p.drivers, out, plan, info);
  for (auto it = keysAdded.begin(); it != keysAdded.end(); ++it) result[it.key()] = it.value();
  return result;
}

}  // namespace quorvane::diskrestore
