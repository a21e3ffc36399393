/*
 * Stores sorted block records and finds, adds, merges and filters them. TableBuilder gathers
 * records, writes full batches as sorted runs to temporary files and merges the runs;
 * BlockTable::rewrite merges the sorted records with the overflow map. Both feed a RunSink in ID
 * order. The sink moves from memory to a file past the record limit, tallies distinct IDs and
 * bucket sizes on the way, and touches the table only in installInto, once every step that can
 * fail is over. A lookup tries the overflow map, then one bucket of the sorted records.
 */
#include "imagerepo/blocktable.h"

#include <algorithm>
#include <mutex>
#include <queue>
#include <set>

#include "imagerepo/bigendian.h"

namespace quorvane::imagerepo {
namespace {

// On a little-endian machine the swap makes integer order equal byte order; memcpy is used because
// records have alignment 1.
inline uint64_t head64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

// Records compare by their 32 ID bytes as unsigned bytes.
inline int compareIds(const uint8_t* a, const uint8_t* b) {
  uint64_t x = head64(a), y = head64(b);
  if (x != y) return x < y ? -1 : 1;
  return std::memcmp(a + 8, b + 8, 24);
}
inline bool lessRecord(const TableRecord& a, const TableRecord& b) { return compareIds(a.b, b.b) < 0; }

// The top `bits` bits of the ID, so buckets follow ID order and each is one contiguous stretch of
// the sorted records. With 4 bits an ID starting a3 falls in bucket 10. Zero bits need their own
// case, as shifting a 32-bit value by 32 is undefined.
inline uint32_t bucketOf(const uint8_t* id, int bits) {
  return bits == 0 ? 0 : getU32(id) >> (32 - bits);
}

// locOf and the filter in rewrite read these same byte positions; change them together.
TableRecord makeRecord(const ID& id, uint32_t pack, uint32_t offset, uint32_t length, uint8_t kind) {
  TableRecord r;
  std::memcpy(r.b, id.b.data(), 32);
  putU32(r.b + 32, pack);
  putU32(r.b + 36, offset);
  putU32(r.b + 40, length);
  r.b[44] = kind;
  return r;
}

// Records have no padding, so the vector's memory is already the file format. The span holds only
// until the vector changes.
std::span<const uint8_t> bytesOf(const std::vector<TableRecord>& v) {
  return {reinterpret_cast<const uint8_t*>(v.data()), v.size() * sizeof(TableRecord)};
}

// Reads the first `count` records of a file in order through a buffer.
class RecordReader {
 public:
  RecordReader(const TempFile& f, uint64_t count, size_t bufferBytes)
      : f_(f), left_(count), buf_(std::max<size_t>(1, bufferBytes / sizeof(TableRecord))) {}

  // False when no record is left.
  Result<bool> next(TableRecord& out) {
    if (pos_ == have_) {
      if (left_ == 0) return false;
      // Never 0, since left_ is not 0 and the buffer holds at least one record. Ten records
      // through a buffer of seven are read as 7, then 3.
      size_t want = static_cast<size_t>(std::min<uint64_t>(left_, buf_.size()));
      auto s = f_.ReadAt(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf_.data()), want * sizeof(TableRecord)),
                         offset_);
      if (!s) return base::Fail(s.error());
      offset_ += want * sizeof(TableRecord);
      left_ -= want;
      have_ = want;
      pos_ = 0;
    }
    out = buf_[pos_++];
    return true;
  }

 private:
  const TempFile& f_;
  uint64_t left_;
  uint64_t offset_ = 0;
  std::vector<TableRecord> buf_;
  size_t have_ = 0, pos_ = 0;
};

// Appends records to a file through a buffer.
class RecordWriter {
 public:
  RecordWriter(TempFile& f, size_t bufferBytes) : f_(f) {
    buf_.reserve(std::max<size_t>(1, bufferBytes / sizeof(TableRecord)));
  }
  Status add(const TableRecord& r) {
    buf_.push_back(r);
    if (buf_.size() == buf_.capacity()) return flush();
    return base::Ok();
  }
  Status flush() {
    if (buf_.empty()) return base::Ok();
    auto s = f_.Append(bytesOf(buf_));
    buf_.clear();
    return s;
  }

 private:
  TempFile& f_;
  std::vector<TableRecord> buf_;
};

}  // namespace

// The receiver of a new sorted record stream.
class RunSink {
 public:
  explicit RunSink(const TableLimits& l) : l_(l) {}

