#include "imagerepo/verify.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <unordered_set>

#include "imagerepo/bigendian.h"
#include "imagerepo/crypto.h"
#include "imagerepo/manifest.h"
#include "imagerepo/pack.h"
#include "imagerepo/point.h"
#include "imagerepo/refs.h"
#include "internal/base/encoding.h"
#include "internal/base/queue.h"
#include "internal/base/retry.h"

namespace quorvane::imagerepo {
namespace {

using namespace std::chrono_literals;

constexpr int kDefaultWorkers = 4;
// Reads of one block that fail with a storage error are tried this often
// before the check gives up; the retrying backend below has waited already.
constexpr int kBlockTries = 3;
constexpr auto kGoneEvery = 2s;
constexpr auto kProgressEvery = 1s;

// The repository is gone when its configuration cannot be read any more.
bool gone(Backend& b) {
  auto c = ReadConfig(b);
  return !c || !c->has_value();
}

enum class Outcome { Good, Bad, Missing, Failed };

struct Checked {
  Outcome what = Outcome::Failed;
  int64_t plain = 0;                 // plain length of a good block
  std::optional<base::Error> error;  // why a read kept failing
};

// The kind a block is opened as: where the index places it, since the
// point's structure can be wrong about blocks only its references name.
uint8_t openKind(const BlockTodo& t) { return t.loc.Pack.empty() ? t.kind : t.loc.Kind; }

std::optional<int64_t> openSlice(const KeyRing& ring, std::span<const uint8_t> sealed, const BlockTodo& t,
                                 OpenScratch& scratch) {
  if (sealed.size() <= 5) return std::nullopt;
  auto keys = ring.Get(getU32(sealed.data() + 2));
  if (!keys) return std::nullopt;
  auto o = keys->OpenInto(sealed, t.id, scratch);
  if (!o || o->Kind != openKind(t)) return std::nullopt;
  return static_cast<int64_t>(o->Plain.size());
}

// One block on its own through the index. Only proof decides: damage that
// the opening finds makes it bad, no location makes it missing; a storage
// error is tried again and, when it persists, fails the check.
Checked checkAlone(Backend& b, const KeyRing& ring, Index& index, const BlockTodo& t) {
  std::optional<base::Error> last;
  std::optional<Checked> found;
  (void)base::Retry({kBlockTries}, [&] {
    auto r = ReadBlock(b, ring, index, openKind(t), t.id);
    if (r) {
      found = Checked{Outcome::Good, static_cast<int64_t>(r->size()), std::nullopt};
    } else if (r.error().Is(ErrBlockMissing)) {
      found = Checked{Outcome::Missing, 0, std::nullopt};
    } else if (r.error().Is(ErrDamaged)) {
      found = Checked{Outcome::Bad, 0, std::nullopt};
    } else {
      last = r.error();
    }
    // Neither a missing key version nor a codec this build lacks proves the
    // stored bytes wrong; reading again does not change them.
    return found || last->Is(ErrKeyVersion) || last->Is(ErrUnknownCodec);
  });
  if (found) return std::move(*found);
  return {Outcome::Failed, 0, last->Wrap("repo: block " + t.id.String())};
}

struct RefsCheck {
  bool mismatch = false;
  std::optional<std::unordered_set<ID, IDHash>> set;  // none: no usable list
};

RefsCheck checkRefs(Backend& b, const KeyRing& ring, const Manifest& m) {
  RefsCheck out;
  out.mismatch = true;
  auto data = readCapped(b, "refs/" + m.RefsName, kMaxRefsObject);
  if (!data) return out;
  if (base::HexEncode(Sha256(*data)) != m.RefsSHA256) return out;
  Refs r;
  if (!parseRefs(*data, publicKeyOf(ring.Get(m.KeyVersion)), r)) return out;
  out.mismatch = false;
  out.set.emplace();
  for (const auto& name : r.SegIDs) {
    auto ids = readSegIDs(b, name);
    if (!ids) {
      out.mismatch = true;
      break;
    }
    out.set->insert(ids->begin(), ids->end());
  }
  return out;
}

// The state the workers share, guarded by `mu`.
struct CheckRun {
  CheckRun(Backend& b, const KeyRing& ring, Index& index, const VerifyOptions& opts, std::vector<PackRun>& runs)
      : b(b), ring(ring), index(index), opts(opts), runs(runs) {}

