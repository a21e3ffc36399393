// The repository's storage on an opened Store: the one place where the
// stores (internal/archive), which know nothing of the repository, meet
// the repository's Backend. A library of its own, so programs that only
// reach storage targets (the console) link no repository code.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "imagerepo/backend.h"
#include "internal/archive/store.h"

namespace quorvane::repobackend {

using archive::ReadCloser;
using archive::OffsetReader;
using archive::Store;
using base::Result;
using base::Status;

inline constexpr base::Sentinel ErrNoOffsetReads{"archive: the store cannot read at an offset"};

// Makes a Store into the repository's Backend: folders made as objects need
// them, create-once with the repository's "exists" error, reads at offsets
// through a cache of open readers, removal only where the target allows it,
// and the repository's "not found" for every missing object.
class StoreBackend : public imagerepo::Backend {
 public:
  // The cache keeps at most this many readers beside those in use.
  static constexpr size_t kMaxOpen = 32;

  StoreBackend(std::unique_ptr<Store> s, bool canRemove);
  // Closes what Close has not.
  ~StoreBackend() override;
  StoreBackend(const StoreBackend&) = delete;
  StoreBackend& operator=(const StoreBackend&) = delete;

  bool CanRemove() override;
  // As the store says: the folders this backend has made are kept under its
  // mutex, and two tasks making one folder at once is harmless.
  bool ConcurrentCreates() override;
  Status Create(std::string_view name, std::span<const uint8_t> data) override;
  Status CreateParts(std::string_view name, std::span<const std::span<const uint8_t>> parts) override;
  Result<std::vector<imagerepo::Entry>> List(std::string_view dir) override;
  Status ReadAt(std::string_view name, std::span<uint8_t> buf, int64_t off) override;
  Result<base::Bytes> ReadFile(std::string_view name) override;
  Status Remove(std::string_view name) override;
  Result<imagerepo::Entry> Stat(std::string_view name) override;
  Result<int64_t> RemoveTemporaries(std::string_view dir, imagerepo::TimePoint before) override;

  // Closes every cached reader, then the store; the store's close error.
  // A reader that a read is using at that moment is closed when it ends.
  [[nodiscard]] Status Close();

 private:
  struct OpenFile {
    std::shared_ptr<ReadCloser> f;
    OffsetReader* at = nullptr;  // the reader's offset reads, if it has them
    int users = 0;
    bool retired = false;  // out of the cache; closed when users reaches 0
  };
  using OpenHandle = std::shared_ptr<OpenFile>;

  [[nodiscard]] Result<OpenHandle> handle(const std::string& name);
  void release(const OpenHandle& e);
  void forget(const std::string& name);
  void closeReaders();

  std::unique_ptr<Store> s;
  const bool canRemove;
  std::mutex mu;                      // guards dirs, open, closed
  std::set<std::string> dirs;         // folders made (or found) by this backend
  std::map<std::string, OpenHandle> open;  // the cache of open readers
  bool closed = false;
};

// The repository backend on an opened store; canRemove is set for local
// folders and network shares only.
std::unique_ptr<StoreBackend> NewBackend(std::unique_ptr<Store> s, bool canRemove);

// The backend a local target gets in production: the one above on the
// local store at root, a folder of this machine, which is made first as
// set-up makes a target's folder. For the tools, benchmarks and tests that
// must run what production runs.
[[nodiscard]] Result<std::shared_ptr<StoreBackend>> NewLocalBackend(const std::string& root, bool canRemove = true);

}  // namespace quorvane::repobackend
