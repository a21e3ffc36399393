/*
 * Runs Prune and DeletePoints against a repository held in memory and compares the stored objects
 * before and after. Time is the fixture's r.t, which the tests move by hand: objects take their
 * age from it, so a day of grace passes with one addition. Most tests write points, delete some,
 * prune once to condemn, advance past 24 hours and prune again to see what goes. Where a fault or
 * delay is needed in the middle of a run, a wrapping backend stands between Prune and the storage.
 * Sound then confirms that the surviving points still read back.
 */
#include "imagerepo/prune.h"

#include <gtest/gtest.h>

#include "imagerepo/bigendian.h"
#include "imagerepo/fault_backend_test.h"
#include "imagerepo/upkeep_fixture_test.h"
#include "internal/base/timeutil.h"

namespace quorvane::imagerepo {
namespace {

using testing::blocks;
using testing::FaultBackend;
using testing::many;
using testing::Names;
using testing::PruneOpts;
using testing::Repo;
using testing::Snapshot;
using testing::Sound;
using namespace std::chrono_literals;

// Length of one block. The data made by many and blocks consists of numbered blocks of this size,
// so many(100, 8) holds blocks 100 to 107 and shares blocks with any other data that uses those
// numbers.
constexpr int64_t kBS = 4096;



// An error without the stop detail gives a text that contains its own message, so a failed
// comparison shows what really went wrong and no null detail is dereferenced.
std::string stopReason(const base::Error& e) {
  auto* s = e.Detail<ErrPruneStopped>();
  return s ? s->Reason : "(not a stop: " + e.Message() + ")";
}

// Objects other than the run's own coordination objects.
std::map<std::string, Bytes> Content(Backend& b) {
  auto s = Snapshot(b);
  // A stopped run has already taken its lock and may have left epoch objects, so comparing those
  // folders would report a change where the stored data has none.
  std::erase_if(s, [](const auto& kv) { return kv.first.starts_with("prune/") || kv.first.starts_with("locks/"); });
  return s;
}

// Records the temporaries sweeps a run asks of the storage.
class SweepLog : public ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;
  // The request is recorded before it is forwarded, so a sweep shows up in the log even if the
  // storage answers it with an error.
  Result<int64_t> RemoveTemporaries(std::string_view folder, TimePoint before) override {
    asked.emplace_back(std::string(folder), before);
    return ForwardingBackend::RemoveTemporaries(folder, before);
  }
  // Folder and cutoff time of each request, in call order; repeated folders stay in the list.
  std::vector<std::pair<std::string, TimePoint>> asked;
};

// A writer that died mid-upload leaves a hidden temporary up to a pack's
// size; each run sweeps every folder objects are written to, taking those
// older than a day by the storage's clock. A dry run removes nothing.
// The result as the prune operation reports it: an empty removal list is
// null, the forced-only lists are left out when empty; it reads back whole.
TEST(PruneResultJson, KeepsItsFormAndReadsBack) {
  PruneResult empty;
  // The empty removal list must still appear as null, while damagedPoints and keptUnverified
  // vanish. This follows the NullIfEmpty and OmitEmpty rules in JsonFieldsOf.
  EXPECT_EQ(base::JsonLine(ToJson(empty)),
            R"({"epoch":0,"points":0,"packsBefore":0,"packsAfter":0,"bytesBefore":0,"bytesAfter":0,)"
            R"("removed":null,"condemned":0,"repacked":0,"missingBlocks":0})");
  // The values are positional and follow the declaration order of PruneResult, so swapping two
  // fields of the same type there would silently shift numbers here: 10 and 8 are packs before and
  // after, 4, 1 and 2 are condemned, repacked and missing.
  PruneResult full{3, 2, 10, 8, 1000, 800, {"data/ab/x"}, 4, 1, 2, {"p1"}, {"data/cd/y"}};
  auto j = base::ParseJson(base::JsonLine(ToJson(full)));
  ASSERT_TRUE(j);
  PruneResult back;
  ASSERT_TRUE(base::DecodeValue(*j, back));
  // Equal lines prove that decoding loses nothing that was written. They would also be equal if
  // ToJson left a field out on both sides, so a few fields are compared directly as well.
  EXPECT_EQ(base::JsonLine(ToJson(back)), base::JsonLine(ToJson(full)));
  EXPECT_EQ(back.Removed, full.Removed);
  EXPECT_EQ(back.KeptUnverified, full.KeptUnverified);
  EXPECT_EQ(back.MissingBlocks, 2);
}

TEST(Prune, SweepsTemporariesOlderThanADay) {
  Repo r;
  r.WritePoint("p1", "s", many(10, 8), kBS);
  auto log = std::make_shared<SweepLog>(r.mem);
  auto o = PruneOpts(r);
  // The dry run goes first, while the log is still empty; after a real run its silence could not
  // be told apart.
  o.DryRun = true;
  ASSERT_TRUE(Prune(log, o));
  EXPECT_TRUE(log->asked.empty());
  o.DryRun = false;
  auto run = Prune(log, o);
  ASSERT_TRUE(run) << run.error().Message();
  std::set<std::string> folders;
  for (const auto& [f, before] : log->asked) {
    folders.insert(f);
    // The storage clock stands still during the run, so the cutoff can be checked exactly instead
    // of within a tolerance.
    EXPECT_EQ(before, r.t - 24h) << f;
  }
  // The packs and segs folders are sampled at both ends, 00 and ff, which catches a loop that
  // stops one short. Folders beyond this list would not fail the test.
  for (const char* f : {"packs/00", "packs/ff", "segs/00", "segs/ff", "index", "refs", "points", "conf", "bad",
                        "locks", "pins", "prune"}) {
    EXPECT_TRUE(folders.contains(f)) << f;
  }
}

TEST(Prune, RefusesStorageThatCannotRemoveAndMissingKeys) {
  Repo r;
  r.mem->NoRemove = true;
  auto p = Prune(r.mem, PruneOpts(r));
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().IsExactly(ErrNotPermitted));
  // The whole snapshot is checked, locks and epoch objects included, so the refusal has to come
  // before the run writes its lock.
  EXPECT_TRUE(Snapshot(*r.mem).empty()) << "nothing written";