  Backend& b;
  const KeyRing& ring;
  Index& index;
  const VerifyOptions& opts;
  std::vector<PackRun>& runs;
  int64_t total = 0;

  std::mutex mu;
  size_t next = 0;
  VerifyResult result;
  bool isGone = false;
  bool cancelled = false;
  std::optional<base::Error> failure;
  bool goneTested = false;
  bool goneTesting = false;
  base::Clock::time_point lastGoneTest{};
  base::Clock::time_point lastProgress = opts.Clock->Now();

  bool stopping() {
    if (isGone || failure || cancelled) return true;
    if (opts.Stop.stop_requested()) cancelled = true;
    return cancelled;
  }

  void worker() {
    Bytes buf;
    OpenScratch scratch;  // the plain bytes are only counted, never kept
    for (;;) {
      const PackRun* run;
      {
        std::lock_guard g(mu);
        if (next >= runs.size() || stopping()) return;
        run = &runs[next++];
      }
      auto bytes = run->read(b, buf);
      for (const BlockTodo& t : run->blocks) {
        Checked c;
        if (bytes) {
          const size_t at = t.loc.Offset - run->offset;
          if (auto n = openSlice(ring, bytes->subspan(at, t.loc.Length), t, scratch)) c = {Outcome::Good, *n, std::nullopt};
        }
        if (c.what != Outcome::Good) c = checkAlone(b, ring, index, t);
        if (!file(t, c)) return;
      }
    }
  }

