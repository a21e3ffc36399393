// The backup writer: one running backup into a repository. It holds a
// shared lock for the whole backup, takes the blocks of its streams in
// block order, de-duplicates them against the index and against what it
// stored itself, packs the new ones, records every stream's block entries in
// block-entry segments (meta blocks), leaves partial reference lists behind
// while it runs, and commits the point: the last segment-ID object, the
// signed complete reference list, then the sealed manifest.
#pragma once

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "imagerepo/backend.h"
#include "imagerepo/index.h"
#include "imagerepo/keys.h"
#include "imagerepo/lock.h"
#include "imagerepo/manifest.h"
#include "imagerepo/pack.h"
#include "internal/base/clock.h"
#include "internal/base/queue.h"

namespace quorvane::imagerepo {

// Zero or empty fields take their defaults.
struct WriterOptions {
  std::string Point;   // required; the point-name rule
  std::string Device;  // required
  int Format = 0;      // 1 (disks, the default) or 2 (chosen folders)
  std::string Info;    // the point description (JSON), carried into the manifest
  int64_t BlockSize = 0;   // 1 MiB; 1 to 16 MiB and a multiple of 256
  int64_t PackSize = 0;    // 64 MiB: a pack is stored once its size reaches this
  int64_t PackBlocks = 0;  // 4096: ... or once it holds this many blocks
  int IndexEvery = 0;      // 16: one index object per this many stored packs
  // 4: finished packs being hashed and stored at once beside the writer's
  // task (each holds a pack's buffer); at most kMaxPacksInFlight.
  int PacksInFlight = 0;
  Duration PartialEvery{};  // 15 minutes: partial reference lists
  Duration LockRefresh{};   // 5 minutes
  Duration Stale{};         // 2 hours: staleness period of lock holders
  Duration CommitWait{};    // 30 minutes: longest wait for a running prune
  // The created texts, the wait for a running prune and, when Ticks is
  // none, the cadence below; none means the real clock.
  base::Clock* Clock = nullptr;
  // The cadence of lock refreshes and partial lists: Clock when only Clock
  // is given, else the boot clock, which counts suspend time and never jumps.
  base::Clock* Ticks = nullptr;
};

inline constexpr int64_t kDefaultBlockSize = 1 << 20;
inline constexpr int64_t kDefaultPackSize = 64 << 20;
inline constexpr int kMaxPacksInFlight = 16;

class Writer;

// Of a new block: the bytes of its 64 KiB windows that are not all zero,
// and of those the bytes of windows of at least 4096 bytes whose byte
// entropy is at least 7.9 bits per byte.
struct Measured {
  int64_t data = 0;
  int64_t dense = 0;
};
Measured measure(std::span<const uint8_t> block);

// One stream of a backup; owned by its Writer.
class StreamWriter {
 public:
  int64_t Blocks() const { return blocks_; }
  const StreamInfo& Info() const { return info_; }

  // Block i with its plain bytes and ID (the caller's BlockID of kind 1; not
  // used for an all-zero block). `sealed`, when not empty, is the block
  // already sealed under that ID; `mask`, when given, must be 32 bytes.
  // `measured`, when given, is measure(plain), worked out by the task that
  // sealed the block, so that the writer's own task need not.
  [[nodiscard]] Status PutPrepared(int64_t i, std::span<const uint8_t> plain, std::span<const uint8_t> sealed,
                                   bool allocated, const ID& id,
                                   std::optional<std::span<const uint8_t>> mask = std::nullopt,
                                   const Measured* measured = nullptr);
  // As PutPrepared for a block already sealed, without copying it: the
  // writer takes the buffer `sealed` (not empty) into the pack under way and
  // leaves in it an empty buffer of an already stored block, to seal the
  // next block into (or none, with no capacity). A block much smaller than
  // its buffer is copied out instead, and `sealed` comes back emptied. A
  // block the writer knows already, or an all-zero one, leaves `sealed` as
  // it was.
  [[nodiscard]] Status PutSealed(int64_t i, std::span<const uint8_t> plain, Bytes& sealed, bool allocated,
                                 const ID& id, std::optional<std::span<const uint8_t>> mask = std::nullopt,
                                 const Measured* measured = nullptr);
  // Block i taken over from an earlier point's entry; ErrBlockMissing when
  // its data block is not in the repository any more.
  [[nodiscard]] Status Reuse(int64_t i, const BlockEntry& e);

 private:
  friend class Writer;
  StreamWriter(Writer* w, std::string name, int64_t size, int64_t blockSize);
  Status seek(int64_t i);
  Status put(int64_t i, std::span<const uint8_t> plain, std::span<const uint8_t> sealed, Bytes* owned,
             bool allocated, const ID& id, std::optional<std::span<const uint8_t>> mask, const Measured* measured);
  Status add(BlockEntry e);
  Status flushEntrySegment();
  Status finish();

