// The stand-ins: a point run at once as a virtual machine under a detached
// daemon, and the operations that start, resume and end one. The
// operations and the daemon meet only in the stand-in's folder.
#include "internal/engine/starttest/instant.h"

#include <fmt/format.h>

#include <mutex>

#include "imagerepo/lock.h"
#include "internal/base/clock.h"
#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/base/timeutil.h"
#include "internal/base/winpath.h"
#include "internal/engine/diskrestore/disk_fixups.h"
#include "internal/engine/points/point_files.h"
#include "internal/engine/protocol/codes.h"
#include "internal/engine/starttest/boot_test.h"
#include "internal/engine/starttest/host.h"
#include "internal/engine/starttest/iscsi_attach.h"
#include "internal/engine/starttest/starttest.h"
#include "internal/engine/starttest/vmware.h"
#include "internal/image/blockdev/mirror.h"
#include "internal/image/blockdev/overlay.h"
#include "internal/image/blockdev/point_disk.h"

using namespace quorvane::protocol;
using namespace quorvane::repoaccess;
using namespace quorvane::snapsource;
using quorvane::base::Json;
using quorvane::base::OrderedJson;


namespace quorvane::starttest {

namespace {

using base::winpath::LocalOf;


// Gives a Windows path; it still has to go through LocalOf before a file is opened.
std::string in(const std::string& dir, std::string_view name) { return base::winpath::Join(dir, name); }

// Two error messages name these 4 minutes in words and have to change along with the value.
constexpr auto k4Minutes = std::chrono::seconds(240);

// Besides the four names it takes "vmnet" with one or two digits: "vmnet8" and "vmnet19" pass,
// "vmnet" and "vmnet123" do not. An empty name is refused, so callers deal with the default first.
bool validNetwork(const std::string& n) {
  if (n == "none" || n == "bridged" || n == "nat" || n == "hostonly") return true;
  if (!n.starts_with("vmnet") || n.size() < 6 || n.size() > 7) return false;
  for (size_t i = 5; i < n.size(); ++i)
    if (n[i] < '0' || n[i] > '9') return false;
  return true;
}

// Makes an id usable as part of a folder name: "a/b:c" becomes "a_b_c". Different ids can become
// the same text, so the result doesn't identify a point.
std::string safeId(std::string_view id) {
  std::string out;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
    out += ok ? c : '_';
  }
  return out;
}

// The request's parameters without the backup key and the target's
// password, which reach the daemon on its standard input instead.
struct SplitParams {
  Json stored;
  // One line of JSON, "{}" when the request held neither value.
  std::string secrets;
};
// Works on its own copy, so the caller's request keeps its secrets. The type checks come before
// each access because the request may lack these parts or hold something else there.
SplitParams splitSecrets(Json j) {
  Json secrets = Json::object();
  if (j.contains("encryption") && j["encryption"].is_object() && j["encryption"].contains("key")) {
    secrets["key"] = j["encryption"]["key"];
    j["encryption"].erase("key");
  }
  if (j.contains("target") && j["target"].is_object() && j["target"].contains("password")) {
    secrets["password"] = j["target"]["password"];
    j["target"].erase("password");
  }
  return {std::move(j), secrets.dump() + "\n"};
}

// The pause between two looks at the stand-in's folder.
void waitSeconds(int n) { (void)base::BootClock().Sleep(std::chrono::seconds(n)); }

}  // namespace

// ---- the status record ----

base::Status writeAtomicFile(const std::string& path, std::string_view data) {
  return base::WriteFileAtomic(LocalOf(path), data, 0600);
}

// Sets `updated` in the caller's record as well. A failed write is not reported, so a reader may
// go on seeing the previous record.
void writeInstantStatus(const std::string& dir, InstantStatus& s) {
  s.updated = base::FormatRFC3339(base::RealClock().Now());
  (void)writeAtomicFile(in(dir, "status.json"), base::EncodeValue(s).dump(2));
}

// Fails alike for a missing file, text that is not JSON and fields that don't decode.
base::Result<InstantStatus> readInstantStatus(const std::string& dir) {
  QV_ASSIGN(auto text, base::ReadFile(LocalOf(in(dir, "status.json"))));
  QV_ASSIGN(auto j, base::ParseJson(text));
  InstantStatus s;
  QV_TRY(base::DecodeFields(j, s));
  return s;
}