  // Files one block's outcome; false when the workers are to stop.
  bool file(const BlockTodo& t, Checked& c) {
    std::unique_lock g(mu);
    if (c.what != Outcome::Good && !isGone && !goneTesting &&
        (!goneTested || opts.Clock->Now() - lastGoneTest > kGoneEvery)) {
      goneTesting = true;
      g.unlock();
      const bool goneNow = gone(b);
      g.lock();
      goneTesting = false;
      goneTested = true;
      lastGoneTest = opts.Clock->Now();
      if (goneNow) isGone = true;
    }
    switch (c.what) {
      case Outcome::Good:
        result.Blocks++;
        result.Bytes += c.plain;
        // Intact, but not what the point's structure takes it for.
        if (t.kind != 0 && !t.loc.Pack.empty() && t.kind != t.loc.Kind) result.RefsMismatch = true;
        break;
      case Outcome::Missing:
        result.Missing.push_back(t.id);
        break;
      case Outcome::Bad:
        result.Bad.push_back(t.id);
        break;
      case Outcome::Failed:
        if (!failure) failure = std::move(c.error);
        break;
    }
    if (opts.Progress && opts.Clock->Now() - lastProgress >= kProgressEvery) {
      opts.Progress(result.Blocks, result.Bytes, total);
      lastProgress = opts.Clock->Now();
    }
    return !stopping();
  }
};

bool idLess(const ID& a, const ID& b) { return a.b < b.b; }

Result<VerifyResult> checkPoint(std::shared_ptr<Backend> b, std::shared_ptr<const KeyRing> ring,
                                std::shared_ptr<Index> index, std::string_view point, std::string_view device,
                                const VerifyOptions& opts) {
  QV_ASSIGN(std::shared_ptr<Point> p, opts.Listed ? OpenPoint(b, ring, index, device, point, *opts.Listed)
                                                  : OpenPoint(b, ring, index, device, point));
  const Manifest& m = p->Manifest;

  RefsCheck refs = checkRefs(*b, *ring, m);
  bool mismatch = refs.mismatch;

  std::vector<BlockTodo> todo;
  std::unordered_set<ID, IDHash> seen;
  auto add = [&](uint8_t kind, const ID& id) {
    if (!seen.insert(id).second) return;
    if (refs.set && !refs.set->contains(id)) mismatch = true;
    todo.push_back(BlockTodo{kind, id, {}});
  };
  for (const auto& s : m.Streams) {
    for (const auto& seg : s.Segments) {
      auto id = ParseID(seg.ID);
      if (!id) {
        mismatch = true;
        continue;
      }
      add(KindMeta, *id);
      auto entries = p->entrySegment(seg);
      if (!entries) continue;  // its meta block is checked all the same
      for (const auto& e : **entries) {
        if (e.Data) add(KindData, e.ID);
      }
    }
  }
  if (refs.set) {
    // The point's other meta blocks (file catalogs) and, when a segment
    // could not be read, the data blocks it lists: opened as the kind the
    // index gives them.
    std::vector<ID> rest;
    for (const auto& id : *refs.set) {
      if (!seen.contains(id)) rest.push_back(id);
    }
    std::sort(rest.begin(), rest.end(), idLess);
    for (const auto& id : rest) {
      seen.insert(id);
      todo.push_back(BlockTodo{0, id, {}});
    }
  }

  std::vector<PackRun> runs = planRuns(*index, todo);
  CheckRun run(*b, *ring, *index, opts, runs);
  run.total = static_cast<int64_t>(todo.size());
  run.result.RefsMismatch = mismatch;
  const int workers = std::min<int>(opts.Workers < 1 ? kDefaultWorkers : opts.Workers,
                                    static_cast<int>(std::max<size_t>(runs.size(), 1)));
  {
    // The workers decide among themselves when to stop (see stopping()).
    base::WorkerGroup group;
    for (int i = 0; i < workers; ++i) {
      group.Go([&run](std::stop_token) {
        run.worker();
        return base::Ok();
      });
    }
    (void)group.Wait();
  }

  if (run.isGone) return base::Fail(ErrGone);
  if (run.cancelled || opts.Stop.stop_requested()) return base::Failf("repo: cancelled");
  if (run.failure) return base::Fail(*run.failure);
  VerifyResult r = std::move(run.result);
  if (refs.set && refs.set->size() != seen.size()) r.RefsMismatch = true;
  std::sort(r.Bad.begin(), r.Bad.end(), idLess);
  std::sort(r.Missing.begin(), r.Missing.end(), idLess);
  return r;
}

}  // namespace

base::OrderedJson ToJson(const VerifyResult& r) { return base::EncodeFields(r); }

std::optional<std::span<const uint8_t>> PackRun::read(Backend& b, Bytes& buf) const {
  if (pack.empty() || blocks.size() < 2 || length <= 0) return std::nullopt;
  const size_t n = static_cast<size_t>(length);
  if (buf.size() < n) buf = Bytes(n);
  std::span<uint8_t> dst(buf.data(), n);
  if (!b.ReadAt(packNameOf(pack), dst, offset)) return std::nullopt;
  return std::span<const uint8_t>(dst);
}

std::vector<PackRun> planRuns(Index& index, std::vector<BlockTodo>& todo) {
  for (auto& t : todo) {
    auto loc = index.Lookup(t.id);
    t.loc = loc ? std::move(*loc) : Loc{};
  }
  std::stable_sort(todo.begin(), todo.end(), [](const BlockTodo& a, const BlockTodo& b) {
    if (a.loc.Pack != b.loc.Pack) return a.loc.Pack < b.loc.Pack;  // "" (no location) first
    return a.loc.Offset < b.loc.Offset;
  });
  std::vector<PackRun> runs;
  size_t start = 0;
  for (size_t i = 0; i < todo.size(); ++i) {
    const Loc& l = todo[i].loc;
    const int64_t off = l.Offset;
    const int64_t end = off + l.Length;
    if (!runs.empty()) {
      PackRun& r = runs.back();
      const int64_t gap = off - (static_cast<int64_t>(r.offset) + r.length);
      if (!l.Pack.empty() && l.Pack == r.pack && gap >= 0 && gap <= kRunGap && end - r.offset <= kRunMax) {
        r.length = end - r.offset;
        r.blocks = std::span<BlockTodo>(todo.data() + start, i - start + 1);
        continue;
      }
    }
    start = i;
    runs.push_back(PackRun{l.Pack, l.Offset, l.Length, std::span<BlockTodo>(todo.data() + i, 1)});
  }
  return runs;
}

Result<VerifyResult> VerifyPointWith(std::shared_ptr<Backend> b, std::shared_ptr<const KeyRing> ring,
                                     std::shared_ptr<Index> index, std::string_view point, std::string_view device,
                                     VerifyOptions opts) {
  auto r = checkPoint(b, ring, index, point, device, opts);
  if (opts.Stop.stop_requested()) return r;
  if (!r && r.error().Is(ErrGone)) return r;
  if (r && r->OK()) return r;
  if (gone(*b)) return base::Fail(ErrGone);
  return r;
}

}  // namespace quorvane::imagerepo
