/*
 * Exercises the locks, pins and prune epochs first inside one process and then between several.
 * The in-process tests put objects on a memory storage whose time they set by hand, sometimes
 * behind a probe that counts calls or makes chosen ones fail, and then check both the answers and
 * the object names left behind. The held-pin tests share one fake clock between the storage and
 * the refresher thread, so each step waits for that thread to sleep before time moves. The process
 * tests start the helper program on a real folder, read its one-line answer, and end it by closing
 * its standard input.
 */
#include "imagerepo/lock.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "imagerepo/dir.h"
#include "imagerepo/mem.h"
#include "imagerepo/probe_backend_test.h"
#include "imagerepo/testutil.h"
#include "imagerepo/repo_fixture_test.h"
#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"

namespace quorvane::imagerepo {
namespace {

using namespace std::chrono_literals;

// A memory storage whose clock the test moves.
using Storage = testing::Repo;

// The stored forms of lock objects and condemned lists: empty texts are left
// out, empty lists are null, and what is read back writes the same bytes.
TEST(LockObjects, ContentAndCondemnedListsKeepTheirBytesAndReadBack) {
  const struct {
    LockContent content;
    const char* bytes;
  } contents[] = {
      {{"shared", "backup q", ""}, R"({"kind":"shared","purpose":"backup q"})"},
      {{"pin", "", "p1"}, R"({"kind":"pin","point":"p1"})"},
      {{"exclusive", "", ""}, R"({"kind":"exclusive"})"},
  };
  // Each row is checked in both directions, so a change in field order or in the omission of empty
  // fields fails on the bytes, and a field lost in decoding fails on the comparisons after it.
  for (const auto& c : contents) {
    std::string text = encodeLockContent(c.content);
    EXPECT_EQ(text, c.bytes);
    auto back = decodeLockContent(AsBytes(text));
    ASSERT_TRUE(back) << c.bytes;
    EXPECT_EQ(back->kind, c.content.kind);
    EXPECT_EQ(back->purpose, c.content.purpose);
    EXPECT_EQ(back->point, c.content.point);
  }
  // A value of the wrong JSON type must be refused rather than read as an empty kind.
  EXPECT_FALSE(decodeLockContent(AsBytes(std::string(R"({"kind":3})"))));

  const struct {
    Condemned lists;
    const char* bytes;
  } condemned[] = {
      {{}, R"({"packs":null,"segments":null,"index":null,"other":null})"},
      {{{"a", "b"}, {"s"}, {}, {"o"}}, R"({"packs":["a","b"],"segments":["s"],"index":null,"other":["o"]})"},
  };
  // The null written for an empty list has to read back as an empty list; the first row checks
  // this for all four lists at once.
  for (const auto& c : condemned) {
    std::string text = encodeCondemned(c.lists);
    EXPECT_EQ(text, c.bytes);
    auto back = decodeCondemned(AsBytes(text));
    ASSERT_TRUE(back) << c.bytes;
    EXPECT_EQ(back->packs, c.lists.packs);
    EXPECT_EQ(back->segments, c.lists.segments);
    EXPECT_EQ(back->index, c.lists.index);
    EXPECT_EQ(back->other, c.lists.other);
  }
  EXPECT_FALSE(decodeCondemned(AsBytes(std::string(R"({"packs":"a"})"))));
}

// Only shared beside shared is granted. The "mystery" rows fix the cautious rule for kinds this
// code does not know: such a holder blocks both shared and exclusive requests.
TEST(LockKinds, CompatibilityTable) {
  struct Case {
    const char* held;
    const char* asked;
    bool granted;
  } cases[] = {
      {nullptr, "shared", true},       {nullptr, "exclusive", true},  {"shared", "shared", true},
      {"shared", "exclusive", false},  {"exclusive", "shared", false}, {"exclusive", "exclusive", false},
      {"mystery", "shared", false},    {"mystery", "exclusive", false},
  };
  for (const auto& c : cases) {
    for (bool noRemove : {false, true}) {
      // A fresh storage for each combination keeps end markers and leftover objects of one case
      // out of the counts of the next.
      Storage s;
      std::unique_ptr<Lock> held;
      // The first lock has to live in this outer variable: its destructor releases it, so a
      // temporary would be gone before the second request is made.
      if (c.held) held = *AcquireLock(s.Open(noRemove), c.held, "first", 0s);
      size_t before = s.Names("locks").size();
      auto r = AcquireLock(s.Open(noRemove), c.asked, "second", 0s);
      std::string what = std::string(c.held ? c.held : "none") + " then " + c.asked +
                         (noRemove ? " without removal" : "");
      ASSERT_EQ(r.has_value(), c.granted) << what;
      if (!c.granted) {
        EXPECT_TRUE(r.error().IsExactly(ErrLocked)) << what;
        // A refused request has already written its numbered object, so what remains depends on
        // the storage. Without removal the folder grows by two, the numbered object and its end
        // marker; with removal it returns to its earlier size.
        if (noRemove) {
          // The refused holder's numbered object stays, ended by its marker.
          EXPECT_EQ(s.Names("locks").size(), before + 2) << what;
          auto hs = *holders(*s.mem, "locks");
          int ended = 0;
          for (const auto& [k, h] : hs) ended += h.ended;
          // Exactly one holder is ended, the refused one; the lock that was there first must not
          // be touched by the refusal.
          EXPECT_EQ(ended, 1) << what;
        } else {
          EXPECT_EQ(s.Names("locks").size(), before) << what << ": the refused lock's object goes";
        }
      }
    }
  }
}

TEST(LockKinds, UnreadableContentBlocksShared) {
  Storage s;
  // The object is written straight to the storage because AcquireLock would produce valid content.
  // Its name has the usual form, so it is listed as a fresh holder whose kind cannot be read.
  ASSERT_TRUE(s.mem->Create("locks/0123456789abcdef0123456789abcdef.000001", AsBytes("not json")));
  auto r = AcquireLock(s.Open(), "shared", "backup p", 0s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsExactly(ErrLocked));
  auto ex = ExclusiveActive(*s.mem, s.t, kStale);
  ASSERT_TRUE(ex);
  EXPECT_TRUE(*ex) << "an unknown kind counts as not shared";
}

TEST(LockAges, StaleAndEndedHoldersDoNotCount) {
  Storage s;
  auto ex = *AcquireLock(s.Open(), "exclusive", "prune", 0s);
  // The boundary is tested from both sides: at an age of 7199 seconds the exclusive lock still
  // blocks, and one second later, at 7200, it no longer does. The age runs to the storage time of
  // the asking lock's own new object.
  s.t += 2h - 1s;
  EXPECT_FALSE(AcquireLock(s.Open(), "shared", "backup a", 0s)) << "one second short of stale";
  s.t += 1s;
  auto sh = AcquireLock(s.Open(), "shared", "backup b", 0s);
  ASSERT_TRUE(sh) << "an exclusive holder exactly 2 hours old is stale";
  EXPECT_EQ((*sh)->Now(), s.t) << "the holder's clock is the storage time of its object";

  // An explicit staleness period is used as given.
  EXPECT_FALSE(*(*sh)->Conflict(0s)) << "its own object never counts";
  // The same holder, 2 hours old, is judged again with a longer period: 2 is less than 3, so it
  // counts as active. Staleness is a matter of the caller's period and is not recorded in the
  // storage.
  EXPECT_TRUE(*(*sh)->Conflict(3h)) << "with 3 hours the prune is still active";
  auto ex2 = AcquireLock(s.Open(), "exclusive", "prune", 3h);
  EXPECT_FALSE(ex2) << "the shared holder is active";

  // Fresh numbered objects beside an end marker: inactive.
  Storage e;
  // The end marker must outweigh the age: this exclusive object is brand new, yet the shared
  // request below is granted.
  ASSERT_TRUE(e.mem->Create("locks/aaaa.000003", AsBytes(R"({"kind":"exclusive"})")));
  ASSERT_TRUE(e.mem->Create("locks/aaaa.end", {}));
  ASSERT_TRUE(e.mem->Create("locks/nodot", AsBytes("x")));
  ASSERT_TRUE(AcquireLock(e.Open(), "shared", "backup", 0s));
  auto hs = *holders(*e.mem, "locks");
  EXPECT_FALSE(hs.contains("nodot")) << "a base name without a dot is ignored";
}

TEST(LockRefresh, WithoutRemovalKeepsEveryObject) {
  Storage s;
  auto l = *AcquireLock(s.Open(true), "shared", "backup p", 0s);
  for (int i = 0; i < 3; ++i) {
    s.t += 5min;
    ASSERT_TRUE(l->Refresh());
  }
  // One object from taking the lock plus one for each of three refreshes gives sequence numbers 1
  // to 4. The holder's age follows the newest of them, so the older ones do no harm.
  EXPECT_EQ(s.Names("locks"), (std::vector<std::string>{
                                  "locks/" + l->Prefix() + ".000001", "locks/" + l->Prefix() + ".000002",
                                  "locks/" + l->Prefix() + ".000003", "locks/" + l->Prefix() + ".000004"}));
  auto hs = *holders(*s.mem, "locks");
  EXPECT_EQ(hs.at(l->Prefix()).newest, s.t);
  EXPECT_EQ(l->Now(), s.t);
  EXPECT_EQ(l->Files().size(), 4u);
  ASSERT_TRUE(l->Release());
  EXPECT_TRUE(s.mem->Stat("locks/" + l->Prefix() + ".end").has_value());
  // Releasing twice must work, since callers may release explicitly and the destructor runs
  // afterwards as well.
  ASSERT_TRUE(l->Release()) << "an existing end marker is success";
}

TEST(LockRefresh, WithRemovalKeepsOnlyTheNewest) {
  Storage s;
  auto l = *AcquireLock(s.Open(), "shared", "backup p", 0s);
  s.t += 5min;
  ASSERT_TRUE(l->Refresh());
  // The second object replaces the first, and it carries the full content again, because after the
  // removal it is the only place where kind and purpose can be read.
  EXPECT_EQ(s.Names("locks"), std::vector<std::string>{"locks/" + l->Prefix() + ".000002"});
  auto body = *s.mem->ReadFile("locks/" + l->Prefix() + ".000002");
  EXPECT_EQ(std::string(body.begin(), body.end()), R"({"kind":"shared","purpose":"backup p"})");
  l.reset();
  EXPECT_TRUE(s.Names("locks").empty()) << "a lock that goes out of scope is released";
}

TEST(LockRelease, AFailedRefreshOrRemovalLeavesNoActiveHolder) {
  // Builds a hook that fails one named operation on objects under "locks/". The inner lambda
  // copies `op`, because the probe keeps the hook after this helper has returned.
  auto failing = [](testing::ProbeBackend& p, std::string op) {
    p.Before([op](std::string_view o, std::string_view name) -> std::optional<base::Error> {
      if (o == op && name.starts_with("locks/")) return base::Error::New("test: " + op + " fails");
      return std::nullopt;
    });
  };
  // The failing look comes after the new object was created, so the refresh reports an error
  // although its object is in the storage. Release must still end that object too, or the
  // exclusive holder would look alive for another 2 hours.
  auto refreshUnseen = [&](testing::ProbeBackend& p) {
    // This shared_ptr owns nothing and merely points at the probe, so the lock must be destroyed
    // before the probe is. It is, because the lock is local to the lambda and the probe belongs to
    // the caller.
    auto l = *AcquireLock(std::shared_ptr<Backend>(std::shared_ptr<Backend>(), &p), "exclusive", "prune", 0s);
    failing(p, "Stat");
    EXPECT_FALSE(l->Refresh());
    // Clears the hook so that Release meets a working storage again; only the refresh is meant to
    // fail.
    p.Before(nullptr);
    EXPECT_TRUE(l->Release());
  };
  struct Case {
    const char* what;
    bool noRemove;
    std::function<void(testing::ProbeBackend&)> run;
  } cases[] = {
      {"the first object cannot be looked at", false,
       [&](testing::ProbeBackend& p) {
         failing(p, "Stat");
         // Here no lock is handed to the caller, so nobody could release it later. AcquireLock
         // itself has to clear away the object it wrote before it returns the error.
         EXPECT_FALSE(AcquireLock(std::shared_ptr<Backend>(std::shared_ptr<Backend>(), &p), "exclusive", "prune", 0s));
       }},
      {"a refreshed object cannot be looked at", false, refreshUnseen},
      {"a refreshed object cannot be looked at, no removal", true, refreshUnseen},
      {"the objects cannot be removed", false,
       [&](testing::ProbeBackend& p) {
         auto l = *AcquireLock(std::shared_ptr<Backend>(std::shared_ptr<Backend>(), &p), "exclusive", "prune", 0s);
         failing(p, "Remove");
         // Failed removals must not fail the release: the end marker takes over, as on a storage
         // that cannot remove, and the numbered object may stay behind it.
         EXPECT_TRUE(l->Release()) << "ended by its marker";
         EXPECT_TRUE(p.Stat("locks/" + l->Prefix() + ".end"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Storage s;
    testing::ProbeBackend probe(s.Open(c.noRemove));
    c.run(probe);
    probe.Before(nullptr);
    // Looks at the storage directly, past the probe, so the result shows what another process
    // would find. Time has not moved since the lock was taken, so only a removal or an end marker
    // can make the holder inactive.
    EXPECT_FALSE(*ExclusiveActive(*s.mem, s.t, 0s));
    auto next = AcquireLock(s.mem, "shared", "backup p", 0s);
    EXPECT_TRUE(next) << "a backup is let in at once";
  }
}

TEST(LockNames, SequenceAndEpochDigits) {
  EXPECT_EQ(pad(1, 6), "000001");
  // The width is a minimum: 1000000 keeps its seven digits. Cutting it to six would give 000000
  // and collide with or sort before earlier numbers.
  EXPECT_EQ(pad(1000000, 6), "1000000");
  EXPECT_EQ(pad(7, 10), "0000000007");
  EXPECT_EQ(epochName(8), "prune/0000000008");
  EXPECT_EQ(condemnedName(8), "prune/0000000008.condemned");

  Storage s;
  // A holder past sequence 999999 must still be recognised, so the number of digits in a name may
  // not be fixed at six.
  ASSERT_TRUE(s.mem->Create("locks/k.1000000", AsBytes(R"({"kind":"exclusive"})")));
  auto hs = *holders(*s.mem, "locks");
  EXPECT_EQ(hs.at("k").newest, s.t) << "seven digits still count as numbered";
  EXPECT_EQ(hs.at("k").content.kind, "exclusive");
}

TEST(Pins, PinnedPointsCollectsPurposes) {
  Storage s;
  auto a = *Pin(s.Open(), "p1", "files");
  auto b = *Pin(s.Open(), "p1", "boot_test");
  auto c = *Pin(s.Open(), "p2", "restore");
  EXPECT_TRUE(a->Prefix().starts_with("p1."));
  auto body = *s.mem->ReadFile("pins/" + a->Prefix() + ".000001");
  EXPECT_EQ(std::string(body.begin(), body.end()), R"({"kind":"pin","purpose":"files","point":"p1"})");

  auto m = *PinnedPoints(*s.mem, s.t, 0s);
  ASSERT_EQ(m.size(), 2u);
  auto p1 = m.at("p1");
  // Sorted because the order of purposes for one point follows its holders, whose keys the test
  // does not choose.
  std::sort(p1.begin(), p1.end());
  EXPECT_EQ(p1, (std::vector<std::string>{"boot_test", "files"}));
  EXPECT_EQ(m.at("p2"), std::vector<std::string>{"restore"});

  ASSERT_TRUE(c->Release());
  // The pins were never refreshed, so they are now exactly 2 hours old, which already counts as
  // stale, just as for locks.
  s.t += 2h;
  EXPECT_TRUE(PinnedPoints(*s.mem, s.t, 0s)->empty()) << "unrefreshed pins go stale after 2 hours";

  // Dots separate the point, the hex digits and the sequence number in a pin's object name, so a
  // point that contains one is refused.
  auto bad = Pin(s.Open(), "a.b", "files");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "repo: invalid point a.b");
}

TEST(Pins, HeldPinOutlivesTheStalenessPeriod) {
  base::FakeClock clock(TimePoint(std::chrono::seconds(1'800'000'000)));
  auto mem = NewMem();
  // The storage stamps its objects from the same clock the refresher sleeps on, so one Advance
  // moves both the age of the pins and the next refresh. The clock is declared first and therefore
  // outlives the pin and its thread.
  mem->Clock = &clock;
  auto pin = *HoldPin(mem, "p1", "boot_test", clock);
  auto plain = *Pin(mem, "p2", "restore");
  // Three hours of a start test, in the refresher's 5-minute steps.
  for (int i = 0; i < 36; ++i) {
    // Time may move only once the refresher is asleep; otherwise it could start its sleep after
    // the advance and wait for a step that has already passed.
    clock.WaitForSleepers(1);
    clock.Advance(5min);
    // Taking the pin writes sequence 1, so the first pass waits for 2 and the last, with i at 35,
    // for 37. In all 36 times 5 minutes pass, which is 3 hours and thus beyond the 2-hour limit.
    ASSERT_TRUE(::quorvane::testing::WaitUntil([&] { return pin->Seq() >= i + 2; }, 1min, "the pin's refresh"));
  }
  EXPECT_FALSE(pin->LastError());
  EXPECT_EQ(pin->Now(), clock.Now());
  auto m = *PinnedPoints(*mem, clock.Now(), 0s);
  EXPECT_TRUE(m.contains("p1")) << "a held pin stays active";
  EXPECT_FALSE(m.contains("p2")) << "a pin nobody refreshes goes stale";
  // One object belongs to each pin: the newest of p1, whose 36 predecessors are gone, and the
  // single one of p2. Stale objects are not swept away by others, which is why one is still there
  // after the release below.
  EXPECT_EQ(mem->List("pins")->size(), 2u) << "each refresh removes the older object";
  ASSERT_TRUE(pin->Release());
  ASSERT_TRUE(pin->Release());
  EXPECT_EQ(mem->List("pins")->size(), 1u);
}

TEST(Pins, HeldPinRidesOutAStorageOutage) {
  base::FakeClock clock(TimePoint(std::chrono::seconds(1'800'000'000)));
  auto mem = NewMem();
  mem->Clock = &clock;
  auto probe = std::make_shared<testing::ProbeBackend>(mem);
  auto pin = *HoldPin(probe, "p1", "restore", clock);
  // Lets exactly one refresh attempt happen. The count of Create calls marks the attempt even when
  // the storage refuses it, where the sequence number would give no sign.
  auto step = [&] {
    int64_t before = probe->Calls("Create");
    clock.WaitForSleepers(1);
    clock.Advance(5min);
    ASSERT_TRUE(::quorvane::testing::WaitUntil([&] { return probe->Calls("Create") != before; }, 1min,
                                               "the refresher's next create"));
    // The count rises while the refresh is still under way, so the error and the holder's clock
    // may be read only after the thread sleeps again.
    clock.WaitForSleepers(1);  // the refresh is done and the next sleep begun
  };
  probe->unreachable = true;
  step();
  ASSERT_TRUE(pin->LastError());
  EXPECT_NE(pin->LastError()->Message().find("unreachable"), std::string::npos);
  probe->unreachable = false;
  step();
  // A successful refresh has to clear the stored error, so LastError describes the latest attempt
  // and not the history.
  EXPECT_FALSE(pin->LastError()) << "the next refresh tries again";
  EXPECT_EQ(pin->Now(), clock.Now());
  EXPECT_TRUE(PinnedPoints(*mem, clock.Now(), 0s)->contains("p1"));
}

TEST(LockListing, OldHoldersAreJudgedWithoutReadingThem) {
  Storage s;
  // A storage that cannot remove, after many backups and prunes: every
  // holder left all its numbered objects and an end marker, or just died.
  for (int i = 0; i < 40; ++i) {
    // 30 letters and two digits make a key of 32 characters, the length of a real lock key. The
    // loop leaves 40 holders with 200 numbered objects, of which the 20 even ones are ended.
    std::string key = "locks/" + std::string(30, 'a') + pad(i, 2);
    for (int seq = 1; seq <= 5; ++seq) {
      ASSERT_TRUE(s.mem->Create(key + "." + pad(seq, 6), AsBytes(R"({"kind":"exclusive","purpose":"prune"})")));
    }
    if (i % 2 == 0) {
      ASSERT_TRUE(s.mem->Create(key + ".end", {}));
    }
  }
  // Makes the 20 holders without an end marker stale, as 3 hours exceed the 2-hour limit. Without
  // this step they would be active exclusive locks and refuse the request below.
  s.t += 3h;
  auto probe = std::make_shared<testing::ProbeBackend>(s.Open(true));
  auto l = AcquireLock(probe, "shared", "backup p", 0s);
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_LE(probe->Calls("ReadFile", "locks/"), 1) << "only active holders (here: the new one) are read";
  // Starts the counts afresh, so that ExclusiveActive is held to the same limit of one read on its
  // own.
  probe->Reset();
  EXPECT_FALSE(*ExclusiveActive(*probe, (*l)->Now(), kStale));
  EXPECT_LE(probe->Calls("ReadFile", "locks/"), 1);

  // Without a moment to judge at, every holder's content is read.
  auto all = *holders(*s.mem, "locks");
  // The 40 old holders and the new lock make 41. Holder "01" is an odd one, stale without an end
  // marker, and its content is still read when no moment is given.
  EXPECT_EQ(all.size(), 41u);
  EXPECT_EQ(all.at(std::string(30, 'a') + "01").content.kind, "exclusive");
}

TEST(PruneEpochs, CurrentEpochAndNewestCondemned) {
  Storage s;
  EXPECT_EQ(*currentEpoch(*s.mem), 0);
  EXPECT_FALSE(lastCondemned(*s.mem)->found);

  Condemned c7{{"packs/00/" + std::string(32, '0')}, {}, {}, {}};
  ASSERT_TRUE(s.mem->Create("prune/0000000007", {}));
  ASSERT_TRUE(s.mem->Create("prune/0000000007.condemned", AsBytes(encodeCondemned(c7))));
  // Epoch 8 has a marker but no condemned list yet, so the current epoch is already 8 while the
  // newest list is still that of 7.
  ASSERT_TRUE(s.mem->Create("prune/0000000008", {}));
  EXPECT_EQ(*currentEpoch(*s.mem), 8);
  EXPECT_EQ(encodeCondemned(c7), R"({"packs":["packs/00/)" + std::string(32, '0') +
                                     R"("],"segments":null,"index":null,"other":null})");

  // Moving the clock gives the second list its own storage time, so the modTime check below can
  // tell it from the list of epoch 7.
  s.t += 1h;
  Condemned c8{{}, {"segs/ab/" + std::string(64, 'b')}, {}, {"bad/x"}};
  ASSERT_TRUE(s.mem->Create("prune/0000000008.condemned", AsBytes(encodeCondemned(c8))));
  auto last = *lastCondemned(*s.mem);
  ASSERT_TRUE(last.found);
  EXPECT_EQ(last.lists.segments, c8.segments);
  EXPECT_EQ(last.lists.other, c8.other);
  EXPECT_EQ(last.modTime, s.t);

  // Name 9 exists only as a broken list. Reading must fall back to the list of 8 instead of
  // failing, and the epoch must stay 8 because there is no marker named 9.
  ASSERT_TRUE(s.mem->Create("prune/0000000009.condemned", AsBytes("{broken")));
  last = *lastCondemned(*s.mem);
  EXPECT_EQ(last.lists.segments, c8.segments) << "an undecodable newest list is passed over";
  EXPECT_EQ(*currentEpoch(*s.mem), 8) << "condemned lists never count as epochs";
}

// --- two processes on one folder ---

struct Contender {
  // The helper holds its lock for as long as its standard input stays open, so this object must be
  // kept alive while the lock is needed.
  std::unique_ptr<base::Child> child;
  std::string first;  // the first answer line

  static Contender Start(const std::string& folder, const std::string& kind, bool noRemove = false) {
    std::vector<std::string> argv{QV_LOCK_CONTENDER, folder, kind, "test " + kind};
    if (noRemove) argv.push_back("noremove");
    auto c = base::Child::Start(argv);
    EXPECT_TRUE(c) << c.error().Message();
    return Contender{std::move(*c), ""};
  }
  // Reads the first line once and keeps it, so Granted, Key and repeated calls see the same
  // answer. Call it before Finish, or the answer line ends up in the text Finish returns.
  std::string Answer() {
    if (first.empty()) {
      auto line = child->ReadLine();
      if (line && *line) first = std::string(base::TrimSpace(**line));
    }
    return first;
  }
  bool Granted() { return Answer().starts_with("granted "); }
  // Skips the 8 characters of "granted ". Valid only after a grant: "locked" has 6 characters, and
  // substr would throw.
  std::string Key() { return Answer().substr(8); }
  // Ends the holder and waits for the process.
  std::string Finish() {
    // Closing the input must come first: the helper releases and exits only when its input ends,
    // so reading to the end before that would wait forever. A refused helper has already exited
    // and yields an empty text.
    child->CloseStdin();
    auto rest = child->ReadAll();
    (void)child->Wait();
    return rest ? std::string(base::TrimSpace(*rest)) : std::string();
  }
};

using testutil::TempFolder;

// Ages an object by setting its file's modification time, which is the clock holders are judged
// by. It returns void because ASSERT macros need that; a failure leaves only this function, and
// the calling test goes on.
void touchOld(const std::string& path, const char* when) {
  auto r = base::RunProcess({"touch", "-d", when, path});
  ASSERT_TRUE(r) << "touch (coreutils) is needed: " << r.error().Message();
  ASSERT_EQ(r->exitCode, 0) << r->err;
}

TEST(LockProcesses, SharedAndExclusiveContend) {
  for (bool noRemove : {false, true}) {
    TempFolder dir;
    auto a = Contender::Start(dir.path, "shared", noRemove);
    auto b = Contender::Start(dir.path, "shared", noRemove);
    ASSERT_TRUE(a.Granted()) << a.Answer();
    ASSERT_TRUE(b.Granted()) << b.Answer() << ": two backups share the repository";
    auto c = Contender::Start(dir.path, "exclusive", noRemove);
    EXPECT_EQ(c.Answer(), "locked") << "a prune waits for the backups";
    c.Finish();
    EXPECT_EQ(a.Finish(), "released");
    EXPECT_EQ(b.Finish(), "released");

    auto d = Contender::Start(dir.path, "exclusive", noRemove);
    // Without removal the folder still holds fresh numbered objects of the earlier helpers, so
    // this grant depends on their end markers alone.
    ASSERT_TRUE(d.Granted()) << d.Answer() << ": ended holders are gone at once";
    auto e = Contender::Start(dir.path, "shared", noRemove);
    EXPECT_EQ(e.Answer(), "locked");
    e.Finish();
    EXPECT_EQ(d.Finish(), "released");
  }
}

TEST(LockProcesses, HoldersAgedByTheStorageClockAreStale) {
  TempFolder dir;
  auto prune = Contender::Start(dir.path, "exclusive");
  ASSERT_TRUE(prune.Granted()) << prune.Answer();
  // The helper takes a plain lock and never refreshes it, so object 000001 stays its newest and
  // ageing that one file ages the whole holder.
  std::string object = dir.path + "/locks/" + prune.Key() + ".000001";
  ASSERT_TRUE(base::PathExists(object));

  // Real time goes on during this test, so the ages lie one minute to either side of the
  // 120-minute limit instead of on it.
  touchOld(object, "119 minutes ago");
  auto early = Contender::Start(dir.path, "shared");
  EXPECT_EQ(early.Answer(), "locked") << "119 minutes old is still active";
  early.Finish();

  touchOld(object, "121 minutes ago");
  auto late = Contender::Start(dir.path, "shared");
  EXPECT_TRUE(late.Granted()) << late.Answer() << ": a holder silent for 2 hours has died";
  late.Finish();
  prune.Finish();

  // Pins age the same way.
  auto storage = std::make_shared<Dir>(dir.path);
  auto pin = *Pin(storage, "p1", "restore");
  // This lock serves as a way to ask the storage for its time: Now gives the modification time of
  // the object just written, which the pins' ages are then measured against.
  auto probe = *AcquireLock(storage, "shared", "probe", 0s);
  EXPECT_TRUE(PinnedPoints(*storage, probe->Now(), 0s)->contains("p1"));
  touchOld(dir.path + "/pins/" + pin->Prefix() + ".000001", "3 hours ago");
  EXPECT_FALSE(PinnedPoints(*storage, probe->Now(), 0s)->contains("p1"));
}

TEST(LockProcesses, SimultaneousExclusiveLocksNeverBothWin) {
  TempFolder dir;
  for (int round = 0; round < 5; ++round) {
    std::vector<Contender> cs;
    for (int i = 0; i < 4; ++i) cs.push_back(Contender::Start(dir.path, "exclusive"));
    int granted = 0;
    // All four answers are collected before any helper is finished. Finishing one earlier would
    // release its lock and could let a later one in rightly, which would spoil the count.
    for (auto& c : cs) {
      std::string a = c.Answer();
      // An "error" answer would also count as not granted, so it is ruled out here; otherwise a
      // broken helper could pass the test.
      EXPECT_TRUE(a == "locked" || a.starts_with("granted ")) << a;
      granted += c.Granted();
    }
    // At most one, not exactly one: each helper writes its object before it looks for others, so
    // two that see each other may both give way.
    EXPECT_LE(granted, 1) << "round " << round;
    for (auto& c : cs) c.Finish();
  }
}

}  // namespace
}  // namespace quorvane::imagerepo
