/*
 * Removes stored objects that no point needs any more, in two stages: a run first puts
 * unreferenced packs and segments on a condemned list, and a later run removes them once that list
 * has ripened and they are still unneeded. Prune takes the exclusive lock and hands a
 * lock-refreshing view of the storage to Pruner::run, whose steps share the Pruner's fields and
 * must keep their order: find the needed blocks, choose one copy of each, repack, decide, and only
 * then remove. DeletePoints works separately and removes just manifests and references, which
 * leaves the blocks to later runs.
 */
#include "imagerepo/prune.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "imagerepo/bigendian.h"
#include "imagerepo/crypto.h"
#include "imagerepo/index.h"
#include "imagerepo/manifest.h"
#include "imagerepo/pack.h"
#include "imagerepo/point.h"

namespace quorvane::imagerepo {
namespace {

using namespace std::chrono_literals;

// Used by PruneOptions::Defaults for options left unset. 336 hours are 14 days, the two fractions
// relate to bytes, and the pack size is 64 MiB, or 67,108,864 bytes.
constexpr Duration kMinAge = 24h;
constexpr Duration kPartialMaxAge = 336h;
constexpr double kMaxDelete = 0.3;
constexpr double kRepackBelow = 0.5;
constexpr int64_t kPackSize = 64 << 20;

const std::string kStaleReason = "its lock went stale while it ran, so another task may have used the repository; run it again";
const std::string kBusyReason = "another task holds a lock on the repository; run it again later";

// Builds the error of a run that ends by its own decision. The kind lets a caller tell the
// deletion limit from the other reasons, which all carry Other.
base::Error stopped(std::string reason, ErrPruneStopped::StopKind kind = ErrPruneStopped::StopKind::Other) {
  return ErrPruneStopped{std::move(reason), kind}.AsError();
}

// Whether a read failed because the object is gone, cut short or fails its
// own check: answers about the object. Any other failure is the storage's,
// and no decision to remove may rest on it.
bool aboutTheObject(const base::Error& e) {
  return e.Is(ErrFileNotFound) || e.Is(ErrFileShort) || e.Is(ErrDamaged);
}

// The exclusive lock of one run, refreshed at least every 5 minutes by the
// computer's clock. It remembers whether it was ever older than the
// staleness period by the storage's clock: then other tasks may have taken
// the repository meanwhile and the run's picture of it can be out of date.
class LockKeeper {
 public:
  // `last_` is set from `clock_`, which works because `clock_` is declared before it. The lock
  // counts as fresh from this moment.
  LockKeeper(std::unique_ptr<Lock> lock, base::Clock& clock, Duration stale)
      : lock_(std::move(lock)), clock_(clock), stale_(stale), last_(clock_.Now()) {}
  // Releases the lock on every way out of Prune, errors included. A failed release is ignored, as
  // a destructor has no caller to tell.
  ~LockKeeper() {
    if (lock_) (void)lock_->Release();
  }

  // Reading Now() on both sides of the renewal shows how old the lock had become by the storage's
  // clock. With a staleness period of 30 minutes, 10:00 before and 10:31 after mean that it was
  // stale in between, even though the renewal worked.
  Status refresh() {
    const TimePoint before = lock_->Now();
    QV_TRY(lock_->Refresh());
    // The flag is never cleared: renewing the lock afterwards doesn't undo what another task may
    // have done in the gap.
    if (lock_->Now() - before >= stale_) wentStale_ = true;
    // Set only after a successful renewal, so a failed one is tried again at the next operation.
    last_ = clock_.Now();
    return base::Ok();
  }
  Status due() {
    // Asks only the local clock, so calling this before each storage operation costs no request
    // until a renewal is due.
    if (clock_.Now() - last_ < kRefreshEvery) return base::Ok();
    return refresh();
  }
  bool wentStale() const { return wentStale_; }
  Lock& lock() { return *lock_; }

 private:
  std::unique_ptr<Lock> lock_;
  base::Clock& clock_;
  Duration stale_;
  TimePoint last_;
  bool wentStale_ = false;
};

// The storage as the run sees it: every operation first keeps the lock
// fresh, so no loop of the run (reading footers, repacking, removing) can
// outlast it; and nothing is removed once the lock has gone stale.
class RefreshingBackend : public Backend {
 public:
  // Borrows both objects, which must outlive it. ConcurrentCreates and CanRemove are passed on so
  // that callers see the abilities of the real storage.
  RefreshingBackend(Backend& b, LockKeeper& k) : b_(b), k_(k) {}
  bool CanRemove() override { return b_.CanRemove(); }
  bool ConcurrentCreates() override { return b_.ConcurrentCreates(); }
  Status Create(std::string_view name, std::span<const uint8_t> data) override {
    QV_TRY(k_.due());
    return b_.Create(name, data);
  }
  Result<std::vector<Entry>> List(std::string_view folder) override {
    QV_TRY(k_.due());
    return b_.List(folder);
  }
  Status ReadAt(std::string_view name, std::span<uint8_t> buf, int64_t offset) override {
    QV_TRY(k_.due());
    return b_.ReadAt(name, buf, offset);
  }
  Result<Bytes> ReadFile(std::string_view name) override {
    QV_TRY(k_.due());
    return b_.ReadFile(name);
  }
  Status Remove(std::string_view name) override {
    QV_TRY(k_.due());
    // Must come after due(), since that very renewal may be the one that finds the lock stale.
    if (k_.wentStale()) return base::Fail(stopped(kStaleReason));
    return b_.Remove(name);
  }
  Result<int64_t> RemoveTemporaries(std::string_view folder, TimePoint before) override {
    QV_TRY(k_.due());
    if (k_.wentStale()) return base::Fail(stopped(kStaleReason));
    return b_.RemoveTemporaries(folder, before);
  }
  Result<Entry> Stat(std::string_view name) override {
    QV_TRY(k_.due());
    return b_.Stat(name);
  }

