// Volume Shadow Copy snapshot sets as a requester: the step sequence with
// the writers, asynchronous waits with a time limit, completion or abort
// exactly once, and deleting shadow copies left over by a killed run.
//
// The service is reached through `BackupComponents`, one method per
// IVssBackupComponents step with the step's HRESULT. The machine's own
// implementation lives in vss_posix.cpp; tests script a fake with a clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/image/win/disk.h"

namespace quorvane::win {

using HRESULT = int32_t;

inline constexpr HRESULT kVssAsyncPending = 0x00042309;
inline constexpr HRESULT kVssAsyncFinished = 0x0004230A;
inline constexpr HRESULT kVssAsyncCancelled = 0x0004230B;
inline constexpr HRESULT kRpcChangedMode = static_cast<HRESULT>(0x80010106);
inline constexpr HRESULT kRpcTooLate = static_cast<HRESULT>(0x80010119);
inline constexpr HRESULT kVssObjectNotFound = static_cast<HRESULT>(0x80042308);
inline constexpr HRESULT kVssVolumeNotSupported = static_cast<HRESULT>(0x8004230C);
inline constexpr HRESULT kVssUnexpectedProviderError = static_cast<HRESULT>(0x8004230F);

inline constexpr int kVssBackupFull = 1;
inline constexpr int kVssBackupCopy = 5;
inline constexpr int32_t kVssCtxBackup = 0;
inline constexpr int32_t kVssCtxFileShareBackup = 0x10;
inline constexpr int32_t kVssCtxAll = static_cast<int32_t>(0xFFFFFFFF);
inline constexpr int32_t kVssObjectSnapshot = 3;

// One VSS writer; written into a point's description.
struct Writer {
  std::string Name;
  int State = 0;
  bool Failed = false;
  std::string Result;               // "0x%08X" of a negative failure code
  std::vector<std::string> Paths;   // never written to JSON
  bool operator==(const Writer&) const = default;
};
inline auto JsonFieldsOf(const Writer*) {
  using base::JsonField;
  return std::tuple{JsonField{"name", &Writer::Name}, JsonField{"state", &Writer::State},
                    JsonField{"failed", &Writer::Failed},
                    JsonField{"result", &Writer::Result, base::FieldRule::OmitEmpty}};
}
template <class J>
void to_json(J& j, const Writer& w) {
  j = J(base::EncodeFields(w));
}

// The error of a set in which a writer failed, with the whole status list.
struct ErrWriters {
  std::vector<Writer> Writers;
};
// The writer list of an ErrWriters error, or nullptr for other errors.
const ErrWriters* AsErrWriters(const base::Error& e);

// The HRESULT of an error made from a failed step (0 when none).
HRESULT HresultOf(const base::Error& e);

// ---- the service seam ----

class VssAsync {
 public:
  virtual ~VssAsync() = default;
  virtual HRESULT Wait(uint32_t milliseconds) = 0;
  virtual HRESULT QueryStatus(HRESULT& status) = 0;
};

// What one writer's metadata names: per component its files, database
// files and database log files (nullopt: the component cannot be read).
struct VssWriterMetadata {
  std::optional<std::string> name;  // nullopt: GetIdentity failed
  bool countsOk = true;
  std::vector<std::optional<std::vector<std::string>>> components;
};

class BackupComponents {
 public:
  virtual ~BackupComponents() = default;  // Release
  virtual HRESULT InitializeForBackup() = 0;
  virtual HRESULT SetContext(int32_t context) = 0;
  virtual HRESULT GatherWriterMetadata(std::unique_ptr<VssAsync>& async) = 0;
  virtual HRESULT GetWriterMetadataCount(uint32_t& count) = 0;
  // A null `metadata` with success is a writer that is passed over.
  virtual HRESULT GetWriterMetadata(uint32_t index, std::unique_ptr<VssWriterMetadata>& metadata) = 0;
  virtual HRESULT SetBackupState(bool selectComponents, bool bootableSystemState, int backupType,
                                 bool partialFileSupport) = 0;
  virtual HRESULT StartSnapshotSet(GUIDBytes& setId) = 0;
  virtual HRESULT AddToSnapshotSet(const std::string& volume, GUIDBytes& snapshotId) = 0;
  virtual HRESULT PrepareForBackup(std::unique_ptr<VssAsync>& async) = 0;
  virtual HRESULT DoSnapshotSet(std::unique_ptr<VssAsync>& async) = 0;
  virtual HRESULT GatherWriterStatus(std::unique_ptr<VssAsync>& async) = 0;
  virtual HRESULT GetWriterStatusCount(uint32_t& count) = 0;
  virtual HRESULT GetWriterStatus(uint32_t index, std::string& name, int& state, HRESULT& failure) = 0;
  virtual HRESULT FreeWriterStatus() = 0;
  // An empty device with success is a shadow copy without a device.
  virtual HRESULT GetSnapshotProperties(const GUIDBytes& snapshotId, std::string& device) = 0;
  virtual HRESULT BackupComplete(std::unique_ptr<VssAsync>& async) = 0;
  virtual HRESULT AbortBackup() = 0;
  virtual HRESULT DeleteSnapshots(const GUIDBytes& id, int32_t objectType, bool force, int32_t& deleted,
                                  GUIDBytes& nonDeleted) = 0;
  virtual HRESULT IsVolumeSupported(const std::string& volume, bool& supported) = 0;
};

// The service as the package reaches it: making backup components, COM,
// and the clock that time limits are measured on.
class VssApi {
 public:
  virtual ~VssApi() = default;
  // Empty when this Windows can make shadow copies, else the reason.
  virtual std::string NoVSSReason() = 0;
  // False when the creation function cannot be found.
  virtual bool HasBackupApi() = 0;
  virtual HRESULT CreateBackupComponents(std::unique_ptr<BackupComponents>& out) = 0;
  virtual HRESULT CoInitializeEx() = 0;
  virtual HRESULT CoInitializeSecurity() = 0;
  virtual void CoUninitialize() = 0;
  virtual base::Clock& Clock() = 0;
};

// The service in use is the machine's, unless a test installed another.
void UseVss(std::shared_ptr<VssApi> api);  // nullptr: the machine's again
std::shared_ptr<VssApi> MachineVss();

// ---- the requester ----

std::string NoVSSReason();

// Step texts for the backup's diagnosis; set and cleared by the caller.
void SetStepHook(std::function<void(std::string_view)> hook);

// Keeps the calling task on its operating-system thread; a std::thread is
// one already, so the release function has nothing to undo here.
std::function<void()> LockThread();
[[nodiscard]] base::Status ComInit();
void ComUninit();

bool VolumeSupported(const std::string& volume);

struct Snapshot {
  GUIDBytes ID{};
  std::string Volume;
  std::string Device;
};

using VssProgress = std::function<void(std::string_view step)>;
inline constexpr std::chrono::minutes kVssDefaultLimit{10};

class SnapshotSet {
 public:
  ~SnapshotSet();  // a set still held is aborted
  SnapshotSet(const SnapshotSet&) = delete;
  SnapshotSet& operator=(const SnapshotSet&) = delete;