  Writer* w_;
  StreamInfo info_;
  int64_t blocks_ = 0;
  int64_t next_ = 0;
  int64_t segStart_ = 0;
  std::vector<BlockEntry> entries_;  // the open block-entry segment
  std::vector<ID> dataIDs_;          // its data IDs, for its segment-ID object
};

class Writer {
 public:
  ~Writer();  // aborts a backup that was neither committed nor aborted
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // A new stream; the pointer lives as long as the writer.
  [[nodiscard]] Result<StreamWriter*> Stream(std::string_view name, int64_t size);
  struct MetaResult {
    ID id;
    Status status;
  };
  // Stores a meta block (a file catalog, say) that joins the point's
  // references; the ID is given also when storing failed.
  [[nodiscard]] MetaResult PutMeta(std::span<const uint8_t> plain);
  // The point description for the manifest.
  void SetInfo(std::string json) { opts_.Info = std::move(json); }
  // The writer's index, for Has checks by worker tasks and for opening
  // earlier points.
  std::shared_ptr<imagerepo::Index> Index() const { return index_; }
  // Commits the point; on an error the writer stays open and the caller aborts.
  [[nodiscard]] Result<Manifest> Commit();
  // Ends the backup without a point; what was stored stays.
  void Abort();

  // After a successful commit: the manifest's and the complete reference
  // list's object names.
  const std::string& ManifestName() const { return manifestName_; }
  const std::string& RefsName() const { return refsName_; }
  const Stats& Statistics() const { return stats_; }
  const WriterOptions& Options() const { return opts_; }

 private:
  friend class StreamWriter;
  friend Result<std::unique_ptr<Writer>> NewWriter(std::shared_ptr<Backend>, std::shared_ptr<const Keys>,
                                                   WriterOptions);
  Writer(std::shared_ptr<Backend> b, std::shared_ptr<const Keys> keys, WriterOptions opts);

  bool known(const ID& id) const;
  Status tick();
  Status store(uint8_t kind, std::span<const uint8_t> plain, const ID& id);
  Status storeSealed(uint8_t kind, std::span<const uint8_t> sealed, size_t plainLen, const ID& id);
  Status storeOwned(uint8_t kind, Bytes& sealed, size_t plainLen, const ID& id);
  Status addPiece(uint8_t kind, Bytes piece, size_t plainLen, const ID& id);
  static bool oversized(const Bytes& b);
  Bytes fitted(Bytes piece);
  Bytes spare();
  void recycle(std::vector<Bytes>& pieces);
  Status afterAdd();
  Status flushPack();
  Status absorb(size_t keep = 0);
  // The pack under way, held as its sealed blocks: they are stored one
  // after the other behind the start magic, so no block is copied into one
  // pack-sized buffer.
  struct OpenPack {
    std::vector<Bytes> pieces;
    std::vector<PackEntry> entries;
    size_t bytes = 4;  // the start magic and the blocks
    size_t size() const { return bytes + kPackEntrySize * entries.size() + kPackFooterFixed; }
  };
  struct StoredPack {
    PackInfo info;
    std::vector<Bytes> pieces;  // the blocks' buffers, for the next blocks
    Status status;
  };
  // A finished pack on its way to the storage.
  struct PackJob {
    std::string name;
    std::vector<PackEntry> entries;
    std::vector<Bytes> pieces;
    Bytes footer;
    std::promise<StoredPack> done;
  };
  StoredPack upload(PackJob& j);
  void startUploaders();
  void stopUploaders();
  Status flushIndex();
  Status usable() const;
  Status writePartial();
  Status settle();
  void release();
  std::string now();

  std::shared_ptr<Backend> b_;
  std::shared_ptr<const Keys> keys_;
  WriterOptions opts_;
  std::shared_ptr<imagerepo::Index> index_;
  std::unique_ptr<Lock> lock_;
  int64_t epoch_ = 0;
  std::optional<OpenPack> pack_;
  // Buffers of stored blocks, emptied, for the blocks to come: a backup
  // of millions of blocks allocates (and faults in) only what is in flight.
  std::vector<Bytes> spares_;
  size_t spareBytes_ = 0;
  // Finished packs being hashed and stored beside the writer's task, by
  // one uploader task per pack in flight; their results come back oldest
  // first.
  size_t inFlight() const { return static_cast<size_t>(opts_.PacksInFlight); }
  base::BoundedQueue<std::shared_ptr<PackJob>> toUpload_{kMaxPacksInFlight};
  std::optional<base::WorkerGroup> uploaders_;
  bool noUploaders_ = false;
  std::deque<std::future<StoredPack>> uploads_;
  std::optional<base::Error> failed_;  // a failed store; nothing may follow
  std::unordered_set<ID, IDHash> inPack_;
  std::vector<PackInfo> pending_;
  std::vector<std::unique_ptr<StreamWriter>> streams_;
  std::vector<ID> metaIDs_;  // every meta block put: block-entry segments, PutMeta blocks
  std::vector<std::string> segHashes_;  // segment-ID objects of the closed block-entry segments' data
  Stats stats_;
  TimePoint lastRefresh_{}, lastPartial_{};
  int64_t partialSeq_ = 0;
  bool done_ = false;
  std::string manifestName_, refsName_;
};

[[nodiscard]] Result<std::unique_ptr<Writer>> NewWriter(std::shared_ptr<Backend> b, std::shared_ptr<const Keys> keys,
                                                        WriterOptions opts);


}  // namespace quorvane::imagerepo