 private:
  Backend& b_;
  LockKeeper& k_;
};

using IDSet = std::unordered_set<ID, IDHash>;

// One references object: what its name says, and what its content says.
struct LiveRef {
  RefsFile file;
  Refs refs;
};

// The pack a needed block is assigned to, and the block's stored length.
struct Assigned {
  // A number that points into Pruner::packNames, not the pack's name, as there is one of these for
  // each needed block.
  uint32_t pack;
  uint32_t length;
};

// The state of one run. It borrows the storage, options and lock keeper, which must outlive it.
// `now` is the storage's time at the start and stays fixed, so all ages in the run are measured
// from the same moment.
struct Pruner {
  Pruner(Backend& b, const PruneOptions& o, LockKeeper& k, TimePoint now) : b(b), o(o), k(k), now(now) {}

  Backend& b;
  const PruneOptions& o;
  LockKeeper& k;
  TimePoint now;
  PruneResult res;
  // Full names of the objects to go, collected by reach, decide and housekeeping. Nothing in it is
  // removed before run() has passed all its checks.
  std::vector<std::string> remove;
  // Names of the live references objects. They win over `remove` if a name is in both.
  std::unordered_set<std::string> keep;
  // Null until loadPacks has run, so steps that use it can't come earlier.
  std::unique_ptr<Index> idx;
  std::map<std::string, int64_t> disk;  // pack base name to its size on the storage
  // What each pack's own footer lists. An empty optional records that the footer could not be
  // read, so that it isn't tried again.
  std::unordered_map<std::string, std::optional<IDSet>> trail;
  std::unordered_set<std::string> doomed;  // the ripe condemned list's names
  IDSet needed;
  // Paths of the segments that live references name, including the unreadable ones, so that
  // decide() doesn't condemn them.
  std::unordered_set<std::string> seenSegs;
  // Packs are numbered so that millions of assignments stay small.
  std::vector<std::string> packNames;
  std::unordered_map<std::string, uint32_t> packNo;
  // The one copy chosen for each needed block. A needed ID without an entry here has no usable
  // copy.
  std::unordered_map<ID, Assigned, IDHash> assign;
  std::map<std::string, int64_t> live;  // pack to the stored bytes of blocks assigned to it
  // What this run condemns; written as a list at the very end for a later run to act on.
  Condemned next;
  std::set<std::string> removedPacks;

  bool old(TimePoint t, Duration age) const { return now - t >= age; }
  bool isDoomed(const std::string& pack) const { return doomed.contains(packNameOf(pack)); }
  uint32_t number(const std::string& pack) {
    // The number is the position the name is about to take in `packNames`, so the third new pack
    // gets 2. The name must be appended only when the insert was fresh, or the numbers would stop
    // matching.
    auto [it, fresh] = packNo.try_emplace(pack, static_cast<uint32_t>(packNames.size()));
    if (fresh) packNames.push_back(pack);
    return it->second;
  }
  // Stricter than being in `disk`: the index must know the pack too, and the sizes must agree. A
  // pack recorded with 120 bytes of which 100 are stored is not present.
  bool present(const std::string& pack) const {
    auto d = disk.find(pack);
    auto p = idx->Packs.find(pack);
    return d != disk.end() && p != idx->Packs.end() && d->second == p->second.Size;
  }

  Status condemnedList() {
    QV_ASSIGN(LastCondemnedResult last, lastCondemned(b));
    // A younger list is not acted on: `doomed` stays empty, and this run then removes no packs or
    // segments but only condemns them.
    if (!last.found || !old(last.modTime, o.MinAge)) return base::Ok();
    for (const auto* l : {&last.lists.packs, &last.lists.segments, &last.lists.index, &last.lists.other}) {
      doomed.insert(l->begin(), l->end());
    }
    return base::Ok();
  }

