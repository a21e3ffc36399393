// Crashes and faults around backups, prunes and verification, over a
// storage that fails, stalls or rots where a case asks it to.
#include <gtest/gtest.h>

#include "imagerepo/copy.h"
#include "imagerepo/fault_backend_test.h"
#include "imagerepo/prune.h"
#include "imagerepo/upkeep_fixture_test.h"
#include "imagerepo/verify.h"

namespace quorvane::imagerepo {
namespace {

using testing::blocks;
using testing::FaultBackend;
using testing::many;
using testing::FlipByte;
using testing::Names;
using testing::PruneOpts;
using testing::Repo;
using testing::Snapshot;
using testing::Sound;
using namespace std::chrono_literals;

// The cases cut the output of blocks() at multiples of this, so it must equal the length of one
// generated block.
constexpr int64_t kBS = 4096;


// A repository of points written one after another, each into its own pack
// and index object, read and changed through a storage that can fail.
struct World {
  Repo r;
  // Wraps the same storage as r.mem. Operations sent to fb pass the hook, those sent to r.mem
  // avoid it, so a case can check the true state while faults are set. It must follow r, whose mem
  // it needs.
  std::shared_ptr<FaultBackend> fb = std::make_shared<FaultBackend>(r.mem);
  std::map<std::string, Bytes> points;  // what each point must read back as

