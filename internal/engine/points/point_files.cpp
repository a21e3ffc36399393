// Opening a point for file access, resolving point paths and the browse
// operation.
#include "internal/engine/points/point_files.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>

#include "imagerepo/manifest.h"
#include "internal/base/casefold.h"
#include "internal/base/ordered_pool.h"
#include "internal/base/queue.h"
#include "internal/base/strings.h"
#include "internal/engine/points/points.h"
#include "internal/engine/protocol/codes.h"
#include "internal/engine/repoaccess/repo_access.h"
#include "internal/engine/snapsource/snapsource.h"
#include "internal/image/ntfs/catalog.h"

using namespace quorvane::protocol;
using namespace quorvane::repoaccess;
using namespace quorvane::snapsource;
using quorvane::base::Json;
using quorvane::base::OrderedJob;
using quorvane::base::OrderedJson;
using quorvane::base::runOrdered;


namespace quorvane::points {

using snapsource::splitPath;

base::Status DecodeJson(const Json& j, FileParams& p) { return base::DecodeFields(j, p); }

// A catalog time counts 100-nanosecond ticks from 1601, and kUnix is 1970 on that scale, so t =
// 116444736000000000 gives a distance of 0.
std::optional<base::TimePoint> fileTime(int64_t t) {
  // Zero and below count as no time. Past this check t is positive, so the subtraction of kUnix
  // below cannot overflow.
  if (t <= 0) return std::nullopt;
  // The clock holds signed 64-bit nanoseconds around 1970: 1677 to 2262.
  constexpr int64_t kUnix = 116444736000000000;
  // One tick is 100 nanoseconds, so the distance from 1970 may be at most INT64_MAX / 100 =
  // 92233720368547758 ticks either way. The limit is divided down because multiplying t up first
  // could itself overflow.
  constexpr int64_t kSpan = INT64_MAX / 100;
  if (t - kUnix > kSpan || t - kUnix < -kSpan) return std::nullopt;
  return base::FromFiletime(t);
}

namespace {

// Tasks that load a volume's catalog blocks at once.
constexpr size_t kCatalogTasks = 4;

std::string trimSpace(std::string s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  // An empty or all-blank string has no first character to keep; without this return, substr would
  // be called with npos and throw.
  if (first == std::string::npos) return "";
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

}  // namespace

// The planned blocks of a volume source and the workers that fetch them.
class ReadAhead {
 public:
  // Builds the slot table and both orderings before the first worker starts, because the workers
  // read them at once. The room is raised to at least one block: with less, held_ + bs_ <= max_
  // would never hold and every worker would wait until closed. The point and the stream reader are
  // held by reference and must outlive this object.
  ReadAhead(imagerepo::Point& pt, const imagerepo::StreamReader& r, std::vector<VolumeSource::Use> blocks,
            int workers, int64_t maxBytes, std::stop_token stop)
      : pt_(pt), r_(r), bs_(r.Info().BlockSize), max_(std::max(maxBytes, bs_)), workers_(std::move(stop)) {
    for (const auto& u : blocks) {
      // A block listed twice keeps its first place in the fetch order and takes the larger last
      // step: uses {7, last 2} and {7, last 5} become one slot that is kept until step 5.
      auto [it, fresh] = slots_.try_emplace(u.block, Slot{u.last, State::Waiting, false, nullptr});
      if (fresh) {
        order_.push_back(u.block);
      } else {
        it->second.last = std::max(it->second.last, u.last);
      }
    }
    // A second list of the same blocks by last use lets passed() drop them with a cursor instead
    // of searching every slot at each step.
    byLast_.reserve(order_.size());
    for (int64_t b : order_) byLast_.push_back({b, slots_.at(b).last});
    std::sort(byLast_.begin(), byLast_.end(), [](const auto& a, const auto& b) { return a.last < b.last; });
    for (int i = 0; i < workers; i++) {
      workers_.Go([this](std::stop_token stop) {
        work(stop);
        return base::Ok();
      });
    }
  }
  ~ReadAhead() {
    {
      // The flag is set under the lock so that a worker that has just tested its condition but
      // does not sleep yet cannot miss the wake-up and leave Wait() hanging.
      std::lock_guard g(mu_);
      closed_ = true;
    }
    room_.notify_all();
    (void)workers_.Wait();  // a worker ends after the block it is fetching
  }

