/*
 * Copies a volume or a raw area into a repository stream block by block. A reading task asks the
 * allocation which blocks hold data, reads those through a VolumeReader and blanks their free
 * clusters; workers compute block IDs and seal what the repository lacks; the writer side puts the
 * results into the stream. Block buffers circulate between these stages through a locked pool.
 * Errors of the reading and the writing side are kept apart until the run ends, when cancellation,
 * the writer's failure and the read error are looked at in that order.
 */
#include "internal/engine/pipeline/pipeline.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <thread>

#include "internal/base/ordered_pool.h"
#include "internal/base/queue.h"
#include "internal/engine/pipeline/buffer_pool.h"
#include "internal/engine/protocol/codes.h"
#include "internal/engine/repoaccess/repo_access.h"

using namespace quorvane::protocol;
using namespace quorvane::repoaccess;
using quorvane::base::OrderedJob;
using quorvane::base::runOrdered;


namespace quorvane::pipeline {

using base::Bytes;
using imagerepo::BlockEntry;

// ---- allocations ----

bool BitmapAllocation::inUse(int64_t c) const {
  // Out of range counts as used, so doubtful space is copied rather than skipped.
  if (c < 0 || c >= clusters) return true;
  auto byte = static_cast<uint64_t>(c) / 8;
  if (byte >= bitmap.size()) return true;  // a bitmap shorter than its count keeps the rest
  return (bitmap[byte] >> (c % 8)) & 1;
}

// Builds a mask with one bit per unit of block i, of which n bytes exist. A unit is used as soon
// as one cluster touching it is, so the inner loop stops at the first hit.
BlockUse BitmapAllocation::block(int64_t i, int64_t n) const {
  const int64_t a = i * kBlockSize;
  // Clusters smaller than a unit are each probed; larger ones need one probe per unit, as several
  // units then share a cluster.
  const int64_t step = std::min<int64_t>(clusterSize, kUnitSize);
  BlockMask mask{};
  int examined = 0, usedUnits = 0;
  for (int u = 0; u < kUnits && u * kUnitSize < n; u++) {
    examined++;
    const int64_t end = std::min<int64_t>(u * kUnitSize + kUnitSize, n);
    for (int64_t d = u * kUnitSize; d < end; d += step) {
      if (inUse((a + d) / clusterSize)) {
        mask[u / 8] |= uint8_t(1u << (u % 8));
        usedUnits++;
        break;
      }
    }
  }
  // No used unit, or an n of 0: pumpWith neither reads nor stores such a block.
  if (usedUnits == 0) return {};
  if (usedUnits == examined) return BlockUse::Whole();
  BlockUse use = BlockUse::Whole();
  use.mask = mask;
  // The function captures this, so the allocation must outlive each job that carries it.
  use.clear = [this, a](std::span<uint8_t> buf) {
            const int64_t L = static_cast<int64_t>(buf.size());
            for (int64_t s = 0; s < L; s += clusterSize) {
              const int64_t c = (a + s) / clusterSize;
              if (c < clusters && !inUse(c)) {
                // The min keeps the last cluster inside a short block: with 4096-byte clusters and
                // 10000 bytes, the step at 8192 clears 1808 bytes.
                std::memset(buf.data() + s, 0, static_cast<size_t>(std::min(s + clusterSize, L) - s));
              }
            }
          };
  return use;
}

base::Result<BitmapAllocation> newBitmapAllocation(std::span<const uint8_t> bitmap, int64_t clusters,
                                                   int64_t clusterSize, int64_t size,
                                                   std::span<const win::Extent> excluded) {
  // Later code divides by the cluster size and steps loops by it, so zero or a negative size must
  // not get past here.
  if (clusterSize < 512 || clusterSize > (2 << 20) || !std::has_single_bit(static_cast<uint64_t>(clusterSize))) {
    return base::Failf(fmt::format("the volume's cluster size {} cannot be", clusterSize));
  }
  if (clusters < 0 || size < 0) return base::Failf("the volume's cluster count cannot be");
  BitmapAllocation a;
  a.bitmap.assign(bitmap.begin(), bitmap.end());
  a.clusters = clusters;
  a.clusterSize = clusterSize;
  a.size = size;
  // Clusters of excluded extents are marked free in the copied bitmap, so their contents are not
  // saved. Extents that are empty or start outside the volume are ignored.
  for (const auto& e : excluded) {
    if (e.Lcn < 0 || e.Length <= 0 || e.Lcn >= clusters) continue;
    // Capping the length before adding keeps the sum from overflowing: Lcn 10 with a huge length
    // on 100 clusters gives 10 + 90 = 100.
    const int64_t end = std::min(clusters, e.Lcn + std::min(e.Length, clusters - e.Lcn));
    for (int64_t c = e.Lcn; c < end; c++) {
      auto byte = static_cast<uint64_t>(c) / 8;
      if (byte >= a.bitmap.size()) break;
      a.bitmap[byte] &= uint8_t(~(1u << (c % 8)));
    }
  }
  // Clusters the bitmap does not reach count as used, as inUse says.
  const int64_t inBitmap = std::min<int64_t>(clusters, static_cast<int64_t>(a.bitmap.size()) * 8);
  int64_t set = 0;
  // Whole bytes are counted at once and the rest bit by bit, so stray bits past the last cluster
  // do not count. With 20 clusters, two bytes go through popcount and clusters 16 to 19 through
  // inUse.
  const int64_t whole = inBitmap / 8;
  for (int64_t b = 0; b < whole; b++) set += std::popcount(a.bitmap[static_cast<size_t>(b)]);
  for (int64_t c = whole * 8; c < inBitmap; c++) set += a.inUse(c) ? 1 : 0;
  set += clusters - inBitmap;
  // Damaged facts never make more bytes used than the partition has.
  __extension__ typedef __int128 wide;
  // The product of a damaged cluster count and the cluster size may not fit 64 bits, hence the
  // wide type until the final min.
  wide used = static_cast<wide>(set) * clusterSize;
  const wide covered = static_cast<wide>(clusters) * clusterSize;
  // Bytes behind the last cluster are used too, matching inUse: 256 clusters of 4096 in a size of
  // 1050000 leave 1424 more.
  if (covered < size) used += size - covered;
  a.used = static_cast<int64_t>(std::min<wide>(used, size));
  return a;
}

// ---- readers ----

namespace {
// What a device read that found nothing more gives: the end of the data
// when it starts there, as every ReaderAt says.
base::Result<size_t> endOr(size_t got) {
  if (got == 0) return base::Fail(base::ErrEndOfData);
  return got;
}
}  // namespace

// Fills what it can straight from the device and the rest through an aligned bounce buffer.
// Running out of data after some bytes gives a short count; only a read that got nothing reports
// the end.
base::Result<size_t> DeviceReader::ReadAt(std::span<uint8_t> buf, int64_t offset) const {
  const int64_t at = base_ + offset;
  const auto a = static_cast<size_t>(align_);
  // The part that the device can fill straight: all of it when aligned.
  size_t direct = buf.size();
  // An alignment of 0 or 1 leaves direct at the full size, so the divisions by align_ further down
  // are not reached.
  if (a > 1) {
    const bool fits = reinterpret_cast<uintptr_t>(buf.data()) % a == 0 && at % align_ == 0;
    // With an alignment of 4096, a fitting 10000-byte read takes 8192 bytes directly and 1808
    // through the bounce buffer.
    direct = fits ? buf.size() / a * a : 0;
  }
  size_t got = 0;
  while (got < direct) {
    QV_ASSIGN(size_t n, d_.ReadAt(buf.subspan(got, direct - got), at + static_cast<int64_t>(got)));
    if (n == 0) return endOr(got);
    got += n;
  }
  if (got == buf.size()) return got;
  // The rest through whole aligned units, a block at most at a time.
  win::AlignedBuffer bounce;
  while (got < buf.size()) {
    const int64_t from = at + static_cast<int64_t>(got);
    // Widens the range to aligned edges: for 100 bytes at 1000 with alignment 512, start is 512,
    // skip 488 and span 1024.
    const int64_t start = from / align_ * align_;
    const int64_t skip = from - start;
    const int64_t want = std::min<int64_t>(static_cast<int64_t>(buf.size() - got), kBlockSize);
    const int64_t span = (skip + want + align_ - 1) / align_ * align_;
    bounce.resize(static_cast<size_t>(span));
    size_t have = 0;
    while (have < bounce.size()) {
      QV_ASSIGN(size_t n, d_.ReadAt(bounce.span().subspan(have), start + static_cast<int64_t>(have)));
      if (n == 0) break;
      have += n;
    }
    // The data ended before the first wanted byte, so this round adds nothing.
    if (static_cast<int64_t>(have) <= skip) return endOr(got);
    const size_t n = std::min<size_t>(have - static_cast<size_t>(skip), static_cast<size_t>(want));
    std::memcpy(buf.data() + got, bounce.span().data() + skip, n);
    got += n;
    if (n < static_cast<size_t>(want)) return got;
  }
  return got;
}

// Reads the area twice and accepts it only when both reads agree, because a live area can change
// during a read. A mismatch waits 200 ms and starts over with two fresh reads.
base::Result<size_t> StableReader::ReadAt(std::span<uint8_t> buf, int64_t offset) const {
  constexpr int kAttempts = 5;
  // The second read's buffer, allocated once per task rather than per read.
  thread_local std::vector<uint8_t> again;
  again.resize(buf.size());
  const std::span<uint8_t> second(again.data(), buf.size());
  for (int attempt = 0; attempt < kAttempts; attempt++) {
    auto n = r_.ReadAt(buf, base_ + offset);
    // A failed or short read returns at once without comparison; readBlock turns both into errors.
    if (!n || *n < buf.size()) return n;
    auto m = r_.ReadAt(second, base_ + offset);
    if (!m || *m < buf.size()) return m;
    if (std::memcmp(buf.data(), second.data(), buf.size()) == 0) return buf.size();
    clock_.Sleep(std::chrono::milliseconds(200));
  }
  return base::Failf(fmt::format("the area at {} keeps changing while it is read", base_ + offset));
}

// ---- workers ----

namespace {
// Values below 1 mean no limit.
std::atomic<int> workerLimit{0};
}  // namespace

void setWorkerLimit(int limit) { workerLimit.store(limit); }

// Gives 1 to 8 workers, and the limit can only lower that: 16 processors give 8, with a limit of 3
// they give 3, with 20 still 8.
int pipelineWorkers(int processors) {
  int n = std::clamp(processors, 1, 8);
  int limit = workerLimit.load();
  if (limit >= 1 && limit < n) n = limit;
  return n;
}

// hardware_concurrency may return 0 when the count is unknown; the clamp makes that one worker.
int pipelineWorkers() { return pipelineWorkers(static_cast<int>(std::thread::hardware_concurrency())); }

// ---- the pipeline ----

namespace {

// One block on its way from the reading task to the writer.
struct Job : OrderedJob {
  int64_t i = 0;
  win::AlignedBuffer plain;
  std::optional<BlockMask> mask;
  std::function<void(std::span<uint8_t>)> clear;
  imagerepo::ID id;
  // Stays empty for a zero block and for one the repository already has; the writer side chooses
  // its call by that.
  Bytes sealed;
  imagerepo::Measured measured;
  // Carries a worker's failure to the writer side, which checks it before using the job.
  std::optional<base::Error> sealError;
  std::optional<BlockEntry> prev;  // taken over from the previous point
};
using JobPtr = std::shared_ptr<Job>;

// Block buffers handed back by the writer side: the aligned read buffers
// and the sealed ones.
class BufferPool {
 public:
  win::AlignedBuffer plain(size_t n) { return plain_.take(n); }
  Bytes sealed() {
    std::lock_guard lock(mu_);
    if (sealed_.empty()) return {};
    Bytes b = std::move(sealed_.back());
    sealed_.pop_back();
    // Clearing keeps the capacity, which is what makes reuse worthwhile, while SealAppend starts
    // on an empty buffer.
    b.clear();
    return b;
  }
  void put(win::AlignedBuffer b) { plain_.put(std::move(b)); }
  void put(Bytes b) {
    if (b.capacity() == 0) return;
    std::lock_guard lock(mu_);
    if (sealed_.size() < kKeep) sealed_.push_back(std::move(b));
  }

