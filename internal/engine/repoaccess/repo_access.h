// How every operation reaches a repository: the target opened as a store,
// reads retried by reopening the target, objects under "image/", a local
// cache in the state folder; the key set from the request's key text; and
// repository errors as plugin failures.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "imagerepo/backend.h"
#include "imagerepo/keys.h"
#include "imagerepo/verify.h"
#include "internal/archive/target.h"
#include "internal/base/clock.h"
#include "internal/engine/protocol/protocol.h"

namespace quorvane::repoaccess {

// Opens the target anew. The backend it gives is closed when its last user
// lets go of it, so a reopening never closes a backend under a running read.
using OpenFunction = std::function<base::Result<std::shared_ptr<imagerepo::Backend>>()>;

class ResilientBackend : public imagerepo::Backend {
 public:
  // Opens at once; a failure of that first open is returned.
  static base::Result<std::shared_ptr<ResilientBackend>> newResilientWith(
      OpenFunction open, bool canRemove, base::Clock& clock = base::RealClock(),
      std::chrono::nanoseconds pause = std::chrono::seconds(1),
      std::chrono::nanoseconds patience = std::chrono::seconds(120));

  bool CanRemove() override { return canRemove_; }
  // As the target's current backend says; a reopened one is of the same store.
  bool ConcurrentCreates() override;
  base::Status Create(std::string_view name, std::span<const uint8_t> data) override;
  base::Status CreateParts(std::string_view name, std::span<const std::span<const uint8_t>> parts) override;
  base::Result<std::vector<imagerepo::Entry>> List(std::string_view folder) override;
  base::Status ReadAt(std::string_view name, std::span<uint8_t> buf, int64_t offset) override;
  base::Result<base::Bytes> ReadFile(std::string_view name) override;
  base::Status Remove(std::string_view name) override;
  base::Result<imagerepo::Entry> Stat(std::string_view name) override;
  base::Result<int64_t> RemoveTemporaries(std::string_view folder, imagerepo::TimePoint before) override;

  // Lets go of the current backend; it closes once no call uses it.
  void close();
  // How often the target was opened (the first open included).
  uint64_t generation();

 private:
  ResilientBackend(OpenFunction open, bool canRemove, base::Clock& clock, std::chrono::nanoseconds pause,
                   std::chrono::nanoseconds patience);
  std::pair<std::shared_ptr<imagerepo::Backend>, uint64_t> current();
  base::Status reopen(std::optional<uint64_t> gen);
  template <class R>
  R read(const std::function<R(imagerepo::Backend&)>& call);

  OpenFunction open_;
  bool canRemove_;
  base::Clock& clock_;
  std::chrono::nanoseconds pause_, patience_;
  std::mutex mu_;
  std::shared_ptr<imagerepo::Backend> b_;
  uint64_t gen_ = 0;
};

// Opens the target as a retrying backend (reads survive short failures by
// reopening the target).
base::Result<std::shared_ptr<ResilientBackend>> newResilient(bool canRemove, const archive::Target& t);

// An opened repository: the outer backend and the function that closes it,
// to be called once when the operation is done.
struct OpenedRepo {
  std::shared_ptr<imagerepo::Backend> backend;
  std::function<void()> close;
};
// Opens the repository at the target: retries, the "image/" prefix and,
// with a state folder, the local cache "cache-<12 hex digits>" in it.
base::Result<OpenedRepo> openRepo(const std::string& stateDir, const archive::Target& t);

// The 12 hexadecimal digits of a target's cache folder name ("cache-" + these).
std::string cacheKey(const std::string& type, const std::string& host, const std::string& path,
                     const std::string& username);
inline std::string cacheKey(const archive::Target& t) { return cacheKey(t.Type, t.Host, t.Path, t.Username); }

// The key set of key version 1 from the request's key text.
base::Result<std::shared_ptr<const imagerepo::Keys>> keysFor(std::string_view keyText);

// What a check found wrong with a point: up to three parts ("2 damaged
// blocks", "1 missing blocks", "references do not match"), sorted and
// joined with ", ".
std::string describeDamage(const imagerepo::VerifyResult& r);

// A repository error as a plugin failure, by the error's own identity; the
// error stays reachable as its cause.
base::Error repoFailure(const base::Error& err);

}  // namespace quorvane::repoaccess