  Repo q;
  auto o = PruneOpts(q);
  // Each of the two required inputs is taken away while the other is present, so neither check can
  // hide behind the other.
  o.Device.clear();
  EXPECT_EQ(Prune(q.mem, o).error().Message(), "repo: prune needs the device and its public key");
  o = PruneOpts(q);
  o.PublicKey = nullptr;
  EXPECT_EQ(Prune(q.mem, o).error().Message(), "repo: prune needs the device and its public key");
}

// Condemned in the first run, condemned again by a run within a day, and
// removed by the first run after the list has aged.
TEST(Prune, TwoRunRemovalOverThreeRuns) {
  Repo r;
  // p1 has 8 of the 48 blocks, about a sixth of the pack bytes, which stays below the default
  // deletion limit of 0.3; the runs need no force.
  Bytes d1 = many(100, 8), d2 = many(200, 40);
  r.WritePoint("p1", "s", d1, kBS);
  // Taken while p1's pack is the only one. After the next point is written, position 0 could be
  // either pack.
  const Entry p1Pack = listPacks(*r.mem)->at(0);
  r.WritePoint("p2", "s", d2, kBS);
  const auto packsAtStart = Names(Snapshot(*r.mem), "packs/");
  auto del = DeletePoints(*r.mem, {"p1"}, 0s);
  ASSERT_TRUE(del.status);
  EXPECT_EQ(del.Points, std::vector<std::string>{"p1"});

  auto o = PruneOpts(r);
  auto run1 = Prune(r.mem, o);
  ASSERT_TRUE(run1) << run1.error().Message();
  EXPECT_EQ(run1->Epoch, 1);
  EXPECT_EQ(run1->Points, 1);
  EXPECT_TRUE(run1->Removed.empty());
  EXPECT_EQ(run1->Condemned, 3) << "p1's pack and its two segment-ID objects";
  EXPECT_EQ(run1->PacksBefore, 2);
  EXPECT_EQ(run1->PacksAfter, 2);
  EXPECT_EQ(Names(Snapshot(*r.mem), "packs/"), packsAtStart);

  // One hour is less than the 24 hours of MinAge, so the list of run1 may not be acted on yet. The
  // run condemns the same three objects in a list of its own.
  r.t += 1h;
  auto run2 = Prune(r.mem, o);
  ASSERT_TRUE(run2) << run2.error().Message();
  EXPECT_EQ(run2->Epoch, 2);
  EXPECT_TRUE(run2->Removed.empty()) << "a list one hour old is not ripe";
  EXPECT_EQ(run2->Condemned, 3);

  // The grace counts from run2, because its list is now the previous one. At 25 hours it is ripe;
  // the 26 hours since run1 do not matter.
  r.t += 25h;
  auto run3 = Prune(r.mem, o);
  ASSERT_TRUE(run3) << run3.error().Message();
  EXPECT_EQ(run3->Epoch, 3);
  EXPECT_EQ(run3->PacksAfter, 1);
  // The difference must match p1's pack to the byte, which also rules out that the run wrote or
  // dropped any other pack.
  EXPECT_EQ(run3->BytesBefore - run3->BytesAfter, p1Pack.Size);
  std::set<std::string> removed(run3->Removed.begin(), run3->Removed.end());
  size_t packsRemoved = 0, segsRemoved = 0;
  for (const auto& n : removed) {
    // The comparison adds 1 or 0, so these two lines count names by folder.
    packsRemoved += n.starts_with("packs/");
    segsRemoved += n.starts_with("segs/");
  }
  EXPECT_EQ(packsRemoved, 1u);
  EXPECT_EQ(segsRemoved, 2u);
  EXPECT_TRUE(removed.contains("prune/0000000001") && removed.contains("prune/0000000001.condemned"))
      << "epoch objects below the previous one go";
  EXPECT_EQ(Names(Snapshot(*r.mem), "prune/"),
            (std::set<std::string>{"prune/0000000002", "prune/0000000002.condemned", "prune/0000000003",
                                   "prune/0000000003.condemned"}));
  EXPECT_TRUE(Sound(r, r.mem, "p2", "s", d2));
  // What the run has just removed must not be condemned again, and everything that is left belongs
  // to p2.
  EXPECT_EQ(run3->Condemned, 0);
}