 private:
  static constexpr size_t kKeep = 64;
  AlignedPool plain_;
  std::mutex mu_;
  std::vector<Bytes> sealed_;
};

// An empty span counts as zero. The memcpy avoids unaligned word access, and the second loop
// covers the last bytes, four of them for a length of 20.
bool allZero(std::span<const uint8_t> b) {
  // Word steps: the common case of a zero block costs one pass.
  size_t i = 0;
  for (; i + 8 <= b.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, b.data() + i, 8);
    if (w) return false;
  }
  for (; i < b.size(); i++) {
    if (b[i]) return false;
  }
  return true;
}

base::Error readFailure(std::string_view detail, int64_t offset, const base::Error& err) {
  return base::Error::Coded(CodeProviderError, fmt::format("reading {} at {}: {}", detail, offset, err.Message()),
                            true);
}

// Reads block i whole into buf: an error or a short read fails.
base::Status readBlock(const VolumeReader& r, std::span<uint8_t> buf, int64_t i) {
  auto n = r.ReadAt(buf, i * kBlockSize);
  // The range lies within the size being copied, so reaching the end of data here is a failure,
  // not a normal finish.
  if (!n && n.error().Is(base::ErrEndOfData)) return base::Failf("short read");
  if (!n) return std::unexpected(n.error());
  if (*n < buf.size()) return base::Failf("short read");
  return base::Ok();
}

// Block ID, and sealing when the repository lacks the block; an all-zero
// block gets neither.
void prepare(Job& j, const imagerepo::Keys& keys, imagerepo::Writer& w, BufferPool& pool, bool seal) {
  const std::span<const uint8_t> plain = j.plain.span();
  if (allZero(plain)) return;
  j.id = keys.BlockID(imagerepo::KindData, plain);
  // With seal false only the ID is computed, and the plain bytes go to the stream unsealed.
  if (!seal || w.Index()->Has(j.id)) return;
  j.sealed = pool.sealed();
  if (auto st = keys.SealAppend(imagerepo::KindData, plain, j.id, j.sealed); !st) {
    j.sealError = st.error();
    return;
  }
  j.measured = imagerepo::measure(plain);
}

}  // namespace

