/*
 * Tests copying restore points between repositories, mostly from a small in-memory source into an
 * empty or prepared destination. They check the returned counts, the objects left in the
 * destination and, through Sound(), that a copied point still gives its data. Races are played out
 * inside a single Copy() call: a wrapping backend or the Progress callback changes the destination
 * at a chosen step. Several tests rely on the write order of packs, index, reference lists and
 * manifests, so a failed copy must leave no new manifest.
 */
#include "imagerepo/copy.h"

#include <gtest/gtest.h>

#include "imagerepo/dir.h"
#include "imagerepo/fault_backend_test.h"
#include "imagerepo/lock.h"
#include "imagerepo/upkeep_fixture_test.h"

namespace quorvane::imagerepo {
namespace {

using testing::blocks;
using testing::FaultBackend;
using testing::many;
using testing::Names;
using testing::Repo;
using testing::Snapshot;
using testing::Sound;

constexpr int64_t kBS = 4096;


// The device has to equal the one in the source's configuration, or Copy() stops with
// ErrOtherDevice. An empty list of points selects them all.
CopyOptions opts(std::vector<std::string> points = {}) {
  CopyOptions o;
  o.Device = "dev-1";
  o.Points = std::move(points);
  return o;
}

// The tests count on p1 and p2 sharing no blocks and filling one pack each: a full copy writes two
// packs, a copy of one point writes one.
struct Two {
  Repo r;
  Bytes d1 = many(1, 6), d2 = many(100, 9);
  Two() {
    r.WritePoint("p1", "s", d1, kBS);
    r.WritePoint("p2", "s", d2, kBS);
  }
};

// The nine files of the first copy are one index object and four objects for each of two points.
// The configuration is not among them, because EnsureConfig() writes it without touching the
// count.
TEST(Copy, CopiedPointsVerifyInTheDestinationAndACopyAgainWritesNothing) {
  Two t;
  testutil::TempFolder folder;
  auto dst = std::make_shared<Dir>(folder.path);
  std::vector<std::pair<int64_t, int64_t>> progress;
  auto o = opts();
  o.PublicKey = publicKeyOf(t.r.keys);
  o.Progress = [&](int64_t done, int64_t total) { progress.emplace_back(done, total); };
  auto c = Copy(*t.r.mem, *dst, o);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Points, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(c->Packs, 2);
  int64_t packBytes = 0;
  auto srcPacks = *listPacks(*t.r.mem);
  for (const auto& e : srcPacks) packBytes += e.Size;
  EXPECT_EQ(c->Bytes, packBytes);
  // The index object, and per point two segment-ID objects, a reference list and a manifest.
  EXPECT_EQ(c->Files, 1 + 2 * (2 + 1 + 1));
  // Progress is called once per pack, and the last call must report done equal to total.
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress.back(), std::make_pair(packBytes, packBytes));
  EXPECT_TRUE(Sound(t.r, dst, "p1", "s", t.d1));
  EXPECT_TRUE(Sound(t.r, dst, "p2", "s", t.d2));
  EXPECT_EQ(ReadConfig(*dst)->value().Device, "dev-1");

