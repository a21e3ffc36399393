/*
 * Finds restore points on the storage, opens them and serves their blocks and streams. A manifest
 * object is read with a size cap, tested for damage and opened with the key ring, which yields a
 * Point. StreamReader turns a byte offset into a block number, gets that block's entry from a
 * segment and asks the Point for the data. Point::block tries memory, then the disk cache, then
 * the repository. One mutex, mu_, guards the point's shared state; it is released during storage
 * and file access, so state must be checked again after relocking.
 */
#include "imagerepo/point.h"

#include <algorithm>
#include <cstring>
#include <atomic>

#include "imagerepo/bigendian.h"
#include "imagerepo/localfs.h"
#include "imagerepo/pack.h"
#include "internal/base/queue.h"

namespace quorvane::imagerepo {
namespace {

// Blocks held in memory per point. The oldest inserted goes first; a hit doesn't renew a block's
// place.
constexpr size_t kMemBlocks = 16;
// Limit for decoded entry segments; once it is passed, the whole map is emptied at the next
// insert.
constexpr size_t kMaxSegments = 64;

}  // namespace

// --- listing and opening ---

Result<std::vector<PointFile>> listPointFiles(Backend& b) {
  QV_ASSIGN(std::vector<Entry> entries, b.List("points"));
  std::vector<PointFile> out;
  for (const auto& e : entries) {
    auto point = parsePointName(e.Name);
    if (!point) continue;
    auto data = readCapped(b, e, kMaxManifestObject);
    if (!data) {
      // The object vanished between the listing and the read, so it counts as never listed.
      if (data.error().Is(ErrFileNotFound)) continue;
      // Damage keeps the object in the list with Intact false. Other read errors end the listing,
      // since a partial list would look complete.
      if (!data.error().Is(ErrDamaged)) return base::Fail(data.error());
    }
    out.push_back(PointFile{*point, e.Name, e.Size, e.ModTime, data && manifestIntact(*data)});
  }
  std::sort(out.begin(), out.end(), [](const PointFile& a, const PointFile& b) { return a.Name < b.Name; });
  return out;
}

Result<std::vector<PointFile>> ListPoints(Backend& b) {
  QV_ASSIGN(std::vector<PointFile> all, listPointFiles(b));
  std::erase_if(all, [](const PointFile& f) { return !f.Intact; });
  return all;
}

// Takes point before device, while OpenPoint takes device before point. Both are string views, so
// the compiler won't notice a swap.
Result<std::shared_ptr<Point>> Point::open(const std::shared_ptr<Backend>& b, const std::shared_ptr<const KeyRing>& ring,
                                           const std::shared_ptr<Index>& index, std::string_view point,
                                           std::string_view device, const Bytes& manifest) {
  QV_ASSIGN(auto m, openManifest(*ring, point, device, manifest));
  // The constructor is private, which rules out make_shared.
  std::shared_ptr<Point> p(new Point(b, ring, index));
  p->Manifest = std::move(m);
  return p;
}

Result<std::shared_ptr<Point>> OpenPoint(std::shared_ptr<Backend> b, std::shared_ptr<const KeyRing> ring,
                                         std::shared_ptr<Index> index, std::string_view device,
                                         std::string_view point) {
  QV_ASSIGN(std::vector<PointFile> files, ListPoints(*b));
  return OpenPoint(std::move(b), std::move(ring), std::move(index), device, point, files);
}

// A failure moves on to the point's next object, even a read error, and only the last error is
// kept. With no object of that name in the list, last stays empty and the result is
// ErrPointNotFound.
Result<std::shared_ptr<Point>> OpenPoint(std::shared_ptr<Backend> b, std::shared_ptr<const KeyRing> ring,
                                         std::shared_ptr<Index> index, std::string_view device,
                                         std::string_view point, std::span<const PointFile> files) {
  std::optional<base::Error> last;
  for (const auto& f : files) {
    if (f.Point != point) continue;
    auto data = readCapped(*b, Entry{f.Name, f.Size, f.ModTime}, kMaxManifestObject);
    if (!data) {
      last = data.error();
      continue;
    }
    auto p = Point::open(b, ring, index, point, device, *data);
    if (!p) {
      last = p.error();
      continue;
    }
    return p;
  }
  if (last) return base::Fail(*last);
  return base::Fail(ErrPointNotFound);
}

Status OpenEachPoint(std::shared_ptr<Backend> b, std::shared_ptr<const KeyRing> ring, std::shared_ptr<Index> index,
                     std::string_view device, const EachPoint& each) {
  QV_ASSIGN(std::vector<Entry> entries, b->List("points"));
  // By name, as ListPoints sorts: a point's objects ("<point>.<...>") lie
  // side by side, since no point name holds a dot.
  std::sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) { return x.Name < y.Name; });
  std::string current;
  bool intact = false;  // the current point has an intact object
  bool opened = false;
  std::optional<base::Error> last;
  // Reports a point whose intact objects all failed to open. Before the first point intact is
  // false, so the call made on the first name change does nothing.
  auto finish = [&] {
    if (intact && !opened) each(current, base::Fail(last ? *last : base::Error(ErrPointNotFound)));
  };
  for (const auto& e : entries) {
    auto point = parsePointName(e.Name);
    if (!point) continue;
    if (*point != current) {
      finish();
      current = *point;
      intact = opened = false;
      last.reset();
    }
    // The remaining objects of an opened point are skipped unread, so each is called once per
    // point at most.
    if (opened) continue;
    auto data = readCapped(*b, e, kMaxManifestObject);
    if (!data) {
      if (data.error().Is(ErrFileNotFound) || data.error().Is(ErrDamaged)) continue;
      // A storage error ends the whole walk; points already handed over stay with the caller.
      return base::Fail(data.error());
    }
    if (!manifestIntact(*data)) continue;
    intact = true;
    auto p = Point::open(b, ring, index, current, device, *data);
    if (!p) {
      last = p.error();
      continue;
    }
    opened = true;
    each(current, std::move(*p));
  }
  // No name change follows the last point, so it is closed here.
  finish();
  return base::Ok();
}