base::Status pumpWith(PumpTarget t, const VolumeReader& r, int64_t size, const Allocation& alloc) {
  // An explicit worker count bypasses both the cap of 8 and the worker limit.
  const int n = t.workers > 0 ? t.workers : pipelineWorkers();
  const int64_t blocks = blockCount(size);
  BufferPool pool;
  // Written by the reading task and looked at only after runOrdered returns.
  std::optional<base::Error> readError;

  // On the writer side's first failure the reading task and the workers
  // stop at their next block instead of reading the rest.
  auto read = [&](const auto& give, std::stop_token halt) {
    for (int64_t i = 0; i < blocks && !halt.stop_requested(); i++) {
      if (t.cancel.stop_requested()) {
        readError = cancelledFailure();
        break;
      }
      const int64_t b = blockLength(size, i);
      BlockUse use = alloc.block(i, b);
      if (!use.used) {
        // Skipped bytes still count as progress, unless the counter covers used bytes only.
        if (!t.progress.usedOnly()) t.progress.add(b, t.detail);
        continue;
      }
      auto j = std::make_shared<Job>();
      j->i = i;
      j->mask = use.mask;
      j->clear = std::move(use.clear);
      if (t.reuse) {
        if (auto prev = t.reuse(i)) {
          j->prev = std::move(prev);
          // Nothing was read for a reused block, so it is given with false: there are no bytes to
          // hash or seal.
          if (!give(std::move(j), false)) break;
          continue;
        }
      }
      j->plain = pool.plain(static_cast<size_t>(b));
      if (auto st = readBlock(r, j->plain.span(), i); !st) {
        readError = readFailure(t.detail, i * kBlockSize, st.error());
        break;
      }
      // Must come before the job is given away, since the ID and the sealed bytes are computed
      // from the cleared contents.
      if (j->clear) j->clear(j->plain.span());
      if (!give(std::move(j), true)) break;
    }
  };
  auto worker = [&] { return [&](Job& j) { prepare(j, t.keys, t.writer, pool, true); }; };

  std::optional<base::Error> failure;
  // Keeps the error and returns false, so take can report and stop in one statement.
  auto fail = [&](base::Error e) {
    failure = std::move(e);
    return false;
  };
  auto take = [&](Job& j) {
    if (j.sealError) return fail(base::Error::Coded(CodeInternal, j.sealError->Message(), false));
    const int64_t b = blockLength(size, j.i);
    if (j.prev) {
      auto st = t.stream.Reuse(j.i, *j.prev);
      if (st) {
        if (t.reused) ++*t.reused;
        t.progress.add(b, t.detail);
        return true;
      }
      // Only a missing block can be made good by reading it again; other errors end the run.
      if (!st.error().IsExactly(imagerepo::ErrBlockMissing)) return fail(repoFailure(st.error()));
      // Its pack went since the previous point: read and store it again.
      j.plain = pool.plain(static_cast<size_t>(b));
      if (auto rd = readBlock(r, j.plain.span(), j.i); !rd)
        return fail(base::Error::Coded(CodeProviderError, rd.error().Message(), true));
      // The same clearing as in the reading task, so that stale bytes in free clusters do not
      // change the block's ID.
      if (j.clear) j.clear(j.plain.span());
      prepare(j, t.keys, t.writer, pool, false);
    }
    std::optional<std::span<const uint8_t>> mask;
    if (j.mask) mask = std::span<const uint8_t>(*j.mask);
    // A sealed block's buffer goes to the writer as it is; the one it
    // hands back goes to the pool.
    auto st = j.sealed.empty() ? t.stream.PutPrepared(j.i, j.plain.span(), {}, true, j.id, mask)
                               : t.stream.PutSealed(j.i, j.plain.span(), j.sealed, true, j.id, mask, &j.measured);
    if (!st) return fail(repoFailure(st.error()));
    // Has to precede the put calls, because moving the buffer away would lose its size.
    t.progress.add(static_cast<int64_t>(j.plain.size()), t.detail);
    pool.put(std::move(j.plain));
    pool.put(std::move(j.sealed));
    return true;
  };
  runOrdered<Job>(n, read, worker, take);
  // A cancel line wins over what it made fail on the way.
  if (t.cancel.stop_requested()) return base::Fail(cancelledFailure());
  // The writer only sees blocks already given to it, so its failure concerns an earlier block than
  // a read error does.
  if (failure) return base::Fail(*failure);
  if (readError) return base::Fail(*readError);
  return base::Ok();
}

base::Status saveRaw(imagerepo::Writer& w, const imagerepo::Keys& keys, const std::string& name,
                     const std::string& devicePath, int64_t offset, int64_t length, ProgressCounter& c,
                     std::stop_token cancel) {
  auto dev = win::OpenDevice(devicePath, false);
  if (!dev) return base::Fail(failureOf(CodeDeviceNoAccess, dev.error(), false));
  auto s = w.Stream(name, length);
  if (!s) return base::Fail(failureOf(CodeInternal, s.error(), false));
  // The base is 0 here because StableReader adds the offset; giving it to both would shift the
  // reads twice.
  DeviceReader disk(**dev, 0);
  StableReader live(disk, offset);
  // Every block counts as used, as a raw area has no bitmap to tell free space from data.
  return pumpWith(PumpTarget(**s, keys, w, c, name, cancel), live, length, FullAllocation());
}

}  // namespace quorvane::pipeline