  std::vector<Snapshot> Snapshots;
  std::vector<Writer> Writers;
  bool Consistent = false;
  int Type = kVssBackupCopy;

  // BackupComplete, waited for, then release. A limit of 0 is the default
  // limit: completion after the commit deserves the same patience as any
  // other step. Does nothing once the set is finished.
  [[nodiscard]] base::Status Complete(base::Clock::duration limit, const VssProgress& progress = {});
  // AbortBackup and deletion of the set's shadow copies, then release.
  void Abort();
  bool Finished() const { return finished_; }

 private:
  friend base::Result<std::unique_ptr<SnapshotSet>> CreateSnapshotSet(const std::vector<std::string>&, int, bool,
                                                                       base::Clock::duration, const VssProgress&,
                                                                       const std::function<void()>&);
  SnapshotSet() = default;
  void release();
  std::unique_ptr<BackupComponents> bc_;
  bool finished_ = false;
};

// Takes one set of shadow copies of the volumes. backupType 0 is copy; a
// limit of 0 is 10 minutes per waiting step. A failed writer gives an
// ErrWriters error (AsErrWriters). Every failure aborts the set first.
[[nodiscard]] base::Result<std::unique_ptr<SnapshotSet>> CreateSnapshotSet(
    const std::vector<std::string>& volumes, int backupType, bool noWriters, base::Clock::duration limit,
    const VssProgress& progress = {}, const std::function<void()>& beforeSnapshot = {});

// Deletes one shadow copy: with the set's components, or (nullptr) with a
// fresh object in the all-shadow-copies context, for copies a killed run left.
[[nodiscard]] base::Status DeleteSnapshot(BackupComponents* components, const GUIDBytes& id);

}  // namespace quorvane::win
