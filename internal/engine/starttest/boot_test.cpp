// The start test: a point's whole disk, behind a copy-on-write delta,
// served as a loopback iSCSI disk and booted in VMware Workstation without
// a network card, its screen watched until it settles; afterwards every
// trace of the test is removed.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "imagerepo/lock.h"
#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/raii.h"
#include "internal/base/strings.h"
#include "internal/base/timeutil.h"
#include "internal/base/winpath.h"
#include "internal/engine/diskrestore/disk_fixups.h"
#include "internal/engine/diskrestore/windows_tools.h"
#include "internal/engine/points/point_files.h"
#include "internal/engine/protocol/codes.h"
#include "internal/engine/starttest/boot_test.h"
#include "internal/engine/starttest/host.h"
#include "internal/engine/starttest/instant_params.h"
#include "internal/engine/starttest/iscsi_attach.h"
#include "internal/engine/starttest/starttest.h"
#include "internal/engine/starttest/vmware.h"
#include "internal/image/blockdev/overlay.h"
#include "internal/image/blockdev/point_disk.h"
#include "internal/image/vnc/vnc.h"

using namespace quorvane::protocol;
using namespace quorvane::points;
using namespace quorvane::diskrestore;
using quorvane::base::Json;
using quorvane::base::OrderedJson;