InstantStatus readStatusOrEmpty(const std::string& dir) {
  auto s = readInstantStatus(dir);
  return s ? *s : InstantStatus{};
}

base::Status rememberMachine(const std::string& dir, const std::string& firmware, const std::string& os) {
  return writeAtomicFile(in(dir, "machine.json"), Json{{"firmware", firmware}, {"os", os}}.dump());
}

// Guards the removal of whole folders, so both the name and the marker file must fit, and neither
// the folder nor the marker may be a link. startInstant writes the marker before anything else in
// the folder.
bool isInstantDir(const std::string& dir) {
  if (dir.empty()) return false;
  std::string last = base::winpath::Base(dir);
  if (last.size() <= 16 || !last.starts_with("quorvane-instant-")) return false;
  std::string local = LocalOf(dir);
  return host::isRealDir(local) && host::isRealFile(local + "/quorvane-instant");
}

// The recorded state alone proves nothing, since a daemon that was killed leaves "running" behind.
// So the daemon must live and vmrun must list the machine as well.
bool instantRunningOnWindows(const InstantStatus& s, const std::string& dir) {
  if (s.state != "running" || !host::isDaemonOf(s.daemon, dir) || s.vmx.empty()) return false;
  std::string vmrun = vmrunPath();
  return !vmrun.empty() && wsRunning(vmrun, s.vmx);
}

// The secrets travel over standard input because command lines can be read by other processes. The
// three arguments are the form that host::isDaemonOf looks for.
base::Status startDaemonOnWindows(const std::string& dir, const std::string& secrets) {
  std::string self = base::ExecutablePath();
  if (self.empty()) return base::Failf("the program's own path is not known");
  return host::startDetached({self, "instant-daemon", dir}, secrets, LocalOf(in(dir, "daemon.log")));
}

base::Status endInstantOnWindows(const std::string& dir, bool remove) {
  // Kept from before the stop, because the daemon may rewrite the record while it ends, and the
  // target and port are still needed for the detach.
  const InstantStatus first = readStatusOrEmpty(dir);
  std::string vmrun = vmrunPath();
  if (!vmrun.empty() && !first.vmx.empty()) stopWS(vmrun, first.vmx, std::chrono::seconds(90));
  // About 60 seconds at most. A daemon that is gone ends the wait too, since its record won't
  // change any more.
  for (int i = 0; i < 60; ++i) {
    InstantStatus s = readStatusOrEmpty(dir);
    if (s.state == "ended" || s.state == "failed" || !host::isDaemonOf(s.daemon, dir)) break;
    waitSeconds(1);
  }
  // Read again, so that the id checked and killed is the latest one recorded.
  InstantStatus now = readStatusOrEmpty(dir);
  // Only this folder's daemon is ended, never a process that took its id.
  if (now.daemon > 0 && host::isDaemonOf(now.daemon, dir)) host::killPid(now.daemon);
  if (!first.iqn.empty()) detachTarget(first.iqn, first.port);
  if (!remove) return base::Ok();
  // Checked right before the removal, whatever the caller has checked, because everything below
  // the path is deleted.
  if (!isInstantDir(dir)) return base::Failf("this is no folder of a stand-in");
  base::Status last = base::Ok();
  // Ten tries a second apart, for a folder that can't be removed at once; the error of the last
  // one is returned.
  for (int i = 0; i < 10; ++i) {
    last = base::RemoveAll(LocalOf(dir));
    if (last) return last;
    waitSeconds(1);
  }
  return last;
}

// ---- instant ----

