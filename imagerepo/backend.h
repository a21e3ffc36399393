// The storage contract of the repository: named objects written once and
// never changed in place, and the repository's fixed error values.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/error.h"

namespace quorvane::imagerepo {

using base::Bytes;
using base::Result;
using base::Status;
using TimePoint = std::chrono::system_clock::time_point;

// The repository's error values. Callers compare them by identity
// (err.Is(ErrFileNotFound)); every backend returns them unwrapped.
inline constexpr base::Sentinel ErrFileExists{"repo: file exists"};
inline constexpr base::Sentinel ErrFileNotFound{"repo: file not found"};
inline constexpr base::Sentinel ErrFileShort{"repo: file shorter than expected"};
inline constexpr base::Sentinel ErrNotPermitted{"repo: not permitted"};
inline constexpr base::Sentinel ErrDamaged{"repo: stored data is damaged"};
inline constexpr base::Sentinel ErrKeyVersion{"repo: key version not available"};
inline constexpr base::Sentinel ErrBlockMissing{"repo: block not in the repository"};
inline constexpr base::Sentinel ErrPointNotFound{"repo: point not found or damaged"};
inline constexpr base::Sentinel ErrNotSigned{"repo: references not signed by the device"};
inline constexpr base::Sentinel ErrOtherDevice{"repo: the repository belongs to another device"};
inline constexpr base::Sentinel ErrLocked{"repo: the repository is locked by another task"};
inline constexpr base::Sentinel ErrChanged{"repo: the repository changed during the backup; run it again"};
inline constexpr base::Sentinel ErrGone{"repo: the repository is not there any more"};
inline constexpr base::Sentinel ErrCopyCancelled{"repo: copy cancelled"};

// A prune stopped by one of its safety rules. It travels as the detail of
// an Error whose text is "repo: prune stopped: <reason>"; callers recognise
// it with err.Detail<ErrPruneStopped>().
struct ErrPruneStopped {
  // The limit on how much one run may remove is a safety stop, not damage;
  // callers answer it apart from the other stops.
  enum class StopKind { Other, DeletionLimit };
  std::string Reason;
  StopKind Kind = StopKind::Other;
  // The error carrying this stop.
  base::Error AsError() const;
};

// One stored object. ModTime comes from the storage's own clock: every age
// the repository measures is a difference of two such times.
struct Entry {
  std::string Name;  // full slash path below the backend's root, no leading slash
  int64_t Size = 0;
  TimePoint ModTime{};
  bool operator==(const Entry&) const = default;
};

// What the repository needs of its storage. Every operation may be called
// from several tasks at once. The error values above pass through unchanged;
// ErrFileNotFound and ErrNotPermitted are final answers that no retry repeats.
class Backend {
 public:
  virtual ~Backend() = default;

  // Whether Remove is allowed.
  virtual bool CanRemove() = 0;
  // Whether creates from several tasks at once are both safe and worth it
  // on this storage: each lands whole under its own name, fan-out folders
  // made at once included. Where a storage is not known to take them, a
  // writer of many objects lets its creates take turns.
  virtual bool ConcurrentCreates() { return false; }
  // Stores a new object with exactly these bytes; an existing name fails
  // with ErrFileExists and the stored object stays as it was. Folders of the
  // name are made as needed.
  [[nodiscard]] virtual Status Create(std::string_view name, std::span<const uint8_t> data) = 0;
  // Create of the parts one after the other, for an object held in pieces
  // (a pack of sealed blocks), so that it is never joined in memory where
  // the storage can take it piece by piece. The default joins the parts and
  // calls Create, so a wrapper that only overrides Create stays in charge
  // of every create; a wrapper overrides this too only to pass the pieces on.
  [[nodiscard]] virtual Status CreateParts(std::string_view name, std::span<const std::span<const uint8_t>> parts);
  // The objects directly inside one folder, each named folder + "/" + base.
  // A missing folder lists as empty. The order is not part of the contract.
  [[nodiscard]] virtual Result<std::vector<Entry>> List(std::string_view folder) = 0;
  // Fills the whole buffer from the offset on, or fails; fewer bytes than
  // asked is never a success. Missing: ErrFileNotFound.
  [[nodiscard]] virtual Status ReadAt(std::string_view name, std::span<uint8_t> buf, int64_t offset) = 0;
  // The whole object. Missing: ErrFileNotFound.
  [[nodiscard]] virtual Result<Bytes> ReadFile(std::string_view name) = 0;
  // Forbidden: ErrNotPermitted; missing: ErrFileNotFound.
  [[nodiscard]] virtual Status Remove(std::string_view name) = 0;
  // Missing: ErrFileNotFound.
  [[nodiscard]] virtual Result<Entry> Stat(std::string_view name) = 0;
  // Removes from one folder the temporaries of creates that never finished
  // (a writer that died mid-upload) last changed before `before`, measured
  // by the storage's clock; objects are never touched. The count removed.
  // A storage whose creates leave no temporaries has none. Forbidden where
  // Remove is.
  [[nodiscard]] virtual Result<int64_t> RemoveTemporaries(std::string_view folder, TimePoint before) {
    (void)folder;
    (void)before;
    return int64_t{0};
  }
};

// Passes every call on to the backend it wraps. Every wrapper of a backend
// derives from it and overrides only what it changes.
class ForwardingBackend : public Backend {
 public:
  explicit ForwardingBackend(std::shared_ptr<Backend> next) : next_(std::move(next)) {}

