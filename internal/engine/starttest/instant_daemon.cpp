// The stand-in's daemon: the plugin started detached as
// "instant-daemon <folder>". It owns the opened point, the overlay, the
// mirror, the iSCSI target and the machine for the machine's whole life,
// and tells the world what it does only through status.json.
#include <fmt/format.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "imagerepo/lock.h"
#include "internal/base/clock.h"
#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/base/winpath.h"
#include "internal/engine/diskrestore/disk_fixups.h"
#include "internal/engine/points/point_files.h"
#include "internal/engine/starttest/boot_test.h"
#include "internal/engine/starttest/host.h"
#include "internal/engine/starttest/instant.h"
#include "internal/engine/starttest/iscsi_attach.h"
#include "internal/engine/starttest/starttest.h"
#include "internal/engine/starttest/vmware.h"
#include "internal/image/blockdev/mirror.h"
#include "internal/image/blockdev/overlay.h"
#include "internal/image/blockdev/point_disk.h"

using namespace quorvane::points;
using namespace quorvane::diskrestore;
using quorvane::base::Json;


namespace quorvane::starttest {

namespace {

constexpr int64_t kGiB = int64_t{1} << 30;
// Step size handed to Mirror::Copy, 4 MiB: a disk of 8 MiB is copied in two steps.
constexpr int64_t kChunk = 4 << 20;

using base::winpath::LocalOf;
std::string in(const std::string& dir, std::string_view name) { return base::winpath::Join(dir, name); }

// The state behind status.json. The main thread and the mirror task both change the record, so
// once that task runs it must only be touched through update(); instantDaemonOnWindows writes to
// rec directly because no second thread exists yet.
struct Daemon {
  std::string dir;
  InstantStatus rec;
  std::mutex statusMu;

