// The machine's shadow-copy service: writers as the machine description
// lists them, and shadow copies made by the machine layer (frozen sparse
// copies of the volumes' byte ranges).
#include <algorithm>
#include <map>

#include "internal/base/random.h"
#include "internal/image/win/standin/machine.h"
#include "internal/image/win/standin/shadow.h"
#include "internal/image/win/sys.h"
#include "internal/image/win/vss.h"

namespace quorvane::win {

namespace {

namespace machine = standin::machine;
namespace shadow = standin::shadow;

// An operation that is over before the caller gets it. Wait returns at once whatever the outcome
// was; the outcome itself comes from QueryStatus.
class DoneAsync : public VssAsync {
 public:
  explicit DoneAsync(HRESULT status) : status_(status) {}
  HRESULT Wait(uint32_t) override { return 0; }
  HRESULT QueryStatus(HRESULT& status) override {
    status = status_;
    return 0;
  }

 private:
  HRESULT status_;
};

HRESULT done(std::unique_ptr<VssAsync>& a, HRESULT status = kVssAsyncFinished) {
  a = std::make_unique<DoneAsync>(status);
  return 0;
}

// One backup session. Volumes gather in pending_ through AddToSnapshotSet, DoSnapshotSet copies
// them all in one call, and GetSnapshotProperties then finds a copy by the ID that
// AddToSnapshotSet handed out.
class MachineComponents : public BackupComponents {
 public:
  ~MachineComponents() override {
    // Shadow copies of these contexts do not outlive the object that made them.
    if (context_ != kVssCtxAll)
      for (const auto& c : copies_) (void)shadow::Remove(c.id);
  }
  HRESULT InitializeForBackup() override {
    auto m = machine::Load();
    if (!m) return static_cast<HRESULT>(0x80042302);
    // Writer metadata and writer status are both answered from this list, so the counts are 0
    // until this call has succeeded.
    writers_ = m->writers;
    return 0;
  }
  HRESULT SetContext(int32_t context) override {
    context_ = context;
    return 0;
  }
  HRESULT GatherWriterMetadata(std::unique_ptr<VssAsync>& a) override { return done(a); }
  HRESULT GetWriterMetadataCount(uint32_t& n) override {
    n = static_cast<uint32_t>(writers_.size());
    return 0;
  }
  HRESULT GetWriterMetadata(uint32_t i, std::unique_ptr<VssWriterMetadata>& md) override {
    if (i >= writers_.size()) return static_cast<HRESULT>(0x80070057);
    md = std::make_unique<VssWriterMetadata>();
    md->name = writers_[i].name;
    md->components.push_back(writers_[i].paths);
    return 0;
  }
  HRESULT SetBackupState(bool, bool, int, bool) override { return 0; }
  HRESULT StartSnapshotSet(GUIDBytes& id) override {
    base::SecureRandom(id);
    return 0;
  }
  HRESULT AddToSnapshotSet(const std::string& volume, GUIDBytes& id) override {
    bool ok = false;
    // `ok` starts false and is set only when the volume's information could be read, so an unknown
    // volume and an unsupported file system end in the same code.
    if (IsVolumeSupported(volume, ok) < 0 || !ok) return kVssVolumeNotSupported;
    base::SecureRandom(id);
    id[7] = static_cast<uint8_t>((id[7] & 0x0F) | 0x40);
    pending_.push_back({id, volume});
    return 0;
  }
  HRESULT PrepareForBackup(std::unique_ptr<VssAsync>& a) override { return done(a); }
  // Splits pending_ into two parallel lists for shadow::Make, which returns its copies in the
  // order of the volumes. That order is what lets index i below join a copy to its request.
  HRESULT DoSnapshotSet(std::unique_ptr<VssAsync>& a) override {
    std::vector<std::string> vols;
    std::vector<GUIDBytes> ids;
    for (const auto& p : pending_) {
      ids.push_back(p.first);
      vols.push_back(p.second);
    }
    auto made = shadow::Make(vols, ids);
    // The call itself still returns 0. A failed copy shows only in the status of the async object,
    // so callers must query it.
    if (!made) return done(a, kVssUnexpectedProviderError);
    for (size_t i = 0; i < made->size(); i++) {
      shadow::Copy c = (*made)[i];
      byRequest_[pending_[i].first] = c;
      copies_.push_back(c);
    }
    return done(a);
  }
  HRESULT GatherWriterStatus(std::unique_ptr<VssAsync>& a) override { return done(a); }
  HRESULT GetWriterStatusCount(uint32_t& n) override { return GetWriterMetadataCount(n); }
  HRESULT GetWriterStatus(uint32_t i, std::string& name, int& state, HRESULT& failure) override {
    if (i >= writers_.size()) return static_cast<HRESULT>(0x80070057);
    name = writers_[i].name;
    state = writers_[i].state;
    failure = writers_[i].failure;
    return 0;
  }
  HRESULT FreeWriterStatus() override { return 0; }
  // An ID from AddToSnapshotSet is not found here until DoSnapshotSet has made the copy.
  HRESULT GetSnapshotProperties(const GUIDBytes& id, std::string& device) override {
    auto it = byRequest_.find(id);
    if (it == byRequest_.end()) return kVssObjectNotFound;
    device = it->second.device;
    return 0;
  }
  HRESULT BackupComplete(std::unique_ptr<VssAsync>& a) override { return done(a); }
  HRESULT AbortBackup() override { return 0; }
  HRESULT DeleteSnapshots(const GUIDBytes& id, int32_t, bool, int32_t& deleted, GUIDBytes& nonDeleted) override {
    if (!shadow::Remove(id)) {
      nonDeleted = id;
      return kVssObjectNotFound;
    }
    // Forgets the copy so that the destructor does not try to remove it a second time.
    std::erase_if(copies_, [&](const shadow::Copy& c) { return c.id == id; });
    deleted = 1;
    return 0;
  }
  // A volume on another file system is a successful answer with `supported` false; the error code
  // is for volumes whose information cannot be read.
  HRESULT IsVolumeSupported(const std::string& volume, bool& supported) override {
    auto info = sys::VolumeInformation(volume);
    if (!info) return kVssObjectNotFound;
    supported = info->fs == "NTFS" || info->fs == "ReFS";
    return 0;
  }