  bool CanRemove() override { return next_->CanRemove(); }
  bool ConcurrentCreates() override { return next_->ConcurrentCreates(); }
  Status Create(std::string_view name, std::span<const uint8_t> data) override { return next_->Create(name, data); }
  Result<std::vector<Entry>> List(std::string_view folder) override { return next_->List(folder); }
  Status ReadAt(std::string_view name, std::span<uint8_t> buf, int64_t offset) override {
    return next_->ReadAt(name, buf, offset);
  }
  Result<Bytes> ReadFile(std::string_view name) override { return next_->ReadFile(name); }
  Status Remove(std::string_view name) override { return next_->Remove(name); }
  Result<Entry> Stat(std::string_view name) override { return next_->Stat(name); }
  Result<int64_t> RemoveTemporaries(std::string_view folder, TimePoint before) override {
    return next_->RemoveTemporaries(folder, before);
  }

 protected:
  std::shared_ptr<Backend> next_;
};

// The largest object of each kind that is read whole. Sizes come from the
// storage and are checked before anything is allocated; far above what the
// repository writes, far below what would exhaust memory.
inline constexpr int64_t kMaxLockObject = int64_t{64} << 10;        // locks/, pins/
inline constexpr int64_t kMaxConfigObject = int64_t{64} << 10;      // conf/
inline constexpr int64_t kMaxRefsObject = int64_t{16} << 20;        // refs/
inline constexpr int64_t kMaxManifestObject = int64_t{64} << 20;    // points/
inline constexpr int64_t kMaxBadObject = int64_t{64} << 20;         // bad/
inline constexpr int64_t kMaxCondemnedObject = int64_t{256} << 20;  // prune/*.condemned
inline constexpr int64_t kMaxSegsObject = int64_t{512} << 20;       // segs/
inline constexpr int64_t kMaxIndexObject = int64_t{1} << 30;        // index/

// Reads a whole object of the size its listing gave, refusing one larger
// than `cap` before reading and one that reads back larger: ErrDamaged.
[[nodiscard]] Result<Bytes> readCapped(Backend& b, const Entry& listed, int64_t cap);
// The same for an object known by name: its size is asked of the storage
// first (Stat), so a missing object is ErrFileNotFound from the storage
// itself, whatever a wrapper may keep.
[[nodiscard]] Result<Bytes> readCapped(Backend& b, std::string_view name, int64_t cap);

// Cleans an object name: backslashes become slashes, repeated slashes fold,
// "." parts and a trailing slash go. A name holding ".." anywhere, or naming
// the root, is invalid ("repo: invalid name <name as given>").
[[nodiscard]] Result<std::string> CleanName(std::string_view name);

// Convenience for callers holding text.
inline std::span<const uint8_t> AsBytes(std::string_view s) { return base::AsBytes(s); }

}  // namespace quorvane::imagerepo