  // Finds what is still needed, in three steps: the points with an intact manifest, the references
  // that count as live, and the block IDs in the segments those name. Without force, a doubt about
  // a complete point ends the run, because blocks it can't see would look unneeded.
  Status reach() {
    QV_ASSIGN(std::vector<PointFile> files, listPointFiles(b));
    std::set<std::string> known;
    for (const auto& f : files) {
      if (f.Intact) {
        known.insert(f.Point);
      } else if (old(f.ModTime, o.MinAge)) {
        remove.push_back(f.Name);
      }
    }
    res.Points = static_cast<int64_t>(known.size());

    QV_ASSIGN(std::vector<Entry> entries, b.List("refs"));
    std::map<std::string, std::vector<LiveRef>> complete, partial;
    for (const auto& e : entries) {
      auto rf = parseRefsName(e);
      if (!rf) continue;
      auto data = readCapped(b, e, kMaxRefsObject);
      // ErrDamaged goes on to the common handling of invalid references below. An object that
      // vanished since the listing is skipped, and any other failure ends the run, since it says
      // nothing about the object.
      if (!data && !data.error().Is(ErrDamaged)) {
        if (data.error().Is(ErrFileNotFound)) continue;
        return base::Fail(data.error());
      }
      Refs r;
      if (Status s = data ? parseRefs(*data, o.PublicKey, r) : Status(base::Fail(data.error())); !s) {
        // Unsigned references are passed over under force but not removed. References that are
        // invalid in another way are removed once they are old enough.
        if (s.error().Is(ErrNotSigned)) {
          if (!o.Force) return base::Fail(stopped("references " + e.Name + " are not signed by the device"));
          continue;
        }
        if (old(e.ModTime, o.MinAge)) remove.push_back(e.Name);
        continue;
      }
      // A valid signature covers the content, not the place where the object lies, so the content
      // must also agree with the name and with the device being pruned.
      if (r.Device != o.Device || r.Point != rf->Point || r.Partial != rf->Partial) {
        if (!o.Force) return base::Fail(stopped("references " + e.Name + " do not match their name or device"));
        continue;
      }
      (rf->Partial ? partial : complete)[rf->Point].push_back(LiveRef{*rf, std::move(r)});
    }
    // A known point without complete references would have none of its blocks counted as needed.
    // Partial references don't satisfy this check.
    if (!o.Force) {
      for (const auto& p : known) {
        if (!complete.contains(p)) return base::Fail(stopped("point " + p + " has no valid references"));
      }
    }

    // The pointers lead into the vectors of the two maps. Those no longer grow, and each partial
    // list is sorted before addresses into it are taken.
    std::vector<const LiveRef*> lives;
    for (const auto& [point, list] : complete) {
      for (const auto& r : list) {
        // References without an intact manifest still count while they are young: with a MinAge of
        // 24 hours they keep their blocks at 23 hours and are removed at 25.
        if (known.contains(point) || !old(r.file.Entry.ModTime, o.MinAge)) {
          lives.push_back(&r);
        } else {
          remove.push_back(r.file.Entry.Name);
        }
      }
    }
    for (auto& [point, list] : partial) {
      // Highest sequence number first; the name settles ties so that the choice doesn't depend on
      // the order of the listing.
      std::sort(list.begin(), list.end(), [](const LiveRef& x, const LiveRef& y) {
        if (x.file.Seq != y.file.Seq) return x.file.Seq > y.file.Seq;
        return x.file.Entry.Name > y.file.Entry.Name;
      });
      for (size_t i = 0; i < list.size(); ++i) {
        const LiveRef& r = list[i];
        // At most one partial object per point stays live: the newest, while the point has no
        // complete references and the object is younger than PartialMaxAge. Of the sequences 3, 2
        // and 1 only 3 can stay; after 14 days, by default, it goes too.
        if (i == 0 && !complete.contains(point) && !old(r.file.Entry.ModTime, o.PartialMaxAge)) {
          lives.push_back(&r);
        } else {
          remove.push_back(r.file.Entry.Name);
        }
      }
    }

    // Points can share segments, so each is read once and only the outcome is remembered for the
    // later references that name it.
    std::unordered_map<std::string, bool> segOK;  // read once each
    std::set<std::string> damaged;
    for (const LiveRef* r : lives) {
      keep.insert(r->file.Entry.Name);
      for (const auto& seg : r->refs.SegIDs) {
        seenSegs.insert(segIDsPath(seg));
        auto it = segOK.find(seg);
        if (it == segOK.end()) {
          auto ids = readSegIDs(b, seg);
          // A storage failure must not pass for a missing segment: under force, its blocks would
          // then count as unneeded.
          if (!ids && !aboutTheObject(ids.error())) return base::Fail(ids.error());
          if (ids) needed.insert(ids->begin(), ids->end());
          it = segOK.emplace(seg, ids.has_value()).first;
        }
        // A segment that can't be read is tolerated for partial references. For a complete point
        // it ends the run, or under force puts the point into DamagedPoints.
        if (it->second || r->file.Partial) continue;
        if (!o.Force) {
          return base::Fail(stopped("segment " + seg + " of " + r->file.Entry.Name + " is missing or damaged"));
        }
        damaged.insert(r->file.Point);
      }
    }
    res.DamagedPoints.assign(damaged.begin(), damaged.end());
    return base::Ok();
  }

  Status loadPacks() {
    QV_ASSIGN(idx, LoadIndex(b));
    QV_ASSIGN(std::vector<Entry> packs, listPacks(b));
    for (const auto& e : packs) {
      // Keyed by base name, while `doomed` and `remove` hold full names; packNameOf converts
      // between the two. BytesBefore is also the base of the deletion limit in run().
      disk[std::string(baseName(e.Name))] = e.Size;
      res.PacksBefore++;
      res.BytesBefore += e.Size;
    }
    return base::Ok();
  }

  // A pack's footer: none when the pack is gone or its footer is damaged.
  Result<std::optional<std::vector<PackEntry>>> footer(const std::string& pack) {
    auto d = disk.find(pack);
    if (d == disk.end()) return std::optional<std::vector<PackEntry>>();
    auto entries = readPackEntries(b, pack, d->second);
    if (!entries) {
      if (aboutTheObject(entries.error())) return std::optional<std::vector<PackEntry>>();
      return base::Fail(entries.error());
    }
    return std::optional<std::vector<PackEntry>>(std::move(*entries));
  }