  // Copies bytes [in, in+dst.size()) of a planned block; false when the block
  // is not planned (any more) or could not be fetched, so that the caller
  // reads it itself and meets the error where there is one.
  bool copy(int64_t block, int64_t in, std::span<uint8_t> dst) {
    // The slot is looked up again on every turn of the loop, since the lock is given up during a
    // fetch or a wait and passed() or settle() may have erased it by then.
    std::unique_lock g(mu_);
    for (;;) {
      auto it = slots_.find(block);
      if (it == slots_.end()) return false;
      Slot& s = it->second;
      if (s.state == State::Waiting) {
        // The workers are behind: the reader fetches this one itself.
        s.state = State::Loading;
        held_ += bs_;
        g.unlock();
        auto got = fetch(block);
        g.lock();
        // The slot is sure to be there still: while it is Loading, passed() only marks it for
        // dropping and leaves the erasing to settle().
        settle(slots_.find(block), std::move(got));
        continue;
      }
      if (s.state == State::Loading) {
        loaded_.wait(g);
        continue;
      }
      if (s.state != State::Ready) return false;
      if (!s.bytes) {
        std::memset(dst.data(), 0, dst.size());  // a block of zeros is not stored
        return true;
      }
      // The last block of a stream can be shorter than the block size, so the range is checked
      // against the bytes held and not against bs_.
      if (in < 0 || static_cast<size_t>(in) + dst.size() > s.bytes->size()) return false;
      std::memcpy(dst.data(), s.bytes->data() + in, dst.size());
      return true;
    }
  }

  // Moves the cursor over byLast_ past all blocks whose last use is at or before this step. With
  // last steps 1, 3, 3 and 8, passed(3) drops the first three and the next call starts at the
  // fourth. The cursor never goes back, so a smaller step later does nothing.
  void passed(int64_t step) {
    std::lock_guard g(mu_);
    while (dropped_ < byLast_.size() && byLast_[dropped_].last <= step) {
      auto it = slots_.find(byLast_[dropped_++].block);
      if (it == slots_.end() || it->second.last > step) continue;
      // A fetch in progress will look its slot up again when it ends, so the slot must not be
      // erased under it; its room is given back in settle().
      if (it->second.state == State::Loading) {
        it->second.drop = true;  // goes when its fetch ends
        continue;
      }
      // Only a stored block still counts in held_: a waiting one has taken no room yet, and zeros
      // and failures gave theirs back in settle(). Erasing a waiting slot also cancels its fetch,
      // because the worker finds no slot when it gets there.
      if (it->second.state == State::Ready && it->second.bytes) held_ -= bs_;
      slots_.erase(it);
    }
    room_.notify_all();
  }

 private:
  enum class State { Waiting, Loading, Ready, Failed };
  struct Slot {
    int64_t last = 0;
    State state = State::Waiting;
    bool drop = false;
    std::shared_ptr<const base::Bytes> bytes;  // none for a block of zeros
  };
  using Fetched = std::optional<std::shared_ptr<const base::Bytes>>;

  // The block's bytes, none for a block without data; nullopt on any error.
  Fetched fetch(int64_t block) const {
    auto e = r_.Entry(block);
    if (!e) return std::nullopt;
    if (!e->Data) return std::shared_ptr<const base::Bytes>();
    auto b = pt_.block(imagerepo::KindData, e->ID);
    // The last block holds just the rest of the stream: with a size of 10 and blocks of 4, block 2
    // must have 10 - 8 = 2 bytes. Any other length counts as a failed fetch.
    const int64_t len = std::min(bs_, r_.Info().Size - block * bs_);
    if (!b || static_cast<int64_t>((*b)->size()) != len) return std::nullopt;
    return *b;
  }