TEST(Prune, APackOfAnotherSizeIsNeverTheLastCopyRemoved) {
  struct Case {
    const char* what;
    // Edits the stored bytes of the pack while the index object keeps describing the pack as it
    // was written.
    std::function<void(Bytes&)> change;
    bool stops;      // some needed block lies beyond the pack's bytes
    bool readsBack;  // the point still verifies and reads back
  } cases[] = {
      {"one byte longer", [](Bytes& b) { b.push_back(0); }, false, true},
      {"one byte shorter", [](Bytes& b) { b.pop_back(); }, false, true},
      {"cut inside its blocks", [](Bytes& b) { b.resize(b.size() / 2); }, true, false},
      {"cut to its first bytes", [](Bytes& b) { b.resize(100); }, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Repo r;
    const Bytes data = many(1, 6);
    r.WritePoint("p1", "s", data, kBS);
    const std::string pack = listPacks(*r.mem)->at(0).Name;
    testing::Rewrite(*r.mem, pack, c.change);
    const auto before = Content(*r.mem);

    auto plain = Prune(r.mem, PruneOpts(r));
    // With one byte more or less, all six blocks still lie within the file and the run goes
    // through. Cut to half, or to 100 bytes, at least one 4096-byte block is out of reach and the
    // run must stop.
    if (c.stops) {
      ASSERT_FALSE(plain);
      EXPECT_NE(stopReason(plain.error()).find("needed blocks have no usable copy"), std::string::npos)
          << stopReason(plain.error());
      EXPECT_EQ(Content(*r.mem), before) << "nothing removed";
    } else {
      ASSERT_TRUE(plain) << plain.error().Message();
      EXPECT_EQ(plain->MissingBlocks, 0);
    }
    // Runs a day apart, forced past the stops: the pack stays all the same.
    auto o = PruneOpts(r);
    o.Force = true;
    // Removal takes one run to condemn and a later one to act. Three runs 25 hours apart leave
    // room for both steps, so a pack wrongly condemned at the start would be gone by the end.
    for (int run = 0; run < 3; ++run) {
      r.t += 25h;
      auto p = Prune(r.mem, o);
      ASSERT_TRUE(p) << p.error().Message();
      EXPECT_TRUE(r.mem->Stat(pack)) << "run " << run;
      // Force gets past the stop but does not hide the loss: the count stays above zero in every
      // run for the cut packs and at zero for the others.
      EXPECT_EQ(p->MissingBlocks > 0, c.stops) << "run " << run;
    }
    if (c.readsBack) {
      EXPECT_TRUE(Sound(r, r.mem, "p1", "s", data));
    }
  }
}

TEST(PruneLock, RefreshCadenceRunsOnTheBootClockByDefault) {
  // Not the wall clock, which may jump; the boot clock counts suspend time.
  const auto t = PruneOptions{}.Defaults().Clock->Now();
  const auto boot = base::BootClock().Now();
  // The two clocks are read one after the other and never agree exactly. An hour either way is
  // ample, while a clock with another starting point would normally fall far outside it.
  EXPECT_LT(boot - t, 1h);
  EXPECT_LT(t - boot, 1h);
}

TEST(Prune, DeletionLimitStopsBeforeAnythingGoes) {
  Repo r;
  // Two points of 20 blocks each: removing p1 takes about half of the pack bytes, above the limit
  // of 0.3.
  Bytes d1 = many(100, 20), d2 = many(200, 20);
  r.WritePoint("p1", "s", d1, kBS);
  const int64_t p1 = listPacks(*r.mem)->at(0).Size;
  r.WritePoint("p2", "s", d2, kBS);
  ASSERT_TRUE(DeletePoints(*r.mem, {"p1"}, 0s).status);
  auto o = PruneOpts(r);
  // This run only condemns. It removes no pack, so the limit does not apply to it yet.
  ASSERT_TRUE(Prune(r.mem, o));
  r.t += 25h;
  const auto before = Content(*r.mem);
  auto stopped = Prune(r.mem, o);
  ASSERT_FALSE(stopped);
  int64_t total = 0;
  auto packs = *listPacks(*r.mem);
  // Summed after the stopped run, which is valid only because that run removed nothing; the total
  // equals what the run itself saw.
  for (const auto& e : packs) total += e.Size;
  const std::string reason = stopReason(stopped.error());
  EXPECT_EQ(reason, "it would remove " + std::to_string(p1) + " of " + std::to_string(total) +
                        " bytes; run it with force if that is intended");
  EXPECT_EQ(stopped.error().Message(), "repo: prune stopped: " + reason);
  EXPECT_EQ(stopped.error().Detail<ErrPruneStopped>()->Kind, ErrPruneStopped::StopKind::DeletionLimit);
  EXPECT_EQ(Content(*r.mem), before) << "nothing removed";

  o.Force = true;
  // No time passes after the stopped run, yet the pack goes now. The stop must therefore leave the
  // ripe list of the first run in force and not put a younger one in its place.
  auto forced = Prune(r.mem, o);
  ASSERT_TRUE(forced) << forced.error().Message();
  EXPECT_EQ(forced->PacksAfter, 1);
  EXPECT_TRUE(Sound(r, r.mem, "p2", "s", d2));
}

TEST(Prune, SparsePacksAreRepackedAndTheirPointsReadBack) {
  Repo r;
  // p2 keeps 4 of p1's 10 blocks (40 %), p4 keeps 6 of p3's (60 %).
  Bytes d1 = many(100, 10), d3 = many(300, 10);
  // Blocks 100 to 103 are already stored with p1 and are not written again, so p2's own pack holds
  // only 500 to 502. In the same way p4 adds only block 600.
  Bytes d2 = blocks({100, 101, 102, 103, 500, 501, 502});
  Bytes d4 = blocks({300, 301, 302, 303, 304, 305, 600});
  r.WritePoint("p1", "s", d1, kBS);
  r.WritePoint("p2", "s", d2, kBS);
  r.WritePoint("p3", "s", d3, kBS);
  r.WritePoint("p4", "s", d4, kBS);
  const auto packs1 = Names(Snapshot(*r.mem), "packs/");
  ASSERT_EQ(packs1.size(), 4u);
  ASSERT_TRUE(DeletePoints(*r.mem, {"p1", "p3"}, 0s).status);

  auto o = PruneOpts(r);
  // Before the second run the packs hold 10 + 3 + 10 + 1 + 4 = 28 blocks. Removing p1's old pack
  // takes 10 of them, about 36 percent, which the default limit of 0.3 would stop.
  o.MaxDelete = 0.9;
  auto run1 = Prune(r.mem, o);
  ASSERT_TRUE(run1) << run1.error().Message();
  EXPECT_EQ(run1->Repacked, 1) << "only the pack at 40 %";
  EXPECT_EQ(run1->PacksAfter, 5) << "the new pack beside the four";
  EXPECT_TRUE(run1->Removed.empty());
  // Both copies of the moved blocks exist at this point, and p2 must read back whichever one the
  // index leads to.
  EXPECT_TRUE(Sound(r, r.mem, "p2", "s", d2));
  EXPECT_TRUE(Sound(r, r.mem, "p4", "s", d4));

  r.t += 25h;
  auto run2 = Prune(r.mem, o);
  ASSERT_TRUE(run2) << run2.error().Message();
  EXPECT_EQ(run2->Repacked, 0);
  EXPECT_EQ(run2->PacksAfter, 4) << "p1's old pack is gone: its live blocks lie in the new one";
  EXPECT_TRUE(run2->KeptUnverified.empty());
  EXPECT_TRUE(Sound(r, r.mem, "p2", "s", d2));
  EXPECT_TRUE(Sound(r, r.mem, "p4", "s", d4));
  auto idx = *LoadIndex(*r.mem);
  EXPECT_EQ(idx->Packs.size(), 4u) << "the index knows exactly the packs there are";
}

// The same blocks in two packs: the copy in the lower-named pack is the one
// kept, and the other pack goes once a ripe list names it.
TEST(Prune, BlocksStoredTwiceKeepOneCopy) {
  Repo r;
  Bytes d = many(1, 5);
  r.WritePoint("p1", "s", d, kBS);
  auto full = *LoadIndex(*r.mem);
  PackInfo copy = full->Packs.begin()->second;
  const std::string original = copy.Name;
  // The names of all zeros and all f sort at the two ends, so the pack the writer made lies
  // between them. That leaves three identical packs, and the expected survivor is known without
  // knowing the generated name.
  for (const std::string& name : {std::string(32, '0'), std::string(32, 'f')}) {
    copy.Name = name;
    ASSERT_TRUE(r.mem->Create(packNameOf(name), *r.mem->ReadFile(packNameOf(original))));
    // Each copy gets an index object of its own, which makes three with the writer's. The last
    // check relies on this: the two that name removed packs have to go.
    ASSERT_TRUE(r.mem->Create("index/" + newName(), *encodeIndex(std::span<const PackInfo>(&copy, 1))));
  }
  auto o = PruneOpts(r);
  // Two of three equal packs are to go, about 67 percent of the bytes, so the limit is opened
  // fully.
  o.MaxDelete = 1;
  auto run1 = Prune(r.mem, o);
  ASSERT_TRUE(run1) << run1.error().Message();
  EXPECT_EQ(run1->Condemned, 2) << "the two higher-named copies";
  EXPECT_EQ(run1->MissingBlocks, 0);
  r.t += 25h;
  auto run2 = Prune(r.mem, o);
  ASSERT_TRUE(run2) << run2.error().Message();
  auto left = *listPacks(*r.mem);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Name, packNameOf(std::string(32, '0')));
  EXPECT_TRUE(Sound(r, r.mem, "p1", "s", d));
  EXPECT_EQ(r.Count("index"), 1u) << "index objects of the removed packs went";
}