  // In the second copy the destination's index already has every needed block, so no pack is
  // looked at and no index object is written. put() finds the other objects there with the right
  // size.
  const auto before = Snapshot(*dst);
  auto again = Copy(*t.r.mem, *dst, o);
  ASSERT_TRUE(again) << again.error().Message();
  // A point is reported once its manifests are in place, whether they were written now or found
  // there.
  EXPECT_EQ(again->Points, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(again->Packs + again->Files, 0);
  EXPECT_EQ(Snapshot(*dst), before) << "nothing written the second time";
  EXPECT_EQ(base::JsonLine(ToJson(*again)), R"({"points":["p1","p2"],"packs":0,"bytes":0,"files":0})");
}

TEST(CopyResultJson, NoPointsIsNullAndReadsBack) {
  EXPECT_EQ(base::JsonLine(ToJson(CopyResult{})), R"({"points":null,"packs":0,"bytes":0,"files":0})");
  // The fields are filled in the order points, packs, bytes, files; the differing numbers would
  // reveal two that were swapped.
  CopyResult r{{"a", "b"}, 2, 300, 4};
  auto j = base::ParseJson(base::JsonLine(ToJson(r)));
  ASSERT_TRUE(j);
  CopyResult back;
  ASSERT_TRUE(base::DecodeValue(*j, back));
  EXPECT_EQ(back.Points, r.Points);
  EXPECT_EQ(back.Packs, 2);
  EXPECT_EQ(back.Bytes, 300);
  EXPECT_EQ(back.Files, 4);
}

// A dry run skips the configuration and the lock as well as the data, which is why the destination
// must stay entirely empty.
TEST(Copy, DryRunIntoMemoryMeasuresThePacksOfOnePoint) {
  Two t;
  auto dst = NewMem();
  auto c = Copy(*t.r.mem, *dst, [] {
    auto o = opts({"p2"});
    o.DryRun = true;
    return o;
  }());
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Points, std::vector<std::string>{"p2"});
  EXPECT_EQ(c->Packs, 1);
  // The expected size is worked out apart from Copy(): p2's first entry gives a block ID, the
  // index gives the pack holding it, and the pack's record gives the size. One block is enough
  // because p2 lies in a single pack.
  auto full = *LoadIndex(*t.r.mem);
  auto idx = std::shared_ptr<Index>(*LoadIndexLean(*t.r.mem));
  auto p = *OpenPoint(t.r.mem, t.r.ring, idx, "dev-1", "p2");
  auto entry = *(*p->Stream("s")).Entry(0);
  EXPECT_EQ(c->Bytes, full->Packs.at(idx->Lookup(entry.ID)->Pack).Size);
  EXPECT_EQ(c->Files, 0);
  EXPECT_TRUE(Snapshot(*dst).empty()) << "not even a configuration";
}

TEST(Copy, PointAlreadyBackedByTheDestinationsBlocks) {
  Two t;
  auto dst = NewMem();
  ASSERT_TRUE(Copy(*t.r.mem, *dst, opts({"p1"})));
  // p3 has only blocks the destination holds already.
  t.r.WritePoint("p3", "s", t.d1, kBS);
  auto c = Copy(*t.r.mem, *dst, opts({"p3"}));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Points, std::vector<std::string>{"p3"});
  EXPECT_EQ(c->Packs, 0);
  // The one index object is from the copy of p1; copyPacks() returns before writing another when
  // it has no packs to list.
  EXPECT_EQ(dst->List("index")->size(), 1u) << "no index object for no packs";
  EXPECT_TRUE(Sound(t.r, dst, "p3", "s", t.d1));
}

TEST(Copy, DestinationObjectOfTheSameNameGetsAFreshPackName) {
  for (size_t size : {size_t{0}, size_t{10}}) {
    Two t;
    auto dst = NewMem();
    auto packs = *listPacks(*t.r.mem);
    // The planted object has the pack's name but another size, so place() starts with a fresh name
    // at once. Sound() then passes only if the new index records that fresh name.
    ASSERT_TRUE(dst->Create(packs[0].Name, Bytes(size, 1)));
    auto c = Copy(*t.r.mem, *dst, opts());
    ASSERT_TRUE(c) << size << ": " << c.error().Message();
    EXPECT_EQ(c->Packs, 2);
    EXPECT_EQ(*dst->ReadFile(packs[0].Name), Bytes(size, 1)) << "the other object is left alone";
    // Three packs: the planted object and the two copied ones.
    EXPECT_EQ(listPacks(*dst)->size(), 3u);
    EXPECT_TRUE(Sound(t.r, dst, "p1", "s", t.d1)) << size;
    EXPECT_TRUE(Sound(t.r, dst, "p2", "s", t.d2)) << size;
  }
}

// Another writer creates the name between the look and the write.
TEST(Copy, NameTakenAfterTheLookIsLookedAtAgain) {
  struct Case {
    const char* what;
    bool samePack;
  } cases[] = {{"an empty object", false}, {"the same pack", true}};
  for (const auto& c : cases) {
    Two t;
    auto mem = NewMem();
    auto dst = std::make_shared<FaultBackend>(mem);
    bool planted = false;
    // The hook runs after Copy() found the name free and before its own write, so that write meets
    // ErrFileExists. Planting goes straight to `mem`, which does not run the hook again.
    dst->Before([&](std::string_view op, std::string_view name) -> std::optional<base::Error> {
      // Only the first pack write is disturbed; otherwise the retry under a fresh name would find
      // that one taken too.
      if (op == "Create" && name.starts_with("packs/") && !planted) {
        planted = true;
        EXPECT_TRUE(mem->Create(name, c.samePack ? *t.r.mem->ReadFile(name) : Bytes{}));
      }
      return std::nullopt;
    });
    auto r = Copy(*t.r.mem, *dst, opts({"p1"}));
    ASSERT_TRUE(r) << c.what << ": " << r.error().Message();
    // The same pack is accepted by its size and stays the only one. An empty object stays as it
    // is, and the pack lies beside it under another name.
    EXPECT_EQ(listPacks(*mem)->size(), c.samePack ? 1u : 2u) << c.what;
    EXPECT_TRUE(Sound(t.r, mem, "p1", "s", t.d1)) << c.what;
  }

  // A reference list of another size appearing under its name is damage.
  Two t;
  auto mem = NewMem();
  auto dst = std::make_shared<FaultBackend>(mem);
  dst->Before([&](std::string_view op, std::string_view name) -> std::optional<base::Error> {
    // The check for an existing object makes the hook plant only once per name. Unlike a pack, a
    // reference list gets no fresh name: three bytes where the real list is longer end the copy.
    if (op == "Create" && name.starts_with("refs/") && !mem->Stat(name)) {
      EXPECT_TRUE(mem->Create(name, Bytes(3, 0)));
    }
    return std::nullopt;
  });
  auto r = Copy(*t.r.mem, *dst, opts({"p1"}));
  ASSERT_FALSE(r);
  const std::string refs = t.r.mem->List("refs")->at(0).Name;
  EXPECT_EQ(r.error().Message(), "repo: the target holds a damaged " + refs + "; a prune there removes it");
  EXPECT_TRUE(mem->List("points")->empty()) << "no manifest without its references";
}