// --- uncached block reads ---

Result<Bytes> ReadBlock(Backend& b, const KeyRing& ring, Index& index, uint8_t kind, const ID& id) {
  // Example: packs A and B hold the block and both are gone. A is forgotten, then B, the lookup
  // fails, and the reload may reveal a new pack C. An ID the index never knew fails at once,
  // without a reload, because nothing was forgotten.
  bool forgot = false, reloaded = false;
  for (;;) {
    auto loc = index.Lookup(id);
    if (!loc) {
      // Every known copy is gone: a prune may have repacked the block since
      // the index was loaded. The storage's index is asked once more.
      if (!forgot || reloaded) return base::Fail(ErrBlockMissing);
      reloaded = true;
      QV_TRY(index.reload(b));
      continue;
    }
    if (!validSealedLength(loc->Length)) return base::Fail(ErrDamaged);
    // Read into a buffer this task keeps from block to block: a restore
    // of millions of blocks allocates and clears it once.
    thread_local Bytes sealedBuf;
    // The buffer only grows and may hold the tail of an earlier, longer block, so the code below
    // goes by loc->Length and not by the buffer's size.
    if (sealedBuf.size() < loc->Length) sealedBuf.resize(loc->Length);
    std::span<const uint8_t> sealed(sealedBuf.data(), loc->Length);
    Status s = b.ReadAt(packNameOf(loc->Pack), std::span<uint8_t>(sealedBuf.data(), loc->Length), loc->Offset);
    if (!s) {
      if (s.error().Is(ErrFileNotFound) || s.error().Is(ErrFileShort)) {
        // The pack is gone or cut short; another pack may hold the block.
        index.forget(loc->Pack);
        forgot = true;
        continue;
      }
      // Other errors don't show that the pack is gone, so the index keeps it.
      return base::Fail(s.error());
    }
    // The key version is read from bytes 2 to 5, which takes at least six bytes.
    if (sealed.size() <= 5) return base::Fail(ErrDamaged);
    // The version comes from the block itself, so blocks sealed under different key versions can
    // be read through one ring.
    auto keys = ring.Get(getU32(sealed.data() + 2));
    if (!keys) return base::Fail(ErrKeyVersion);
    QV_ASSIGN(Opened o, keys->Open(sealed, id));
    if (o.Kind != kind) return base::Fail(ErrDamaged);
    return std::move(o.Plain);
  }
}