  Status add(const TableRecord& r) {
    // Spill before the record that passes the limit, so the memory buffer
    // never grows beyond it.
    if (!w_ && mem_.size() == l_.runRecords) QV_TRY(spill());
    // Must follow the possible spill: spill() tallies only mem_, which lacks r as yet, so counting
    // r earlier would leave it out of fine_.
    count(r);
    if (w_) return w_->add(r);
    mem_.push_back(r);
    return base::Ok();
  }

  // When the whole count is known to pass the limit, records go to the file
  // from the first one on.
  Status expect(uint64_t total) {
    if (total > l_.runRecords && !w_) return spill();
    return base::Ok();
  }

  // Takes a sorted vector whole (the builder's single run).
  Status adopt(std::vector<TableRecord>&& v) {
    for (const auto& r : v) count(r);
    mem_ = std::move(v);
    if (mem_.size() > l_.runRecords) return spill();
    return base::Ok();
  }

  Status finish() { return w_ ? w_->flush() : base::Ok(); }

  void installInto(BlockTable& t) {
    const int bits = fanBits(n_, l_.maxBits);
    std::vector<uint32_t> fan((size_t{1} << bits) + 1, 0);
    if (file_) {
      // Counted per finest bucket while writing; folded to the chosen bits.
      const int shift = l_.maxBits - bits;
      // With maxBits 6 and 250 records, bits is 4 and shift 2, so fine buckets 8 to 11 add up in
      // bucket 2.
      for (size_t i = 0; i < fine_.size(); ++i) fan[(i >> shift) + 1] += fine_[i];
    } else {
      for (const auto& r : mem_) fan[bucketOf(r.b, bits) + 1]++;
    }
    // Turns counts into start positions: counts 3, 0, 2, 1 give 0, 3, 3, 5, 6, so bucket 2 is
    // records 3 and 4 and bucket 1 is empty.
    for (size_t i = 1; i < fan.size(); ++i) fan[i] += fan[i - 1];
    t.mem_ = std::move(mem_);
    // Drops the table's former file, so no reader of it may be in use any more.
    t.file_ = std::move(file_);
    t.n_ = n_;
    t.ids_ = ids_;
    t.bits_ = bits;
    t.fan_ = std::move(fan);
  }

 private:
  void count(const TableRecord& r) {
    // Comparing with the previous ID alone finds duplicates only because records arrive sorted.
    // The n_ test counts the first ID even if it equals the initial last_.
    if (n_ == 0 || std::memcmp(last_, r.b, 32) != 0) {
      ++ids_;
      std::memcpy(last_, r.b, 32);
    }
    ++n_;
    if (file_) fine_[bucketOf(r.b, l_.maxBits)]++;
  }

  Status spill() {
    auto f = newTableFile(l_.tempDir.empty() ? systemTempDir() : l_.tempDir);
    if (!f) return base::Fail(f.error());
    file_ = std::move(*f);
    fine_.assign(size_t{1} << l_.maxBits, 0);
    // count() skipped these while there was no file, so they are tallied here once.
    for (const auto& r : mem_) fine_[bucketOf(r.b, l_.maxBits)]++;
    w_ = std::make_unique<RecordWriter>(*file_, l_.tableBuffer);
    QV_TRY(file_->Append(bytesOf(mem_)));
    // Swapping with an empty vector frees the memory; clear() would keep it.
    std::vector<TableRecord>().swap(mem_);
    return base::Ok();
  }

  const TableLimits& l_;
  std::vector<TableRecord> mem_;
  std::unique_ptr<TempFile> file_;
  std::unique_ptr<RecordWriter> w_;
  // Records per bucket at maxBits, since the final bits depend on a total not known until the end.
  std::vector<uint32_t> fine_;
  uint64_t n_ = 0, ids_ = 0;
  uint8_t last_[32] = {};
};

Result<std::unique_ptr<TempFile>> newTableFile(const std::string& dir) {
  static std::mutex mu;
  static std::set<std::string> swept;
  {
    std::lock_guard lock(mu);
    // The sweep runs under the lock, so another thread wanting the same folder waits for it to
    // end.
    if (swept.insert(dir).second) sweepStaleTempFiles(dir, std::chrono::hours(24));
  }
  return TempFile::Create(dir);
}

BlockTable::BlockTable(TableLimits limits) : limits_(std::move(limits)) {}
BlockTable::~BlockTable() = default;

