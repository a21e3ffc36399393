#include "imagerepo/copy.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <unordered_set>

#include "imagerepo/crypto.h"
#include "imagerepo/index.h"
#include "imagerepo/lock.h"
#include "imagerepo/manifest.h"
#include "imagerepo/pack.h"
#include "imagerepo/point.h"
#include "internal/base/timeutil.h"

namespace quorvane::imagerepo {
namespace {

// Fresh names tried for one pack before the copy gives up on it.
constexpr int kNameTries = 5;

base::Error damagedTarget(std::string_view name) {
  return base::Error::New("repo: the target holds a damaged " + std::string(name) + "; a prune there removes it");
}

struct ChosenPoints {
  std::vector<PointFile> manifests;
  std::vector<std::pair<std::string, Bytes>> refs;  // object name and bytes
};

class Copier {
 public:
  Copier(Backend& src, Backend& dst, const CopyOptions& o) : src_(src), dst_(dst), o_(o) {}

  Result<CopyResult> run() {
    QV_ASSIGN(std::optional<Config> conf, ReadConfig(src_));
    if (!conf) return CopyResult{};
    if (conf->Device != o_.Device) return base::Fail(ErrOtherDevice);
    if (!o_.DryRun) QV_TRY(EnsureConfig(dst_, o_.Device, conf->Created));

    // Like a backup, a copy keeps prunes of the destination out while it
    // runs, and notices one that ran anyway before any point refers to
    // what it wrote.
    std::unique_ptr<HeldLock> held;
    int64_t epoch = 0;
    if (!o_.DryRun) {
      std::shared_ptr<Backend> dst(std::shared_ptr<Backend>(), &dst_);  // owned by the caller
      QV_ASSIGN(std::unique_ptr<Lock> lock, AcquireLock(dst, kLockShared, "copy", Duration{}));
      held = std::make_unique<HeldLock>(std::move(lock));
      QV_ASSIGN(epoch, currentEpoch(dst_));
    }

    QV_TRY(choose());
    QV_ASSIGN(std::unique_ptr<Index> from, LoadIndex(src_));
    QV_ASSIGN(std::unique_ptr<Index> to, LoadIndex(dst_));
    auto closeBoth = [&] {
      from->Close();
      to->Close();
    };
    Status s = [&]() -> Status {
      QV_TRY(from->DropMissing(src_));
      QV_TRY(to->DropMissing(dst_));
      return copyPacks(*from, *to);
    }();
    closeBoth();
    QV_TRY(s);

    if (o_.DryRun) {
      res_.Points.assign(chosen_.begin(), chosen_.end());  // a sorted set
      return res_;
    }
    QV_TRY(settle(*held, epoch));
    for (const auto& [name, data] : segs_) QV_TRY(put(segIDsPath(name), data));
    for (const auto& point : chosen_) {
      for (const auto& [name, data] : points_[point].refs) QV_TRY(put(name, data));
    }
    for (const auto& point : chosen_) {
      for (const auto& f : points_[point].manifests) {
        QV_ASSIGN(Bytes data, readCapped(src_, Entry{f.Name, f.Size, f.ModTime}, kMaxManifestObject));
        QV_TRY(put(f.Name, data));
      }
      res_.Points.push_back(point);
    }
    QV_TRY(held->Release());
    return res_;
  }

 private:
  // Before the reference lists: no prune may be running, and when one ran
  // since the copy began, every needed block must still lie in a pack that
  // is on the destination with the size its index records.
  Status settle(HeldLock& held, int64_t epoch) {
    QV_ASSIGN(bool busy, ExclusiveActive(dst_, held.Now(), kStale));
    if (busy) return base::Fail(ErrLocked);
    QV_ASSIGN(int64_t now, currentEpoch(dst_));
    if (now == epoch) return base::Ok();
    QV_ASSIGN(std::unique_ptr<Index> fresh, LoadIndexLean(dst_));
    Status s = fresh->DropMissing(dst_);
    if (s) {
      for (const auto& id : needed_) {
        if (!fresh->Has(id)) {
          s = base::Fail(ErrChanged);
          break;
        }
      }
    }
    fresh->Close();
    return s;
  }

  Status choose() {
    QV_ASSIGN(std::vector<PointFile> files, ListPoints(src_));
    std::set<std::string> wanted(o_.Points.begin(), o_.Points.end());
    for (auto& f : files) {
      if (wanted.empty() || wanted.contains(f.Point)) points_[f.Point].manifests.push_back(std::move(f));
    }
    QV_ASSIGN(std::vector<Entry> refs, src_.List("refs"));
    std::sort(refs.begin(), refs.end(), [](const Entry& a, const Entry& b) { return a.Name < b.Name; });
    for (const auto& e : refs) {
      auto rf = parseRefsName(e);
      if (!rf || rf->Partial) continue;
      auto p = points_.find(rf->Point);
      if (p == points_.end()) continue;
      QV_ASSIGN(Bytes data, readCapped(src_, e, kMaxRefsObject));
      Refs r;
      if (!parseRefs(data, o_.PublicKey, r)) continue;
      // A list that is not its point's, or of another device, would stop
      // every prune of the destination.
      if (r.Device != o_.Device || r.Point != rf->Point || r.Partial) continue;
      for (const auto& seg : r.SegIDs) QV_TRY(readSeg(seg));
      p->second.refs.emplace_back(e.Name, std::move(data));
      chosen_.insert(rf->Point);
    }
    return base::Ok();
  }