// --- the point's caches ---

Point::~Point() { DropCache(); }

std::string Point::cachePath(const ID& id) const { return localJoin(cacheDir_, id.String()); }

Status Point::CacheIn(const std::string& folder, int64_t maxBytes) {
  // Made before any field changes, so a failure leaves the cache settings as they were.
  QV_TRY(makeLocalDir(folder));
  std::lock_guard g(mu_);
  cacheDir_ = folder;
  cacheMax_ = maxBytes;
  cached_.clear();
  fetching_.clear();
  return base::Ok();
}

// The names are collected under the lock and the files deleted after it. Clearing cacheDir_ makes
// keep and fromDisk return early from then on. A second call finds no folder and stops, so the
// destructor may follow an explicit call.
void Point::DropCache() {
  std::string dir;
  std::vector<ID> mine;
  {
    std::unique_lock g(mu_);
    // Fetches under way finish first; they write into the folder.
    fetchDone_.wait(g, [&] { return fetching_.empty(); });
    dir = cacheDir_;
    for (const auto& [id, len] : cached_) mine.push_back(id);
    cacheDir_.clear();
    cached_.clear();
    cacheBytes_ = 0;
  }
  if (dir.empty()) return;
  for (const auto& id : mine) removeLocal(localJoin(dir, id.String()));
  removeLocalDirIfEmpty(dir);
}

// Turning recording off keeps recorded_ and seen_, so a later start continues the same list
// without repeating a block.
void Point::Record(bool on) {
  std::lock_guard g(mu_);
  recording_ = on;
}

std::vector<ID> Point::Recorded() {
  std::lock_guard g(mu_);
  return recorded_;
}

// A cached block counts only when it still hashes to its ID: a file the
// disk changed or a crash cut short is a miss, never wrong data.
std::shared_ptr<const Bytes> Point::fromDisk(const ID& id) {
  std::string path;
  {
    std::lock_guard g(mu_);
    if (cacheDir_.empty() || !cached_.contains(id)) return nullptr;
    path = cachePath(id);
  }
  // Read and hashed without the lock, so other readers don't wait for the disk.
  auto data = readLocal(path);
  auto keys = ring_->Get(Manifest.KeyVersion);
  if (data && keys && keys->BlockID(KindData, *data) == id) return std::make_shared<const Bytes>(std::move(*data));
  bool mine = false;
  {
    std::lock_guard g(mu_);
    // Two tasks may find the same bad file. Only the one that still finds the entry subtracts its
    // length and deletes the file, so cacheBytes_ is corrected once.
    if (auto it = cached_.find(id); it != cached_.end()) {
      cacheBytes_ -= it->second;
      cached_.erase(it);
      mine = true;
    }
  }
  if (mine) removeLocal(path);
  return nullptr;
}

bool Point::keep(const ID& id, const Bytes& bytes) {
  std::string path;
  const int64_t len = static_cast<int64_t>(bytes.size());
  {
    std::lock_guard g(mu_);
    if (cacheDir_.empty() || cached_.contains(id) || cacheBytes_ + len > cacheMax_) return false;
    // Room is reserved before the write, or parallel fetches could overshoot together. With a
    // limit of 100 and 60 in use, the first of two 30-byte blocks brings the total to 90 and the
    // second is refused.
    cacheBytes_ += len;
    path = cachePath(id);
  }
  Status s = writeLocal(path, bytes);
  std::lock_guard g(mu_);
  if (s) {
    // Entered only after the write has succeeded, so fromDisk never opens a file still being
    // written.
    cached_.emplace(id, len);
    return true;
  }
  cacheBytes_ -= len;
  return false;
}