namespace {

// The result is kept beside the status, since startInstant fills its answer from it before it
// looks at whether the watch failed.
struct Watched {
  vnc::WatchResult w;
  base::Status status;
};

Watched watchStandIn(Output& out, const InstantStatus& s, std::chrono::minutes wait, base::Clock::time_point running) {
  const std::string vmrun = vmrunPath();
  // The status record supplies the port, the machine file the password.
  std::string password = vncPasswordOf(base::ReadFile(LocalOf(s.vmx)).value_or(""));
  vnc::Watch w = screenWatch(
      out, [&] { return captureStep(vmrun, s.vmx, s.vnc_port, password, "the stand-in stopped before it was up"); }, wait,
      running);
  Watched r;
  r.status = vnc::watchBoot(w, r.w);
  return r;
}

// Polls the status once a second until the daemon decided.
InstantStatus waitDecided(Output& out, const std::string& dir, base::Clock::time_point from, bool* timedOut) {
  for (;;) {
    auto s = readInstantStatus(dir);
    // A record that is missing or can't be read counts as undecided, and the loop looks again.
    if (s && (s->state == "running" || s->state == "failed" || s->state == "ended")) return *s;
    if (base::BootClock().Now() - from > k4Minutes) {
      *timedOut = true;
      // The last record is handed on with only its state changed, so what the daemon noted so far
      // is not lost.
      InstantStatus f = s ? *s : InstantStatus{};
      f.state = "failed";
      return f;
    }
    // Sent in each round, so the operation shows life although no percentage is known.
    out.send(Json{{"type", "progress"}, {"phase", "instant"}});
    waitSeconds(1);
  }
}

void endWithCleanup(Output& out, const std::string& dir) {
  // Ending can take minutes (up to 60 seconds for the daemon alone), and the heartbeat covers that
  // time. `stop` has to be called before the operation goes on.
  auto stop = heartbeat(out, "instant", "cleanup");
  (void)endInstantOnWindows(dir, true);
  stop();
}

Answer startInstant(const Json& request, Output& out, const InstantParams& p) {
  const auto started = base::BootClock().Now();
  const auto wait = std::chrono::minutes(p.vm.wait_minutes > 0 ? p.vm.wait_minutes : 15);
  const std::string network = p.vm.network.empty() ? "bridged" : p.vm.network;
  const std::string dir = base::winpath::Join(
      p.vm.dir, "quorvane-instant-" + safeId(p.restore_point.id) + "-" + utcStamp(base::RealClock().Now()));
  const std::string local = LocalOf(dir);
  if (auto s = base::MkdirAll(local, 0700); !s) {
    return base::Fail(coded(CodeUnreachable, "the folder of the stand-in cannot be made: " + s.error().Message()));
  }
  // The network is written back with its default filled in, so the daemon reads the same value
  // that the answer reports.
  Json stored = request;
  if (!stored["vm"].is_object()) stored["vm"] = Json::object();
  stored["vm"]["network"] = network;
  auto split = splitSecrets(stored);
  // The marker comes first: without it isInstantDir refuses the folder, and neither a resume nor
  // an end could work on it.
  base::Status w = writeAtomicFile(in(dir, "quorvane-instant"), p.instant_run_id + "\n");
  if (w) w = writeAtomicFile(in(dir, "params.json"), split.stored.dump());
  if (!w) {
    (void)base::RemoveAll(local);
    return base::Fail(coded(CodeInternal, w.error().Message()));
  }
  InstantStatus first;
  // A first record exists before the daemon runs, so the folder has a readable status from the
  // start.
  writeInstantStatus(dir, first);
  out.progress("instant", 0, 0, "start");
  // No daemon holds anything yet, so removing the folder is enough; after this point
  // endWithCleanup is needed.
  if (auto s = startDaemonOnWindows(dir, split.secrets); !s) {
    (void)base::RemoveAll(local);
    return base::Fail(coded(CodeInternal, "the process of the stand-in does not start: " + s.error().Message()));
  }
  bool timedOut = false;
  InstantStatus s = waitDecided(out, dir, started, &timedOut);
  if (timedOut) s.error = "the process of the stand-in did not start the machine within 4 minutes";
  // Covers a daemon that gave up, a machine that ended already and the time limit. The folder is
  // removed, so the error text from the record is the one thing that remains.
  if (s.state != "running") {
    endWithCleanup(out, dir);
    return base::Fail(coded(CodeProviderError, s.error.empty() ? "the stand-in ended before it ran" : s.error));
  }
  auto watched = watchStandIn(out, s, wait, base::BootClock().Now());
  OrderedJson r;
  r["restore_point"] = p.restore_point.id;
  r["source"] = p.source;
  r["hypervisor"] = "vmware";
  r["instant"] = true;
  addWatchResult(r, watched.w);
  r["restore_seconds"] = 0;
  // Counts from the start of the operation, the wait for the daemon included; the watch has a
  // later starting point of its own.
  r["total_seconds"] = std::chrono::duration_cast<std::chrono::seconds>(base::BootClock().Now() - started).count();
  r["screen_colours"] = watched.w.facts.colours;
  r["from_repository"] = true;
  r["network"] = network;
  r["vnc_port"] = s.vnc_port;
  r["dir"] = dir;
  r["unit"] = s.unit;
  if (!watched.w.stopped.empty()) r["stopped"] = watched.w.stopped;
  addScreenshot(r, watched.w);
  // A failed watch gives an error, while a machine that did not boot, or a cancelled operation,
  // gives the normal answer with `kept` false.
  if (!watched.status || !watched.w.booted || out.cancelToken().stop_requested()) {
    endWithCleanup(out, dir);
    r["kept"] = false;
    if (!watched.status) {
      return base::Fail(coded(CodeInternal, "the screen of the machine cannot be seen: " + watched.status.error().Message()));
    }
    return std::optional<OrderedJson>(std::move(r));
  }
  r["kept"] = true;
  return std::optional<OrderedJson>(std::move(r));
}

}  // namespace