  Status writeIndex(const std::vector<PackInfo>& packs) {
    const std::string name = "index/" + newName();
    QV_ASSIGN(Bytes obj, encodeIndex(packs));
    QV_TRY(b.Create(name, obj));
    // The new object is entered in the loaded index as well, because consolidateIndex works from
    // Files to find which packs are still covered by an object that stays.
    auto& listed = idx->Files[name];
    for (const auto& p : packs) listed.push_back(p.Name);
    return base::Ok();
  }

  // Takes packs that no index object lists into the index, but only those holding a needed block
  // that can't be found in a present pack. The others remain unlisted, and decide() treats them
  // like any pack without live blocks.
  Status adoptOrphans() {
    auto locatable = [&](const ID& id) {
      auto loc = idx->Lookup(id);
      return loc && present(loc->Pack);
    };
    std::vector<PackInfo> adopted;
    for (const auto& [name, size] : disk) {
      if (idx->Packs.contains(name)) continue;
      QV_ASSIGN(auto entries, footer(name));
      if (!entries) continue;
      bool wanted = std::any_of(entries->begin(), entries->end(),
                                [&](const PackEntry& e) { return needed.contains(e.ID) && !locatable(e.ID); });
      if (!wanted) continue;
      // The record needs the hash of the whole pack, so reading the footer isn't enough here.
      auto data = readCapped(b, Entry{packNameOf(name), size, {}}, kMaxPackSize);
      if (!data && data.error().Is(ErrDamaged)) continue;  // larger than any pack: left alone
      if (!data) return base::Fail(data.error());
      adopted.push_back(PackInfo{name, static_cast<int64_t>(data->size()), Sha256(*data), std::move(*entries)});
    }
    if (adopted.empty()) return base::Ok();
    // A dry run writes nothing but still adds the packs to the index in memory, so its later steps
    // decide as a real run would.
    if (!o.DryRun) QV_TRY(writeIndex(adopted));
    for (auto& p : adopted) {
      // The size just read replaces the listed one, so that the record and `disk` agree and
      // present() holds for the adopted pack.
      disk[p.Name] = p.Size;
      idx->add(std::move(p));
    }
    return base::Ok();
  }

  // Chooses one pack for each needed block, then sums the chosen blocks' stored lengths per pack
  // in `live`. A pack with only second copies gets no entry there and so becomes a candidate for
  // removal.
  void assignCopies() {
    // A pack whose size on the storage differs from its record still holds
    // the entries that lie wholly inside its bytes; those blocks read back
    // and open, so the pack must not be taken for empty.
    auto usable = [&](const std::string& pack, const PackEntry& e) {
      if (!needed.contains(e.ID)) return false;
      auto d = disk.find(pack);
      // The end of the entry must lie within the stored bytes: offset 900 and length 200 need
      // 1100, so a pack of 1000 bytes doesn't offer that block. The sum is made in 64 bits so that
      // a narrower type can't wrap.
      if (d == disk.end() || uint64_t{e.Offset} + e.Length > static_cast<uint64_t>(d->second)) return false;
      // Blocks recorded as bad in this pack are no usable copies, while its other blocks still
      // are.
      auto bad = idx->Bad.find(pack);
      return bad == idx->Bad.end() || !bad->second.contains(e.ID);
    };
    std::unordered_map<std::string, int64_t> count;
    for (const auto& [name, info] : idx->Packs) {
      if (!disk.contains(name)) continue;
      int64_t n = 0;
      for (const auto& e : info.Entries) n += usable(name, e);
      // Only packs with a usable block get a count, and only those compete below, so the
      // count.at() calls always find theirs.
      if (n > 0) count[name] = n;
    }
    // A pack of its recorded size first, then outside the condemned list,
    // then more live blocks, then the lower name: the same choice whatever
    // order the packs come in.
    auto better = [&](const std::string& p, const std::string& q) {
      const bool sp = present(p), sq = present(q);
      if (sp != sq) return sp;
      const bool dp = isDoomed(p), dq = isDoomed(q);
      if (dp != dq) return !dp;
      const int64_t cp = count.at(p), cq = count.at(q);
      if (cp != cq) return cp > cq;
      return p < q;
    };
    for (const auto& [name, n] : count) {
      const uint32_t no = number(name);
      for (const auto& e : idx->Packs.at(name).Entries) {
        if (!usable(name, e)) continue;
        // The first pack seen takes the block and a better one replaces it. If two sound packs
        // outside the condemned list share a block, and one has 500 usable blocks and the other
        // 20, the first one gets it, which helps the small pack to become empty.
        auto [it, fresh] = assign.try_emplace(e.ID, Assigned{no, e.Length});
        if (!fresh && better(name, packNames[it->second.pack])) it->second = Assigned{no, e.Length};
      }
    }
    // usable() admits only needed IDs, so every key of `assign` is also in `needed` and the
    // difference is the number without a copy.
    res.MissingBlocks = static_cast<int64_t>(needed.size() - assign.size());
    for (const auto& [id, a] : assign) live[packNames[a.pack]] += a.length;
  }