// Lets one task at a time read a given block from the repository. A result with mine false carries
// no bytes: the block may be on disk, or the read failed. The error isn't passed on; block then
// reads for itself and reports its own.
Point::Fetched Point::fetch(const ID& id) {
  {
    std::unique_lock g(mu_);
    if (cached_.contains(id)) return {};
    if (fetching_.contains(id)) {
      fetchDone_.wait(g, [&] { return !fetching_.contains(id); });
      return {};
    }
    fetching_.insert(id);
  }
  Fetched out;
  auto data = imagerepo::ReadBlock(*b_, *ring_, *index_, KindData, id);
  if (data) {
    out.mine = true;
    // Must come before the next line, which moves the bytes out of data.
    out.kept = keep(id, *data);
    out.bytes = std::make_shared<const Bytes>(std::move(*data));
  }
  {
    std::lock_guard g(mu_);
    // Done after keep, so that woken waiters find the file, and after a failed read as well, or
    // they and DropCache would wait forever.
    fetching_.erase(id);
  }
  fetchDone_.notify_all();
  return out;
}

Result<std::shared_ptr<const Bytes>> Point::block(uint8_t kind, const ID& id) {
  bool disk = false;
  {
    std::lock_guard g(mu_);
    // Recorded ahead of the memory lookup, so blocks served from memory count too.
    if (recording_ && kind == KindData && seen_.insert(id).second) recorded_.push_back(id);
    if (auto it = cache_.find(id); it != cache_.end()) return it->second;
    disk = !cacheDir_.empty() && kind == KindData;
  }
  std::shared_ptr<const Bytes> bytes;
  if (disk) {
    bytes = fromDisk(id);
    if (!bytes) {
      Fetched f = fetch(id);
      // When another task did the fetching, its file is read back. If it wasn't kept or fails its
      // hash, the direct read below takes over.
      bytes = f.mine ? f.bytes : fromDisk(id);
    }
  }
  if (!bytes) {
    QV_ASSIGN(Bytes plain, imagerepo::ReadBlock(*b_, *ring_, *index_, kind, id));
    bytes = std::make_shared<const Bytes>(std::move(plain));
  }
  std::lock_guard g(mu_);
  // Another task may have added the block while the lock was free. A second entry in order_ would
  // break its one-to-one match with cache_.
  if (!cache_.contains(id)) {
    if (order_.size() >= kMemBlocks) {
      // Readers that still hold the shared pointer keep the evicted bytes alive.
      cache_.erase(order_.front());
      order_.pop_front();
    }
    cache_.emplace(id, bytes);
    order_.push_back(id);
  }
  return bytes;
}

Result<Bytes> Point::ReadBlock(uint8_t kind, const ID& id) {
  QV_ASSIGN(std::shared_ptr<const Bytes> b, block(kind, id));
  return *b;
}

int Point::Prefetch(const std::vector<ID>& ids, int workers, std::stop_token stop) {
  {
    std::lock_guard g(mu_);
    if (cacheDir_.empty() || workers <= 0) return 0;
  }
  // One ID at a time waits for a worker, so hardly more is handed out
  // than the cache takes; after a stop the workers take no further ID.
  base::BoundedQueue<ID> queue(1);
  std::atomic<int> count{0};
  base::WorkerGroup group(stop);
  for (int i = 0; i < workers; ++i) {
    group.Go([&](std::stop_token tok) {
      while (auto id = queue.Pop(tok)) {
        // Blocks that were already cached, failed to read or found no room don't count.
        if (fetch(*id).kept) ++count;
      }
      return base::Ok();
    });
  }
  for (const auto& id : ids) {
    {
      std::lock_guard g(mu_);
      // cacheBytes_ includes room reserved for writes still under way.
      if (cacheBytes_ >= cacheMax_) break;
    }
    if (!queue.Push(id, stop)) break;
  }
  // Close lets the workers run out of IDs and end. The wait has to come before the return, because
  // they use queue and count by reference.
  queue.Close();
  (void)group.Wait();
  return count;
}

