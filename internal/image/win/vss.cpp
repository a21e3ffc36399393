#include "internal/image/win/vss.h"

#include <fmt/format.h>

#include <mutex>

namespace quorvane::win {

namespace {

struct Hresult {
  HRESULT hr = 0;
};

const char* hresultText(HRESULT hr) {
  switch (static_cast<uint32_t>(hr)) {
    case 0x80070005: return "access denied (needs administrator rights)";
    case 0x80042301: return "bad state";
    case 0x80042302: return "unexpected error";
    case 0x80042306: return "provider veto";
    case 0x80042308: return "object not found";
    case 0x8004230C: return "volume not supported";
    case 0x8004230F: return "unexpected provider error";
    case 0x80042312: return "maximum number of volumes reached";
    case 0x80042314: return "flush writes timeout";
    case 0x80042315: return "hold writes timeout";
    case 0x80042316: return "another shadow copy is being created";
    case 0x80042317: return "maximum number of shadow copies reached";
    case 0x80042318: return "writer infrastructure error";
    case 0x8004231F: return "not enough storage for shadow copies";
    default: return nullptr;
  }
}

base::Error hrError(std::string_view step, HRESULT hr) {
  uint32_t u = static_cast<uint32_t>(hr);
  const char* t = hresultText(hr);
  std::string text = t ? fmt::format("vss: {}: {} (0x{:08X})", step, t, u) : fmt::format("vss: {}: 0x{:08X}", step, u);
  return base::Error::New(std::move(text)).WithDetail(Hresult{hr});
}

std::mutex hookMu;
std::function<void(std::string_view)> stepHook;

void step(std::string_view text) {
  std::function<void(std::string_view)> h;
  {
    std::lock_guard lk(hookMu);
    h = stepHook;
  }
  if (h) h(text);
}

std::mutex apiMu;
std::shared_ptr<VssApi> current;

std::shared_ptr<VssApi> api() {
  std::lock_guard lk(apiMu);
  if (!current) current = MachineVss();
  return current;
}

using AsyncCall = std::function<HRESULT(std::unique_ptr<VssAsync>&)>;

// One asynchronous step: wait in rounds of 20 seconds until it finishes,
// fails, or runs past its time limit.
base::Status waitStep(VssApi& vss, std::string_view name, const AsyncCall& call, base::Clock::duration limit,
                      const VssProgress& progress) {
  std::unique_ptr<VssAsync> a;
  if (HRESULT hr = call(a); hr < 0) return base::Fail(hrError(name, hr));
  if (!a) return base::Fail(hrError(name, static_cast<HRESULT>(0x80004003)));  // E_POINTER
  auto deadline = vss.Clock().Now() + limit;
  for (;;) {
    (void)a->Wait(20000);
    HRESULT status = 0;
    if (HRESULT hr = a->QueryStatus(status); hr < 0) return base::Fail(hrError(std::string(name) + " status", hr));
    if (status == kVssAsyncFinished) return base::Ok();
    if (status == kVssAsyncCancelled) return base::Failf("vss: " + std::string(name) + " was cancelled");
    if (status < 0) return base::Fail(hrError(name, status));
    if (vss.Clock().Now() > deadline) return base::Failf("vss: " + std::string(name) + " took too long");
    if (progress) progress(name);
  }
}

base::Status checkHr(std::string_view name, HRESULT hr) {
  if (hr < 0) return base::Fail(hrError(name, hr));
  return base::Ok();
}

base::Error writersError(std::vector<Writer> ws) {
  std::string text = "VSS writer failed:";
  for (const auto& w : ws)
    if (w.Failed) text += " " + w.Name + " (" + w.Result + ")";
  return base::Error::New(std::move(text)).WithDetail(ErrWriters{std::move(ws)});
}

// The writers' current states; a failed writer makes the result ErrWriters.
base::Status checkWriters(VssApi& vss, BackupComponents& bc, std::vector<Writer>& writers,
                          base::Clock::duration limit, const VssProgress& progress) {
  QV_TRY(waitStep(vss, "GatherWriterStatus", [&](auto& a) { return bc.GatherWriterStatus(a); }, limit, progress));
  uint32_t count = 0;
  HRESULT hr = bc.GetWriterStatusCount(count);
  struct Freer {
    BackupComponents& bc;
    ~Freer() { (void)bc.FreeWriterStatus(); }
  } freer{bc};
  QV_TRY(checkHr("GetWriterStatusCount", hr));
  std::vector<Writer> fresh;
  bool anyFailed = false;
  for (uint32_t i = 0; i < count; i++) {
    Writer w;
    HRESULT failure = 0;
    QV_TRY(checkHr("GetWriterStatus", bc.GetWriterStatus(i, w.Name, w.State, failure)));
    w.Failed = w.State >= 6 && w.State <= 15;
    if (failure < 0) w.Result = fmt::format("0x{:08X}", static_cast<uint32_t>(failure));
    for (const auto& old : writers)
      if (old.Name == w.Name) w.Paths = old.Paths;
    anyFailed = anyFailed || w.Failed;
    fresh.push_back(std::move(w));
  }
  writers = std::move(fresh);
  if (anyFailed) return base::Fail(writersError(writers));
  return base::Ok();
}

base::Status writerMetadata(BackupComponents& bc, std::vector<Writer>& out) {
  uint32_t count = 0;
  QV_TRY(checkHr("GetWriterMetadataCount", bc.GetWriterMetadataCount(count)));
  for (uint32_t i = 0; i < count; i++) {
    std::unique_ptr<VssWriterMetadata> md;
    QV_TRY(checkHr("GetWriterMetadata", bc.GetWriterMetadata(i, md)));
    if (!md) continue;
    Writer w;
    if (md->name) w.Name = *md->name;
    if (md->countsOk)
      for (const auto& c : md->components) {
        if (!c) continue;
        for (const auto& p : *c)
          if (!p.empty()) w.Paths.push_back(p);
      }
    out.push_back(std::move(w));
  }
  return base::Ok();
}

}  // namespace

const ErrWriters* AsErrWriters(const base::Error& e) { return e.Detail<ErrWriters>(); }

HRESULT HresultOf(const base::Error& e) {
  const Hresult* h = e.Detail<Hresult>();
  return h ? h->hr : 0;
}

void UseVss(std::shared_ptr<VssApi> a) {
  std::lock_guard lk(apiMu);
  current = std::move(a);
}

std::string NoVSSReason() { return api()->NoVSSReason(); }

void SetStepHook(std::function<void(std::string_view)> hook) {
  std::lock_guard lk(hookMu);
  stepHook = std::move(hook);
}

std::function<void()> LockThread() {
  return [] {};
}

base::Status ComInit() {
  auto vss = api();
  HRESULT hr = vss->CoInitializeEx();
  step(fmt::format("CoInitializeEx 0x{:08x}", static_cast<uint32_t>(hr)));
  if (hr < 0 && hr != kRpcChangedMode) return base::Fail(hrError("CoInitializeEx", hr));
  hr = vss->CoInitializeSecurity();
  step(fmt::format("CoInitializeSecurity 0x{:08x}", static_cast<uint32_t>(hr)));
  if (hr < 0 && hr != kRpcTooLate) return base::Fail(hrError("CoInitializeSecurity", hr));
  return base::Ok();
}

void ComUninit() { api()->CoUninitialize(); }

bool VolumeSupported(const std::string& volume) {
  auto vss = api();
  if (!vss->NoVSSReason().empty() || !vss->HasBackupApi()) return false;
  step("CreateVssBackupComponents");
  std::unique_ptr<BackupComponents> bc;
  if (vss->CreateBackupComponents(bc) < 0 || !bc) return false;
  step("InitializeForBackup");
  if (bc->InitializeForBackup() < 0) return false;
  step("IsVolumeSupported");
  bool supported = false;
  if (bc->IsVolumeSupported(volume, supported) < 0) return false;
  return supported;
}

// ---- SnapshotSet ----

SnapshotSet::~SnapshotSet() { Abort(); }

void SnapshotSet::release() {
  bc_.reset();
  finished_ = true;
}

base::Status SnapshotSet::Complete(base::Clock::duration limit, const VssProgress& progress) {
  if (finished_) return base::Ok();
  if (limit == base::Clock::duration::zero()) limit = kVssDefaultLimit;
  auto vss = api();
  base::Status s = waitStep(*vss, "BackupComplete", [&](auto& a) { return bc_->BackupComplete(a); }, limit, progress);
  release();
  return s;
}

void SnapshotSet::Abort() {
  if (finished_) return;
  if (bc_) {
    (void)bc_->AbortBackup();
    for (const auto& s : Snapshots) (void)DeleteSnapshot(bc_.get(), s.ID);
  }
  release();
}

base::Result<std::unique_ptr<SnapshotSet>> CreateSnapshotSet(const std::vector<std::string>& volumes, int backupType,
                                                             bool noWriters, base::Clock::duration limit,
                                                             const VssProgress& progress,
                                                             const std::function<void()>& beforeSnapshot) {
  auto vss = api();
  if (auto reason = vss->NoVSSReason(); !reason.empty()) return base::Failf(reason);
  if (!vss->HasBackupApi()) return base::Failf("vss: this Windows has no VSS API for backups");
  if (backupType == 0) backupType = kVssBackupCopy;
  if (limit == base::Clock::duration::zero()) limit = kVssDefaultLimit;

  std::unique_ptr<SnapshotSet> set(new SnapshotSet);
  if (HRESULT hr = vss->CreateBackupComponents(set->bc_); hr < 0 || !set->bc_) {
    set->finished_ = true;
    return base::Fail(hrError("CreateVssBackupComponents", hr < 0 ? hr : static_cast<HRESULT>(0x80004005)));
  }
  set->Type = backupType;
  set->Consistent = !noWriters;
  BackupComponents& bc = *set->bc_;

  // From here on every failure aborts the set before it is returned.
  auto run = [&]() -> base::Status {
    QV_TRY(checkHr("InitializeForBackup", bc.InitializeForBackup()));
    QV_TRY(checkHr("SetContext", bc.SetContext(noWriters ? kVssCtxFileShareBackup : kVssCtxBackup)));
    if (!noWriters) {
      QV_TRY(waitStep(*vss, "GatherWriterMetadata", [&](auto& a) { return bc.GatherWriterMetadata(a); }, limit,
                      progress));
      std::vector<Writer> ws;
      base::Status md;
      try {
        md = writerMetadata(bc, ws);
      } catch (const std::exception& e) {
        md = base::Failf(std::string("vss: writer metadata: ") + e.what());
      }
      if (md) set->Writers = std::move(ws);
    }
    QV_TRY(checkHr("SetBackupState", bc.SetBackupState(false, true, backupType, false)));
    GUIDBytes setId{};
    QV_TRY(checkHr("StartSnapshotSet", bc.StartSnapshotSet(setId)));
    for (const auto& v : volumes) {
      Snapshot s;
      s.Volume = v;
      QV_TRY(checkHr("AddToSnapshotSet " + v, bc.AddToSnapshotSet(v, s.ID)));
      set->Snapshots.push_back(std::move(s));
    }
    QV_TRY(waitStep(*vss, "PrepareForBackup", [&](auto& a) { return bc.PrepareForBackup(a); }, limit, progress));
    if (!noWriters) QV_TRY(checkWriters(*vss, bc, set->Writers, limit, progress));
    if (beforeSnapshot) beforeSnapshot();
    QV_TRY(waitStep(*vss, "DoSnapshotSet", [&](auto& a) { return bc.DoSnapshotSet(a); }, limit, progress));
    if (!noWriters) QV_TRY(checkWriters(*vss, bc, set->Writers, limit, progress));
    for (auto& s : set->Snapshots) {
      QV_TRY(checkHr("GetSnapshotProperties", bc.GetSnapshotProperties(s.ID, s.Device)));
      if (s.Device.empty()) return base::Failf("vss: shadow copy without a device");
    }
    return base::Ok();
  };
  if (auto s = run(); !s) {
    set->Abort();
    return base::Fail(s.error());
  }
  return set;
}

base::Status DeleteSnapshot(BackupComponents* components, const GUIDBytes& id) {
  std::unique_ptr<BackupComponents> fresh;
  if (!components) {
    auto vss = api();
    if (HRESULT hr = vss->CreateBackupComponents(fresh); hr < 0 || !fresh)
      return base::Fail(hrError("CreateVssBackupComponents", hr < 0 ? hr : static_cast<HRESULT>(0x80004005)));
    QV_TRY(checkHr("InitializeForBackup", fresh->InitializeForBackup()));
    QV_TRY(checkHr("SetContext", fresh->SetContext(kVssCtxAll)));
    components = fresh.get();
  }
  int32_t deleted = 0;
  GUIDBytes nonDeleted{};
  return checkHr("DeleteSnapshots", components->DeleteSnapshots(id, kVssObjectSnapshot, true, deleted, nonDeleted));
}

}  // namespace quorvane::win