  // Copies the chosen blocks out of packs that are mostly waste into new packs. The old packs are
  // not removed here; they only lose their live bytes, and decide() does the rest. Defaults()
  // replaces a RepackBelow of zero, so it takes a negative value to turn this off.
  Status repack() {
    if (o.DryRun || o.RepackBelow <= 0) return base::Ok();
    std::vector<std::string> sparse;
    for (const auto& [name, bytes] : live) {
      auto d = disk.find(name);
      // With the default of 0.5, a pack of 64 MiB is sparse when less than 32 MiB of it are live;
      // exactly 32 MiB leave it alone.
      if (bytes > 0 && d != disk.end() && d->second > 0 && static_cast<double>(d->second) * o.RepackBelow > bytes) {
        sparse.push_back(name);
      }
    }
    if (sparse.empty()) return base::Ok();

    PackWriter pw(static_cast<size_t>(o.PackSize));
    std::vector<PackInfo> written;
    std::unordered_map<ID, size_t, IDHash> copied;  // ID to its new pack (index into written)
    // Stores the pack being filled and starts another. The entries are copied out before finish()
    // because the index record needs them, and with nothing added no empty pack is written.
    auto close = [&]() -> Status {
      if (pw.entries.empty()) return base::Ok();
      std::vector<PackEntry> entries = pw.entries;
      PackWriter::Finished f = pw.finish();
      QV_TRY(b.Create(packNameOf(f.name), f.bytes));
      disk[f.name] = static_cast<int64_t>(f.bytes.size());
      written.push_back(PackInfo{f.name, static_cast<int64_t>(f.bytes.size()), f.sha256, std::move(entries)});
      pw = PackWriter(static_cast<size_t>(o.PackSize));
      return base::Ok();
    };
    // A pack that is skipped in this loop keeps its assignments and so stays live.
    for (const auto& name : sparse) {
      const PackInfo& info = idx->Packs.at(name);
      auto d = disk.find(name);
      if (d == disk.end()) continue;
      auto data = readCapped(b, Entry{packNameOf(name), d->second, {}}, kMaxPackSize);
      if (!data && data.error().Is(ErrDamaged)) continue;  // kept as it is
      if (!data) return base::Fail(data.error());
      // Copies are made only of bytes proven to be the pack's own: a read
      // gone wrong must not replace good blocks with bad ones.
      if (static_cast<int64_t>(data->size()) != info.Size || Sha256(*data) != info.SHA256) continue;
      const uint32_t no = number(name);
      bool any = false;
      for (const auto& e : info.Entries) {
        auto a = assign.find(e.ID);
        // Copies only blocks assigned to this very pack; those with a chosen copy elsewhere are
        // left behind. The last test covers an ID that the pack lists twice.
        if (a == assign.end() || a->second.pack != no || copied.contains(e.ID)) continue;
        if (uint64_t{e.Offset} + e.Length > data->size()) return base::Fail(ErrDamaged);
        pw.add(e.Kind, std::span<const uint8_t>(*data).subspan(e.Offset, e.Length), e.ID);
        // written.size() is the place the open pack will take when close() appends it, so this
        // must come before the close below. With two packs already written it is 2.
        copied.emplace(e.ID, written.size());
        any = true;
        // The check follows the add, so a pack may exceed PackSize by part of its last block.
        if (static_cast<int64_t>(pw.size()) >= o.PackSize) QV_TRY(close());
      }
      res.Repacked += any;
    }
    QV_TRY(close());
    if (written.empty()) return base::Ok();

    // The index object is written only after all its packs are stored, so it never names a pack
    // that doesn't exist yet.
    QV_TRY(writeIndex(written));
    std::vector<uint32_t> newNo;
    for (const auto& p : written) {
      newNo.push_back(number(p.Name));
      IDSet ids;
      for (const auto& e : p.Entries) ids.insert(e.ID);
      // The IDs just written stand in for the new pack's footer, so unneeded() can confirm these
      // copies without reading them back.
      trail[p.Name] = std::move(ids);
      idx->add(p);
    }
    // Moves each copied block's length from the old pack to the new one. The old number must be
    // used before a.pack is overwritten.
    for (const auto& [id, w] : copied) {
      Assigned& a = assign.at(id);
      live[packNames[a.pack]] -= a.length;
      a.pack = newNo[w];
      live[written[w].Name] += a.length;
    }
    // A pack left with no live bytes has to leave the map, because decide() keeps whatever is
    // still in it.
    for (auto it = live.begin(); it != live.end();) {
      it = it->second <= 0 ? live.erase(it) : std::next(it);
    }
    return base::Ok();
  }

  // The IDs a pack's own footer lists, read once per run.
  Result<const IDSet*> trailOf(const std::string& pack) {
    auto it = trail.find(pack);
    if (it == trail.end()) {
      QV_ASSIGN(auto entries, footer(pack));
      std::optional<IDSet> ids;
      if (entries) {
        ids.emplace();
        for (const auto& e : *entries) ids->insert(e.ID);
      }
      it = trail.emplace(pack, std::move(ids)).first;
    }
    // The pointer stays valid while more packs are looked up, as an unordered_map doesn't move its
    // elements. Null means that the footer can't confirm anything.
    return it->second ? &*it->second : nullptr;
  }