Result<std::shared_ptr<const std::vector<BlockEntry>>> Point::entrySegment(const SegmentInfo& s) {
  {
    std::lock_guard g(mu_);
    if (auto it = entrySegments_.find(s.ID); it != entrySegments_.end()) return it->second;
  }
  auto id = ParseID(s.ID);
  if (!id) return base::Fail(ErrDamaged);
  // Read past the block cache, so metadata segments don't push data blocks out of it.
  QV_ASSIGN(Bytes plain, imagerepo::ReadBlock(*b_, *ring_, *index_, KindMeta, *id));
  QV_ASSIGN(std::vector<BlockEntry> entries, decodeBlockEntries(plain));
  // StreamReader computes positions from Count and indexes this vector without a bounds check, so
  // the two must agree.
  if (static_cast<int64_t>(entries.size()) != s.Count) return base::Fail(ErrDamaged);
  auto shared = std::make_shared<const std::vector<BlockEntry>>(std::move(entries));
  std::lock_guard g(mu_);
  if (entrySegments_.size() > kMaxSegments) entrySegments_.clear();
  // If two tasks decoded the same segment, the first stays in the map and the second still returns
  // its own equal copy.
  entrySegments_.emplace(s.ID, shared);
  return shared;
}

// --- streams ---

Result<StreamReader> Point::Stream(std::string_view name) {
  for (const auto& s : Manifest.Streams) {
    // The reader shares ownership of the point, so the point and its caches outlive the caller's
    // own pointer.
    if (s.Name == name) return StreamReader(shared_from_this(), s);
  }
  return base::Failf("repo: no stream " + std::string(name));
}

// Counts of 3 and 2 give starts_ {0, 3, 5}; the closing total is what Blocks() returns.
StreamReader::StreamReader(std::shared_ptr<Point> p, StreamInfo info) : p_(std::move(p)), info_(std::move(info)) {
  starts_.reserve(info_.Segments.size() + 1);
  int64_t total = 0;
  for (const auto& s : info_.Segments) {
    starts_.push_back(total);
    total += s.Count;
  }
  starts_.push_back(total);
}

Result<BlockEntry> StreamReader::Entry(int64_t i) const {
  if (i < 0 || i >= Blocks()) return base::Failf("repo: block outside the stream");
  // The segment whose range holds i: the last start not above it.
  auto it = std::upper_bound(starts_.begin(), starts_.end() - 1, i);
  // With starts {0, 3, 5} the search covers {0, 3}. Block 3 lands past both, so seg is 1 and the
  // index within it 0. An empty segment shares its start with the next one and is passed over.
  size_t seg = static_cast<size_t>(it - starts_.begin()) - 1;
  QV_ASSIGN(auto entries, p_->entrySegment(info_.Segments[seg]));
  return (*entries)[static_cast<size_t>(i - starts_[seg])];
}

StreamReader::ReadResult StreamReader::ReadAt(std::span<uint8_t> buf, int64_t offset) const {
  if (offset < 0) return {0, base::Failf("repo: negative offset")};
  const int64_t bs = info_.BlockSize;
  size_t done = 0;
  while (done < buf.size()) {
    const int64_t pos = offset + static_cast<int64_t>(done);
    // Checked only while bytes are still wanted, so a read that ends exactly at the stream's end
    // succeeds and the next one reports the end.
    if (pos >= info_.Size) return {done, base::Fail(ErrEndOfStream)};
    if (bs <= 0) return {done, base::Fail(ErrDamaged)};
    const int64_t i = pos / bs;
    auto e = Entry(i);
    if (!e) return {done, base::Fail(e.error())};
    // The last block may be short: for a size of 10000 and blocks of 4096, block 2 holds 10000 -
    // 8192 = 1808 bytes. Position 9000 is byte 808 of it, with 1000 left to copy.
    const int64_t blockLen = std::min(bs, info_.Size - i * bs);
    const int64_t in = pos - i * bs;
    const size_t n = static_cast<size_t>(std::min<int64_t>(blockLen - in, static_cast<int64_t>(buf.size() - done)));
    if (e->Data) {
      auto b = p_->block(KindData, e->ID);
      if (!b) return {done, base::Fail(b.error())};
      // Keeps the copy below inside the block, because n was computed from blockLen.
      if (static_cast<int64_t>((*b)->size()) != blockLen) return {done, base::Fail(ErrDamaged)};
      std::memcpy(buf.data() + done, (*b)->data() + in, n);
    } else {
      // An entry without data stands for zeros and needs no storage read.
      std::memset(buf.data() + done, 0, n);
    }
    done += n;
  }
  return {done, base::Ok()};
}

}  // namespace quorvane::imagerepo