  void update(const std::function<void(InstantStatus&)>& change) {
    // The lock covers both the change and the write, so the file shows the changes in the order
    // they were made. The callback must not call update() or failed() itself: the mutex is not
    // recursive and the daemon would hang.
    std::lock_guard l(statusMu);
    change(rec);
    writeInstantStatus(dir, rec);
  }
  void failed(const std::string& why) {
    // The mirror fields stay as they are, so a later daemon can still see how far the copy came.
    // Callers leave with "return d.failed(...)", as nothing is retried after it.
    update([&](InstantStatus& s) {
      s.state = "failed";
      s.error = why;
    });
    std::fprintf(stderr, "instant-daemon: %s\n", why.c_str());
  }
};

// The secrets the starting operation hands over on standard input.
void addSecrets(Json& params) {
  std::string line;
  char buf[4096];
  // Reading ends at a newline that closes the buffer, at the end of input or at 64 KiB. fread
  // hands back fewer than 4096 bytes only at the end of input or on an error, so a writer with a
  // short line must close its end before the daemon goes on.
  while (line.size() < 65536 && !line.ends_with("\n")) {
    size_t n = std::fread(buf, 1, sizeof buf, stdin);
    if (n == 0) break;
    line.append(buf, n);
  }
  auto j = base::ParseJson(line);
  // Empty or unreadable input leaves the parameters as they came from the file.
  if (!j || !j->is_object()) return;
  // Values that are no strings are ignored one by one. The caller has already made "encryption"
  // and "target" objects, which these assignments rely on.
  if (j->contains("key") && (*j)["key"].is_string()) params["encryption"]["key"] = (*j)["key"];
  if (j->contains("password") && (*j)["password"].is_string()) params["target"]["password"] = (*j)["password"];
}

// Both ways of running build their machine here, so a resumed machine differs from the first one
// only in its disk file, its port and its fresh password.
WsVM machineSettings(const InstantParams& p, const std::string& firmware, const std::string& os, int port,
                     const std::string& diskFile) {
  WsVM vm;
  vm.displayName = "quorvane " + (p.vm.name.empty() ? p.restore_point.id : p.vm.name);
  vm.uefi = firmware == "uefi";
  // The same flag goes into the disk descriptors (flatVMDK, rawVMDK), so the machine and its disk
  // agree on the kind of controller.
  vm.legacy = oldWindows(os) || p.vm.controller == "ide";
  vm.network = p.vm.network;
  vm.vncPort = port;
  vm.diskFile = diskFile;
  // VNC authentication uses at most eight characters of a password, so a longer one would add
  // nothing.
  vm.vncPassword = randomSecret().substr(0, 8);
  return vm;
}

// Blocks until the machine is gone. It asks every five seconds, so the end is noticed up to that
// much later.
void watchMachine(const std::string& vmrun, const std::string& vmxPath, base::Clock& clock) {
  while (wsRunning(vmrun, vmxPath)) (void)clock.Sleep(std::chrono::seconds(5));
}

// Runs the machine from the completed local copy alone: no restore point, overlay or iSCSI target
// is opened. Firmware and system therefore have to come from machine.json, and the run fails when
// that cannot be read.
void resumeFromCopyOnWindows(Daemon& d, const std::string& vmrun, const InstantParams& p) {
  auto mtext = base::ReadFile(LocalOf(in(d.dir, "machine.json")));
  auto mj = mtext ? base::ParseJson(*mtext) : base::Result<Json>(base::Failf("missing"));
  // The value must be known to be an object before its keys are looked up, so the order of these
  // tests matters.
  if (!mj || !mj->is_object() || !(*mj)["firmware"].is_string() || !(*mj)["os"].is_string()) {
    return d.failed("the machine of the stand-in is not known (machine.json)");
  }
  std::string firmware = (*mj)["firmware"], os = (*mj)["os"];
  auto port = freePortFrom(5990);
  if (!port) return d.failed(port.error().Message());
  WsVM vm = machineSettings(p, firmware, os, *port, "disk-copy.vmdk");
  const std::string vmxPath = in(d.dir, "instant.vmx");
  // A restart after the copy completed rewrites a missing descriptor
  // rather than giving up on the only complete disk.
  if (!base::PathExists(LocalOf(in(d.dir, "disk-copy.vmdk")))) {
    // The descriptor is built from the length the flat file really has. If the file cannot be
    // opened or measured, nothing is written here.
    auto flat = base::OpenFile(LocalOf(in(d.dir, "disk-flat.vmdk")));
    if (flat) {
      if (auto st = flat->Stat())
        (void)writePrivate(in(d.dir, "disk-copy.vmdk"), flatVMDK("disk-flat.vmdk", st->size, vm.legacy));
    }
  }
  if (auto s = writePrivate(vmxPath, vmx(vm)); !s) return d.failed(s.error().Message());
  (void)base::RemoveFile(LocalOf(in(d.dir, "disk.vmdk")));
  // A machine can outlive a daemon that was killed; it is stopped first so that two machines never
  // share the same disk.
  if (wsRunning(vmrun, vmxPath)) stopWS(vmrun, vmxPath, std::chrono::seconds(0));
  if (auto s = startOnFreePort(vmrun, vmxPath, vm, nullptr); !s) return d.failed("the machine does not start: " + s.error().Message());
  // This way has no iSCSI target, so iqn and port are blank, and JsonFieldsOf leaves such keys out
  // of status.json.
  d.update([&](InstantStatus& s) {
    s.vnc_port = vm.vncPort;
    s.vmx = vmxPath;
    s.iqn.clear();
    s.port = 0;
    s.state = "running";
    s.error.clear();
  });
  watchMachine(vmrun, vmxPath, base::BootClock());
  d.update([](InstantStatus& s) { s.state = "ended"; });
}

// Builds the disk from the bottom up: the point's disk, the overlay kept in "delta", the mirror
// that copies to disk-flat.vmdk, then the iSCSI attachment the machine boots from. prev is the
// record of the earlier daemon and decides only whether the copy goes on or starts again.
void serveFromRepository(Daemon& d, const std::string& vmrun, const InstantParams& p, const InstantStatus& prev) {
  auto opened = openForFiles(wholeDiskFiles(p));
  if (!opened) return d.failed(opened.error().Message());
  std::unique_ptr<OpenedPoint> op = std::move(*opened);
  std::mutex pointMu;  // the mirror task closes the point once the copy is complete
  // The point must not be pruned while the machine still needs it.
  std::unique_ptr<imagerepo::HeldLock> pin;
  if (auto held = imagerepo::HoldPin(op->b, p.restore_point.id, "instant")) pin = std::move(*held);

  blockdev::PointOnDisk pod;
  pod.Pt = op->pt;
  pod.Device = op->device;
  auto info = blockdev::DiskOfInfo(op->pt->Manifest.Info, op->disk->disk.Number);
  if (!info) return d.failed(info.error().Message());
  pod.Disk = *info;
  auto disk = blockdev::pointDisk(pod);
  if (!disk) return d.failed(disk.error().Message());
  const int64_t size = (*disk)->Size();
  // "unknown" is not "uefi", so machineSettings gives such a machine BIOS firmware.
  const std::string firmware = op->info.firmware.empty() ? "unknown" : op->info.firmware;
  const std::string os = op->info.os;
  auto preload = blockdev::startPreload(pod, LocalOf(p.state_dir), LocalOf(d.dir), nullptr);

  auto ov = blockdev::OpenOverlay(*disk, size, LocalOf(in(d.dir, "delta")));
  if (!ov) return d.failed(ov.error().Message());
  std::shared_ptr<blockdev::Overlay> overlay = std::move(*ov);

  auto file = blockdev::OpenDiskFile(LocalOf(in(d.dir, "disk-flat.vmdk")));
  if (!file) return d.failed(file.error().Message());
  std::shared_ptr<blockdev::DiskFile> copy = std::move(*file);
  // A copy broken off by a crash goes on from its recorded frontier when
  // the file still has the disk's length; otherwise it starts again.
  int64_t resumeAt = 0;
  auto len = copy->Length();
  // All conditions must hold to go on. With a disk of 8388608 bytes, a recorded total and a file
  // length of the same value and mirror_done at 4194304, the copy resumes at 4194304. With
  // mirror_done at 0 or a file of another length, the file is cut to nothing and resumeAt stays 0.
  if ((prev.mirror == "copying" || prev.mirror == "failed") && prev.mirror_total == size && len && *len == size &&
      prev.mirror_done > 0 && prev.mirror_done < size) {
    resumeAt = prev.mirror_done;
  } else if (auto s = copy->SetLength(0); !s) {
    return d.failed(s.error().Message());
  }
  auto m = blockdev::NewMirror(overlay, copy, resumeAt);
  if (!m) return d.failed("the copy of the disk cannot be made: " + m.error().Message());
  std::shared_ptr<blockdev::Mirror> mirror = std::move(*m);

  auto att = serveAndAttach(mirror, "instant", nullptr);
  if (!att) return d.failed(att.error().Message());
  auto port = freePortFrom(5990);
  if (!port) return d.failed(port.error().Message());
  WsVM vm = machineSettings(p, firmware, os, *port, "disk.vmdk");
  const std::string vmxPath = in(d.dir, "instant.vmx");
  // The descriptor names the attached disk by its number on this host. That number is known only
  // after serveAndAttach and can differ in each run, so the file is written anew every time.
  if (auto s = writePrivate(in(d.dir, "disk.vmdk"), rawVMDK(static_cast<int>((*att)->Disk.Number), (*att)->Disk.Size, vm.legacy)); !s)
    return d.failed(s.error().Message());
  if (auto s = writePrivate(vmxPath, vmx(vm)); !s) return d.failed(s.error().Message());
  // A machine of an earlier daemon lost its disk with that daemon.
  if (wsRunning(vmrun, vmxPath)) stopWS(vmrun, vmxPath, std::chrono::seconds(0));
  if (auto s = startOnFreePort(vmrun, vmxPath, vm, nullptr); !s) return d.failed("the machine does not start: " + s.error().Message());
  d.update([&](InstantStatus& s) {
    s.vnc_port = vm.vncPort;
    s.vmx = vmxPath;
    s.iqn = (*att)->IQN;
    s.port = (*att)->Port;
    s.state = "running";
  });
  (void)rememberMachine(d.dir, firmware, os);

  base::Clock& clock = base::BootClock();
  // The mirror task is asked to stop once the machine ended, and joined on
  // every way out of this function.
  std::jthread mirrorTask([&](std::stop_token stop) {
    // Without a mirror the machine depends on the repository for its whole life, and the status
    // keeps "waiting".
    if (p.vm.no_mirror) return;
    // Zero or a negative value means the default: 0 gives 120 seconds, 1 gives 1, and 100000 is
    // cut to 86400, one day.
    int delay = p.vm.mirror_after_seconds > 0 ? static_cast<int>(std::min<int64_t>(p.vm.mirror_after_seconds, 86400)) : 120;
    if (!clock.Sleep(std::chrono::seconds(delay), stop)) return;
    int64_t free = host::freeBytes(LocalOf(d.dir));
    // A negative answer skips the check. Otherwise the whole disk plus 1 GiB must fit: a disk of
    // 100 GiB with 100 GiB free is refused, and the message says that 101 GB are needed. The
    // machine itself runs on.
    if (free >= 0 && free < size + kGiB) {
      d.update([&](InstantStatus& s) {
        s.mirror = "failed";
        s.mirror_error = fmt::format("the folder has {} GB free, the copy needs {} GB", free / kGiB, size / kGiB + 1);
      });
      return;
    }
    d.update([&](InstantStatus& s) {
      s.mirror = "copying";
      s.mirror_total = size;
      s.mirror_error.clear();
    });
    auto last = clock.Now();
    auto s = mirror->Copy(
        kChunk,
        [&](int64_t) {
          // Limits the flush and the status write to one in about two seconds, however fast the
          // steps follow each other.
          if (clock.Now() - last <= std::chrono::seconds(2)) return;
          last = clock.Now();
          // Only a flushed frontier is worth keeping for a restart.
          int64_t frontier = mirror->Copied();
          // The frontier is read before the flush, so everything it counts is covered by that
          // flush. Read afterwards, it could include bytes not yet on the disk. If the flush
          // fails, the older value stays recorded.
          if (!mirror->Flush()) return;
          d.update([&](InstantStatus& r) { r.mirror_done = frontier; });
        },
        stop);
    // A failed copy does not end the machine. "failed" together with mirror_done lets the next
    // daemon go on from the recorded frontier.
    if (!s) {
      d.update([&](InstantStatus& r) {
        r.mirror = "failed";
        r.mirror_error = s.error().Message();
      });
      return;
    }
    (void)mirror->Flush();
    (void)writePrivate(in(d.dir, "disk-copy.vmdk"), flatVMDK("disk-flat.vmdk", size, vm.legacy));
    {
      // Reached only after a complete copy. The preload is finished before the pin is released and
      // the point closed.
      std::lock_guard l(pointMu);
      if (preload) preload->Finish();
      if (pin) (void)pin->Release();
      op->done();
    }
    // Set last, after the descriptor was written: a later daemon that reads "done" and finds
    // disk-flat.vmdk starts from the copy and does not open the repository.
    d.update([&](InstantStatus& r) {
      r.mirror = "done";
      r.mirror_done = size;
      r.disk = in(d.dir, "disk-copy.vmdk");
    });
  });

  watchMachine(vmrun, vmxPath, clock);
  // Also wakes the task if it is still waiting for its delay, which can be as long as a day.
  mirrorTask.request_stop();
  // The ended machine and the stopping copy get a moment to let go of the
  // disk before it is detached.
  (void)clock.Sleep(std::chrono::seconds(2));
  (*att)->detach();
  // Turns the folder over to the copy: the machine's file names disk-copy.vmdk, and the overlay's
  // files are no longer needed. Without the switch they stay, as the next run opens the same
  // "delta" again.
  if (mirror->Switched()) {
    WsVM after = vm;
    after.diskFile = "disk-copy.vmdk";
    (void)writePrivate(vmxPath, vmx(after));
    (void)base::RemoveFile(LocalOf(in(d.dir, "disk.vmdk")));
    (void)overlay->Close();
    (void)base::RemoveFile(LocalOf(in(d.dir, "delta")));
    (void)base::RemoveFile(LocalOf(in(d.dir, "delta.map")));
  }
  // Joined before the final update, so that the mirror task cannot write to the record after
  // "ended".
  mirrorTask.join();
  d.update([](InstantStatus& s) { s.state = "ended"; });
  (void)overlay->Close();
  // When the copy never completed, the preload is finished and the pin released here; after a
  // complete copy the mirror task has already made both calls.
  std::lock_guard l(pointMu);
  if (preload) preload->Finish();
  if (pin) (void)pin->Release();
}

}  // namespace

// Picks the way of running: from the local copy if it is complete and its file is there, otherwise
// from the repository. Every refusal after the folder check ends up in status.json.
void instantDaemonOnWindows(const std::string& folder) {
  (void)host::mapDriveRoots();
  Daemon d;
  d.dir = folder;
  d.rec.daemon = host::selfPid();
  // Tested before anything in the folder is read, written or removed. A foreign folder is left
  // without even a status file.
  if (!isInstantDir(folder)) return;
  auto prevRead = readInstantStatus(folder);
  InstantStatus prev = prevRead ? *prevRead : InstantStatus{};
  // A failure before the way of running is chosen keeps what is known of
  // the copy, so a finished copy is never given up.
  auto keepMirror = [&] {
    // d.rec starts with default values, so a failure written without this would replace "done" by
    // "waiting", and the next start would go back to the repository.
    d.rec.mirror = prev.mirror.empty() ? "waiting" : prev.mirror;
    d.rec.mirror_done = prev.mirror_done;
    d.rec.mirror_total = prev.mirror_total;
    d.rec.mirror_error = prev.mirror_error;
    d.rec.disk = prev.disk;
  };
  const std::string paramsPath = LocalOf(in(folder, "params.json"));
  // Read once and then removed before it is parsed, so the file is gone even when its content is
  // bad. Each start of a daemon needs a newly written one.
  auto text = base::ReadFile(paramsPath);
  (void)base::RemoveFile(paramsPath);
  if (!text) {
    keepMirror();
    return d.failed("the parameters are gone: " + text.error().Message());
  }
  auto j = base::ParseJson(*text);
  InstantParams p;
  if (!j || !j->is_object()) {
    keepMirror();
    return d.failed("the parameters cannot be read");
  }
  // A missing or null entry becomes an empty object, for example "target": null turns into {}, so
  // that addSecrets can put its value there. The decoding comes after that, or p would lack the
  // secrets.
  if (!(*j)["encryption"].is_object()) (*j)["encryption"] = Json::object();
  if (!(*j)["target"].is_object()) (*j)["target"] = Json::object();
  addSecrets(*j);
  if (!base::DecodeValue(*j, p)) {
    keepMirror();
    return d.failed("the parameters cannot be read");
  }
  const std::string vmrun = vmrunPath();
  if (vmrun.empty()) {
    keepMirror();
    return d.failed("VMware Workstation was not found");
  }
  // The record alone is not enough: if the flat file has vanished, the run falls through to the
  // repository and copies from the start.
  if (prev.mirror == "done" && base::PathExists(LocalOf(in(folder, "disk-flat.vmdk")))) {
    d.rec.mirror = "done";
    d.rec.disk = prev.disk.empty() ? in(folder, "disk-copy.vmdk") : prev.disk;
    d.rec.mirror_done = prev.mirror_done;
    d.rec.mirror_total = prev.mirror_total;
    return resumeFromCopyOnWindows(d, vmrun, p);
  }
  if (prev.mirror == "copying" || prev.mirror == "failed") {
    // Kept only as the frontier a resumed copy starts from.
    d.rec.mirror_total = prev.mirror_total;
    d.rec.mirror_done = prev.mirror_done;
  }
  serveFromRepository(d, vmrun, p, prev);
}

}  // namespace quorvane::starttest