  // A pack can go unless it lists a needed block (in its own footer, or in
  // its index record when the footer cannot be read) that has no assigned
  // copy at all, whose assigned copy is in this very pack, or whose copy
  // lies in a pack whose own footer does not confirm holding it. A pack is
  // never removed for being unreadable alone: it may be the last trace of
  // a block.
  Result<bool> unneeded(const std::string& pack) {
    QV_ASSIGN(auto entries, footer(pack));
    auto needs = [&](const PackEntry& e) -> Result<bool> {
      if (!needed.contains(e.ID)) return false;
      auto a = assign.find(e.ID);
      if (a == assign.end()) return true;
      const std::string& holder = packNames[a->second.pack];
      if (holder == pack) return true;
      // The index alone isn't taken as proof that the other copy exists; the holder's own footer
      // has to list the block before this pack may go.
      QV_ASSIGN(const IDSet* there, trailOf(holder));
      return !there || !there->contains(e.ID);
    };
    if (entries) {
      for (const auto& e : *entries) {
        QV_ASSIGN(bool n, needs(e));
        if (n) return false;
      }
    }
    // The index record is checked even if the footer could be read, so a needed block listed in
    // either place is enough to keep the pack.
    if (auto rec = idx->Packs.find(pack); rec != idx->Packs.end()) {
      for (const auto& e : rec->second.Entries) {
        QV_ASSIGN(bool n, needs(e));
        if (n) return false;
      }
    }
    return true;
  }

  // Sorts packs and segments without a live use into those to remove now and those to condemn for
  // later. Returns the pack bytes to be removed, for the limit in run(); segments don't count
  // towards it.
  Result<int64_t> decide() {
    int64_t sum = 0;
    for (const auto& [name, size] : disk) {
      if (live.contains(name)) continue;
      const std::string full = packNameOf(name);
      // First sighting: the pack is only put on the list. If this run condemns it and the list is
      // older than MinAge at a later run, that run can remove it, provided it is still unneeded
      // then.
      if (!doomed.contains(full)) {
        next.packs.push_back(full);
        continue;
      }
      QV_ASSIGN(bool un, unneeded(name));
      // Condemned earlier, but a needed block can't be confirmed elsewhere. The pack stays, is
      // reported, and goes on the new list so that the next runs look at it again.
      if (!un) {
        res.KeptUnverified.push_back(name);
        next.packs.push_back(full);
        continue;
      }
      remove.push_back(full);
      sum += size;
    }
    for (int i = 0; i < 256; ++i) {
      QV_ASSIGN(std::vector<Entry> entries, b.List(fanFolder("segs", i)));
      for (const auto& e : entries) {
        // Objects whose names don't have the form of a segment are neither condemned nor removed.
        if (!validSegIDsName(baseName(e.Name)) || seenSegs.contains(e.Name)) continue;
        if (doomed.contains(e.Name)) {
          remove.push_back(e.Name);
        } else {
          next.segments.push_back(e.Name);
        }
      }
    }
    return sum;
  }

  Status housekeeping() {
    for (const char* folder : {"locks", "pins"}) {
      auto hs = holders(b, folder, JudgedAt{now, o.Stale});
      // Clearing old locks and pins is only tidying, so a folder that can't be read is passed over
      // and doesn't end the run.
      if (!hs) continue;
      for (const auto& [key, h] : *hs) {
        // The run's own lock must never be collected here, or it would remove the lock it still
        // depends on.
        if (key == k.lock().Prefix() || h.active(now, o.Stale)) continue;
        if (h.ended || h.newest == TimePoint{} || old(h.newest, o.MinAge)) {
          remove.insert(remove.end(), h.files.begin(), h.files.end());
        }
      }
    }
    QV_ASSIGN(std::vector<Entry> epochs, b.List("prune"));
    for (const auto& e : epochs) {
      std::string_view base = baseName(e.Name);
      // Ten digits are required before the number is parsed, so std::stoll can't throw on a
      // foreign name, and ten digits fit its type.
      if (base.size() < 10 || !std::all_of(base.begin(), base.begin() + 10, [](char c) { return c >= '0' && c <= '9'; }))
        continue;
      // Objects of this epoch and the one before stay: in epoch 7, those numbered 5 and lower go.
      if (std::stoll(std::string(base.substr(0, 10))) < res.Epoch - 1) remove.push_back(e.Name);
    }
    return base::Ok();
  }

  // Temporaries of creates that never finished (a writer that died while
  // uploading a pack) hold up to a pack each and are never listed; those
  // older than the grace period are gone after this.
  Status sweepTemporaries() {
    std::vector<std::string> folders = {"index", "refs", "points", "conf", "bad", "locks", "pins", "prune"};
    for (const char* fan : {"packs", "segs"}) {
      for (int i = 0; i < 256; ++i) folders.push_back(fanFolder(fan, i));
    }
    // Covers the eight plain folders and 256 fan folders each of packs and segs, 520 calls in all.
    // The first failure ends the sweep.
    for (const auto& f : folders) QV_TRY(b.RemoveTemporaries(f, now - o.MinAge));
    return base::Ok();
  }