TEST(Prune, DryRunDecidesButChangesNothing) {
  Repo r;
  Bytes d1 = many(100, 8), d2 = many(200, 40);
  r.WritePoint("p1", "s", d1, kBS);
  r.WritePoint("p2", "s", d2, kBS);
  ASSERT_TRUE(DeletePoints(*r.mem, {"p1"}, 0s).status);
  auto o = PruneOpts(r);
  ASSERT_TRUE(Prune(r.mem, o));
  r.t += 25h;
  // This second real run removes p1's pack and makes epoch 2 the previous one. The objects of
  // epoch 1 are then below it and give the following dry run something to name.
  ASSERT_TRUE(Prune(r.mem, o));
  r.t += 25h;
  const auto before = Snapshot(*r.mem);
  o.DryRun = true;
  auto dry = Prune(r.mem, o);
  ASSERT_TRUE(dry) << dry.error().Message();
  // The full snapshot is compared here, not Content, because a dry run may not leave even a lock
  // or an epoch object behind.
  EXPECT_EQ(Snapshot(*r.mem), before) << "byte for byte, and no epoch marker";
  std::set<std::string> removed(dry->Removed.begin(), dry->Removed.end());
  EXPECT_TRUE(removed.contains("prune/0000000001"));
  EXPECT_EQ(dry->Epoch, 3);
  EXPECT_EQ(dry->PacksAfter, 1);

  o.DryRun = false;
  // The dry run used up no epoch and no time, so the real run starts from the same state and must
  // reach the same decisions.
  auto real = Prune(r.mem, o);
  ASSERT_TRUE(real);
  EXPECT_EQ(std::set<std::string>(real->Removed.begin(), real->Removed.end()), removed)
      << "the dry run named what the real one removes";
}