void BlockTable::swap(BlockTable& o) noexcept {
  std::swap(limits_, o.limits_);
  // Records hold only pack numbers, so the numbering must travel with them.
  packs_.swap(o.packs_);
  packNo_.swap(o.packNo_);
  mem_.swap(o.mem_);
  file_.swap(o.file_);
  std::swap(n_, o.n_);
  std::swap(ids_, o.ids_);
  std::swap(bits_, o.bits_);
  fan_.swap(o.fan_);
  extra_.swap(o.extra_);
}

// A number is the pack's index in packs_. Entries are not removed, so numbers in stored records
// stay valid.
uint32_t BlockTable::packNumber(std::string_view pack) {
  auto [it, inserted] = packNo_.try_emplace(std::string(pack), static_cast<uint32_t>(packs_.size()));
  if (inserted) packs_.emplace_back(pack);
  return it->second;
}

Loc BlockTable::locOf(const TableRecord& r) const {
  return Loc{packs_[getU32(r.b + 32)], getU32(r.b + 36), getU32(r.b + 40), r.b[44]};
}

std::optional<TableRecord> BlockTable::findSorted(const ID& id) const {
  if (n_ == 0) return std::nullopt;
  const uint32_t b = bucketOf(id.b.data(), bits_);
  const uint32_t lo = fan_[b], hi = fan_[b + 1];
  if (lo == hi) return std::nullopt;
  const TableRecord* first;
  const TableRecord* last;
  // One buffer per thread, reused between lookups, so that lookups in different threads do not
  // share it. At 2^21 records and 17 bits a bucket averages 16 records, or 720 bytes.
  thread_local std::vector<TableRecord> bucket;
  if (file_) {
    bucket.resize(hi - lo);
    auto s = file_->ReadAt(
        std::span<uint8_t>(reinterpret_cast<uint8_t*>(bucket.data()), bucket.size() * sizeof(TableRecord)),
        uint64_t{lo} * sizeof(TableRecord));
    if (!s) return std::nullopt;
    first = bucket.data();
    last = first + bucket.size();
  } else {
    first = mem_.data() + lo;
    last = mem_.data() + hi;
  }
  // Only the ID bytes are set, as lessRecord reads no others.
  TableRecord key;
  std::memcpy(key.b, id.b.data(), 32);
  // Among records with equal IDs this finds the first, so the merge order decides which location
  // wins.
  const TableRecord* it = std::lower_bound(first, last, key, lessRecord);
  if (it == last || std::memcmp(it->b, id.b.data(), 32) != 0) return std::nullopt;
  return *it;
}

std::optional<Loc> BlockTable::lookup(const ID& id) const {
  if (auto it = extra_.find(id); it != extra_.end()) {
    const auto& e = it->second;
    return Loc{packs_[e.pack], e.offset, e.length, e.kind};
  }
  if (auto r = findSorted(id)) return locOf(*r);
  return std::nullopt;
}

Status BlockTable::insert(std::string_view pack, uint32_t offset, uint32_t length, uint8_t kind, const ID& id) {
  if (extra_.contains(id) || findSorted(id)) return base::Ok();
  extra_.emplace(id, ExtraLoc{packNumber(pack), offset, length, kind});
  // The entry is already in extra_, so if the merge fails it can still be found, and the next new
  // ID tries the merge again.
  if (extra_.size() >= limits_.extraMerge) return rewrite();
  return base::Ok();
}

Status BlockTable::rewrite(const Filter& filter) {
  std::vector<TableRecord> over;
  over.reserve(extra_.size());
  for (const auto& [id, e] : extra_) {
    if (filter && !filter(packs_[e.pack], id)) continue;
    over.push_back(makeRecord(id, e.pack, e.offset, e.length, e.kind));
  }
  std::sort(over.begin(), over.end(), lessRecord);

  auto keep = [&](const TableRecord& r) {
    if (!filter) return true;
    ID id;
    std::memcpy(id.b.data(), r.b, 32);
    return filter(packs_[getU32(r.b + 32)], id);
  };

  // Output goes to a separate sink; the old records and extra_ stay whole until installInto, which
  // is what keeps the table intact on error.
  RunSink s(limits_);
  size_t oi = 0;
  auto emitSorted = [&](const TableRecord& r) -> Status {
    // Overflow records with smaller IDs go first; on equal IDs the sorted
    // record leads.
    while (oi < over.size() && compareIds(over[oi].b, r.b) < 0) QV_TRY(s.add(over[oi++]));
    if (keep(r)) QV_TRY(s.add(r));
    return base::Ok();
  };
  if (file_) {
    RecordReader rd(*file_, n_, limits_.tableBuffer);
    TableRecord r;
    for (;;) {
      QV_ASSIGN(bool more, rd.next(r));
      if (!more) break;
      QV_TRY(emitSorted(r));
    }
  } else {
    for (const auto& r : mem_) QV_TRY(emitSorted(r));
  }
  while (oi < over.size()) QV_TRY(s.add(over[oi++]));
  // Writes out the buffered tail; without it the fan-out table would point past the end of the
  // file.
  QV_TRY(s.finish());
  s.installInto(*this);
  extra_.clear();
  return base::Ok();
}