  // Replaces index objects that name packs about to go. It runs before any pack is removed, so
  // that a run cut off in between doesn't leave the index pointing at packs it removed.
  Status consolidateIndex() {
    auto gone = [&](const std::string& p) { return removedPacks.contains(p) || !disk.contains(p); };
    std::vector<std::string> outdated;
    std::unordered_set<std::string> covered;
    // An object with one lost pack is replaced as a whole. `covered` holds the packs of the
    // objects that stay and need no new record.
    for (const auto& [obj, packs] : idx->Files) {
      if (std::any_of(packs.begin(), packs.end(), gone)) {
        outdated.push_back(obj);
      } else {
        covered.insert(packs.begin(), packs.end());
      }
    }
    if (!outdated.empty()) {
      std::vector<PackInfo> gathered;
      std::unordered_set<std::string> taken;
      for (const auto& obj : outdated) {
        for (const auto& p : idx->Files.at(obj)) {
          // If an outdated object lists P1, P2 and P3, P2 is going and an object that stays also
          // lists P3, only P1 is gathered. `taken` keeps a pack listed by two outdated objects
          // from being written twice.
          if (gone(p) || covered.contains(p) || !taken.insert(p).second) continue;
          if (auto it = idx->Packs.find(p); it != idx->Packs.end()) gathered.push_back(it->second);
        }
      }
      // The new object is stored before the old ones go. A failure between the two leaves packs
      // listed twice, which does no harm, and not packs listed nowhere.
      if (!gathered.empty()) QV_TRY(writeIndex(gathered));
      for (const auto& obj : outdated) QV_TRY(removeQuietly(obj));
    }
    for (const auto& e : idx->Broken) {
      // A broken index object gets the same grace period as other damaged objects.
      if (old(e.ModTime, o.MinAge)) QV_TRY(removeQuietly(e.Name));
    }
    return base::Ok();
  }

  Status removeQuietly(const std::string& name) {
    Status s = b.Remove(name);
    // An object that is already gone counts as removed.
    if (!s && !s.error().Is(ErrFileNotFound)) return s;
    return base::Ok();
  }

  // Drops records of bad blocks once none of the packs they name is left. It judges by
  // `removedPacks`, so it belongs after the removals. Failures are passed over, and a record that
  // stays is looked at again by the next run.
  void cleanBad() {
    auto lists = b.List("bad");
    if (!lists) return;
    for (const auto& e : *lists) {
      auto data = readCapped(b, e, kMaxBadObject);
      if (!data) continue;
      auto bad = decodeBad(*data);
      bool drop;
      if (bad) {
        // A record that decodes to an empty list is dropped too, because none_of is true for it.
        drop = std::none_of(bad->begin(), bad->end(), [&](const BadBlock& bb) {
          return disk.contains(bb.Pack) && !removedPacks.contains(bb.Pack);
        });
      } else {
        drop = old(e.ModTime, o.MinAge);
      }
      if (drop && b.Remove(e.Name)) res.Removed.push_back(e.Name);
    }
  }

  // Before the first removal: the lock is renewed once more, and the run
  // goes on only when it was never stale and nobody else holds a lock.
  Status stillAlone() {
    QV_TRY(k.refresh());
    if (k.wentStale()) return base::Fail(stopped(kStaleReason));
    QV_ASSIGN(bool busy, k.lock().Conflict(o.Stale));
    if (busy) return base::Fail(stopped(kBusyReason));
    return base::Ok();
  }