// Replaces the only reference list of p1 with another one.
void replaceRefs(Repo& r, const std::function<Bytes(Refs&)>& make) {
  auto refs = *r.mem->List("refs");
  // A failed ASSERT leaves only this helper, not the calling test, which then goes on with the
  // list unchanged.
  ASSERT_EQ(refs.size(), 1u);
  Refs old;
  ASSERT_TRUE(parseRefs(*r.mem->ReadFile(refs[0].Name), nullptr, old));
  ASSERT_TRUE(r.mem->Remove(refs[0].Name));
  // The new list is stored under the old name, so a changed point or device contradicts the name
  // it is found by.
  ASSERT_TRUE(r.mem->Create(refs[0].Name, make(old)));
}

// The only reference list of p1, and the first segment-ID object it names.
std::pair<std::string, std::string> refsAndSeg(Repo& r) {
  Refs x;
  const std::string name = r.mem->List("refs")->at(0).Name;
  // EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
  // function that returns one.
  EXPECT_TRUE(parseRefs(*r.mem->ReadFile(name), nullptr, x));
  return {name, x.SegIDs.at(0)};
}

// p1's reference list signed again after a change.
void resign(Repo& r, const std::function<void(Refs&)>& change) {
  // The list is signed with the right keys again, so the signature holds and only the changed
  // field can make the run stop.
  replaceRefs(r, [&](Refs& x) {
    change(x);
    return *signRefs(*r.keys, x);
  });
}

TEST(Prune, SafetyStopsAndForce) {
  auto otherKeys = *DeriveKeys(Bytes(32, 0x77), 1);
  struct Case {
    const char* what;
    std::function<void(Repo&)> damage;
    std::string reason;  // "{refs}" and "{seg}" stand for p1's reference list and its first segment-ID object
  } cases[] = {
      {"unsigned references", [&](Repo& r) { replaceRefs(r, [&](Refs& x) { return *signRefs(*otherKeys, x); }); },
       "references {refs} are not signed by the device"},
      {"references of another device", [](Repo& r) { resign(r, [](Refs& x) { x.Device = "dev-2"; }); },
       "references {refs} do not match their name or device"},
      {"references of another point", [](Repo& r) { resign(r, [](Refs& x) { x.Point = "p9"; }); },
       "references {refs} do not match their name or device"},
      {"no references", [](Repo& r) { ASSERT_TRUE(r.mem->Remove(refsAndSeg(r).first)); },
       "point p1 has no valid references"},
      {"a missing segment-ID object", [](Repo& r) { ASSERT_TRUE(r.mem->Remove(segIDsPath(refsAndSeg(r).second))); },
       "segment {seg} of {refs} is missing or damaged"},
  };
  for (const auto& c : cases) {
    Repo r;
    r.WritePoint("p1", "s", many(1, 4), kBS);
    // The names differ from repository to repository and are read before the damage, since two of
    // the cases remove the very objects they name.
    const auto [refs, seg] = refsAndSeg(r);
    c.damage(r);
    const auto before = Content(*r.mem);
    auto p = Prune(r.mem, PruneOpts(r));
    ASSERT_FALSE(p) << c.what;
    std::string want = c.reason;
    for (auto [key, value] : {std::pair<std::string, std::string>{"{refs}", refs}, {"{seg}", seg}}) {
      if (auto at = want.find(key); at != std::string::npos) want.replace(at, key.size(), value);
    }
    EXPECT_EQ(stopReason(p.error()), want) << c.what;
    ASSERT_NE(p.error().Detail<ErrPruneStopped>(), nullptr) << c.what;
    EXPECT_EQ(p.error().Detail<ErrPruneStopped>()->Kind, ErrPruneStopped::StopKind::Other) << c.what;
    // The snapshot dates from after the damage, so this compares the damaged repository with
    // itself and shows that the stop changed nothing more.
    EXPECT_EQ(Content(*r.mem), before) << c.what << ": nothing removed";
    EXPECT_EQ(r.Count("locks"), 0u) << c.what << ": the lock is released";

    auto o = PruneOpts(r);
    o.Force = true;
    auto forced = Prune(r.mem, o);
    ASSERT_TRUE(forced) << c.what << ": " << forced.error().Message();
    // Under force, only the lost segment-ID object makes p1 count as damaged. In the four cases
    // about the reference list the point must not be reported.
    if (std::string(c.what) == "a missing segment-ID object") {
      EXPECT_EQ(forced->DamagedPoints, std::vector<std::string>{"p1"});
      EXPECT_NE(base::JsonLine(ToJson(*forced)).find(R"("damagedPoints":["p1"])"), std::string::npos);
    } else {
      EXPECT_TRUE(forced->DamagedPoints.empty());
    }
    EXPECT_EQ(r.Count("refs"), c.what == std::string("no references") ? 0u : 1u)
        << c.what << ": foreign and unsigned lists are never removed";
  }
}