TEST(Copy, ChoosesOnlyPointsWithValidCompleteReferences) {
  Two t;
  // p2's list signed by a stranger; a partial-only point p3.
  auto refs = *t.r.mem->List("refs");
  std::string p2refs;
  for (const auto& e : refs) {
    if (parseRefsName(e)->Point == "p2") p2refs = e.Name;
  }
  Refs x;
  ASSERT_TRUE(parseRefs(*t.r.mem->ReadFile(p2refs), nullptr, x));
  auto stranger = *DeriveKeys(Bytes(32, 0x33), 1);
  // Create() refuses a name already in use, so the real list has to go before the forged one can
  // take its place.
  ASSERT_TRUE(t.r.mem->Remove(p2refs));
  ASSERT_TRUE(t.r.mem->Create(p2refs, *signRefs(*stranger, x)));
  // This list carries the right signature, so it is being partial, not a bad key, that must keep
  // p3 out. No manifest of p3 exists either.
  x.Point = "p3";
  x.Partial = true;
  x.Seq = 1;
  ASSERT_TRUE(t.r.mem->Create(refsName("p3", true, 1), *signRefs(*t.r.keys, x)));

  auto withKey = opts({"p1", "p2", "p3"});
  withKey.PublicKey = publicKeyOf(t.r.keys);
  auto dst = NewMem();
  auto c = Copy(*t.r.mem, *dst, withKey);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Points, std::vector<std::string>{"p1"}) << "with the key, the forged list is not taken";
  EXPECT_EQ(Names(Snapshot(*dst), "refs/").size(), 1u);

  auto dst2 = NewMem();
  auto c2 = Copy(*t.r.mem, *dst2, opts({"p1", "p2", "p3"}));
  ASSERT_TRUE(c2) << c2.error().Message();
  EXPECT_EQ(c2->Points, (std::vector<std::string>{"p1", "p2"})) << "without a key only the form is checked";
}

TEST(Copy, RefusalsAndFailures) {
  // Another device's source.
  {
    Two t;
    auto dst = NewMem();
    auto o = opts();
    o.Device = "dev-2";
    auto c = Copy(*t.r.mem, *dst, o);
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().IsExactly(ErrOtherDevice));
    // The device is compared before anything is written, so not even a configuration appears.
    EXPECT_TRUE(Snapshot(*dst).empty());
  }
  // A source without a configuration has nothing to copy.
  {
    auto src = NewMem(), dst = NewMem();
    auto c = Copy(*src, *dst, opts());
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->Points.empty());
    EXPECT_TRUE(Snapshot(*dst).empty());
  }
  // A block whose pack is gone from the source.
  {
    Two t;
    auto packs = *listPacks(*t.r.mem);
    // With its pack gone, DropMissing() takes the blocks out of the source's index and the lookup
    // fails before the first pack is copied. Only the configuration, written earlier, remains.
    ASSERT_TRUE(t.r.mem->Remove(packs[0].Name));
    auto dst = NewMem();
    auto c = Copy(*t.r.mem, *dst, opts());
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(), "repo: a block of the source is missing; check the source first");
    EXPECT_EQ(Names(Snapshot(*dst)), std::set<std::string>{Names(Snapshot(*dst), "conf/")});
  }
  // A source pack whose bytes changed.
  {
    Two t;
    auto packs = *listPacks(*t.r.mem);
    // The changed pack no longer matches the SHA-256 in the source's index, which is checked
    // before the pack is stored.
    testing::FlipByte(*t.r.mem, packs[0].Name, 100);
    auto dst = NewMem();
    auto c = Copy(*t.r.mem, *dst, opts());
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().IsExactly(ErrDamaged));
    EXPECT_TRUE(dst->List("points")->empty());
  }
}