  // The order of the steps matters: until stillAlone() has passed, the run only reads or adds
  // objects, so a stop at any earlier check loses nothing.
  Status run() {
    QV_ASSIGN(int64_t epoch, currentEpoch(b));
    res.Epoch = epoch + 1;
    // The epoch is announced before anything is read. Its number is one above the current one, so
    // 6 is followed by 7.
    if (!o.DryRun) QV_TRY(b.Create(epochName(res.Epoch), {}));
    QV_TRY(condemnedList());
    QV_TRY(reach());
    QV_TRY(loadPacks());
    QV_TRY(adoptOrphans());
    assignCopies();
    // Checked before repacking and deciding. Going on would rest on an incomplete picture, so it
    // takes force.
    if (res.MissingBlocks > 0 && !o.Force) {
      return base::Fail(stopped(std::to_string(res.MissingBlocks) +
                                " needed blocks have no usable copy; verify the points, and run it with force "
                                "if that is intended"));
    }
    // Has to precede decide(), because it changes which packs have live bytes.
    QV_TRY(repack());
    QV_ASSIGN(int64_t sum, decide());
    // With 1000 bytes before and a limit of 0.3, removing 300 passes and 301 stops the run. Packs
    // written by the repack aren't part of BytesBefore, which was counted earlier.
    if (res.BytesBefore > 0 && static_cast<double>(sum) > static_cast<double>(res.BytesBefore) * o.MaxDelete &&
        !o.Force) {
      return base::Fail(stopped("it would remove " + std::to_string(sum) + " of " + std::to_string(res.BytesBefore) +
                                " bytes; run it with force if that is intended",
                                ErrPruneStopped::StopKind::DeletionLimit));
    }
    QV_TRY(housekeeping());
    std::erase_if(remove, [&](const std::string& n) { return keep.contains(n); });
    // Filled before consolidateIndex() and cleanBad(), which both rely on it. A dry run needs it
    // as well, for the totals at the end.
    for (const auto& n : remove) {
      if (n.starts_with("packs/")) removedPacks.insert(std::string(baseName(n)));
    }
    if (o.DryRun) {
      res.Removed = remove;
    } else {
      QV_TRY(stillAlone());
      QV_TRY(consolidateIndex());
      for (const auto& n : remove) {
        QV_TRY(removeQuietly(n));
        res.Removed.push_back(n);
      }
      cleanBad();
      QV_TRY(sweepTemporaries());
      // The packs come from an ordered map but the segments follow the storage's listing; sorting
      // makes the list the same for the same content.
      std::sort(next.packs.begin(), next.packs.end());
      std::sort(next.segments.begin(), next.segments.end());
      const std::string list = encodeCondemned(next);
      // Written last, so a new list exists only when the run got through its removals.
      QV_TRY(b.Create(condemnedName(res.Epoch), AsBytes(list)));
    }
    res.Condemned = static_cast<int64_t>(next.packs.size() + next.segments.size());
    // `disk` has by now gained the packs written by the repack, so they count in the totals after
    // the run.
    for (const auto& [name, size] : disk) {
      if (removedPacks.contains(name)) continue;
      res.PacksAfter++;
      res.BytesAfter += size;
    }
    return base::Ok();
  }
};

}  // namespace

// Returns a filled copy. Durations and the pack size are replaced when zero or negative, but
// MaxDelete and RepackBelow only when exactly zero, so a negative RepackBelow survives.
PruneOptions PruneOptions::Defaults() const {
  PruneOptions o = *this;
  if (o.MinAge <= Duration::zero()) o.MinAge = kMinAge;
  if (o.PartialMaxAge <= Duration::zero()) o.PartialMaxAge = kPartialMaxAge;
  if (o.Stale <= Duration::zero()) o.Stale = kStale;
  if (o.MaxDelete == 0) o.MaxDelete = kMaxDelete;
  if (o.RepackBelow == 0) o.RepackBelow = kRepackBelow;
  if (o.PackSize <= 0) o.PackSize = kPackSize;
  if (!o.Clock) o.Clock = &base::BootClock();
  return o;
}

base::OrderedJson ToJson(const PruneResult& r) { return base::EncodeFields(r); }

Result<PruneResult> Prune(std::shared_ptr<Backend> b, PruneOptions opts) {
  const PruneOptions o = opts.Defaults();
  // These checks come before the lock is taken, so a run that can't work leaves no trace in the
  // storage.
  if (!b->CanRemove()) return base::Fail(ErrNotPermitted);
  if (o.Device.empty() || !o.PublicKey) return base::Failf("repo: prune needs the device and its public key");
  QV_ASSIGN(std::unique_ptr<Lock> lock, AcquireLock(b, kLockExclusive, "prune", o.Stale));
  // Has to be read before the lock is moved into the keeper on the next statement. It is the
  // storage's time, which object ages have to be compared with.
  const TimePoint now = lock->Now();
  // Declared before the two objects that refer to it, so it is destroyed after them and the lock
  // is held until the run is over.
  LockKeeper k(std::move(lock), *o.Clock, o.Stale);
  RefreshingBackend fresh(*b, k);
  Pruner p(fresh, o, k, now);
  QV_TRY(p.run());
  if (p.idx) p.idx->Close();
  return std::move(p.res);
}

// Removes the manifests and references of the given points; their blocks stay until Prune finds
// them unneeded. On a failure the result still names the points reached so far, next to the error.
DeletedPoints DeletePoints(Backend& b, const std::vector<std::string>& points, Duration stale) {
  DeletedPoints out;
  auto fail = [&](base::Error e) {
    // Moves `out` away, so a call to this must be followed by returning at once, as all callers
    // do.
    out.status = base::Fail(std::move(e));
    return std::move(out);
  };
  if (!b.CanRemove()) return fail(ErrNotPermitted);

  // An empty object created just to be looked at: its modification time is the storage's own
  // present time, by which the pins are judged. It is removed before the Stat result is checked,
  // so a failed Stat doesn't leave it behind.
  const std::string probe = "locks/" + newName() + ".probe";
  if (Status s = b.Create(probe, {}); !s) return fail(s.error());
  auto e = b.Stat(probe);
  (void)b.Remove(probe);
  if (!e) return fail(e.error());
  auto pinned = PinnedPoints(b, e->ModTime, stale);
  if (!pinned) return fail(pinned.error());
  std::set<std::string> doomed;
  for (const auto& p : points) {
    // Pinned points are left out without an error; the caller can tell by their absence from
    // Points.
    if (!pinned->contains(p)) doomed.insert(p);
  }

  auto files = listPointFiles(b);
  if (!files) return fail(files.error());
  std::set<std::string> added;
  // Manifests go before references. If the call is cut off between them, references without a
  // manifest remain, which Prune lets age out; a manifest without references would make Prune
  // stop.
  for (const auto& f : *files) {
    if (!doomed.contains(f.Point)) continue;
    Status s = b.Remove(f.Name);
    if (!s && !s.error().Is(ErrFileNotFound)) return fail(s.error());
    // A point may have several manifest objects but is reported once, at the first.
    if (added.insert(f.Point).second) out.Points.push_back(f.Point);
  }
  auto refs = b.List("refs");
  if (!refs) return fail(refs.error());
  for (const auto& r : *refs) {
    auto rf = parseRefsName(r);
    if (!rf || !doomed.contains(rf->Point)) continue;
    Status s = b.Remove(r.Name);
    if (!s && !s.error().Is(ErrFileNotFound)) return fail(s.error());
  }
  return out;
}

}  // namespace quorvane::imagerepo