// A signed reference list of a point that has no manifest, naming one
// block that is stored in a pack of its own.
void putRefs(Repo& r, const std::string& point, bool partial, int64_t seq) {
  // The sequence number is also the seed, so lists with different numbers hold different blocks
  // and get separate packs. Reusing a number would store the same block twice.
  const Bytes plain = testutil::Random(64, static_cast<uint64_t>(seq));
  const ID id = r.keys->BlockID(KindData, plain);
  PackWriter pw;
  pw.add(KindData, *r.keys->Seal(KindData, plain, id), id);
  std::vector<PackEntry> entries = pw.entries;
  auto f = pw.finish();
  // The objects are created from the bottom up: pack, index, segment IDs and the signed list last,
  // so each one exists before another names it.
  ASSERT_TRUE(r.mem->Create(packNameOf(f.name), f.bytes));
  PackInfo info{f.name, static_cast<int64_t>(f.bytes.size()), f.sha256, entries};
  ASSERT_TRUE(r.mem->Create("index/" + newName(), *encodeIndex(std::vector<PackInfo>{info})));
  std::vector<ID> ids{id};
  auto seg = writeSegIDs(*r.mem, ids);
  ASSERT_TRUE(seg);
  Refs x;
  x.Point = point;
  x.Device = "dev-1";
  x.KeyVersion = 1;
  x.Created = base::FormatRFC3339(r.t);
  x.Partial = partial;
  x.Seq = seq;
  x.SegIDs = {*seg};
  // Point, partial flag and sequence number go into the name as well as the signed content; the
  // two must agree, or the run stops on the list.
  ASSERT_TRUE(r.mem->Create(refsName(point, partial, seq), *signRefs(*r.keys, x)));
}

std::set<std::string> refsOf(Repo& r) {
  std::set<std::string> out;
  auto listed = *r.mem->List("refs");
  for (const auto& e : listed) {
    auto f = parseRefsName(e);
    // A partial list reads as point and sequence number, such as "u1/5", a complete one as the
    // point alone, such as "c1". Each name in the folder must be one that parseRefsName accepts.
    out.insert(f->Point + (f->Partial ? "/" + std::to_string(f->Seq) : ""));
  }
  return out;
}

TEST(Prune, ReferencesOfUnfinishedAndUncommittedPoints) {
  Repo r;
  // Three partial lists of one point. The run keeps the one with the highest number, 5, and drops
  // 3 and 4 at once, without waiting for an age.
  for (int seq : {3, 4, 5}) putRefs(r, "u1", true, seq);
  putRefs(r, "c1", false, 0);
  auto o = PruneOpts(r);
  o.MaxDelete = 1;  // the lists' packs go with them
  auto first = Prune(r.mem, o);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(refsOf(r), (std::set<std::string>{"u1/5", "c1"}))
      << "the newest partial list and a fresh complete list stay";
  r.t += 25h;
  auto second = Prune(r.mem, o);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(refsOf(r), std::set<std::string>{"u1/5"}) << "a day-old complete list without its manifest goes";
  // The partial list is now 25 hours and 14 days old, just past PartialMaxAge. The earlier run at
  // 25 hours had to leave it alone.
  r.t += 14 * 24h;
  ASSERT_TRUE(Prune(r.mem, o));
  EXPECT_TRUE(refsOf(r).empty()) << "after 14 days the partial list goes too";
}

TEST(Prune, HousekeepingOfHoldersAndEpochs) {
  Repo r;
  const TimePoint start = r.t;
  auto content = std::string(R"({"kind":"shared","purpose":"backup x"})");
  auto put = [&](const std::string& name, Duration ago) {
    // The storage stamps an object with the current r.t, so the clock is set back for the write
    // and restored at once; this is how an object gets an age.
    r.t = start - ago;
    ASSERT_TRUE(r.mem->Create(name, AsBytes(content)));
    r.t = start;
  };
  const std::string oldH(32, 'a'), staleH(32, 'b'), endedH(32, 'c'), liveH(32, 'd');
  // Three hours is past the 2-hour staleness period but short of a day: the holder no longer
  // blocks the prune, yet its object stays.
  put("locks/" + staleH + ".000001", 3h);
  put("locks/" + oldH + ".000001", 24h);
  put("locks/" + endedH + ".000001", 10min);
  // The .end object marks the holder as finished, so both of its objects go after 10 minutes
  // although their age alone would keep them.
  put("locks/" + endedH + ".end", 10min);
  put("pins/p1." + oldH + ".000002", 30h);
  for (const char* n : {"0000000005", "0000000005.condemned", "0000000006", "0000000006.condemned"}) {
    put(std::string("prune/") + n, 30h);
  }
  // The helper wrote holder text into these names. Both are replaced by properly encoded empty
  // lists, which are also new by the storage clock.
  ASSERT_TRUE(r.mem->Remove("prune/0000000005.condemned"));
  ASSERT_TRUE(r.mem->Create("prune/0000000005.condemned", AsBytes(encodeCondemned({}))));
  ASSERT_TRUE(r.mem->Remove("prune/0000000006.condemned"));
  ASSERT_TRUE(r.mem->Create("prune/0000000006.condemned", AsBytes(encodeCondemned({}))));

  auto p = Prune(r.mem, PruneOpts(r));
  ASSERT_TRUE(p) << p.error().Message();
  // The highest epoch present is 6, so this run takes 7. Epoch 6 is then the previous one and
  // stays, and epoch 5 goes.
  EXPECT_EQ(p->Epoch, 7);
  std::set<std::string> removed(p->Removed.begin(), p->Removed.end());
  EXPECT_EQ(removed, (std::set<std::string>{"locks/" + oldH + ".000001", "locks/" + endedH + ".000001",
                                            "locks/" + endedH + ".end", "pins/p1." + oldH + ".000002",
                                            "prune/0000000005", "prune/0000000005.condemned"}));
  EXPECT_EQ(Names(Snapshot(*r.mem), "locks/"), std::set<std::string>{"locks/" + staleH + ".000001"})
      << "a holder 3 hours old is inactive but kept";
}