  Status readSeg(const std::string& name) {
    if (segs_.contains(name)) return base::Ok();
    QV_ASSIGN(Bytes data, readCapped(src_, segIDsPath(name), kMaxSegsObject));
    if (!segIDsIntact(name, data)) return base::Fail(ErrDamaged);
    for (size_t at = 4; at + 32 <= data.size(); at += 32) {
      ID id;
      std::memcpy(id.b.data(), data.data() + at, 32);
      needed_.insert(id);
    }
    segs_.emplace(name, std::move(data));
    return base::Ok();
  }

  Status copyPacks(Index& from, Index& to) {
    std::set<std::string> packs;
    for (const auto& id : needed_) {
      if (to.Has(id)) continue;
      auto loc = from.Lookup(id);
      if (!loc) return base::Failf("repo: a block of the source is missing; check the source first");
      packs.insert(loc->Pack);
    }
    int64_t total = 0, done = 0;
    for (const auto& p : packs) total += from.Packs.at(p).Size;

    std::vector<PackInfo> listed;
    for (const auto& name : packs) {
      if (o_.Stop.stop_requested()) return base::Fail(ErrCopyCancelled);
      PackInfo info = from.Packs.at(name);
      auto there = dst_.Stat(packNameOf(name));
      if (!there && !there.error().Is(ErrFileNotFound)) return base::Fail(there.error());
      const bool present = there && there->Size == info.Size;
      if (o_.DryRun) {
        if (!present) {
          res_.Packs++;
          res_.Bytes += info.Size;
        }
        continue;
      }
      if (!present) {
        QV_ASSIGN(Bytes data, readCapped(src_, Entry{packNameOf(name), info.Size, {}}, kMaxPackSize));
        if (static_cast<int64_t>(data.size()) != info.Size || Sha256(data) != info.SHA256) {
          return base::Fail(ErrDamaged);
        }
        QV_ASSIGN(info.Name, place(name, there.has_value(), data));
      }
      listed.push_back(std::move(info));
      done += from.Packs.at(name).Size;
      if (o_.Progress) o_.Progress(done, total);
    }
    if (o_.DryRun || listed.empty()) return base::Ok();
    QV_ASSIGN(Bytes obj, encodeIndex(listed));
    QV_TRY(dst_.Create("index/" + newName(), obj));
    res_.Files++;
    return base::Ok();
  }

  // Stores a pack's bytes in the destination under its own name or, when
  // another object holds that name (any other size, none included), under
  // a fresh one. Returns the name it lies under.
  Result<std::string> place(const std::string& name, bool taken, const Bytes& data) {
    std::string n = taken ? newName() : name;
    for (int i = 0; i < kNameTries; ++i) {
      Status s = dst_.Create(packNameOf(n), data);
      if (s) {
        res_.Packs++;
        res_.Bytes += static_cast<int64_t>(data.size());
        return n;
      }
      if (!s.error().Is(ErrFileExists)) return base::Fail(s.error());
      // Someone wrote that name meanwhile: the same pack, or something else.
      QV_ASSIGN(Entry e, dst_.Stat(packNameOf(n)));
      if (e.Size == static_cast<int64_t>(data.size())) return n;
      n = newName();
    }
    return base::Fail(ErrDamaged);
  }

  // Copies one object unless the destination has it; an object of that
  // name and another size is damage there.
  Status put(const std::string& name, const Bytes& data) {
    const auto size = static_cast<int64_t>(data.size());
    auto there = dst_.Stat(name);
    if (there) return there->Size == size ? base::Ok() : base::Fail(damagedTarget(name));
    if (!there.error().Is(ErrFileNotFound)) return base::Fail(there.error());
    Status s = dst_.Create(name, data);
    if (s) {
      res_.Files++;
      return base::Ok();
    }
    if (!s.error().Is(ErrFileExists)) return s;
    QV_ASSIGN(Entry e, dst_.Stat(name));
    return e.Size == size ? base::Ok() : base::Fail(damagedTarget(name));
  }

  Backend& src_;
  Backend& dst_;
  const CopyOptions& o_;
  CopyResult res_;
  std::map<std::string, ChosenPoints> points_;
  std::set<std::string> chosen_;              // points with a usable complete list
  std::map<std::string, Bytes> segs_;         // segment-ID objects by base name
  std::unordered_set<ID, IDHash> needed_;
};

}  // namespace

base::OrderedJson ToJson(const CopyResult& r) { return base::EncodeFields(r); }

Result<CopyResult> Copy(Backend& source, Backend& destination, const CopyOptions& opts) {
  Copier c(source, destination, opts);
  return c.run();
}

}  // namespace quorvane::imagerepo