void BlockTable::close() {
  file_.reset();
  std::vector<TableRecord>().swap(mem_);
  extra_.clear();
  n_ = ids_ = 0;
  bits_ = 0;
  fan_ = {0, 0};
}

TableBuilder::~TableBuilder() = default;

void TableBuilder::add(uint32_t p, uint32_t offset, uint32_t length, uint8_t kind, const ID& id) {
  // The first error sticks: later records are ignored and finish() reports it.
  if (err_) return;
  if (cur_.empty()) cur_.reserve(std::min<size_t>(t_.limits_.runRecords, 1 << 16));
  cur_.push_back(makeRecord(id, p, offset, length, kind));
  if (cur_.size() >= t_.limits_.runRecords) {
    if (auto s = flushRun(); !s) err_ = s.error();
  }
}

Status TableBuilder::flushRun() {
  std::sort(cur_.begin(), cur_.end(), lessRecord);
  const auto& l = t_.limits_;
  QV_ASSIGN(auto f, newTableFile(l.tempDir.empty() ? systemTempDir() : l.tempDir));
  QV_TRY(f->Append(bytesOf(cur_)));  // a failure deletes the file with f
  runs_.push_back(SortedRun{std::move(f), cur_.size()});
  cur_.clear();
  return base::Ok();
}

Status TableBuilder::finish() {
  // Every run file goes when this returns, whatever happens.
  struct DropRuns {
    std::vector<SortedRun>& r;
    // Declared before the heads and so destroyed after them, as their readers refer to these
    // files.
    ~DropRuns() { r.clear(); }
  } drop{runs_};
  if (err_) return base::Fail(*err_);
  RunSink s(t_.limits_);
  if (runs_.empty()) {
    std::sort(cur_.begin(), cur_.end(), lessRecord);
    QV_TRY(s.adopt(std::move(cur_)));
  } else {
    if (!cur_.empty()) QV_TRY(flushRun());
    std::vector<TableRecord>().swap(cur_);
    uint64_t total = 0;
    for (const auto& r : runs_) total += r.count;
    // With a limit of 100, exactly 100 records made one run file but return to memory here; 101 go
    // straight to the table's file.
    QV_TRY(s.expect(total));
    struct Head {
      RecordReader rd;
      TableRecord cur;
    };
    std::vector<std::unique_ptr<Head>> heads;
    for (auto& r : runs_) {
      heads.push_back(std::make_unique<Head>(Head{RecordReader(*r.file, r.count, t_.limits_.runBuffer), {}}));
    }
    // The smallest current ID leads; on equal IDs the earlier run.
    auto later = [&](size_t a, size_t b) {
      // The queue yields its greatest element, so the order is reversed: for equal IDs in runs 0
      // and 2, later(2, 0) is true and run 0 comes out first.
      int c = compareIds(heads[a]->cur.b, heads[b]->cur.b);
      return c != 0 ? c > 0 : a > b;
    };
    std::priority_queue<size_t, std::vector<size_t>, decltype(later)> q(later);
    for (size_t i = 0; i < heads.size(); ++i) {
      QV_ASSIGN(bool more, heads[i]->rd.next(heads[i]->cur));
      if (more) q.push(i);
    }
    while (!q.empty()) {
      size_t i = q.top();
      // Popped before its head advances: the queue compares through heads[i]->cur, and changing
      // that for a queued index would break the heap order.
      q.pop();
      QV_TRY(s.add(heads[i]->cur));
      QV_ASSIGN(bool more, heads[i]->rd.next(heads[i]->cur));
      if (more) q.push(i);
    }
  }
  QV_TRY(s.finish());
  // Replaces the table's former sorted records but leaves its overflow map alone.
  s.installInto(t_);
  return base::Ok();
}

}  // namespace quorvane::imagerepo