TEST(Prune, ActiveBackupKeepsPruneOut) {
  Repo r;
  // Kept in a variable so that the lock object lives through the Prune call; as a temporary it
  // would be destroyed before the run starts.
  auto backup = *AcquireLock(r.mem, "shared", "backup p9", 0s);
  auto p = Prune(r.mem, PruneOpts(r));
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().IsExactly(ErrLocked));
}

TEST(Prune, IndexObjectsNamingRemovedPacksAreReplaced) {
  Repo r;
  Bytes d1 = many(100, 4), d2 = many(200, 30);
  r.WritePoint("p1", "s", d1, kBS);
  r.WritePoint("p2", "s", d2, kBS);
  // One index object for both packs in place of the writers' two.
  auto full = *LoadIndex(*r.mem);
  std::vector<PackInfo> both;
  // Merging both packs into one index object creates the hard case: it can neither be kept, as it
  // names a removed pack, nor simply dropped, as it describes p2's pack.
  for (const auto& [n, info] : full->Packs) both.push_back(info);
  auto writers = *r.mem->List("index");
  for (const auto& e : writers) ASSERT_TRUE(r.mem->Remove(e.Name));
  ASSERT_TRUE(r.mem->Create("index/" + newName(), *encodeIndex(both)));

  ASSERT_TRUE(DeletePoints(*r.mem, {"p1"}, 0s).status);
  auto o = PruneOpts(r);
  ASSERT_TRUE(Prune(r.mem, o));
  r.t += 25h;
  auto p = Prune(r.mem, o);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->PacksAfter, 1);
  auto objects = *r.mem->List("index");
  ASSERT_EQ(objects.size(), 1u);
  auto listed = *decodeIndex(*r.mem->ReadFile(objects[0].Name));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(packNameOf(listed[0].Name), listPacks(*r.mem)->at(0).Name);
  // The replacement must carry over p2's pack with all its entries, since the old object was the
  // only one that listed them.
  EXPECT_EQ(listed[0].Entries.size(), full->Packs.at(listed[0].Name).Entries.size()) << "with its entry list";
  EXPECT_TRUE(Sound(r, r.mem, "p2", "s", d2));
}

TEST(Prune, DamagedObjectsGoOnlyAfterTheGracePeriod) {
  Repo r;
  Bytes d = many(1, 4);
  r.WritePoint("p1", "s", d, kBS);
  ASSERT_TRUE(r.mem->Create("points/p2.0a0b0c0d", AsBytes(std::string(50, 'x'))));
  ASSERT_TRUE(r.mem->Create("index/" + std::string(32, 'e'), AsBytes(std::string(50, 'y'))));
  // A bad-block list naming only a pack that is not there.
  BadBlock gone{std::string(32, 'f'), ID{}};
  // This list can be decoded, so the run sees that its pack does not exist and drops it at once.
  // The ten bytes stored next cannot be decoded and have to wait out the grace period.
  ASSERT_TRUE(r.mem->Create("bad/" + newName(), *encodeBad(std::span<const BadBlock>(&gone, 1))));
  ASSERT_TRUE(r.mem->Create("bad/" + newName(), AsBytes(std::string(10, 'z'))));

  auto o = PruneOpts(r);
  auto p = Prune(r.mem, o);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(r.Count("points"), 2u) << "a damaged manifest younger than a day stays";
  EXPECT_EQ(r.Count("index"), 2u);
  EXPECT_EQ(r.Count("bad"), 1u) << "only the list of a pack that is gone goes at once";

  // The damaged manifest, index object and bad-block list are now 25 hours old, past the 24 hours
  // of MinAge, and all three go in one run.
  r.t += 25h;
  p = Prune(r.mem, o);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(r.Count("points"), 1u);
  EXPECT_EQ(r.Count("index"), 1u);
  EXPECT_EQ(r.Count("bad"), 0u);
  EXPECT_TRUE(Sound(r, r.mem, "p1", "s", d));
}

TEST(DeletePoints, SkipsPinnedPoints) {
  Repo r;
  r.WritePoint("p1", "s", many(1, 2), kBS);
  r.WritePoint("p2", "s", many(10, 2), kBS);
  putRefs(r, "p2", true, 1);
  auto pin = *Pin(r.mem, "p1", "restore");
  // The three names cover a pinned point, a free one and one that does not exist. The pinned and
  // the unknown point are passed over without an error and do not appear in Points.
  auto d = DeletePoints(*r.mem, {"p1", "p2", "p3"}, 0s);
  ASSERT_TRUE(d.status) << d.status.error().Message();
  EXPECT_EQ(d.Points, std::vector<std::string>{"p2"});
  EXPECT_EQ(refsOf(r), std::set<std::string>{"p1"}) << "p2's complete and partial lists went";
  EXPECT_EQ(ListPoints(*r.mem)->size(), 1u);
  EXPECT_EQ(r.Count("locks"), 0u) << "the clock probe is removed again";

  r.mem->NoRemove = true;
  EXPECT_TRUE(DeletePoints(*r.mem, {"p1"}, 0s).status.error().IsExactly(ErrNotPermitted));
}

// --- the lock of a long run ---

