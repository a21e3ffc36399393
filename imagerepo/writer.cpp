#include "imagerepo/writer.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "imagerepo/bigendian.h"
#include "imagerepo/crypto.h"
#include "imagerepo/refs.h"
#include "internal/base/encoding.h"
#include "internal/base/timeutil.h"

namespace quorvane::imagerepo {
namespace {

using namespace std::chrono_literals;

constexpr Duration kSettleStep = 30s;

template <class T>
T orDefault(T v, T d) {
  return v > T{} ? v : d;
}

bool allZero(std::span<const uint8_t> b) {
  // Word-wise first; a block of zeros is common on disks.
  size_t i = 0;
  for (; i + 8 <= b.size(); i += 8) {
    uint64_t w;
    __builtin_memcpy(&w, b.data() + i, 8);
    if (w != 0) return false;
  }
  for (; i < b.size(); ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

// The writer's view of a storage that does not take creates at once: they
// take turns. The writer's packs are stored beside it, so its creates come
// from more than one thread, but then never at the same time.
class SerialCreates : public ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;
  Status Create(std::string_view name, std::span<const uint8_t> data) override {
    std::lock_guard g(mu_);
    return next_->Create(name, data);
  }
  Status CreateParts(std::string_view name, std::span<const std::span<const uint8_t>> parts) override {
    std::lock_guard g(mu_);
    return next_->CreateParts(name, parts);
  }

 private:
  std::mutex mu_;
};

// A mask's 256 bits stand for the 4096-byte units of the first 1 MiB: on a
// larger block it would leave units unaccounted for.
Status maskFits(int64_t blockSize) {
  if (blockSize > static_cast<int64_t>(kMaskMaxBlock)) return base::Failf("repo: a mask covers blocks of at most 1 MiB");
  return base::Ok();
}

const base::Error& finishedError() {
  static const base::Error e = base::Error::New("repo: the backup is finished");
  return e;
}

}  // namespace

Measured measure(std::span<const uint8_t> block) {
  constexpr size_t kWindow = 65536;
  // Fewer distinct byte values than this cannot reach 7.9 bits per byte
  // (log2 238 is 7.895), so such a window needs no logarithms.
  constexpr int kDenseValues = 239;
  Measured m;
  for (size_t off = 0; off < block.size(); off += kWindow) {
    auto w = block.subspan(off, std::min(kWindow, block.size() - off));
    // Four tables filled in turn keep the counting free of store-to-load
    // stalls on runs of one byte value; two words a step let both loads
    // run ahead of the counting.
    uint32_t t[4][256] = {};
    const uint8_t* p = w.data();
    size_t i = 0;
    for (; i + 16 <= w.size(); i += 16) {
      uint64_t v, u;
      __builtin_memcpy(&v, p + i, 8);
      __builtin_memcpy(&u, p + i + 8, 8);
      t[0][v & 0xff]++;
      t[1][(v >> 8) & 0xff]++;
      t[2][(v >> 16) & 0xff]++;
      t[3][(v >> 24) & 0xff]++;
      t[0][u & 0xff]++;
      t[1][(u >> 8) & 0xff]++;
      t[2][(u >> 16) & 0xff]++;
      t[3][(u >> 24) & 0xff]++;
      t[0][(v >> 32) & 0xff]++;
      t[1][(v >> 40) & 0xff]++;
      t[2][(v >> 48) & 0xff]++;
      t[3][v >> 56]++;
      t[0][(u >> 32) & 0xff]++;
      t[1][(u >> 40) & 0xff]++;
      t[2][(u >> 48) & 0xff]++;
      t[3][u >> 56]++;
    }
    for (; i < w.size(); ++i) t[0][p[i]]++;
    uint32_t counts[256];
    int values = 0;
    for (int c = 0; c < 256; ++c) {
      counts[c] = t[0][c] + t[1][c] + t[2][c] + t[3][c];
      values += counts[c] != 0;
    }
    if (counts[0] == w.size()) continue;
    m.data += static_cast<int64_t>(w.size());
    if (w.size() < 4096 || values < kDenseValues) continue;
    double h = 0;
    const double n = static_cast<double>(w.size());
    for (uint32_t c : counts) {
      if (c == 0) continue;
      double q = c / n;
      h -= q * std::log2(q);
    }
    if (h >= 7.9) m.dense += static_cast<int64_t>(w.size());
  }
  return m;
}

// --- NewWriter ---

Writer::Writer(std::shared_ptr<Backend> b, std::shared_ptr<const Keys> keys, WriterOptions opts)
    : b_(std::move(b)), keys_(std::move(keys)), opts_(std::move(opts)) {}

Writer::~Writer() { Abort(); }

std::string Writer::now() { return base::FormatRFC3339(opts_.Clock->Now()); }

Result<std::unique_ptr<Writer>> NewWriter(std::shared_ptr<Backend> b, std::shared_ptr<const Keys> keys,
                                          WriterOptions o) {
  // Zero takes the default; a negative value is a caller's mistake, never
  // a wish for the default.
  if (o.BlockSize < 0) return base::Failf("repo: invalid block size");
  const std::pair<const char*, bool> negative[] = {
      {"Format", o.Format < 0},
      {"PackSize", o.PackSize < 0},
      {"PackBlocks", o.PackBlocks < 0},
      {"IndexEvery", o.IndexEvery < 0},
      {"PacksInFlight", o.PacksInFlight < 0},
      {"PartialEvery", o.PartialEvery < Duration::zero()},
      {"LockRefresh", o.LockRefresh < Duration::zero()},
      {"Stale", o.Stale < Duration::zero()},
      {"CommitWait", o.CommitWait < Duration::zero()},
  };
  for (const auto& [name, bad] : negative) {
    if (bad) return base::Failf(std::string("repo: invalid writer option ") + name);
  }
  o.Format = orDefault(o.Format, 1);
  o.BlockSize = orDefault<int64_t>(o.BlockSize, kDefaultBlockSize);
  o.PackSize = orDefault<int64_t>(o.PackSize, kDefaultPackSize);
  o.PackBlocks = orDefault<int64_t>(o.PackBlocks, 4096);
  o.IndexEvery = orDefault(o.IndexEvery, 16);
  // Four keep hashing and storing packs up with eight sealing workers.
  o.PacksInFlight = std::min(orDefault(o.PacksInFlight, 4), kMaxPacksInFlight);
  o.PartialEvery = orDefault<Duration>(o.PartialEvery, 15min);
  o.LockRefresh = orDefault<Duration>(o.LockRefresh, kRefreshEvery);
  o.Stale = orDefault<Duration>(o.Stale, kStale);
  o.CommitWait = orDefault<Duration>(o.CommitWait, 30min);
  if (!o.Ticks) o.Ticks = o.Clock ? o.Clock : &base::BootClock();
  if (!o.Clock) o.Clock = &base::RealClock();

  if (!validPointName(o.Point)) return base::Failf("repo: invalid point " + o.Point);
  if (o.Device.empty()) return base::Failf("repo: no device given");
  if (o.BlockSize < 1 || o.BlockSize > static_cast<int64_t>(kMaxBlock) || (o.BlockSize & 0xff) != 0) {
    return base::Failf("repo: invalid block size");
  }

  // Where the storage takes creates at once, packs are stored by all the
  // uploaders together: each pack's sync overlaps the others'.
  if (!b->ConcurrentCreates()) b = std::make_shared<SerialCreates>(std::move(b));
  std::unique_ptr<Writer> w(new Writer(std::move(b), std::move(keys), std::move(o)));
  QV_TRY(EnsureConfig(*w->b_, w->opts_.Device, w->now()));
  QV_ASSIGN(w->lock_, AcquireLock(w->b_, kLockShared, "backup " + w->opts_.Point, w->opts_.Stale));

  auto fail = [&](base::Error e) -> Result<std::unique_ptr<Writer>> {
    w->release();
    w->done_ = true;
    return base::Fail(std::move(e));
  };
  auto epoch = currentEpoch(*w->b_);
  if (!epoch) return fail(epoch.error());
  w->epoch_ = *epoch;
  auto idx = LoadIndexLean(*w->b_);
  if (!idx) return fail(idx.error());
  w->index_ = std::move(*idx);
  if (Status s = w->index_->DropMissing(*w->b_); !s) return fail(s.error());

  w->lastRefresh_ = w->lastPartial_ = w->opts_.Ticks->Now();
  return w;
}

void Writer::release() {
  stopUploaders();
  if (index_) index_->Close();
  if (lock_) {
    (void)lock_->Release();
    lock_.reset();
  }
}

void Writer::Abort() {
  if (done_) return;
  done_ = true;
  for (auto& u : uploads_) (void)u.get();  // what was stored stays
  uploads_.clear();
  release();
}

// --- streams ---

Result<StreamWriter*> Writer::Stream(std::string_view name, int64_t size) {
  if (done_) return base::Fail(finishedError());
  for (const auto& s : streams_) {
    if (s->info_.Name == name) return base::Failf("repo: stream " + std::string(name) + " exists");
  }
  if (name.empty() || size < 0) return base::Failf("repo: invalid stream");
  streams_.push_back(std::unique_ptr<StreamWriter>(new StreamWriter(this, std::string(name), size, opts_.BlockSize)));
  return streams_.back().get();
}

StreamWriter::StreamWriter(Writer* w, std::string name, int64_t size, int64_t blockSize) : w_(w) {
  info_.Name = std::move(name);
  info_.Size = size;
  info_.BlockSize = blockSize;
  blocks_ = (size + blockSize - 1) / blockSize;
}

Status StreamWriter::seek(int64_t i) {
  QV_TRY(w_->usable());
  if (i < next_ || i >= blocks_) return base::Failf("repo: blocks must come in increasing order within the stream");
  while (next_ < i) QV_TRY(add(BlockEntry{}));
  return w_->tick();
}

Status StreamWriter::PutPrepared(int64_t i, std::span<const uint8_t> plain, std::span<const uint8_t> sealed,
                                 bool allocated, const ID& id, std::optional<std::span<const uint8_t>> mask,
                                 const Measured* measured) {
  return put(i, plain, sealed, nullptr, allocated, id, mask, measured);
}

Status StreamWriter::PutSealed(int64_t i, std::span<const uint8_t> plain, Bytes& sealed, bool allocated,
                               const ID& id, std::optional<std::span<const uint8_t>> mask,
                               const Measured* measured) {
  if (sealed.empty()) return base::Failf("repo: no sealed block given");
  return put(i, plain, sealed, &sealed, allocated, id, mask, measured);
}

Status StreamWriter::put(int64_t i, std::span<const uint8_t> plain, std::span<const uint8_t> sealed, Bytes* owned,
                         bool allocated, const ID& id, std::optional<std::span<const uint8_t>> mask,
                         const Measured* measured) {
  QV_TRY(seek(i));
  const int64_t bs = info_.BlockSize;
  const int64_t want = info_.Size < bs * (i + 1) ? info_.Size - bs * i : bs;
  if (static_cast<int64_t>(plain.size()) != want) return base::Failf("repo: block has the wrong size");
  BlockEntry e;
  e.Allocated = allocated;
  if (mask) {
    if (mask->size() != 32) return base::Failf("repo: a mask has 32 bytes");
    QV_TRY(maskFits(bs));
    e.Mask.emplace();
    std::copy(mask->begin(), mask->end(), e.Mask->begin());
  }
  Stats& st = w_->stats_;
  st.Blocks++;
  if (allZero(plain)) {
    st.ZeroBlocks++;
    return add(std::move(e));
  }
  if (!w_->known(id)) {
    const Measured m = measured ? *measured : measure(plain);
    st.DataBytes += m.data;
    st.DenseBytes += m.dense;
    if (owned) {
      QV_TRY(w_->storeOwned(KindData, *owned, plain.size(), id));
    } else if (!sealed.empty()) {
      QV_TRY(w_->storeSealed(KindData, sealed, plain.size(), id));
    } else {
      QV_TRY(w_->store(KindData, plain, id));
    }
  }
  e.Data = true;
  e.ID = id;
  return add(std::move(e));
}

Status StreamWriter::Reuse(int64_t i, const BlockEntry& e) {
  QV_TRY(seek(i));
  if (e.Mask) QV_TRY(maskFits(info_.BlockSize));
  if (e.Data && !w_->known(e.ID)) return base::Fail(ErrBlockMissing);
  Stats& st = w_->stats_;
  st.Blocks++;
  if (e.Data) {
    st.Reused++;
  } else {
    st.ZeroBlocks++;
  }
  return add(e);
}

Status StreamWriter::add(BlockEntry e) {
  if (e.Data) dataIDs_.push_back(e.ID);
  entries_.push_back(std::move(e));
  ++next_;
  if (entries_.size() >= kSegmentEntries) return flushEntrySegment();
  return base::Ok();
}

Status StreamWriter::flushEntrySegment() {
  if (entries_.empty()) return base::Ok();
  Bytes seg = encodeBlockEntries(entries_);
  ID id = w_->keys_->BlockID(KindMeta, seg);
  QV_TRY(w_->store(KindMeta, seg, id));
  w_->metaIDs_.push_back(id);
  info_.Segments.push_back(SegmentInfo{id.String(), static_cast<int64_t>(entries_.size())});
  if (!dataIDs_.empty()) {
    QV_ASSIGN(std::string name, writeSegIDs(*w_->b_, dataIDs_));
    w_->segHashes_.push_back(std::move(name));
  }
  segStart_ += static_cast<int64_t>(entries_.size());
  entries_.clear();
  dataIDs_.clear();
  return base::Ok();
}

Status StreamWriter::finish() {
  while (next_ < blocks_) QV_TRY(add(BlockEntry{}));
  return flushEntrySegment();
}

// --- storing blocks ---

bool Writer::known(const ID& id) const { return inPack_.contains(id) || index_->Has(id); }

Writer::MetaResult Writer::PutMeta(std::span<const uint8_t> plain) {
  ID id = keys_->BlockID(KindMeta, plain);
  if (Status u = usable(); !u) return {id, std::move(u)};
  Status s = store(KindMeta, plain, id);
  if (s) metaIDs_.push_back(id);
  return {id, std::move(s)};
}

Bytes Writer::spare() {
  if (spares_.empty()) return {};
  Bytes b = std::move(spares_.back());
  spares_.pop_back();
  spareBytes_ -= b.capacity();
  b.clear();
  return b;
}

// Keeps the buffers of a stored pack for the blocks to come, up to one
// pack's worth (what the next pack takes); the rest are freed.
void Writer::recycle(std::vector<Bytes>& pieces) {
  const size_t keep = static_cast<size_t>(std::min(opts_.PackSize, kMaxPackSize)) +
                      sealedLength(static_cast<size_t>(opts_.BlockSize));
  for (auto& p : pieces) {
    if (p.capacity() == 0 || spareBytes_ + p.capacity() > keep) continue;
    spareBytes_ += p.capacity();
    spares_.push_back(std::move(p));
  }
  pieces.clear();
}

// Seals into a buffer of a stored block, which the pack then holds.
Status Writer::store(uint8_t kind, std::span<const uint8_t> plain, const ID& id) {
  if (known(id)) return base::Ok();
  Bytes piece = spare();
  if (Status s = keys_->SealAppend(kind, plain, id, piece); !s) {
    std::vector<Bytes> back{std::move(piece)};
    recycle(back);
    return s;
  }
  return addPiece(kind, std::move(piece), plain.size(), id);
}

Status Writer::storeSealed(uint8_t kind, std::span<const uint8_t> sealed, size_t plainLen, const ID& id) {
  if (known(id)) return base::Ok();
  Bytes piece = spare();
  piece.assign(sealed.begin(), sealed.end());
  return addPiece(kind, std::move(piece), plainLen, id);
}

// The caller's buffer goes into the pack as it is; it gets a spare back.
// A block far smaller than its buffer is copied instead (see fitted) and
// the caller keeps its buffer, emptied.
Status Writer::storeOwned(uint8_t kind, Bytes& sealed, size_t plainLen, const ID& id) {
  if (known(id)) return base::Ok();
  Bytes piece;
  if (oversized(sealed)) {
    piece.assign(sealed.begin(), sealed.end());
    sealed.clear();
  } else {
    piece = std::move(sealed);
    sealed = spare();
  }
  return addPiece(kind, std::move(piece), plainLen, id);
}

// A compressed block lying in a buffer that once held a raw one: packs of
// such blocks would keep every buffer resident whole, several times the
// packs' own size (a pack of text blocks held 3 MiB per MiB). It moves to
// a buffer of its own size, a cheap copy beside its compression, and the
// large buffer waits for a block that needs it.
bool Writer::oversized(const Bytes& b) { return b.capacity() > 2 * b.size() + (64 << 10); }

Bytes Writer::fitted(Bytes piece) {
  if (!oversized(piece)) return piece;
  Bytes own(piece.begin(), piece.end());
  std::vector<Bytes> back{std::move(piece)};
  recycle(back);
  return own;
}

Status Writer::addPiece(uint8_t kind, Bytes piece, size_t plainLen, const ID& id) {
  piece = fitted(std::move(piece));
  if (!pack_) pack_.emplace();
  const size_t len = piece.size();
  if (pack_->size() + len + kPackEntrySize > static_cast<size_t>(kMaxPackSize) && !pack_->entries.empty()) {
    // Past 1 GiB: the block opens the next pack.
    QV_TRY(flushPack());
    pack_.emplace();
  }
  pack_->entries.push_back(
      PackEntry{id, kind, static_cast<uint32_t>(pack_->bytes), static_cast<uint32_t>(len)});
  pack_->bytes += len;
  pack_->pieces.push_back(std::move(piece));
  inPack_.insert(id);
  if (kind == KindData) {
    stats_.NewBlocks++;
    stats_.NewBytes += static_cast<int64_t>(plainLen);
  }
  stats_.StoredBytes += static_cast<int64_t>(len);
  return afterAdd();
}

Status Writer::afterAdd() {
  if (static_cast<int64_t>(pack_->size()) >= opts_.PackSize ||
      static_cast<int64_t>(pack_->entries.size()) >= opts_.PackBlocks) {
    return flushPack();
  }
  return base::Ok();
}

// A finished pack is hashed and stored by an uploader task while the
// writer fills the next one; at most PacksInFlight packs are in flight. Their blocks
// stay in inPack_ until they are stored, so nothing is stored twice, and
// nothing that needs them on the storage (index objects, reference lists)
// is written before absorb() has seen them stored.
Status Writer::flushPack() {
  if (!pack_ || pack_->entries.empty()) return base::Ok();
  QV_TRY(absorb(inFlight() - 1));
  auto j = std::make_shared<PackJob>();
  j->name = newName();
  j->entries = std::move(pack_->entries);
  j->pieces = std::move(pack_->pieces);
  pack_.reset();
  appendEntries(j->footer, j->entries);
  uploads_.push_back(j->done.get_future());
  startUploaders();
  if (!uploaders_ || !toUpload_.Push(j)) {
    // No task to be had: store it here.
    j->done.set_value(upload(*j));
  }
  return base::Ok();
}

// The pack is hashed and stored from its pieces: start magic, the sealed
// blocks in order, the footer.
Writer::StoredPack Writer::upload(PackJob& j) {
  std::vector<std::span<const uint8_t>> parts;
  parts.reserve(j.pieces.size() + 2);
  parts.push_back(packStartMagic());
  int64_t size = static_cast<int64_t>(packStartMagic().size());
  for (const auto& p : j.pieces) {
    parts.emplace_back(p);
    size += static_cast<int64_t>(p.size());
  }
  parts.emplace_back(j.footer);
  size += static_cast<int64_t>(j.footer.size());
  Hash sum = Sha256Parts(parts);
  Status s = b_->CreateParts(packNameOf(j.name), parts);
  return StoredPack{PackInfo{j.name, size, sum, std::move(j.entries)}, std::move(j.pieces), std::move(s)};
}

// One task per pack that may be in flight. A failed store is the writer's
// to decide on, so the tasks themselves never fail.
void Writer::startUploaders() {
  if (uploaders_ || noUploaders_) return;
  uploaders_.emplace();
  try {
    for (size_t i = 0; i < inFlight(); ++i) {
      uploaders_->Go([this](std::stop_token) {
        while (auto j = toUpload_.Pop()) (*j)->done.set_value(upload(**j));
        return base::Ok();
      });
    }
  } catch (const std::system_error&) {
    // Fewer tasks than asked for still store every pack; none at all
    // leaves the storing to the writer's own task.
    if (uploaders_->Started() == 0) {
      uploaders_.reset();
      noUploaders_ = true;
    }
  }
}

void Writer::stopUploaders() {
  toUpload_.Close();
  if (uploaders_) (void)uploaders_->Wait();
  uploaders_.reset();
}

// Makes the stored packs known, oldest first, until at most `keep` are
// still in flight.
Status Writer::absorb(size_t keep) {
  while (uploads_.size() > keep) {
    StoredPack sp = uploads_.front().get();
    uploads_.pop_front();
    if (!sp.status) {
      failed_ = sp.status.error();
      return sp.status;
    }
    index_->add(sp.info);
    for (const auto& e : sp.info.Entries) inPack_.erase(e.ID);
    pending_.push_back(std::move(sp.info));
    recycle(sp.pieces);
    stats_.Packs++;
    if (static_cast<int>(pending_.size()) >= opts_.IndexEvery) QV_TRY(flushIndex());
  }
  return base::Ok();
}

Status Writer::usable() const {
  if (done_) return base::Fail(finishedError());
  if (failed_) return base::Fail(*failed_);
  return base::Ok();
}

Status Writer::flushIndex() {
  if (pending_.empty()) return base::Ok();
  std::string name = "index/" + newName();
  QV_ASSIGN(Bytes obj, encodeIndex(pending_));
  QV_TRY(b_->Create(name, obj));
  std::vector<std::string> packs;
  packs.reserve(pending_.size());
  for (const auto& p : pending_) packs.push_back(p.Name);
  index_->Files[name] = std::move(packs);
  pending_.clear();
  return base::Ok();
}

// --- lock refreshes and partial lists ---

Status Writer::tick() {
  const TimePoint t = opts_.Ticks->Now();
  if (t - lastRefresh_ >= opts_.LockRefresh) {
    QV_TRY(lock_->Refresh());
    lastRefresh_ = t;
  }
  if (t - lastPartial_ >= opts_.PartialEvery) {
    QV_TRY(writePartial());
    lastPartial_ = t;
  }
  return base::Ok();
}

Status Writer::writePartial() {
  QV_TRY(flushPack());
  QV_TRY(absorb());
  QV_TRY(flushIndex());
  std::vector<std::string> names = segHashes_;
  std::vector<ID> open = metaIDs_;
  for (const auto& s : streams_) open.insert(open.end(), s->dataIDs_.begin(), s->dataIDs_.end());
  if (!open.empty()) {
    QV_ASSIGN(std::string name, writeSegIDs(*b_, open));
    names.push_back(std::move(name));
  }
  ++partialSeq_;
  Refs r;
  r.Point = opts_.Point;
  r.Device = opts_.Device;
  r.KeyVersion = keys_->Version;
  r.Created = now();
  r.Partial = true;
  r.Seq = partialSeq_;
  r.SegIDs = std::move(names);
  QV_ASSIGN(Bytes obj, signRefs(*keys_, r));
  return b_->Create(refsName(opts_.Point, true, partialSeq_), obj);
}

// --- commit ---

Status Writer::settle() {
  QV_TRY(lock_->Refresh());
  Duration waited{};
  for (;;) {
    QV_ASSIGN(bool busy, ExclusiveActive(*b_, lock_->Now(), opts_.Stale));
    if (!busy) break;
    if (waited >= opts_.CommitWait) return base::Fail(ErrLocked);
    opts_.Clock->Sleep(kSettleStep);
    QV_TRY(lock_->Refresh());
    waited += kSettleStep;
  }
  QV_ASSIGN(int64_t epoch, currentEpoch(*b_));
  if (epoch == epoch_) return base::Ok();

  // A prune ran meanwhile: every block this point names must still lie in
  // a pack that is on the storage with the size the index knows.
  QV_ASSIGN(std::shared_ptr<imagerepo::Index> fresh, LoadIndexLean(*b_));
  auto closeFresh = [&](base::Error e) -> Status {
    fresh->Close();
    return base::Fail(std::move(e));
  };
  auto packs = listPacks(*b_);
  if (!packs) return closeFresh(packs.error());
  std::unordered_map<std::string, int64_t> onDisk;
  for (const auto& e : *packs) onDisk[std::string(baseName(e.Name))] = e.Size;
  auto present = [&](const ID& id) {
    auto loc = fresh->Lookup(id);
    if (!loc) return false;
    auto disk = onDisk.find(loc->Pack);
    auto info = fresh->Packs.find(loc->Pack);
    return disk != onDisk.end() && info != fresh->Packs.end() && info->second.Size == disk->second;
  };
  for (const auto& id : metaIDs_) {
    if (!present(id)) return closeFresh(ErrChanged);
  }
  for (const auto& name : segHashes_) {
    auto ids = readSegIDs(*b_, name);
    if (!ids) return closeFresh(ErrChanged);
    for (const auto& id : *ids) {
      if (!present(id)) return closeFresh(ErrChanged);
    }
  }
  index_->Close();
  index_ = std::move(fresh);
  epoch_ = epoch;
  return base::Ok();
}

Result<Manifest> Writer::Commit() {
  if (done_) return base::Fail(finishedError());
  QV_TRY(usable());
  for (auto& s : streams_) QV_TRY(s->finish());
  QV_TRY(flushPack());
  QV_TRY(absorb());
  QV_TRY(flushIndex());
  QV_TRY(settle());

  std::vector<std::string> names = segHashes_;
  if (!metaIDs_.empty()) {
    std::vector<ID> ids = metaIDs_;
    QV_ASSIGN(std::string last, writeSegIDs(*b_, ids));
    names.push_back(std::move(last));
  }
  const std::string created = now();
  Refs r;
  r.Point = opts_.Point;
  r.Device = opts_.Device;
  r.KeyVersion = keys_->Version;
  r.Created = created;
  r.SegIDs = std::move(names);
  QV_ASSIGN(Bytes refs, signRefs(*keys_, r));
  std::string refsObject = refsName(opts_.Point, false, 0);
  QV_TRY(b_->Create(refsObject, refs));
  refsName_ = refsObject;

  Manifest m;
  m.Format = opts_.Format;
  m.Point = opts_.Point;
  m.Device = opts_.Device;
  m.KeyVersion = keys_->Version;
  m.Created = created;
  m.RefsName = std::string(baseName(refsObject));
  m.RefsSHA256 = base::HexEncode(Sha256(refs));
  m.Info = opts_.Info;
  for (const auto& s : streams_) m.Streams.push_back(s->info_);
  m.Stats = stats_;
  QV_ASSIGN(Bytes sealed, sealManifest(*keys_, m));
  manifestName_ = newManifestName(opts_.Point);
  QV_TRY(b_->Create(manifestName_, sealed));

  done_ = true;
  release();
  return m;
}

}  // namespace quorvane::imagerepo