TEST(Copy, CancelledBeforeTheThirdOfFivePacks) {
  Repo r;
  for (int i = 0; i < 5; ++i) r.WritePoint("p" + std::to_string(i), "s", many(10 * static_cast<uint64_t>(i), 2), kBS);
  auto dst = NewMem();
  // The stop comes once the destination holds its second pack.
  struct StopAfterTwoPacks : ForwardingBackend {
    using ForwardingBackend::ForwardingBackend;
    std::stop_source stop;
    int packs = 0;
    // The stop is requested during the second pack's write. Copy() asks for it only at the start
    // of each pack, so the second is finished and the third never begun.
    Status Create(std::string_view n, std::span<const uint8_t> d) override {
      Status s = next_->Create(n, d);
      if (n.starts_with("packs/") && ++packs == 2) stop.request_stop();
      return s;
    }
  } stopper(dst);
  auto o = opts();
  o.Stop = stopper.stop.get_token();
  auto c = Copy(*r.mem, stopper, o);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().IsExactly(ErrCopyCancelled));
  auto snap = Snapshot(*dst);
  EXPECT_EQ(Names(snap, "packs/").size(), 2u);
  // The index object is written after the last pack, so a cancelled copy leaves none.
  EXPECT_EQ(Names(snap).size(), 3u) << "two packs and the configuration, nothing a manifest needs";

  o.Stop = {};
  auto again = Copy(*r.mem, *dst, o);
  ASSERT_TRUE(again) << again.error().Message();
  // Without an index object the destination knows none of the blocks, so all five packs are
  // considered again. Two are found with the right size and only listed in the new index; 5 - 2 =
  // 3 are written.
  EXPECT_EQ(again->Packs, 3) << "the two packs there are taken as they are";
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(Sound(r, dst, "p" + std::to_string(i), "s", many(10 * static_cast<uint64_t>(i), 2)));
  }
}

TEST(Copy, HoldsASharedLockOnTheDestinationAndLooksForAPruneBeforeTheReferences) {
  struct Case {
    const char* what;
    // Called once the packs are written; may play a prune of the destination.
    std::function<void(Mem& dst, const std::string& p1Pack)> during;
    bool ok;
  } cases[] = {
      {"no prune", [](Mem&, const std::string&) {}, true},
      {"a prune that removed nothing needed", [](Mem& d, const std::string&) {
         // The new object under prune/ stands for a finished prune: it changes the epoch, so
         // settle() loads the index afresh and looks for each needed block.
         ASSERT_TRUE(d.Create("prune/0000000001", {}));
       }, true},
      {"a prune that removed a needed pack", [](Mem& d, const std::string& pack) {
         ASSERT_TRUE(d.Create("prune/0000000001", {}));
         ASSERT_TRUE(d.Remove(pack));
       }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Two t;
    auto dst = NewMem();
    // With p1 copied beforehand, the second copy transfers only p2's pack but still needs p1's
    // blocks, so removing p1's pack breaks it.
    ASSERT_TRUE(Copy(*t.r.mem, *dst, opts({"p1"})));
    const std::string p1Pack = listPacks(*dst)->at(0).Name;
    ASSERT_TRUE(dst->List("locks")->empty()) << "released after the copy";

    auto o = opts();
    bool locked = false;
    o.Progress = [&](int64_t done, int64_t total) {
      auto hs = *holders(*dst, "locks");
      locked = hs.size() == 1 && hs.begin()->second.content.kind == "shared" &&
               hs.begin()->second.content.purpose == "copy";
      // Here done equals total after the only pack, before the index object and the reference
      // lists are written.
      if (done == total) c.during(*dst, p1Pack);
    };
    auto r = Copy(*t.r.mem, *dst, o);
    EXPECT_TRUE(locked) << "a shared lock while the packs are copied";
    EXPECT_TRUE(dst->List("locks")->empty()) << "released on every way out";
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->Points, (std::vector<std::string>{"p1", "p2"}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().IsExactly(ErrChanged)) << r.error().Message();
      // The one manifest left is p1's, from the first copy.
      EXPECT_EQ(ListPoints(*dst)->size(), 1u) << "no manifest of p2";
    }
  }

  // A prune running in the destination keeps the copy out.
  Two t;
  auto dst = NewMem();
  // The lock is kept in a variable so that it is still held while Copy() runs.
  auto prune = *AcquireLock(dst, kLockExclusive, "prune", {});
  auto r = Copy(*t.r.mem, *dst, opts());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsExactly(ErrLocked));
  EXPECT_TRUE(dst->List("points")->empty());
}

}  // namespace
}  // namespace quorvane::imagerepo