  void write(const std::string& point, Bytes data) {
    // The data is written before it is moved into points; the other order would write an empty
    // point.
    r.WritePoint(point, "s", data, kBS);
    points[point] = std::move(data);
  }
  // Drops the manifest and the expectation together. The point's packs stay in storage until a
  // prune deals with them.
  void forget(const std::string& point) {
    ASSERT_TRUE(DeletePoints(*r.mem, {point}, 0s).status);
    points.erase(point);
  }
  PruneOptions opts() {
    auto o = PruneOpts(r);
    o.MaxDelete = 1;
    return o;
  }
  // Without an argument the prune runs on the plain storage; a case passes fb to let the hook cut
  // it.
  Result<PruneResult> prune(std::shared_ptr<Backend> b = nullptr) { return Prune(b ? b : r.mem, opts()); }
  // Every point that should be there verifies and reads back.
  void allSound(const std::string& when) {
    for (const auto& [p, d] : points) EXPECT_TRUE(Sound(r, r.mem, p, "s", d)) << when;
  }
  // Fails the n-th operation `op` on a name beginning with `prefix`.
  void failAt(std::string op, std::string prefix, int n) {
    // The hook is a copyable function capturing by value, so the count lives on the heap where
    // copies share it. Just matching operations raise it, and equality makes one of them fail:
    // with n = 2 the first passes, the second fails and a third would pass.
    auto seen = std::make_shared<int>(0);
    fb->Before([=](std::string_view o, std::string_view name) -> std::optional<base::Error> {
      if (o == op && name.starts_with(prefix) && ++*seen == n) return base::Error::New("test: cut at " + std::string(name));
      return std::nullopt;
    });
  }
  void heal() { fb->Before(nullptr); }
  size_t packs() { return listPacks(*r.mem)->size(); }
};

TEST(Faults, CrashAndFaultTable) {
  struct Case {
    const char* what;
    std::function<void(World&)> run;
  } cases[] = {
      {"a backup killed after some packs, before its index and manifest",
       [](World& w) {
         // The two points leave two packs, the baseline that the orphan count below subtracts.
         w.write("a", blocks({1, 2, 3}));
         w.write("b", blocks({4, 5}));
         auto o = w.r.Options("c");
         o.BlockSize = kBS;
         // One block per pack, so the five blocks put below become up to five packs and the kill
         // can fall between them.
         o.PackBlocks = 1;
         // Two packs on their way at most: the first three of five are
         // stored before the fifth goes, whatever the timing.
         o.PacksInFlight = 2;
         {
           // The writer lives in this inner scope so that its destructor runs while the hook still
           // fails everything; a clean-up after heal() could remove what the case wants left
           // behind.
           auto wr = w.r.NewWriter(o, w.fb);
           auto s = *wr->Stream("s", 8 * kBS);
           for (int i = 0; i < 5; ++i) w.r.Put(*s, i, testutil::Random(kBS, 100 + static_cast<uint64_t>(i)));
           // The process dies: nothing it does reaches the storage any more.
           w.fb->Before([](std::string_view, std::string_view) { return base::Error::New("test: killed"); });
         }
         w.heal();
         // Packs still in flight when it died never reached the storage.
         const int64_t orphans = static_cast<int64_t>(w.packs()) - 2;
         // Timing decides whether the last packs arrived. With all five stored there are 7 packs
         // and 5 orphans, with three stored 5 packs and 3 orphans.
         EXPECT_GE(orphans, 3) << "orphan packs, listed by no index";
         w.allSound("after the kill");
         w.r.t += 3h;  // the dead backup's lock is stale now
         auto p1 = w.prune();
         ASSERT_TRUE(p1) << p1.error().Message();
         EXPECT_EQ(p1->Condemned, orphans) << "the orphans are condemned, not adopted: no point needs them";
         // Condemning and removing are separate runs: the first prune just lists the orphans, and
         // a later one, after this wait, deletes them.
         w.r.t += 25h;
         auto p2 = w.prune();
         ASSERT_TRUE(p2) << p2.error().Message();
         EXPECT_EQ(w.packs(), 2u);
         EXPECT_EQ(w.r.Count("locks"), 0u) << "the dead backup's lock objects are cleared away";
         w.allSound("after the orphans went");
       }},

      {"a failure at each step of a prune",
       [](World&) {
         // The cuts follow the order of a prune's changes. The first run writes repacked packs,
         // their index object and the condemned list; the second removes outdated index objects,
         // packs and segment-ID objects.
         struct Cut {
           const char* where;
           int run;  // 1: the repacking run, 2: the removing run
           const char* op;
           const char* prefix;
           int n;
         } cuts[] = {
             {"writing the repacked pack", 1, "Create", "packs/", 1},
             {"after the repacked packs, at their index object", 1, "Create", "index/", 1},
             {"after the new index, at the condemned list", 1, "Create", "prune/0000000001.condemned", 1},
             {"at the first outdated index object", 2, "Remove", "index/", 1},
             {"at the first pack removal", 2, "Remove", "packs/", 1},
             {"during removals", 2, "Remove", "packs/", 2},
             {"at the last removals", 2, "Remove", "segs/", 2},
         };
         for (const auto& c : cuts) {
           // Each cut needs an untouched repository, so the World handed in by the table is not
           // used.
           World v;
           // b keeps 4 of a's 10 blocks; c stands alone.
           v.write("a", blocks({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
           // Blocks 1 to 4 are already in a's pack, so b's own pack holds just 50 to 52. Once a
           // and c are forgotten, a's pack is 4/10 in use and gets repacked, while c's pack is
           // wholly unneeded.
           v.write("b", blocks({1, 2, 3, 4, 50, 51, 52}));
           v.write("c", blocks({60, 61, 62}));
           v.forget("a");
           v.forget("c");
           // A complete first run and the wait come before the hook is set, so the cut lands in
           // the run that removes.
           if (c.run == 2) {
             ASSERT_TRUE(v.prune()) << c.where;
             v.r.t += 25h;
           }
           v.failAt(c.op, c.prefix, c.n);
           auto cut = v.prune(v.fb);
           EXPECT_FALSE(cut) << c.where << ": the cut fails the run";
           v.heal();
           // Whatever the step, a cut prune may leave surplus objects but must not cost b a block.
           v.allSound(std::string("right after the cut ") + c.where);
           // Later runs finish the work.
           for (int i = 0; i < 3; ++i) {
             // A cut first run needs one run to condemn and a later one to remove, each after the
             // wait; the remaining round shows that the result holds.
             v.r.t += 25h;
             auto p = v.prune();
             ASSERT_TRUE(p) << c.where << ": " << p.error().Message();
             v.allSound(std::string("after the cut ") + c.where);
           }
           // Storage goes from 3 packs to 4 with the repacked one, then to 2 when those of a and c
           // are removed.
           EXPECT_EQ(v.packs(), 2u) << c.where << ": b's own pack and the repacked one";
           auto idx = *LoadIndex(*v.r.mem);
           EXPECT_EQ(idx->Packs.size(), 2u) << c.where << ": the index names no pack that went";
           EXPECT_EQ(Names(Snapshot(*v.r.mem), "segs/").size(), 2u) << c.where << ": only b's segment-ID objects";
         }
       }},

      {"a backup whose lock goes stale while a prune runs",
       [](World& w) {
         w.write("a", blocks({1, 2, 3}));
         w.write("b", blocks({4, 5}));
         w.forget("a");
         ASSERT_TRUE(w.prune());  // a's pack is condemned
         // A backup that reuses a's blocks, then stops refreshing its lock.
         auto o = w.r.Options("d");
         o.BlockSize = kBS;
         // The backup gets a clock of its own that stands still, while w.r.t moves on for the
         // prune. By its own time the lock is still fresh, so it has no cause to refresh it.
         TimePoint backupTime = w.r.t;
         testutil::TestClock backupClock(backupTime);
         o.Clock = &backupClock;
         auto wr = w.r.NewWriter(o);
         auto s = *wr->Stream("s", 3 * kBS);
         Bytes again = blocks({1, 2, 3});
         // The same bytes as a's blocks, which the storage holds in the condemned pack, so the
         // backup relies on a pack that is due for removal.
         for (int i = 0; i < 3; ++i) w.r.Put(*s, i, std::span<const uint8_t>(again).subspan(static_cast<size_t>(i) * kBS, kBS));
         w.r.t += 25h;
         auto p = w.prune();
         ASSERT_TRUE(p) << "the backup's lock is stale, so the prune may run: " << p.error().Message();
         w.allSound("after the prune");
         // A manifest written now could name blocks that the prune took away, so the commit has to
         // fail with ErrChanged and leave b as the one point.
         auto m = wr->Commit();
         ASSERT_FALSE(m) << "the backup must notice before it commits";
         EXPECT_TRUE(m.error().IsExactly(ErrChanged)) << m.error().Message();
         wr->Abort();
         EXPECT_EQ(ListPoints(*w.r.mem)->size(), 1u) << "no manifest of d";
       }},

      {"the storage clock three hours ahead or behind",
       [](World&) {
         // Three hours is more than the 2h 1min after which this case expects a dead lock to be
         // stale. Comparing a storage time directly with the computer's clock would therefore
         // misjudge even a fresh lock.
         for (Duration skew : {Duration(3h), Duration(-3h)}) {
           World v;
           TimePoint computer = v.r.t;
           // Both clocks follow computer, so advancing it moves them together and keeps the skew
           // constant: at 12:00 the storage says 15:00 or 09:00.
           testutil::TestClock storageClock(computer, skew), computerClock(computer);
           v.r.mem->Clock = &storageClock;
           auto o = v.r.Options("a");
           o.BlockSize = kBS;
           o.Clock = &computerClock;
           auto prune = [&] {
             auto po = v.opts();
             po.Clock = &computerClock;
             return Prune(v.r.mem, po);
           };
           auto wr = v.r.NewWriter(o);
           auto s = *wr->Stream("s", 20 * kBS);
           Bytes data = blocks({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20});
           for (int i = 0; i < 20; ++i) {
             // Twenty steps make 3h 20min. A lock that was not refreshed would pass 2h 1min at the
             // thirteenth step and the prune there would break it.
             computer += 10min;  // a long backup that keeps its lock fresh
             v.r.Put(*s, i, std::span<const uint8_t>(data).subspan(static_cast<size_t>(i) * kBS, kBS));
             auto p = prune();
             ASSERT_FALSE(p) << "skew " << skew.count() << ": a healthy backup lock was broken at block " << i;
             EXPECT_TRUE(p.error().IsExactly(ErrLocked));
           }
           ASSERT_TRUE(wr->Commit());
           // Recorded by hand because this point did not go through World::write, and allSound
           // checks just what points lists.
           v.points["a"] = data;
           // A backup that died long ago does not keep prune out.
           auto dead = v.r.NewWriter(v.r.Options("z"));
           // The writer named dead still exists but does nothing more, so its lock ages past the
           // limit as a crashed backup's would.
           computer += 2h + 1min;
           auto p = prune();
           ASSERT_TRUE(p) << p.error().Message();
           v.allSound("with a skewed storage clock");
           dead->Abort();
         }
       }},

      {"a bit flipped in a pack or an index object",
       [](World& w) {
         w.write("a", blocks({1, 2, 3}));
         w.write("b", blocks({4, 5}));
         auto idx = *LoadIndex(*w.r.mem);
         std::string packA, indexA;
         for (const auto& [obj, packs] : idx->Files) {
           for (const auto& pk : packs) {
             for (const auto& e : idx->Packs.at(pk).Entries) {
               // A block's ID is computed from its content, so generating block 1 again finds the
               // pack that holds it and the index object that lists that pack.
               if (e.Kind == KindData && e.ID == w.r.keys->BlockID(KindData, testutil::Random(kBS, 1))) {
                 packA = pk;
                 indexA = obj;
               }
             }
           }
         }
         ASSERT_FALSE(packA.empty());
         // Kept to put the pack back before the index is damaged, so that the second half tests
         // one fault at a time and leaves an intact footer to adopt from.
         const Bytes packBytes = *w.r.mem->ReadFile(packNameOf(packA));

         FlipByte(*w.r.mem, packNameOf(packA), 200);
         auto va = testing::Verify(w.r, w.r.mem, "a");
         ASSERT_TRUE(va) << va.error().Message();
         // The flip spoils one of a's three blocks; the other two must not be reported with it.
         EXPECT_EQ(va->Bad.size(), 1u) << "a is named: one of its blocks is bad";
         EXPECT_TRUE(Sound(w.r, w.r.mem, "b", "s", w.points["b"])) << "b still reads back";
         ASSERT_TRUE(w.r.mem->Remove(packNameOf(packA)));
         ASSERT_TRUE(w.r.mem->Create(packNameOf(packA), packBytes));

         FlipByte(*w.r.mem, indexA, 50);
         auto va2 = testing::Verify(w.r, w.r.mem, "a");
         ASSERT_TRUE(va2) << va2.error().Message();
         EXPECT_FALSE(va2->Missing.empty()) << "a is named: the index no longer locates its blocks";
         // The pack's bytes are whole again, so the blocks count as missing and not as bad.
         EXPECT_TRUE(va2->Bad.empty());
         EXPECT_TRUE(Sound(w.r, w.r.mem, "b", "s", w.points["b"]));
         // The next prune indexes a's pack again from its own footer.
         auto p = w.prune();
         ASSERT_TRUE(p) << p.error().Message();
         // Unlike the orphans of the killed backup, this unindexed pack holds blocks that a point
         // needs, so it is adopted and not condemned.
         EXPECT_EQ(p->MissingBlocks, 0);
         w.allSound("after the prune adopted a's pack");
       }},
  };
  // A fatal assertion inside a case returns from its lambda alone, so the loop still runs the
  // remaining cases, each with a fresh World.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    c.run(w);
  }
}

// Reports one object as larger than it is, in listings and Stat, as a
// damaged or hostile storage can; counts the reads of that object.
struct Inflating : ForwardingBackend {
  Inflating(std::shared_ptr<Backend> b, std::string name, int64_t size)
      : ForwardingBackend(std::move(b)), name(std::move(name)), size(size) {}
  Result<std::vector<Entry>> List(std::string_view f) override {
    // Changes the answer and not the storage: the object keeps its real bytes, and just the size
    // it claims is false.
    auto es = next_->List(f);
    if (es) {
      for (auto& e : *es) {
        if (e.Name == name) e.Size = size;
      }
    }
    return es;
  }
  Result<Entry> Stat(std::string_view n) override {
    auto e = next_->Stat(n);
    if (e && n == name) e->Size = size;
    return e;
  }
  Result<Bytes> ReadFile(std::string_view n) override {
    // Counted before the call goes on, so an attempt counts even if it fails. Reads through ReadAt
    // are not counted.
    if (n == name) reads++;
    return next_->ReadFile(n);
  }
  std::string name;
  int64_t size;
  int reads = 0;
};

TEST(HostileSizes, AnObjectLargerThanItsKindIsDamageAndNeverRead) {
  // Returns an empty name when the folder cannot be listed or has no object, which the loop below
  // rejects before using it.
  auto first = [](Repo& r, std::string_view folder) {
    auto es = r.mem->List(folder);
    return es && !es->empty() ? (*es)[0].Name : std::string();
  };
  auto segsName = [](Repo& r) {
    auto refs = *r.mem->List("refs");
    Refs rf;
    EXPECT_TRUE(parseRefs(*r.mem->ReadFile(refs[0].Name), nullptr, rf));
    return rf.SegIDs.at(0);
  };
  struct Case {
    const char* what;
    int64_t cap;
    // Gives the object to inflate: one that the written point left behind, or, for locks,
    // condemned lists and bad-block lists, one created on the spot.
    std::function<std::string(Repo&)> name;
    // Whether the operation answered the object as damaged (or passed it over).
    std::function<bool(Repo&, Inflating&)> damaged;
  } cases[] = {
      {"index object", kMaxIndexObject, [&](Repo& r) { return first(r, "index"); },
       [](Repo&, Inflating& b) {
         // One broken index object does not fail the load; it is listed in Broken and contributes
         // no pack.
         auto idx = LoadIndexLean(b);
         return idx && (*idx)->Broken.size() == 1 && (*idx)->Packs.empty();
       }},
      {"segment-ID object", kMaxSegsObject, [&](Repo& r) { return segIDsPath(segsName(r)); },
       [&](Repo& r, Inflating& b) {
         // Here the object is asked for by name, so the damage comes back as an error and not as a
         // mark in a listing.
         auto ids = readSegIDs(b, segsName(r));
         return !ids && ids.error().IsExactly(ErrDamaged);
       }},
      {"manifest", kMaxManifestObject, [&](Repo& r) { return first(r, "points"); },
       [](Repo&, Inflating& b) {
         // The manifest stays in the list, marked as not intact, so the point does not silently
         // vanish.
         auto all = listPointFiles(b);
         return all && all->size() == 1 && !(*all)[0].Intact;
       }},
      {"reference list", kMaxRefsObject, [&](Repo& r) { return first(r, "refs"); },
       [](Repo& r, Inflating& b) {
         // Passed over like any damaged list: the point has none left.
         auto p = Prune(std::shared_ptr<Backend>(std::shared_ptr<Backend>(), &b), PruneOpts(r));
         // The pointer given to Prune has no owner, as b lives on the stack and must not be
         // deleted. Without a valid list the needs of p are unknown, so the prune stops and gives
         // its reason.
         return !p && p.error().Detail<ErrPruneStopped>() &&
                p.error().Detail<ErrPruneStopped>()->Reason == "point p has no valid references";
       }},
      {"configuration", kMaxConfigObject, [&](Repo& r) { return first(r, "conf"); },
       [](Repo&, Inflating& b) {
         auto c = ReadConfig(b);
         return c && !c->has_value();
       }},
      {"lock object", kMaxLockObject,
       [](Repo& r) {
         const std::string name = "locks/" + newName() + ".000001";
         EXPECT_TRUE(r.mem->Create(name, AsBytes(encodeLockContent({"shared", "backup q", ""}))));
         return name;
       },
       [](Repo& r, Inflating& b) {
         // The unreadable lock still counts as a holder, though with an empty kind; at the limit
         // the kind reads "shared".
         auto hs = holders(b, "locks", JudgedAt{r.t, kStale});
         return hs && hs->size() == 1 && hs->begin()->second.content.kind.empty();
       }},
      {"condemned list", kMaxCondemnedObject,
       [](Repo& r) {
         EXPECT_TRUE(r.mem->Create(condemnedName(1), AsBytes(encodeCondemned({}))));
         return condemnedName(1);
       },
       [](Repo&, Inflating& b) {
         auto l = lastCondemned(b);
         return l && !l->found;
       }},
      {"bad-block list", kMaxBadObject,
       [](Repo& r) {
         auto idx = LoadIndexLean(*r.mem);
         std::string pack = (*idx)->Packs.begin()->first;
         const std::string name = "bad/" + newName();
         EXPECT_TRUE(r.mem->Create(name, *encodeBad(std::vector<BadBlock>{{pack, ID{}}})));
         return name;
       },
       [](Repo&, Inflating& b) {
         auto idx = LoadIndexLean(b);
         // At the limit the list's single entry shows up in Bad, so an empty Bad proves that the
         // list was passed over.
         return idx && (*idx)->Bad.empty();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Repo r;
    r.WritePoint("p", "s", blocks({1, 2}), kBS);
    const std::string name = c.name(r);
    ASSERT_FALSE(name.empty());
    // The limit is inclusive: an object claiming exactly cap bytes is read, one claiming cap + 1
    // is refused on its claimed size alone.
    Inflating at(r.mem, name, c.cap);
    EXPECT_FALSE(c.damaged(r, at)) << "at its limit the object is read as it is";
    EXPECT_GT(at.reads, 0);
    Inflating over(r.mem, name, c.cap + 1);
    EXPECT_TRUE(c.damaged(r, over));
    EXPECT_EQ(over.reads, 0) << "never read";
  }
}

TEST(HostileSizes, ABlockLengthNoBlockCanHaveIsDamageBeforeAnyRead) {
  Repo r;
  r.WritePoint("p", "s", blocks({1}), kBS);
  auto probe = std::make_shared<testing::ProbeBackend>(r.mem);
  auto idx = *LoadIndexLean(*r.mem);
  // The name of a pack that exists, so a read that was tried would have something to reach and
  // would show in the probe.
  const std::string pack = idx->Packs.begin()->first;
  // Zero, one less than an empty block sealed, one more than the largest block sealed, and a value
  // near the 32-bit end, where adding 16 would wrap to 0 and slip past a careless bounds check.
  for (uint32_t length : {0u, static_cast<uint32_t>(sealedLength(0)) - 1,
                          static_cast<uint32_t>(sealedLength(kMaxBlock)) + 1, 0xFFFFFFF0u}) {
    SCOPED_TRACE(length);
    Index one;
    ID id;
    id.b[0] = 9;
    one.add(PackInfo{pack, 1 << 20, {}, {PackEntry{id, KindData, 4, length}}});
    // Clears the counts, so a read in an earlier round cannot be charged to this length.
    probe->Reset();
    auto got = ReadBlock(*probe, *r.ring, one, KindData, id);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().IsExactly(ErrDamaged)) << got.error().Message();
    // The length comes from the index and must be refused before it sizes a buffer or a request.
    EXPECT_EQ(probe->Calls("ReadAt"), 0);
  }
}

}  // namespace
}  // namespace quorvane::imagerepo
