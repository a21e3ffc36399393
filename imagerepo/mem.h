// A Backend held in memory: for tests, dry runs and measuring.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "imagerepo/backend.h"
#include "internal/base/clock.h"

namespace quorvane::imagerepo {

// What a FailCreate hook answers for a name: whether the create fails, and
// how many leading bytes stay stored as a torn write (negative: none).
struct FailAnswer {
  bool fail = false;
  int64_t keep = -1;
};

// Always shared by pointer; make one with NewMem. Members of a chain made by
// NewMemSharing read and write the objects of the chain's root, under the
// root's mutex and clock; NoRemove and FailCreate are the called member's own.
class Mem : public Backend, public std::enable_shared_from_this<Mem> {
 public:
  // The clock of stored objects (root only); none means the system clock.
  base::Clock* Clock = nullptr;
  bool NoRemove = false;
  // Simulated write failures, given the cleaned name.
  std::function<FailAnswer(std::string_view name)> FailCreate;

  bool CanRemove() override;
  // Every object is set under the root's mutex.
  bool ConcurrentCreates() override { return true; }
  Status Create(std::string_view name, std::span<const uint8_t> data) override;
  Result<std::vector<Entry>> List(std::string_view folder) override;
  Status ReadAt(std::string_view name, std::span<uint8_t> buf, int64_t offset) override;
  Result<Bytes> ReadFile(std::string_view name) override;
  Status Remove(std::string_view name) override;
  Result<Entry> Stat(std::string_view name) override;

 private:
  struct MemFile {
    Bytes data;
    TimePoint mod;
  };
  friend std::shared_ptr<Mem> NewMem();
  friend std::shared_ptr<Mem> NewMemSharing(std::shared_ptr<Mem> parent);
  Mem() = default;
  Mem& root();
  TimePoint now();

  std::mutex mu;
  std::map<std::string, MemFile> files;
  std::shared_ptr<Mem> parent;
};

std::shared_ptr<Mem> NewMem();
// A new member that shares every object of `parent`'s chain.
std::shared_ptr<Mem> NewMemSharing(std::shared_ptr<Mem> parent);

}  // namespace quorvane::imagerepo