  // Under the lock: stores a fetch's outcome and wakes the readers.
  void settle(std::unordered_map<int64_t, Slot>::iterator it, Fetched got) {
    if (it->second.drop) {
      held_ -= bs_;
      slots_.erase(it);
    } else if (got) {
      it->second.state = State::Ready;
      it->second.bytes = std::move(*got);
      if (!it->second.bytes) held_ -= bs_;  // zeros take no room
    } else {
      it->second.state = State::Failed;
      held_ -= bs_;
    }
    loaded_.notify_all();
    room_.notify_all();
  }

  // One worker of the group: fetches the planned blocks in their order of
  // first use while the blocks held leave room for one more.
  void work(std::stop_token stop) {
    std::unique_lock g(mu_);
    for (;;) {
      // With blocks of 4 MiB and room for 10 MiB, two blocks are held (8) and a third would make
      // 12, so the worker sleeps until passed() or settle() frees one. The condition is also true
      // when the plan is closed or used up, so that idle workers wake and end.
      if (!room_.wait(g, stop, [&] { return closed_ || next_ >= order_.size() || held_ + bs_ <= max_; })) return;
      if (closed_ || stop.stop_requested() || next_ >= order_.size()) return;
      // The place in the order is taken under the lock, so no two workers get the same one.
      const int64_t block = order_[next_++];
      auto it = slots_.find(block);
      // The block may have been dropped already or taken by a reader in copy(); there is nothing
      // left to do for it then.
      if (it == slots_.end() || it->second.state != State::Waiting) continue;
      it->second.state = State::Loading;
      held_ += bs_;
      g.unlock();
      auto got = fetch(block);
      g.lock();
      settle(slots_.find(block), std::move(got));
    }
  }