// All checks come before the first folder is made, so a refused request leaves nothing behind.
Answer instant(const RawParams& raw, Output& out) {
  InstantParams p;
  QV_TRY(decodeParams(raw, p));
  if (vmrunPath().empty() || !iscsiInitiatorPresent()) {
    return base::Fail(
        unsupported("this host has no VMware Workstation or no iSCSI initiator for a stand-in from the repository"));
  }
  // Two dots in a row are refused anywhere in the path, even inside a name such as "a..b".
  if (p.vm.dir.empty() || !base::winpath::IsAbs(p.vm.dir) || p.vm.dir.find("..") != std::string::npos) {
    return base::Fail(invalidParams("the folder of the stand-in must be an absolute path of this host"));
  }
  if (!validNetwork(p.vm.network.empty() ? "bridged" : p.vm.network)) {
    return base::Fail(invalidParams("the network must be bridged, nat, hostonly, vmnetN or none"));
  }
  if (p.state_dir.empty() || p.restore_point.id.empty()) {
    return base::Fail(invalidParams("the point or the folder of the plugin is missing"));
  }
  // The request goes on as received, so fields that InstantParams doesn't know reach params.json
  // as well.
  return startInstant(*base::ParseJson(*raw), out, p);
}

Answer instantResume(const RawParams& raw, Output& out) {
  InstantParams p;
  QV_TRY(decodeParams(raw, p));
  const std::string dir = p.vm.resume_dir;
  if (!isInstantDir(dir)) return base::Fail(invalidParams("this is no folder of a stand-in"));
  // Held until the return, the wait for the daemon included, so an instantEnd can't remove the
  // folder meanwhile. If the end came first and removed it, the status read below fails and the
  // answer is "not found".
  auto lock = host::lockFolder(LocalOf(dir));
  if (!lock) return base::Fail(coded(CodeInternal, lock.error().Message()));
  auto st = readInstantStatus(dir);
  if (!st) return base::Fail(coded(CodeNotFound, "the stand-in has no status: " + st.error().Message()));
  if (instantRunningOnWindows(*st, dir)) {
    return std::optional<OrderedJson>(
        OrderedJson{{"resumed", false}, {"running", true}, {"dir", dir}, {"vnc_port", st->vnc_port}});
  }
  if (p.state_dir.empty() || p.restore_point.id.empty()) {
    return base::Fail(invalidParams("the point or the folder of the plugin is missing"));
  }
  // An empty network is let through without the default that startInstant fills in.
  if (!p.vm.network.empty() && !validNetwork(p.vm.network)) {
    return base::Fail(invalidParams("the network must be bridged, nat, hostonly, vmnetN or none"));
  }
  // The stored parameters hold no secrets, so each resume has to bring the key and the password
  // again.
  auto split = splitSecrets(*base::ParseJson(*raw));
  if (auto s = writeAtomicFile(in(dir, "params.json"), split.stored.dump()); !s) {
    return base::Fail(coded(CodeInternal, s.error().Message()));
  }
  // A copy of the old record, so fields not reset here are kept. The state must change before the
  // daemon starts: waitDecided would take an old "failed" or "ended" for the decision of the new
  // daemon.
  InstantStatus reset = *st;
  reset.daemon = 0;
  reset.unit.clear();
  reset.qemu = 0;
  reset.state = "starting";
  reset.error.clear();
  writeInstantStatus(dir, reset);
  out.progress("instant", 0, 0, "resume");
  const auto started = base::BootClock().Now();
  if (auto s = startDaemonOnWindows(dir, split.secrets); !s) {
    (void)base::RemoveFile(LocalOf(in(dir, "params.json")));
    return base::Fail(coded(CodeInternal, "the process of the stand-in does not start: " + s.error().Message()));
  }
  bool timedOut = false;
  InstantStatus s = waitDecided(out, dir, started, &timedOut);
  if (timedOut) return base::Fail(coded(CodeProviderError, "the stand-in did not run again within 4 minutes"));
  if (s.state == "running") {
    return std::optional<OrderedJson>(OrderedJson{{"resumed", true},
                                                  {"running", true},
                                                  {"dir", dir},
                                                  {"vnc_port", s.vnc_port},
                                                  {"from_copy", s.mirror == "done"}});
  }
  return base::Fail(coded(CodeProviderError, s.error.empty() ? "the stand-in ended before it ran" : s.error));
}

