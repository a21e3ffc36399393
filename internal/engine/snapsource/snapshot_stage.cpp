#include "internal/engine/snapsource/snapshot_stage.h"

#include <fmt/format.h>

#include <atomic>
#include <set>
#include <thread>
#include <utility>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/base/winpath.h"
#include "internal/image/win/device.h"
#include "internal/image/win/guid.h"
#include "internal/image/win/sys.h"

using namespace quorvane::protocol;


namespace quorvane::snapsource {

namespace {

constexpr size_t kMaxSteps = 5;
// A pending file names the copies of one set (at most 64 volumes); anything
// far larger is not ours to act on.
constexpr size_t kPendingFileLimit = 64 * 1024;
constexpr size_t kMaxPendingIds = 256;

base::Error providerError(std::string message) {
  return base::Error::Coded(CodeProviderError, std::move(message), false);
}

std::string pendingPath(const std::string& stateDir) { return stateDir + "/" + std::string(kPendingFile); }

// The full path of a tool in the system folder, as this machine holds it.
base::Result<std::string> systemTool(std::string_view exe) {
  QV_ASSIGN(auto windows, win::windowsDirectory());
  return base::winpath::ToLocal(base::winpath::Join({windows, "System32", exe}));
}

bool isNtfsOrRefs(const win::Partition& p) { return p.Vol && (p.Vol->FS == "NTFS" || p.Vol->FS == "ReFS"); }

// A volume's name in messages: its first drive letter without the
// trailing backslash, else its GUID path.
std::string volumeName(const win::Volume& v) {
  for (const auto& l : v.Letters) {
    if (l.size() == 3 && l[1] == ':' && l[2] == '\\') return l.substr(0, 2);
  }
  return v.GUIDPath;
}

std::string writerFailureText(const win::ErrWriters& ew) {
  std::string text = "VSS writer failed:";
  for (const auto& w : ew.Writers)
    if (w.Failed) text += " " + w.Name + " (" + w.Result + ")";
  return text;
}

}  // namespace

// ---- step list ----

std::string StepList::Add(std::string_view text) {
  std::lock_guard lk(mu_);
  steps_.emplace_back(text);
  if (steps_.size() > kMaxSteps) steps_.erase(steps_.begin(), steps_.end() - kMaxSteps);
  return base::Join(steps_, " \u00B7 ");
}

std::string StepList::Display() const {
  std::lock_guard lk(mu_);
  return base::Join(steps_, " \u00B7 ");
}

// ---- pending shadow copies ----

void rememberOrphans(const std::string& stateDir, const win::SnapshotSet& set) {
  if (stateDir.empty()) return;
  if (!base::MkdirAll(stateDir, 0700)) return;
  base::Json ids = base::Json::array();
  for (const auto& s : set.Snapshots) ids.push_back(win::GUIDString(win::guidFromBytes(s.ID)));
  (void)base::WriteFileAtomic(pendingPath(stateDir), ids.dump(), 0600);
}

void forgetOrphans(const std::string& stateDir) {
  if (stateDir.empty()) return;
  // The file itself, never what a link in its place points to.
  (void)base::LocalTree(stateDir).Remove(kPendingFile);
}

void cleanOrphans(const std::string& stateDir, Output& out) {
  if (stateDir.empty()) return;
  std::vector<std::string> ids;
  {
    base::LocalTree dir(stateDir);
    auto f = dir.Open(kPendingFile);
    if (!f) return;
    auto data = f->ReadAll(kPendingFileLimit);
    if (data) {
      auto j = base::ParseJson(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
      if (j && j->is_array()) {
        for (const auto& e : *j) {
          if (ids.size() >= kMaxPendingIds) break;
          if (e.is_string()) ids.push_back(e.get<std::string>());
        }
      }
    }
  }
  for (const auto& id : ids) {
    auto g = win::parseGUID(id);
    if (!g) continue;
    if (win::DeleteSnapshot(nullptr, *g)) out.log("info", "removed a shadow copy left by an earlier run: " + id);
  }
  forgetOrphans(stateDir);
}

// ---- writer data elsewhere ----

void warnWriterVolumes(const win::SnapshotSet& set, const std::vector<win::Disk>& disks, Output& out) {
  std::set<std::string> chosen;
  for (const auto& d : disks)
    for (const auto& p : d.Partitions)
      if (p.Vol) chosen.insert(base::AsciiLower(p.Vol->GUIDPath));
  for (const auto& w : set.Writers) {
    std::set<std::string> reported;
    for (const auto& path : w.Paths) {
      auto expandedOr = win::sys::ExpandEnvironment(path);
      std::string expanded = expandedOr ? *expandedOr : path;
      auto vol = win::VolumeOfPath(expanded);
      if (!vol) continue;
      std::string key = base::AsciiLower(*vol);
      if (chosen.count(key) || !reported.insert(key).second) continue;
      out.log("info", "data of " + w.Name + " lies on " + expanded + ", which is not on a chosen disk");
    }
  }
}

// ---- the stage ----

SnapshotStage::SnapshotStage(Output& out, const SnapshotOptions& opts)
    : out_(out), opts_(opts), clock_(opts.clock ? *opts.clock : base::RealClock()) {}

SnapshotStage::~SnapshotStage() {
  if (stopHeartbeat_) stopHeartbeat_();
  if (set_) {
    set_->Abort();  // nothing once completed
    set_.reset();
    forgetOrphans(opts_.stateDir);
  }
  if (comReady_) win::ComUninit();
  if (hookInstalled_) win::SetStepHook(nullptr);
  if (unlockThread_) unlockThread_();
}

std::string SnapshotStage::DeviceOf(std::string_view guidPath) const {
  if (!set_) return "";
  for (const auto& s : set_->Snapshots)
    if (base::EqualFoldAscii(s.Volume, guidPath)) return s.Device;
  return "";
}

void SnapshotStage::Complete() {
  if (!set_ || set_->Finished()) return;
  // The layer's own limit: a completion that hangs must not hold the run.
  auto st = set_->Complete(base::Clock::duration::zero(),
                           [this](std::string_view step) { out_.progress("snapshot", 0, 0, step); });
  if (!st) out_.log("warn", "VSS could not finish the backup cleanly: " + st.error().Message());
  forgetOrphans(opts_.stateDir);
}

base::Result<std::unique_ptr<SnapshotStage>> SnapshotStage::Start(const std::vector<win::Disk>& disks,
                                                                  const SnapshotOptions& opts, Output& out) {
  std::unique_ptr<SnapshotStage> stage(new SnapshotStage(out, opts));
  // A failure on the way drops the stage, which undoes what was set up.
  QV_TRY(stage->run(disks));
  return stage;
}

base::Status SnapshotStage::run(const std::vector<win::Disk>& disks) {
  std::string reason = win::NoVSSReason();
  if (!reason.empty() && !opts_.vssDiagnose) return base::Fail(unsupported(reason));

  unlockThread_ = win::LockThread();

  win::SetStepHook([this](std::string_view text) {
    std::string display = steps_.Add(text);
    out_.progress("snapshot", 0, 0, display);
  });
  hookInstalled_ = true;
  auto step = [this](std::string_view text) {
    std::string display = steps_.Add(text);
    out_.progress("snapshot", 0, 0, display);
  };

  step("COM");
  if (auto s = win::ComInit(); !s) return base::Fail(failureOf(CodeProviderError, s.error(), false));
  comReady_ = true;

  out_.progress("snapshot", 0, 0, "orphans");
  cleanOrphans(opts_.stateDir, out_);

  stopHeartbeat_ = heartbeatWith(out_, "snapshot", [this] { return steps_.Display(); }, clock_);

  if (opts_.vssDiagnose) {
    std::vector<std::string> texts;
    auto tool = systemTool("vssadmin.exe");
    for (const char* word : {"providers", "writers"}) {
      step(std::string("vssadmin list ") + word);
      ToolRun r;
      if (tool) {
        r = toolrun::runTool({*tool, "list", word}, {.errors = toolrun::RunOptions::Errors::InOrder,
                                                     .timeout = kDiagnoseLimit,
                                                     .outputLimit = toolrun::kToolOutputLimit,
                                                     .clock = &clock_});
      } else {
        r.error = tool.error();
      }
      texts.push_back(fmt::format("vssadmin list {}: {}\n{}", word, r.error ? r.error->Message() : "<nil>", r.output));
    }
    stopHeartbeat_();
    return base::Fail(base::Error::Coded(CodeDiagnosis, base::Join(texts, "\n"), false));
  }

  // The machine layer has no older-Windows mode, so the shadow-copy
  // services never need starting here.

  for (const auto& d : disks) {
    for (const auto& p : d.Partitions) {
      if (!isNtfsOrRefs(p)) continue;
      std::string name = volumeName(*p.Vol);
      out_.progress("snapshot", 0, 0, "IsVolumeSupported " + name);
      if (!win::VolumeSupported(p.Vol->GUIDPath)) {
        stopHeartbeat_();
        return base::Fail(providerError("VSS cannot take a shadow copy of " + name));
      }
      volumes_.push_back(p.Vol->GUIDPath);
    }
  }

  stopHeartbeat_();
  out_.progress("snapshot", 0, 0, "VSS");
  stopHeartbeat_ = heartbeat(out_, "snapshot", "VSS", clock_);

  type_ = opts_.truncateLogs ? win::kVssBackupFull : win::kVssBackupCopy;
  auto progress = [this](std::string_view text) { out_.progress("snapshot", 0, 0, text); };
  auto before = [this, &disks] {
    for (const auto& d : disks)
      for (const auto& p : d.Partitions) {
        if (!p.Vol || p.Vol->FS != "NTFS") continue;
        auto j = win::QueryJournal(p.Vol->GUIDPath);
        if (j) journals_[base::AsciiLower(p.Vol->GUIDPath)] = *j;
      }
  };
  auto made = win::CreateSnapshotSet(volumes_, type_, false, {}, progress, before);
  if (!made) {
    if (const win::ErrWriters* ew = win::AsErrWriters(made.error())) {
      std::string text = writerFailureText(*ew);
      if (opts_.abortOnWriterFailure) {
        stopHeartbeat_();
        return base::Fail(providerError(text));
      }
      out_.log("warn", text + "; the point is crash-consistent");
      std::vector<win::Writer> failedAttempt = ew->Writers;
      journals_.clear();
      made = win::CreateSnapshotSet(volumes_, type_, true, {}, progress, before);
      if (made) {
        (*made)->Writers = std::move(failedAttempt);
        consistency_ = "crash";
        writersLeftOut_ = true;
      }
    }
  }
  stopHeartbeat_();
  if (!made) return base::Fail(failureOf(CodeProviderError, made.error(), false));

  set_ = std::move(*made);
  rememberOrphans(opts_.stateDir, *set_);
  warnWriterVolumes(*set_, disks, out_);
  return base::Ok();
}

}  // namespace quorvane::snapsource