namespace quorvane::starttest {

namespace {

using base::winpath::LocalOf;

}  // namespace

std::string utcStamp(base::TimePoint t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// Ports are tried upwards one by one: with start 5990 the last one tried is 6089. The port found
// isn't reserved, so another program can take it before the machine does; startOnFreePort deals
// with that.
base::Result<int> freePortFrom(int start) {
  for (int p = start; p < start + 100; ++p)
    if (host::portFree(p)) return p;
  return base::Failf("no free port for the screen");
}

// Looks for the program file only; whether its service runs is not checked here.
bool iscsiInitiatorPresent() {
  auto root = base::GetEnv("SystemRoot");
  return root && fileExists(base::winpath::Join({*root, "System32", "iscsicli.exe"}));
}

// The path is given in Windows form and turned into a local one here, so callers must not pass a
// path that went through LocalOf already.
base::Status writePrivate(const std::string& windowsPath, std::string_view data) {
  return base::WriteFileAtomic(LocalOf(windowsPath), data, 0600);
}

// The picture is taken first and vmrun asked afterwards, so a machine that ends during the capture
// is reported as stopped and not as a failed capture. A picture that was still taken goes along
// with the stop.
base::Result<vnc::Shot> captureStep(const std::string& vmrun, const std::string& vmxPath, int port,
                                    const std::string& password, const std::string& stoppedReason) {
  auto pic = vnc::vncCapture("127.0.0.1:" + std::to_string(port), std::chrono::seconds(15), password);
  if (!wsRunning(vmrun, vmxPath)) {
    vnc::Shot s;
    if (pic) s.picture = std::move(*pic);
    s.stopped = true;
    s.reason = stoppedReason;
    return s;
  }
  // Only a capture that fails while the machine still runs is an error.
  if (!pic) return base::Fail(pic.error());
  vnc::Shot s;
  s.picture = std::move(*pic);
  return s;
}

// `wait` must be above zero, because the percentage divides by it; both callers replace a missing
// or negative limit with 15 minutes. The watch keeps references to `out` and `clock`, so both must
// outlive it.
vnc::Watch screenWatch(Output& out, std::function<base::Result<vnc::Shot>()> capture, vnc::Duration wait,
                       base::Clock::time_point started, base::Clock& clock) {
  vnc::Watch w;
  w.capture = std::move(capture);
  w.wait = wait;
  w.now = [&clock] { return clock.Now(); };
  w.stop = out.cancelToken();
  // The stop token is copied into the closure, not reached through `w`, because `w` is returned
  // from here and a reference to it would dangle.
  w.pause = [&out, &clock, started, wait, stop = w.stop](vnc::Duration d) {
    auto since = clock.Now() - started;
    // With a wait of 900 seconds, 450 seconds passed give 450 * 99 / 900 = 49. The cap keeps a
    // pause past the limit at 99.
    int64_t percent = std::min<int64_t>(99, since * 99 / std::chrono::duration_cast<std::chrono::nanoseconds>(wait));
    out.send(Json{{"type", "progress"}, {"phase", "boot"}, {"percent", percent}});
    (void)clock.Sleep(d, stop);
  };
  return w;
}

base::Status startOnFreePort(const std::string& vmrun, const std::string& vmxPath, WsVM& vm, Output* out) {
  // Five starts at most, attempts 0 to 4. A failed start is repeated only if its port is now
  // taken; with the port still free the cause lies elsewhere and the error goes back as it is.
  for (int attempt = 0;; ++attempt) {
    auto s = startWS(vmrun, vmxPath, out);
    // Another machine may have taken the screen's port between the check
    // and the start; then the next free one is tried.
    if (s || attempt >= 4 || host::portFree(vm.vncPort)) return s;
    auto port = freePortFrom(5990);
    // Without another port the answer is the error of the start, which says more than the failed
    // search.
    if (!port) return s;
    // The caller's `vm` is changed too, so a capture that reads its port later connects to the new
    // one. The machine file must be rewritten before the next attempt, since the start reads the
    // port from there.
    vm.vncPort = *port;
    QV_TRY(writePrivate(vmxPath, vmx(vm)));
  }
}

// boot_seconds exists only for a machine that came up, so readers must look at `booted` first.
void addWatchResult(OrderedJson& r, const vnc::WatchResult& w) {
  r["booted"] = w.booted;
  if (w.booted) r["boot_seconds"] = std::chrono::duration_cast<std::chrono::seconds>(w.after).count();
}

// The picture is an extra: when there is none, or it can't be encoded, both fields are left out
// and the answer stays valid.
void addScreenshot(OrderedJson& r, const vnc::WatchResult& w) {
  if (w.picture.empty()) return;
  auto jpg = vnc::screenshotJPEG(w.picture);
  if (!jpg) return;
  r["screenshot"] = base::Base64Encode(*jpg);
  r["screenshot_type"] = "image/jpeg";
}

void sweepWSBootTests(const std::string& vmrun, const std::string& bootDir, Output& out) {
  std::string local = LocalOf(bootDir);
  auto entries = base::ListFolder(local);
  if (!entries) return;
  for (const auto& e : *entries) {
    std::string path = local + "/" + e.name;
    // Only folders of start tests; kept ones (stand-ins) and links are left.
    if (!host::isRealDir(path)) continue;
    // The delta is the mark of a start test; a folder without one is left alone, whatever its
    // name.
    if (!base::PathExists(path + "/delta")) continue;
    if (base::PathExists(path + "/quorvane-instant")) continue;
    std::string vmxPath = base::winpath::Join({bootDir, e.name, "test.vmx"});
    // vmrun needs the Windows path of the machine file, while the checks on the folder use the
    // local one.
    if (wsRunning(vmrun, vmxPath)) continue;
    // A test creates its delta well before its machine runs, so a young folder without a machine
    // may belong to a test that is still preparing. A time ahead of the clock gives a negative age
    // and counts as young as well.
    auto age = host::modifiedAge(path);
    if (age && *age < std::chrono::minutes(10)) continue;
    out.log("info", "removing what an interrupted start test left: " + base::winpath::Join(bootDir, e.name));
    (void)base::RemoveAll(path);
  }
}

namespace {

// Builds the disk from the inside out: point, delta, iSCSI disk, machine. Each return after a step
// depends on the scope exits to take down what exists by then, and these run in reverse order of
// their declaration, so moving one changes the order of the teardown.
Answer bootTestOnWindows(Output& out, const BootParams& p) {
  const std::string vmrun = vmrunPath();
  if (vmrun.empty() || !iscsiInitiatorPresent()) {
    return base::Fail(unsupported(
        "this host has no VMware Workstation or no iSCSI initiator for a start test from the repository"));
  }
  if (p.state_dir.empty()) return base::Fail(invalidParams("the folder of the plugin is missing"));
  // Taken before the preparation, so total_seconds covers the whole test, while boot_seconds comes
  // from the watch, which begins once the machine has started.
  const auto started = std::chrono::steady_clock::now();
  const auto wait = std::chrono::minutes(p.vm.wait_minutes > 0 ? p.vm.wait_minutes : 15);

  (void)powershell(sweepScript());
  const std::string bootDir = base::winpath::Join(p.state_dir, "boot");
  sweepWSBootTests(vmrun, bootDir, out);

  QV_ASSIGN(auto op, openForFiles(wholeDiskFiles(p)));

  std::unique_ptr<imagerepo::HeldLock> pin;
  if (auto held = imagerepo::HoldPin(op->b, p.restore_point.id, "boot_test")) pin = std::move(*held);
  // Declared ahead of the other exits and therefore run last: the point stays pinned until the
  // machine, the attachment and the overlay, which read from it, are gone. `pin` is null when none
  // was obtained.
  base::ScopeExit releasePin([&] {
    if (pin) (void)pin->Release();
  });

  blockdev::PointOnDisk pod;
  pod.Pt = op->pt;
  pod.Device = op->device;
  auto info = blockdev::DiskOfInfo(op->pt->Manifest.Info, op->disk->disk.Number);
  if (!info) return base::Fail(coded(CodeInternal, info.error().Message()));
  pod.Disk = *info;
  auto disk = blockdev::pointDisk(pod);
  if (!disk) return base::Fail(coded(CodeInternal, disk.error().Message()));

  const std::string folder = base::winpath::Join(bootDir, p.restore_point.id + "_" + utcStamp(std::chrono::system_clock::now()));
  const std::string localFolder = LocalOf(folder);
  if (auto s = base::MkdirAll(localFolder, 0700); !s) return base::Fail(coded(CodeInternal, s.error().Message()));

  auto preload = blockdev::startPreload(pod, LocalOf(p.state_dir), localFolder,
                                        [&out](std::string w) { out.log("warn", w); });
  // Runs after the cleanup declared further down and before the pin is released.
  base::ScopeExit finishPreload([&] { preload->Finish(); });

  // The overlay has exactly the size of the point's disk; what the machine writes goes to the
  // delta file, and the point itself stays unchanged.
  auto ov = blockdev::OpenOverlay(*disk, (*disk)->Size(), localFolder + "/delta");
  // The cleanup is not declared yet, so the folder has to be removed by hand here.
  if (!ov) {
    (void)base::RemoveAll(localFolder);
    return base::Fail(coded(CodeInternal, ov.error().Message()));
  }
  std::shared_ptr<blockdev::Overlay> overlay = std::move(*ov);

  // The same flag goes into the machine file and the disk descriptor, which have to agree on the
  // kind of controller.
  const bool legacy = oldWindows(op->info.os) || p.vm.controller == "ide";
  const bool uefi = op->info.firmware == "uefi";
  const std::string vmxPath = base::winpath::Join(folder, "test.vmx");
  std::unique_ptr<Attachment> att;
  bool started_machine = false;
  // The order follows who uses whom: the machine uses the attached disk, the attachment reads the
  // overlay, and the overlay's delta lies in the folder. Taking an inner layer away first would
  // pull it from under a running user.
  base::ScopeExit cleanup([&] {
    if (started_machine) stopWS(vmrun, vmxPath, std::chrono::seconds(0));
    if (att) att->detach();
    (void)overlay->Close();
    if (auto s = base::RemoveAll(localFolder); !s) {
      out.log("warn", "the folder of the test could not be removed: " + s.error().Message());
    }
  });

  out.progress("prepare", 0, 0, "iSCSI");
  auto a = serveAndAttach(overlay, "boot", [&out](std::string w) { out.log("warn", w); });
  if (!a) return base::Fail(coded(CodeInternal, a.error().Message()));
  att = std::move(*a);
  out.log("info", fmt::format("the point is disk {} of this host (iSCSI, offline)", att->Disk.Number));

  auto port = freePortFrom(5990);
  if (!port) return base::Fail(coded(CodeInternal, port.error().Message()));
  WsVM vm;
  vm.displayName = "quorvane start test " + p.restore_point.id;
  vm.uefi = uefi;
  vm.legacy = legacy;
  vm.vncPort = *port;
  // A name relative to the machine file; it must match the descriptor written next to it below.
  vm.diskFile = "disk.vmdk";
  // VNC password authentication uses eight characters at most, so a longer secret would add
  // nothing.
  vm.vncPassword = randomSecret().substr(0, 8);
  if (auto s = writePrivate(base::winpath::Join(folder, "disk.vmdk"), rawVMDK(static_cast<int>(att->Disk.Number), att->Disk.Size, legacy)); !s)
    return base::Fail(coded(CodeInternal, s.error().Message()));
  if (auto s = writePrivate(vmxPath, vmx(vm)); !s) return base::Fail(coded(CodeInternal, s.error().Message()));

  auto cancel = out.cancelToken();
  if (cancel.stop_requested()) return base::Fail(coded(CodeCancelled, "the start test was cancelled"));

  out.progress("boot", 0, 0, "VMware");
  // Set before the start is tried, so that a start which fails halfway is stopped by the cleanup
  // too.
  started_machine = true;
  if (auto s = startOnFreePort(vmrun, vmxPath, vm, &out); !s) {
    return base::Fail(coded(CodeInternal, "the machine does not start: " + s.error().Message()));
  }
  // The closure holds `vm` by reference and so uses the port that startOnFreePort settled on,
  // which may differ from the first one.
  vnc::Watch w = screenWatch(
      out, [&] { return captureStep(vmrun, vmxPath, vm.vncPort, vm.vncPassword, "the machine stopped before it was up"); },
      wait, base::BootClock().Now());
  vnc::WatchResult wr;
  auto watched = vnc::watchBoot(w, wr);
  // Asked before the outcome of the watch, because a stop request ends the watch as well and would
  // otherwise look like a screen failure or a machine that did not boot.
  if (cancel.stop_requested()) return base::Fail(coded(CodeCancelled, "the start test was cancelled"));
  if (!watched) {
    return base::Fail(coded(CodeInternal, "the screen of the machine cannot be seen: " + watched.error().Message()));
  }
  // A machine that never came up still gives a successful answer with `booted` false; errors are
  // kept for tests that could not be carried out.
  OrderedJson r;
  r["restore_point"] = p.restore_point.id;
  r["source"] = p.source;
  r["hypervisor"] = "vmware";
  r["firmware"] = uefi ? "uefi" : "bios";
  addWatchResult(r, wr);
  // Nothing is copied back before the start: the disk is read from the repository while the
  // machine runs.
  r["restore_seconds"] = 0;
  r["total_seconds"] = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  r["screen_colours"] = wr.facts.colours;
  r["kept"] = false;
  r["from_repository"] = true;
  // Read here because the cleanup closes the overlay on return.
  r["delta_bytes"] = overlay->Written();
  if (!wr.stopped.empty()) r["stopped"] = wr.stopped;
  addScreenshot(r, wr);
  return std::optional<OrderedJson>(std::move(r));
}

}  // namespace

Answer bootTest(const RawParams& raw, Output& out) {
  BootParams p;
  QV_TRY(decodeParams(raw, p));
  if (p.vm.keep) return keepRunning(out, p);
  return bootTestOnWindows(out, p);
}

}  // namespace quorvane::starttest