Answer instantEnd(const RawParams& raw, Output& out) {
  InstantEndParams p;
  QV_TRY(decodeParams(raw, p));
  if (!isInstantDir(p.dir)) return base::Fail(invalidParams("this is no folder of a stand-in"));
  out.progress("instant_end", 0, 0, "shutdown");
  base::Status s = base::Ok();
  {
    // The same lock as in instantResume, so an end waits for a resume in progress and never works
    // beside it.
    auto lock = host::lockFolder(LocalOf(p.dir));
    if (!lock) return base::Fail(coded(CodeInternal, lock.error().Message()));
    auto stop = heartbeat(out, "instant_end", "shutdown");
    s = endInstantOnWindows(p.dir, p.remove);
    stop();
  }
  if (!s) return base::Fail(coded(CodeProviderError, s.error().Message()));
  return std::optional<OrderedJson>(OrderedJson{{"ended", true}, {"removed", p.remove}});
}

Answer keepRunning(Output& out, const BootParams& p) {
  if (p.state_dir.empty()) return base::Fail(invalidParams("the folder of the plugin is missing"));
  Json j;
  try {
    j = Json::object();
    j["target"] = p.target;
    j["encryption"] = {{"key", p.encryption.key}};
    j["restore_point"] = {{"id", p.restore_point.id}};
    j["source"] = p.source;
    j["state_dir"] = p.state_dir;
    // The folder lies among those of the ordinary start tests; the marker file keeps
    // sweepWSBootTests from removing it. The network is "none" because a test copy must not meet
    // the real machine on the network. A wait of 0 passes through and becomes 15 minutes in
    // startInstant.
    j["vm"] = {{"wait_minutes", p.vm.wait_minutes},
               {"controller", p.vm.controller},
               {"dir", base::winpath::Join(p.state_dir, "boot")},
               {"network", "none"},
               {"name", "start-test-" + p.restore_point.id},
               {"no_mirror", true}};
  } catch (const std::exception& e) {
    return base::Fail(coded(CodeInternal, e.what()));
  }
  return instant(j.dump(), out);
}

// Always removes the folder, unlike instantEnd, which leaves that to the request.
Answer bootTestEnd(const RawParams& raw, Output& out) {
  InstantEndParams p;
  QV_TRY(decodeParams(raw, p));
  if (isInstantDir(p.dir)) {
    auto stop = heartbeat(out, "boot_test_end", "shutdown");
    auto s = endInstantOnWindows(p.dir, true);
    stop();
    if (!s) return base::Fail(coded(CodeProviderError, s.error().Message()));
    return std::optional<OrderedJson>(OrderedJson{{"ended", true}, {"removed", true}});
  }
  if (!base::PathExists(LocalOf(p.dir))) {
    return std::optional<OrderedJson>(OrderedJson{{"ended", true}, {"already_gone", true}});
  }
  return base::Fail(invalidParams("this is no folder of a start test that kept running"));
}

}  // namespace quorvane::starttest