 private:
  std::vector<machine::WriterSpec> writers_;
  // With this default, copies are removed together with the object unless SetContext chooses
  // kVssCtxAll.
  int32_t context_ = kVssCtxBackup;
  std::vector<std::pair<GUIDBytes, std::string>> pending_;
  std::map<GUIDBytes, shadow::Copy> byRequest_;
  // The copies the destructor still has to remove; DeleteSnapshots takes entries out.
  std::vector<shadow::Copy> copies_;
};

class MachineApi : public VssApi {
 public:
  // An empty text means VSS can be used. A description that fails to load also gives the empty
  // text, and InitializeForBackup then reports that failure.
  std::string NoVSSReason() override {
    auto m = machine::Load();
    if (m && m->noVss) return "vss: this Windows has no VSS";
    return "";
  }
  bool HasBackupApi() override { return true; }
  HRESULT CreateBackupComponents(std::unique_ptr<BackupComponents>& out) override {
    // Each caller gets its own session, so pending volumes and copies are not shared between
    // backups.
    out = std::make_unique<MachineComponents>();
    return 0;
  }
  HRESULT CoInitializeEx() override { return 0; }
  HRESULT CoInitializeSecurity() override { return 0; }
  void CoUninitialize() override {}
  base::Clock& Clock() override { return base::RealClock(); }
};

}  // namespace

std::shared_ptr<VssApi> MachineVss() { return std::make_shared<MachineApi>(); }

}  // namespace quorvane::win
