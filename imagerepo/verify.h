// Point verification: every block a restore point needs is read back in
// planned runs, opened and checked against its ID, and the point's signed
// reference list is compared with its manifest.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "imagerepo/backend.h"
#include "imagerepo/blocktable.h"
#include "imagerepo/index.h"
#include "imagerepo/keys.h"
#include "internal/base/clock.h"
#include "internal/base/json.h"

namespace quorvane::imagerepo {

struct PointFile;  // point.h

struct VerifyOptions {
  int Workers = 0;  // parallel readers; below 1 means 4
  // Blocks done, bytes done, blocks in total; at most once a second.
  std::function<void(int64_t blocks, int64_t bytes, int64_t total)> Progress;
  // A stop request cancels the check ("repo: cancelled").
  std::stop_token Stop;
  // Paces the progress reports and the tests whether the repository is gone.
  base::Clock* Clock = &base::BootClock();
  // The manifests listed before (ListPoints), so that checking many points
  // lists them once; null lists them for this point.
  const std::vector<PointFile>* Listed = nullptr;
};

struct VerifyResult {
  int64_t Blocks = 0;  // blocks that opened correctly
  int64_t Bytes = 0;   // their plain lengths
  // Located blocks whose stored bytes do not open (damaged, or not the
  // block of their ID), sorted by ID.
  std::vector<ID> Bad;
  // Blocks no index entry locates, sorted by ID.
  std::vector<ID> Missing;
  // The reference list is missing, damaged or not the manifest's, one of its
  // segment-ID objects cannot be read, it does not cover what the manifest
  // reaches, or the manifest reaches an intact block as another kind than
  // it is stored as.
  bool RefsMismatch = false;

  bool OK() const { return Bad.empty() && Missing.empty() && !RefsMismatch; }
};

// The ID lists are not written.
inline auto JsonFieldsOf(const VerifyResult*) {
  using base::JsonField;
  return std::tuple{JsonField{"blocks", &VerifyResult::Blocks}, JsonField{"bytes", &VerifyResult::Bytes},
                    JsonField{"refsMismatch", &VerifyResult::RefsMismatch}};
}
base::OrderedJson ToJson(const VerifyResult& r);

// One block to check. `kind` is what the point's structure says (0 for the
// blocks only its reference list names); the block is opened as the kind
// its location in the index gives.
struct BlockTodo {
  uint8_t kind = 0;
  imagerepo::ID id;
  Loc loc;  // empty pack name: the index does not locate it
};

// One planned read of neighbouring blocks of one pack.
struct PackRun {
  std::string pack;
  uint32_t offset = 0;
  int64_t length = 0;
  std::span<BlockTodo> blocks;  // in offset order

  // The run's bytes, read whole into `buf` (grown when too small); nothing
  // when the run has no pack, fewer than two blocks, or the read fails.
  std::optional<std::span<const uint8_t>> read(Backend& b, Bytes& buf) const;
};

// Blocks of one pack at most this far apart are read in one run ...
inline constexpr int64_t kRunGap = 256 * 1024;
// ... of at most this many bytes.
inline constexpr int64_t kRunMax = 8 * 1024 * 1024;

// Fills in every block's location and plans the reads; `todo` is reordered
// (blocks without a location first, then by pack and offset), and every run
// covers a contiguous stretch of it.
std::vector<PackRun> planRuns(Index& index, std::vector<BlockTodo>& todo);

// Verifies one point. The point's error (ErrPointNotFound, say) comes back
// unchanged; a repository that vanished during the check gives ErrGone, a
// cancelled check "repo: cancelled". A block is counted bad only when its
// stored bytes are proven wrong; a storage error that persists fails the
// check instead.
[[nodiscard]] Result<VerifyResult> VerifyPointWith(std::shared_ptr<Backend> b, std::shared_ptr<const KeyRing> ring,
                                                   std::shared_ptr<Index> index, std::string_view point,
                                                   std::string_view device, VerifyOptions opts);

}  // namespace quorvane::imagerepo