// A storage on which every object read, listing and removal takes three
// minutes: a prune of sixty packs then runs for hours.
TEST(PruneLock, StaysFreshThroughLongLoops) {
  Repo r;
  auto o0 = r.Options("p1");
  o0.BlockSize = kBS;
  // One block per pack turns the 60 blocks of p1 into 60 packs, so the run has long loops of
  // listings, reads and removals.
  o0.PackBlocks = 1;
  Bytes d1 = many(1, 60), d2 = many(100, 2);
  {
    auto w = r.NewWriter(o0);
    auto s = *w->Stream("s", static_cast<int64_t>(d1.size()));
    for (int64_t i = 0; i < s->Blocks(); ++i) {
      r.Put(*s, i, std::span<const uint8_t>(d1).subspan(static_cast<size_t>(i * kBS), kBS));
    }
    ASSERT_TRUE(w->Commit());
  }
  r.WritePoint("p2", "s", d2, kBS);
  ASSERT_TRUE(DeletePoints(*r.mem, {"p1"}, 0s).status);
  auto o = PruneOpts(r);
  // Nearly all packs belong to the deleted point, far above the deletion limit.
  o.Force = true;
  ASSERT_TRUE(Prune(r.mem, o));
  r.t += 25h;

  auto slow = std::make_shared<FaultBackend>(r.mem);
  const TimePoint start = r.t;
  int ops = 0, refused = 0;
  slow->Before([&](std::string_view op, std::string_view) -> std::optional<base::Error> {
    // Creating objects costs no time here; every other operation moves the clock by three minutes.
    if (op == "Create") return std::nullopt;
    r.t += 3min;
    if (++ops % 5 == 0) {
      // A backup starting now must see the prune's lock as active.
      auto l = AcquireLock(r.mem, "shared", "backup x", 0s);
      EXPECT_FALSE(l) << "a backup got in " << std::chrono::duration_cast<std::chrono::minutes>(r.t - start).count()
                      << " minutes into the prune";
      // Counts only refusals because of a lock, so attempts that fail for another reason cannot
      // satisfy the check at the end.
      refused += !l && l.error().IsExactly(ErrLocked);
    }
    return std::nullopt;
  });
  auto p = Prune(slow, o);
  ASSERT_TRUE(p) << p.error().Message();
  // Three hours exceed the 2-hour staleness period, so a lock written once at the start would have
  // expired on the way. Removing 60 packs at three minutes each takes that long by itself and
  // gives 12 attempts, one per five operations.
  EXPECT_GT(r.t - start, 3h) << "the run outlasted the staleness period";
  EXPECT_GT(refused, 10);
  EXPECT_EQ(p->PacksAfter, 1) << "and finished its removals";
  EXPECT_TRUE(Sound(r, r.mem, "p2", "s", d2));
}

TEST(PruneLock, StaleOrSharedLockStopsBeforeRemoving) {
  struct Case {
    const char* what;
    bool stall;        // the storage stalls for three hours once
    bool backupJoins;  // a backup takes its shared lock meanwhile
    bool foreignLock;  // a shared lock appears without the prune's going stale
    std::string reason;
  } cases[] = {
      {"stall", true, false, false, "stale"},
      {"stall and a backup", true, true, false, "stale"},
      {"a shared holder", false, false, true, "busy"},
  };
  for (const auto& c : cases) {
    Repo r;
    Bytes d1 = many(1, 6), d2 = many(100, 30);
    r.WritePoint("p1", "s", d1, kBS);
    r.WritePoint("p2", "s", d2, kBS);
    ASSERT_TRUE(DeletePoints(*r.mem, {"p1"}, 0s).status);
    auto o = PruneOpts(r);
    ASSERT_TRUE(Prune(r.mem, o));
    // The list is ripe, so this run would remove p1's pack if nothing held it back. Without that,
    // finding the content unchanged would prove nothing.
    r.t += 25h;
    const auto before = Content(*r.mem);

    auto fb = std::make_shared<FaultBackend>(r.mem);
    std::unique_ptr<Lock> backup;
    bool done = false;
    fb->Before([&](std::string_view op, std::string_view name) -> std::optional<base::Error> {
      // The listing of segs/00 serves as a fixed point in the run, when the lock is held and
      // nothing has been removed. The flag makes the disturbance happen once, even if the folder
      // is listed again.
      if (done || op != "List" || name != "segs/00") return std::nullopt;
      done = true;
      // Three hours in one step pass the 2-hour staleness period before the run has a chance to
      // refresh its lock.
      if (c.stall) r.t += 3h;
      if (c.backupJoins) {
        auto l = AcquireLock(r.mem, "shared", "backup p3", 0s);
        EXPECT_TRUE(l) << "the prune's lock is stale, so a backup may start";
        // Moved out of the hook so that the backup's lock object lives until the run has ended.
        if (l) backup = std::move(*l);
      }
      if (c.foreignLock) {
        // Written directly, since AcquireLock would be refused while the prune's lock is fresh.
        // The run must notice the foreign holder although its own lock never expired.
        EXPECT_TRUE(r.mem->Create("locks/" + newName() + ".000001",
                                  AsBytes(std::string(R"({"kind":"shared","purpose":"backup p3"})"))));
      }
      return std::nullopt;
    });
    auto p = Prune(fb, o);
    ASSERT_FALSE(p) << c.what;
    const std::string reason = stopReason(p.error());
    // When the lock is stale and a backup has joined, the stale lock is the reason given; the
    // other text belongs to a holder that appears beside a fresh lock.
    EXPECT_NE(reason.find(c.reason == "stale" ? "went stale" : "another task holds a lock"), std::string::npos)
        << c.what << ": " << reason;
    EXPECT_EQ(Content(*r.mem), before) << c.what << ": nothing removed";
    EXPECT_TRUE(Sound(r, r.mem, "p2", "s", d2)) << c.what;
  }
}

}  // namespace
}  // namespace quorvane::imagerepo
