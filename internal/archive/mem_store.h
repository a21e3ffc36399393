// A Store held in memory: a target without a disk, for tests and dry runs.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "internal/archive/store.h"
#include "internal/base/clock.h"

namespace quorvane::archive {

// Behaves as the local-folder store does: real folders that MkdirAll makes,
// exclusive creates that fail at once for an existing name, listings sorted
// by name. A writer's bytes appear under their name only when it closes.
// Readers keep the bytes they opened, also after a Remove.
class MemStore : public Store {
 public:
  // New empty storage; modification times come from the clock.
  explicit MemStore(base::Clock& clock = base::RealClock());
  // A second store over the same storage.
  std::unique_ptr<MemStore> Share() const;

  Status Close() override;
  // Every change is made under the tree's mutex.
  bool ConcurrentCreates() const override { return true; }
  Result<std::unique_ptr<WriteCloser>> Create(std::string_view rel) override;
  bool Exists(std::string_view rel) override;
  Result<std::vector<FileInfo>> List(std::string_view rel) override;
  Status MkdirAll(std::string_view rel) override;
  Result<std::unique_ptr<ReadCloser>> Open(std::string_view rel) override;
  Status Remove(std::string_view rel) override;
  Status RemoveEmptyDir(std::string_view rel) override;
  Result<FileInfo> Stat(std::string_view rel) override;

  struct Node {
    bool dir = false;
    std::shared_ptr<const base::Bytes> data;
    TimePoint mod{};
  };
  struct Tree {
    explicit Tree(base::Clock& c) : clock(c) {}
    base::Clock& clock;
    std::mutex mu;
    std::map<std::string, Node> nodes;  // cleaned path: file or folder; the root is implicit
  };

 private:
  explicit MemStore(std::shared_ptr<Tree> t) : t_(std::move(t)) {}
  std::shared_ptr<Tree> t_;
};

}  // namespace quorvane::archive