  imagerepo::Point& pt_;
  const imagerepo::StreamReader& r_;
  const int64_t bs_, max_;
  std::mutex mu_;
  std::condition_variable_any room_;  // wakes a worker on stop too
  std::condition_variable loaded_;
  std::unordered_map<int64_t, Slot> slots_;
  std::vector<int64_t> order_;  // first use first
  size_t next_ = 0;
  std::vector<VolumeSource::Use> byLast_;
  size_t dropped_ = 0;
  int64_t held_ = 0;  // bytes of the blocks fetched or being fetched
  bool closed_ = false;
  base::WorkerGroup workers_;  // last: they go first; stops with the plan's token
};

// Keeps the decoded arrays as they are when they already ascend strictly, within each list and
// from one to the next. {1,2},{5,9} stays as two lists, while {1,5},{5,9} is merged into 1, 5, 9
// with the second 5 kept. find() depends on this order.
void FileEntries::assign(std::vector<std::vector<ntfs::Info>> lists) {
  auto byRecord = [](const ntfs::Info& a, const ntfs::Info& b) { return a.Record < b.Record; };
  // find() and the check below read front() and back() of each list, which an empty list does not
  // have.
  std::erase_if(lists, [](const auto& l) { return l.empty(); });
  bool ordered = true;
  for (size_t i = 0; i < lists.size() && ordered; i++) {
    const auto& l = lists[i];
    ordered = std::adjacent_find(l.begin(), l.end(), [](const auto& a, const auto& b) {
                return a.Record >= b.Record;
              }) == l.end() &&
              (i == 0 || lists[i - 1].back().Record < l.front().Record);
  }
  if (!ordered) {
    // One list, sorted; of a run of equal records the last one stays.
    std::vector<ntfs::Info> all;
    for (auto& l : lists) all.insert(all.end(), std::make_move_iterator(l.begin()), std::make_move_iterator(l.end()));
    // The sort must be stable: equal records stay in the order they were given, and so the one
    // that overwrites the others below is the later one.
    std::stable_sort(all.begin(), all.end(), byRecord);
    size_t kept = 0;
    for (size_t i = 0; i < all.size(); i++) {
      if (kept > 0 && all[kept - 1].Record == all[i].Record) {
        all[kept - 1] = std::move(all[i]);
      } else {
        // An entry already in its place is left alone, which avoids moving it onto itself.
        if (kept != i) all[kept] = std::move(all[i]);
        kept++;
      }
    }
    all.resize(kept);
    lists.clear();
    lists.push_back(std::move(all));
  }
  lists_ = std::move(lists);
}

// Two binary searches, first for the list and then within it. With lists {1,2} and {5,9}, record 4
// leads to the first list, whose search runs to its end, so the answer is null. The pointer holds
// until the next assign().
const ntfs::Info* FileEntries::find(uint64_t record) const {
  // The last list that starts at or below the record.
  auto l = std::upper_bound(lists_.begin(), lists_.end(), record,
                            [](uint64_t r, const std::vector<ntfs::Info>& x) { return r < x.front().Record; });
  if (l == lists_.begin()) return nullptr;
  --l;
  auto it = std::lower_bound(l->begin(), l->end(), record, [](const ntfs::Info& a, uint64_t r) { return a.Record < r; });
  return it != l->end() && it->Record == record ? &*it : nullptr;
}

const ntfs::Info& FileEntries::operator[](uint64_t record) const {
  // One shared empty entry serves all misses, so the returned reference stays valid, but a caller
  // cannot tell a miss from an empty entry; find() can.
  static const ntfs::Info none;
  const ntfs::Info* e = find(record);
  return e ? *e : none;
}

size_t FileEntries::size() const {
  size_t n = 0;
  for (const auto& l : lists_) n += l.size();
  return n;
}

VolumeSource::VolumeSource(std::shared_ptr<imagerepo::Point> pt, imagerepo::StreamReader r)
    : pt_(std::move(pt)), r_(std::move(r)) {}

// Defined here because the header only declares ReadAhead, and the unique_ptr needs the full type
// to destroy it.
VolumeSource::~VolumeSource() = default;

int64_t VolumeSource::blockSize() const { return r_.Info().BlockSize; }

int64_t VolumeSource::size() const { return r_.Info().Size; }

// Fills the whole span or fails. Under a plan the read is cut at block borders, each piece coming
// from the blocks fetched ahead or, when copy() declines, from the stream itself. With blocks of
// 4096, 200 bytes at offset 4000 are read as 96 and 104.
base::Result<size_t> VolumeSource::ReadAt(std::span<uint8_t> dst, int64_t offset) const {
  const int64_t bs = blockSize();
  size_t done = 0;
  while (done < dst.size()) {
    const int64_t pos = offset + static_cast<int64_t>(done);
    size_t n = dst.size() - done;
    if (ahead_ && bs > 0 && pos >= 0) {
      const int64_t block = pos / bs, in = pos % bs;
      // bs - in is what is left of this block, so a piece never crosses into the next one.
      n = static_cast<size_t>(std::min<int64_t>(bs - in, static_cast<int64_t>(n)));
      if (pos + static_cast<int64_t>(n) <= r_.Info().Size && ahead_->copy(block, in, dst.subspan(done, n))) {
        done += n;
        continue;
      }
    }
    auto res = r_.ReadAt(dst.subspan(done, n), pos);
    if (res.n != n) {
      // Reaching the end of the stream is not passed on as such: the NTFS reader gets its own
      // short-read error. Other errors go up unchanged.
      if (!res.status && !res.status.error().Is(imagerepo::ErrEndOfStream)) return base::Fail(res.status.error());
      return base::Fail(ntfs::ErrShortRead);
    }
    done += n;
  }
  return dst.size();
}

void VolumeSource::plan(std::vector<Use> blocks, int workers, int64_t maxBytes, std::stop_token stop) {
  // The old plan goes first, which waits for its workers, so two plans never hold blocks at the
  // same time. Without a block size or blocks there is no plan, and ReadAt reads directly.
  ahead_.reset();
  if (blockSize() <= 0 || blocks.empty()) return;
  ahead_ = std::make_unique<ReadAhead>(*pt_, r_, std::move(blocks), workers, maxBytes, std::move(stop));
}

void VolumeSource::passed(int64_t step) {
  if (ahead_) ahead_->passed(step);
}

void VolumeSource::endPlan() { ahead_.reset(); }

// A drive letter replaces the partition name: "D:\" gives the name D. Any other mount path keeps
// the partition name and goes in front of the label. Without a letter, partition 1 of disk 1 is
// p1, or d2p1 when prefixed, since the disk number is counted from one in the name.
VolumeName nameVolume(const win::Partition& part, int disk, bool prefixed) {
  VolumeName v;
  v.name = prefixed ? "d" + std::to_string(disk + 1) + "p" + std::to_string(part.Number)
                    : "p" + std::to_string(part.Number);
  const std::string label = part.Vol ? part.Vol->Label : "";
  v.label = label;
  if (!part.Vol || part.Vol->Letters.empty()) return v;
  std::string first = part.Vol->Letters.front();
  if (!first.empty() && first.back() == '\\') first.pop_back();
  if (first.size() == 2 && first[1] == ':' &&
      ((first[0] >= 'A' && first[0] <= 'Z') || (first[0] >= 'a' && first[0] <= 'z'))) {
    v.name = std::string(1, first[0]);
    return v;
  }
  if (first.empty()) return v;
  if (first.back() == '\\') first.pop_back();
  v.label = trimSpace(first + " " + label);
  return v;
}

// The volumes hold readers on the point, and the point was opened on the index and the backend, so
// they are released in that order before the close function runs. close_ is emptied first, which
// makes a second call, such as the one from the destructor, return at once.
void OpenedPoint::done() {
  if (!close_) return;
  auto c = std::move(close_);
  close_ = nullptr;
  volumes.clear();
  pt.reset();
  c();
}

void OpenedPoint::addVolumes(const DiskInfo& d, bool prefixed) {
  for (const auto& part : d.disk.Partitions) {
    if (!part.Vol || part.Vol->FS != "NTFS") continue;
    auto s = d.streams.find(part.Number);
    if (s == d.streams.end()) continue;
    auto v = std::make_unique<FileVolume>();
    auto n = nameVolume(part, d.disk.Number, prefixed);
    v->name = n.name;
    v->label = n.label;
    v->role = part.Role;
    v->disk = d.disk.Number;
    v->stream = s->second.stream;
    const size_t at = static_cast<size_t>(&d - info.disks.data());
    if (at < catalogs.size()) {
      if (auto c = catalogs[at].find(part.Number); c != catalogs[at].end()) v->catalog = c->second;
    }
    volumes[base::AsciiLower(v->name)] = std::move(v);
    order.push_back(n.name);
  }
}

// Everything is built in local variables and handed to the volume at the end. A set vol marks a
// loaded volume, so after a failure it stays unloaded and the next call tries again.
base::Status OpenedPoint::load(FileVolume& v) {
  if (v.vol) return base::Ok();
  auto reader = pt->Stream(v.stream);
  if (!reader) return base::Failf("repo: no stream " + v.stream);
  auto source = std::make_unique<VolumeSource>(pt, std::move(*reader));
  QV_ASSIGN(auto vol, ntfs::Volume::Open(*source));

  std::vector<std::vector<ntfs::Info>> lists;
  if (!v.catalog.empty()) {
    // The blocks are read, opened and decoded by a few tasks at once; the
    // lists keep the catalog's order, and the first error in that order is
    // the answer.
    struct Job : OrderedJob {
      size_t i = 0;
      base::Result<std::vector<ntfs::Info>> got;
    };
    const size_t count = v.catalog.size();
    auto hand = [&](auto&& give, std::stop_token) {
      for (size_t i = 0; i < count; i++) {
        auto j = std::make_shared<Job>();
        j->i = i;
        if (!give(std::move(j), true)) return;
      }
    };
    // Each call makes the function that one task runs: parse the block ID, fetch the block, decode
    // it. An error is stored in the job rather than returned, so that take() meets it in the
    // catalog's order.
    auto decoder = [&] {
      return [&](Job& j) {
        j.got = [&]() -> base::Result<std::vector<ntfs::Info>> {
          QV_ASSIGN(auto id, imagerepo::ParseID(v.catalog[j.i]));
          QV_ASSIGN(auto blob, pt->block(imagerepo::KindMeta, id));
          return ntfs::DecodeCatalog(*blob);
        }();
      };
    };
    std::optional<base::Error> failed;
    auto take = [&](Job& j) {
      if (!j.got) {
        // Returning false ends the run; the error is kept outside, as the job does not outlive it.
        failed = std::move(j.got.error());
        return false;
      }
      lists.push_back(std::move(*j.got));
      return true;
    };
    lists.reserve(count);
    runOrdered<Job>(static_cast<int>(std::min(kCatalogTasks, count)), hand, decoder, take);
    if (failed) return base::Fail(std::move(*failed));
  } else {
    // Without a catalog the entries come from the image itself, all into one list, which assign()
    // sorts if needed.
    lists.emplace_back();
    QV_TRY(describeRecords(*vol, [&](ntfs::Info&& info) { lists.back().push_back(std::move(info)); }));
  }
  FileEntries entries;
  entries.assign(std::move(lists));
  // Children are gathered from the final entries, so a record listed twice
  // lives under one parent only and no folder can be met twice on a walk.
  std::map<uint64_t, std::vector<uint64_t>> children;
  auto last = children.end();
  entries.forEach([&](const ntfs::Info& info) {
    const uint64_t r = info.Record;
    // The root folder names itself as its parent in NTFS; listed as its own child, it would make a
    // walk down the tree go round forever.
    if (r == ntfs::kRootRecord) return;
    // Files of one folder mostly follow each other.
    if (last == children.end() || last->first != info.Parent) last = children.try_emplace(info.Parent).first;
    last->second.push_back(r);
  });
  v.entries = std::move(entries);
  v.children = std::move(children);
  // Moving the pointer does not move the source itself, so the volume opened on it above still
  // reads from the same object.
  v.source = std::move(source);
  v.vol = std::move(vol);
  return base::Ok();
}

// Walks down from the volume's root one name at a time, ignoring case, and loads the volume on the
// way if this is its first use. An empty path gives a null volume, which stands for the list of
// volumes. The result points into this object and must not outlive it.
base::Result<Resolved> OpenedPoint::resolve(std::string_view path) {
  auto parts = splitPath(path);
  if (parts.empty()) return Resolved{};
  auto it = volumes.find(base::AsciiLower(parts[0]));
  if (it == volumes.end()) return base::Fail(coded(CodeNotFound, "the point has no volume " + parts[0]));
  FileVolume& v = *it->second;
  if (auto s = load(v); !s) {
    return base::Fail(coded(CodeVerifyFailed, "the volume cannot be read: " + s.error().Message()));
  }
  uint64_t at = ntfs::kRootRecord;
  for (size_t i = 1; i < parts.size(); i++) {
    auto c = v.children.find(at);
    bool found = false;
    if (c != v.children.end()) {
      // Children stand in ascending record order, so if several names match, the lowest record is
      // taken.
      for (uint64_t r : c->second) {
        if (base::EqualFold(v.entries[r].Name, parts[i])) {
          at = r;
          found = true;
          break;
        }
      }
    }
    if (!found) return base::Fail(coded(CodeNotFound, "not in the point: " + std::string(path)));
  }
  return Resolved{&v, at};
}

base::Result<std::vector<uint8_t>> FileVolume::descriptorOf(uint64_t record) {
  QV_ASSIGN(auto rec, vol->Record(static_cast<int64_t>(record)));
  return descriptorOf(rec);
}

base::Result<std::vector<uint8_t>> FileVolume::descriptorOf(const ntfs::Record& rec) {
  if (!sdsRead) {
    // Set before the read, so the table is read at most once per volume; after a failure
    // Descriptor() is given the empty table.
    sdsRead = true;
    if (auto t = vol->SecurityDescriptors()) sds = std::move(*t);
  }
  return vol->Descriptor(rec, sds);
}

// Opens step by step into one OpenedPoint, whose destructor undoes what was opened if a later step
// fails. The volumes are only listed here; their file lists are read when resolve() first needs
// them.
base::Result<std::unique_ptr<OpenedPoint>> openForFiles(const FileParams& p) {
  if (p.encryption.key.empty()) return base::Fail(invalidParams("the key is missing"));
  QV_ASSIGN(auto repo, openRepo(p.state_dir, p.target));
  auto op = std::make_unique<OpenedPoint>();
  op->b = repo.backend;
  op->close_ = repo.close;
  // From here on every way out releases what is open.

  auto cfg = imagerepo::ReadConfig(*op->b);
  if (!cfg || !*cfg) return base::Fail(coded(CodeUnreachable, "no repository at the target"));
  auto keys = keysFor(p.encryption.key);
  if (!keys) return base::Fail(invalidParams(keys.error().Message()));
  op->ring = std::make_shared<imagerepo::Ring>(*keys);
  op->device = (*cfg)->Device;

  auto idx = imagerepo::LoadIndexLean(*op->b);
  if (!idx) return base::Fail(coded(CodeUnreachable, idx.error().Message()));
  op->index = std::move(*idx);
  // Replaces the plain close now that an index is open as well: the index is closed while its
  // repository is still there. The function keeps its own reference, so the index lives until
  // then.
  op->close_ = [index = op->index, close = repo.close] {
    index->Close();
    close();
  };
  if (auto s = op->index->DropMissing(*op->b); !s) return base::Fail(coded(CodeUnreachable, s.error().Message()));

  auto pt = imagerepo::OpenPoint(op->b, op->ring, op->index, op->device, p.restore_point.id);
  if (!pt) return base::Fail(coded(CodeNotFound, "the point cannot be read: " + pt.error().Message()));
  op->pt = std::move(*pt);

  auto j = base::ParseJson(op->pt->Manifest.Info);
  if (!j || !base::DecodeValue(*j, op->info)) {
    return base::Fail(coded(CodeInternal, "the point does not describe its disks"));
  }
  // The catalogs of the partition streams, beside what the disk records hold.
  for (const auto& d : (*j)["disks"]) {
    std::map<int, std::vector<std::string>> byPart;
    if (d.is_object() && d.contains("streams") && d["streams"].is_object()) {
      for (auto it = d["streams"].begin(); it != d["streams"].end(); ++it) {
        std::vector<std::string> ids;
        // A stream without a catalog gets no entry; its volume then has an empty catalog and
        // load() reads the master file table.
        if (!it.value().is_object() || !it.value().contains("catalog")) continue;
        if (!base::DecodeValue(it.value()["catalog"], ids)) {
          return base::Fail(coded(CodeInternal, "the point does not describe its disks"));
        }
        byPart[std::atoi(it.key().c_str())] = std::move(ids);
      }
    }
    op->catalogs.push_back(std::move(byPart));
  }
  if (p.wholeDisk && op->info.content == "files") {
    return base::Fail(unsupported("the point holds single folders, not a whole disk"));
  }
  const std::string wanted = base::AsciiLower(p.source);
  for (const auto& d : op->info.disks) {
    // Disks are named by number, so "Disk1" finds disk number 1 in any case of letters. Without a
    // source the first disk is the chosen one.
    if (wanted.empty() || "disk" + std::to_string(d.disk.Number) == wanted) {
      // Points into op->info.disks, so that list must not change or grow for as long as the point
      // is open.
      op->disk = &d;
      break;
    }
  }
  if (!op->disk) return base::Fail(invalidParams("the point has no disk " + p.source));
  if (!p.source.empty()) {
    op->addVolumes(*op->disk, false);
  } else {
    // Without a source all disks are listed. The first keeps short names such as p2 and the later
    // ones are prefixed, as in d2p2, so equal partition numbers do not collide.
    for (size_t i = 0; i < op->info.disks.size(); i++) op->addVolumes(op->info.disks[i], i > 0);
  }
  // Sorted by byte value, which puts capital drive letters first: C, d2p1, p2.
  std::sort(op->order.begin(), op->order.end());
  return op;
}

FileParams wholeDiskFiles(const OnePointParams& p) {
  FileParams fp;
  fp.target = p.target;
  fp.encryption = p.encryption;
  fp.restore_point = p.restore_point;
  fp.source = p.source;
  fp.state_dir = p.state_dir;
  // Makes openForFiles() refuse a point that holds single folders only.
  fp.wholeDisk = true;
  return fp;
}

namespace {
// A volume of the point, listed at the top of a browse.
struct VolumeItem {
  std::string name;
  bool dir = true;
  std::string label, role;
  std::optional<int> disk;  // only when the point has more than one disk
};
inline auto JsonFieldsOf(const VolumeItem*) {
  using base::FieldRule;
  using base::JsonField;
  using I = VolumeItem;
  return std::tuple{JsonField{"name", &I::name}, JsonField{"dir", &I::dir}, JsonField{"label", &I::label},
                    JsonField{"role", &I::role, FieldRule::OmitEmpty},
                    JsonField{"disk", &I::disk, FieldRule::OmitEmpty}};
}

// An entry of a folder.
struct EntryItem {
  std::string name;
  bool dir = false;
  int64_t sizeBytes = 0;
  std::string modified;  // none for a time that cannot be shown
};
inline auto JsonFieldsOf(const EntryItem*) {
  using base::FieldRule;
  using base::JsonField;
  using I = EntryItem;
  return std::tuple{JsonField{"name", &I::name}, JsonField{"dir", &I::dir}, JsonField{"size_bytes", &I::sizeBytes},
                    JsonField{"modified", &I::modified, FieldRule::OmitEmpty}};
}

template <class Item>
struct BrowseAnswer {
  std::string path;
  std::vector<Item> items;
  bool truncated = false;
};
template <class Item>
auto JsonFieldsOf(const BrowseAnswer<Item>*) {
  using base::JsonField;
  using B = BrowseAnswer<Item>;
  return std::tuple{JsonField{"path", &B::path}, JsonField{"items", &B::items}, JsonField{"truncated", &B::truncated}};
}
}  // namespace

// Lists the volumes for an empty path and otherwise the children of one folder. The opened point
// is released on return, after the answer has been encoded.
Answer browse(const RawParams& raw, Output&) {
  FileParams p;
  QV_TRY(decodeParams(raw, p));
  QV_ASSIGN(auto op, openForFiles(p));
  QV_ASSIGN(auto at, op->resolve(p.path));

  if (!at.volume) {
    BrowseAnswer<VolumeItem> top;
    for (const auto& name : op->order) {
      const FileVolume& v = *op->volumes.at(base::AsciiLower(name));
      VolumeItem item{v.name, true, v.label, v.role, std::nullopt};
      // Left empty on a point with one disk, and the key is then omitted from the answer.
      if (op->info.disks.size() > 1) item.disk = v.disk;
      top.items.push_back(std::move(item));
    }
    return base::EncodeFields(top);
  }

  FileVolume& v = *at.volume;
  // The root is let through without a look at its entry, since the file list need not hold one.
  if (at.record != ntfs::kRootRecord && !v.entries[at.record].Directory) {
    return base::Fail(invalidParams("not a folder: " + p.path));
  }
  std::vector<const ntfs::Info*> list;
  if (auto c = v.children.find(at.record); c != v.children.end()) {
    list.reserve(c->second.size());
    // These pointers lead into the volume's entries, which do not change once loaded.
    for (uint64_t r : c->second) list.push_back(&v.entries[r]);
  }
  std::vector<std::pair<std::string, const ntfs::Info*>> keyed;
  keyed.reserve(list.size());
  // Each name is folded once here rather than again in every comparison of the sort.
  for (const auto* e : list) keyed.emplace_back(base::FoldCase(e->Name), e);
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    // Folders come before files; within each group the folded name decides.
    if (a.second->Directory != b.second->Directory) return a.second->Directory;
    return a.first < b.first;
  });
  constexpr size_t kMaxItems = 2000;
  BrowseAnswer<EntryItem> folder;
  folder.path = p.path;
  // The cut comes after the sort, so a folder of 2001 entries shows the first 2000 in order and
  // sets truncated; exactly 2000 does not.
  for (size_t i = 0; i < keyed.size() && i < kMaxItems; i++) {
    const ntfs::Info& e = *keyed[i].second;
    EntryItem item{e.Name, e.Directory, e.Size, {}};
    if (e.Modified > 0) {
      if (auto t = fileTime(e.Modified)) item.modified = base::FormatRFC3339(*t);
    }
    folder.items.push_back(std::move(item));
  }
  folder.truncated = keyed.size() > kMaxItems;
  return base::EncodeFields(folder);
}

}  // namespace quorvane::points
