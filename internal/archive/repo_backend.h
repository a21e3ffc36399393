// The repository's storage on an opened Store, and write pacing.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <vector>

#include "imagerepo/backend.h"
#include "internal/archive/store.h"
#include "internal/base/clock.h"

namespace quorvane::archive {

inline constexpr base::Sentinel ErrNoOffsetReads{"archive: the store cannot read at an offset"};

// Makes a Store into the repository's Backend: folders made as objects need
// them, create-once with the repository's "exists" error, reads at offsets
// through a cache of open readers, removal only where the target allows it,
// and the repository's "not found" for every missing object.
class RepoBackend : public imagerepo::Backend {
 public:
  // The cache keeps at most this many readers beside those in use.
  static constexpr size_t kMaxOpen = 32;

  RepoBackend(std::unique_ptr<Store> s, bool canRemove);
  // Closes what Close has not.
  ~RepoBackend() override;
  RepoBackend(const RepoBackend&) = delete;
  RepoBackend& operator=(const RepoBackend&) = delete;

  bool CanRemove() override;
  Status Create(std::string_view name, std::span<const uint8_t> data) override;
  Result<std::vector<imagerepo::Entry>> List(std::string_view dir) override;
  Status ReadAt(std::string_view name, std::span<uint8_t> buf, int64_t off) override;
  Result<base::Bytes> ReadFile(std::string_view name) override;
  Status Remove(std::string_view name) override;
  Result<imagerepo::Entry> Stat(std::string_view name) override;

  // Closes every cached reader, then the store; the store's close error.
  // A reader that a read is using at that moment is closed when it ends.
  [[nodiscard]] Status Close();

 private:
  struct openFile {
    std::shared_ptr<ReadCloser> f;
    ReaderAt* at = nullptr;  // the reader's offset reads, if it has them
    int users = 0;
    bool retired = false;  // out of the cache; closed when users reaches 0
  };
  using entry = std::shared_ptr<openFile>;

  [[nodiscard]] Result<entry> handle(const std::string& name);
  void release(const entry& e);
  void forget(const std::string& name);
  void closeReaders();

  std::unique_ptr<Store> s;
  const bool canRemove;
  std::mutex mu;                      // guards dirs, open, closed
  std::set<std::string> dirs;         // folders made (or found) by this backend
  std::map<std::string, entry> open;  // the cache of open readers
  bool closed = false;
};

// The repository backend on an opened store; canRemove is set for local
// folders and network shares only.
std::unique_ptr<RepoBackend> NewBackend(std::unique_ptr<Store> s, bool canRemove);

// A limit on the average write rate: Wait before each write.
struct Pace {
  int64_t perSecond = 0;  // bytes per second; 0: no limit
  TimePoint start{};      // the first Wait; zero until then
  int64_t sent = 0;       // bytes announced so far
  base::Clock* clock = &base::RealClock();

  // Announces n bytes about to be written and sleeps until the average rate
  // since the first Wait is within the limit. Idle time counts as credit.
  void Wait(int64_t n, std::stop_token stop = {});
};

// Counts the bytes written through it.
struct CountWriter : Writer {
  Writer* W = nullptr;
  int64_t N = 0;

  CountWriter() = default;
  explicit CountWriter(Writer& w) : W(&w) {}
  // What W returns; N grows by what W wrote, also on an error.
  IoResult Write(std::span<const uint8_t> p) override;
};

}  // namespace quorvane::archive
