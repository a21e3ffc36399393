// The block pipeline of an image backup: which blocks of a stream hold
// data (allocations), how a stream is read from a device (once, or until
// two reads agree), the progress counter of a run, and `pumpWith`, which
// reads the used blocks, hashes and seals them on worker tasks and hands
// them to the backup writer in block order.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "imagerepo/keys.h"
#include "imagerepo/manifest.h"
#include "imagerepo/writer.h"
#include "internal/base/reader_at.h"
#include "internal/base/clock.h"
#include "internal/engine/protocol/progress.h"
#include "internal/engine/protocol/protocol.h"
#include "internal/image/win/device.h"

namespace quorvane::pipeline {

using protocol::ProgressCounter;

inline constexpr int64_t kBlockSize = 1 << 20;
inline constexpr int64_t kUnitSize = 4096;
inline constexpr int kUnits = kBlockSize / kUnitSize;  // units per block

// The number of blocks of a stream of `size` bytes, and the length of block i.
inline int64_t blockCount(int64_t size) { return size <= 0 ? 0 : (size + kBlockSize - 1) / kBlockSize; }
inline int64_t blockLength(int64_t size, int64_t i) {
  int64_t left = size - i * kBlockSize;
  return left < kBlockSize ? left : kBlockSize;
}

// One bit per 4 KiB unit of a block, bit u%8 of byte u/8.
using BlockMask = std::array<uint8_t, kUnits / 8>;

// What an allocation says of one block.
struct BlockUse {
  bool used = false;
  // With a mask only: sets the bytes of the block's free clusters to zero.
  std::optional<BlockMask> mask;
  std::function<void(std::span<uint8_t>)> clear;

  static BlockUse Whole() {
    BlockUse u;
    u.used = true;
    return u;
  }
};

// Which blocks of a stream hold data. Read by several tasks at once.
class Allocation {
 public:
  virtual ~Allocation() = default;
  virtual BlockUse block(int64_t i, int64_t length) const = 0;
};

// Every block used, without mask.
class FullAllocation final : public Allocation {
 public:
  BlockUse block(int64_t, int64_t) const override { return BlockUse::Whole(); }
};

// The allocation of an NTFS volume: its cluster bitmap minus the excluded
// extents. Bytes past the last cluster always count as used.
class BitmapAllocation final : public Allocation {
 public:
  BlockUse block(int64_t i, int64_t length) const override;
  // Whether cluster c counts as used: beyond the cluster count, or beyond
  // the bytes the bitmap holds, it does.
  bool inUse(int64_t c) const;

  std::vector<uint8_t> bitmap;
  int64_t clusters = 0;
  int64_t clusterSize = 0;
  int64_t size = 0;
  int64_t used = 0;  // bytes that count as used
};

// Copies the bitmap, clears the excluded extents (cut at the cluster
// count) and counts the used bytes. A cluster size that is not a power of
// two from 512 bytes to 2 MiB is damage and fails.
[[nodiscard]] base::Result<BitmapAllocation> newBitmapAllocation(std::span<const uint8_t> bitmap, int64_t clusters,
                                                                 int64_t clusterSize, int64_t size,
                                                                 std::span<const win::Extent> excluded);

// A source of a stream's bytes by offset: the one positional reader, so a
// device, a stored stream and an NTFS source hand over as they are.
using VolumeReader = base::ReaderAt;

// A device read at `base` plus the offset: shadow copies and locked
// volumes, which do not change while they are read. A device opened
// without buffering moves whole units of `align` bytes into memory aligned
// to them: a request that is not so (a stream's short last block) goes
// through a buffer of its own.
class DeviceReader final : public base::ReaderAt {
 public:
  DeviceReader(win::Device& d, int64_t base, int64_t align = 1)
      : d_(d), base_(base), align_(align < 1 ? 1 : align) {}
  base::Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t offset) const override;

 private:
  win::Device& d_;
  int64_t base_;
  int64_t align_;
};

// A live source read at `base` plus the offset until two reads agree:
// at most 5 attempts, 200 ms apart.
class StableReader final : public base::ReaderAt {
 public:
  StableReader(const base::ReaderAt& r, int64_t base, base::Clock& clock = base::RealClock())
      : r_(r), base_(base), clock_(clock) {}
  base::Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t offset) const override;

 private:
  const base::ReaderAt& r_;
  int64_t base_;
  base::Clock& clock_;
};

// The worker limit of this process's backup (0: none).
void setWorkerLimit(int limit);
// The worker tasks of a pipeline on a computer of `processors` processors:
// at most 8, fewer under the limit.
int pipelineWorkers(int processors);
int pipelineWorkers();

// Takes block i over from the previous point: its entry, or none to read it.
using ReuseFunction = std::function<std::optional<imagerepo::BlockEntry>(int64_t i)>;

// What one stream's pipeline works with besides the reader and the allocation.
struct PumpTarget {
  PumpTarget(imagerepo::StreamWriter& s, const imagerepo::Keys& k, imagerepo::Writer& w, ProgressCounter& c,
             std::string detail, std::stop_token cancel)
      : stream(s), keys(k), writer(w), progress(c), detail(std::move(detail)), cancel(std::move(cancel)) {}
  imagerepo::StreamWriter& stream;
  const imagerepo::Keys& keys;
  imagerepo::Writer& writer;
  ProgressCounter& progress;
  std::string detail;            // names the stream in progress lines and errors
  std::stop_token cancel;        // the request's cancel line
  ReuseFunction reuse;           // none: every used block is read
  int64_t* reused = nullptr;     // raised per block taken over (change detection)
  int workers = 0;               // 0: pipelineWorkers()
};

// Saves a stream of `size` bytes: the used blocks are read in order, hashed
// and sealed on worker tasks and put in block order. A failure on the
// writer's side stops the reading and the workers at once. The error is a
// failure of the plugin ("provider_error", "cancelled", "internal", or a
// repository failure).
[[nodiscard]] base::Status pumpWith(PumpTarget t, const VolumeReader& r, int64_t size, const Allocation& alloc);

// Saves a raw area of a disk from the device, read until two reads agree.
[[nodiscard]] base::Status saveRaw(imagerepo::Writer& w, const imagerepo::Keys& keys, const std::string& name,
                                   const std::string& devicePath, int64_t offset, int64_t length, ProgressCounter& c,
                                   std::stop_token cancel);

}  // namespace quorvane::pipeline
