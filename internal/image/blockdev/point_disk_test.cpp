/*
 * Checks the whole-disk view, the reading of disk records, the boot set files and the preloading
 * against a small test repository. SavedDisk::Write stores a known disk as a point, Open turns
 * that point into a PointOnDisk, and the tests compare what pointDisk shows with
 * SavedDisk::Expected. In the preloading tests startPreload comes before the reads it is to
 * record, Finish saves them, and readBootSet looks at the file they left. Starts meet through the
 * state folder, which keeps the boot set; the run folder holds only the cache. GateBackend and a
 * fake clock stand in for real timing.
 */
#include "internal/image/blockdev/point_disk.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <random>
#include <thread>

#include "imagerepo/repo_fixture_test.h"
#include "internal/base/json.h"
#include "internal/image/blockdev/overlay.h"
#include "internal/image/blockdev/testutil_test.h"
#include "tests/support/test_helpers.h"

namespace quorvane::blockdev {
namespace {

using testing::ReadAll;
using testing::TempFolder;
constexpr int64_t MiB = 1 << 20;
constexpr int64_t kBlock = 64 * 1024;

// A disk of 8 MiB as the image backup saves it: the raw area before the
// first partition, partition 1 (1 to 4 MiB) with a few unused blocks left
// out, partition 2 (4 to 6 MiB) not saved, and the raw area after it.
struct SavedDisk {
  // The seed is fixed, so two SavedDisk objects hold the same bytes and a failing comparison can
  // be repeated.
  std::vector<uint8_t> source = quorvane::testing::RandomBytes(8 * MiB, 42);
  std::vector<int64_t> unused = {3, 4, 20};  // blocks of partition 1 not saved
  std::string info;

  // What the whole-disk view must show: the source where it was saved.
  std::vector<uint8_t> Expected() const {
    auto e = source;
    // Block numbers count from the start of partition 1, not of the disk: block 3 begins at 1 MiB
    // + 3 * 64 KiB = 1245184.
    for (int64_t b : unused) std::fill_n(e.begin() + MiB + b * kBlock, kBlock, 0);
    std::fill(e.begin() + 4 * MiB, e.begin() + 6 * MiB, 0);
    return e;
  }

  // Saves the disk under `diskNumber`, which goes into the stream names ("d0.p1", "d1.p1") as well
  // as into the description, so both must change together for pointDisk to find its streams.
  void Write(imagerepo::testing::Repo& repo, const std::string& point, int diskNumber = 0) {
    auto o = repo.Options(point);
    o.BlockSize = kBlock;
    auto w = repo.NewWriter(o);
    std::string d = "d" + std::to_string(diskNumber);
    // Stores `len` bytes of the source from `off` as one stream. Blocks listed in `skip` are never
    // put, which leaves holes that must read back as zeros.
    auto put = [&](const std::string& name, int64_t off, int64_t len, const std::vector<int64_t>& skip) {
      auto s = *w->Stream(name, len);
      for (int64_t i = 0; i < s->Blocks(); ++i) {
        if (std::find(skip.begin(), skip.end(), i) != skip.end()) continue;
        // The last block may be shorter than the others. With the lengths used here it is not: 1
        // MiB is exactly 16 blocks, 3 MiB is 48 and 2 MiB is 32.
        int64_t n = std::min(kBlock, len - i * kBlock);
        repo.Put(*s, i, std::span(source).subspan(static_cast<size_t>(off + i * kBlock), static_cast<size_t>(n)));
      }
    };
    put(d + ".a0", 0, MiB, {});
    put(d + ".p1", MiB, 3 * MiB, unused);
    // The name carries the area's offset in bytes: 6 * 1048576 = 6291456. The description below
    // has to repeat this exact name.
    put(d + ".a6291456", 6 * MiB, 2 * MiB, {});
    // Partition 2 is listed with its place but has no entry under "streams"; this is what makes it
    // an unsaved partition that the view fills with zeros.
    base::Json disk = {{"number", diskNumber},
                       {"style", "mbr"},
                       {"size", 8 * MiB},
                       {"partitions",
                        {{{"number", 1}, {"offset", MiB}, {"length", 3 * MiB}},
                         {{"number", 2}, {"offset", 4 * MiB}, {"length", 2 * MiB}}}},
                       {"areas",
                        {{{"stream", d + ".a0"}, {"offset", 0}, {"length", MiB}},
                         {{"stream", d + ".a6291456"}, {"offset", 6 * MiB}, {"length", 2 * MiB}}}},
                       {"streams", {{"1", {{"stream", d + ".p1"}, {"source", "shadow"}, {"used", 3 * MiB}}}}}};
    info = base::JsonLine(base::Json{{"sources", {"disk" + std::to_string(diskNumber)}}, {"disks", {disk}}});
    w->SetInfo(info);
    auto m = w->Commit();
    ASSERT_TRUE(m) << m.error().Message();
  }
};

// Opens the point and takes its disk record from the stored description, so each test also passes
// through DiskOfInfo. The device ID is fixed to "dev-1", which the tests need again to work out
// the boot set's file name. A backend given as `b` lets a test watch the storage reads.
PointOnDisk Open(imagerepo::testing::Repo& repo, const std::string& point, int diskNumber = 0,
                 std::shared_ptr<imagerepo::Backend> b = nullptr) {
  PointOnDisk p;
  p.Pt = repo.OpenPoint(point, b);
  p.Device = "dev-1";
  auto d = DiskOfInfo(p.Pt->Manifest.Info, diskNumber);
  EXPECT_TRUE(d) << d.error().Message();
  p.Disk = *d;
  return p;
}

TEST(PointDisk, ReadsBackTheSavedDisk) {
  imagerepo::testing::Repo repo;
  SavedDisk saved;
  saved.Write(repo, "p1");
  auto disk = pointDisk(Open(repo, "p1"));
  ASSERT_TRUE(disk) << disk.error().Message();
  auto want = saved.Expected();
  EXPECT_EQ((*disk)->Size(), 8 * MiB);
  EXPECT_EQ(ReadAll(**disk), want);
  std::mt19937_64 rng(3);
  for (int i = 0; i < 200; ++i) {
    // Up to 3 MiB from any place: many of these reads cross from one area or partition into the
    // next, or begin or end in the middle of a block.
    size_t len = 1 + rng() % (3 * MiB);
    // The offset stays at least two bytes before the end, so some data is always left to read.
    size_t off = rng() % (want.size() - 1);
    // The filler makes a zero range that was skipped instead of written show up; a buffer of zeros
    // would hide it.
    std::vector<uint8_t> got(len, 0xee);
    IOResult r = (*disk)->ReadSome(got, static_cast<int64_t>(off));
    ASSERT_TRUE(r.status) << r.status.error().Message();
    // A read over the end is cut short and still succeeds: 3 MiB asked at 7 MiB gives 1 MiB.
    size_t n = std::min(len, want.size() - off);
    ASSERT_EQ(r.n, n);
    ASSERT_TRUE(std::equal(got.begin(), got.begin() + static_cast<ptrdiff_t>(n), want.begin() + static_cast<ptrdiff_t>(off)))
        << off << "+" << len;
  }
}

TEST(PointDisk, OverlayOverItLeavesThePointUnchanged) {
  imagerepo::testing::Repo repo;
  SavedDisk saved;
  saved.Write(repo, "p1");
  TempFolder dir;
  auto p = Open(repo, "p1");
  auto disk = *pointDisk(p);
  auto model = saved.Expected();
  {
    auto o = *OpenOverlay(disk, disk->Size(), dir / "delta");
    std::mt19937_64 rng(5);
    for (int i = 0; i < 30; ++i) {
      size_t len = 4096 + rng() % MiB;
      // The offset leaves room for the whole write, since this test is about the overlay's
      // contents and not about writes past the end. The model takes the same bytes in the same
      // order, so overlapping writes end up alike.
      size_t off = rng() % (model.size() - len);
      auto data = quorvane::testing::RandomBytes(len, 500 + i);
      ASSERT_TRUE(o->WriteAt(data, static_cast<int64_t>(off)).status);
      std::copy(data.begin(), data.end(), model.begin() + static_cast<ptrdiff_t>(off));
    }
    ASSERT_TRUE(o->Close());
  }
  // Opened again on the same delta file: the writes must come from what the first overlay left on
  // disk, not from its memory.
  auto o = *OpenOverlay(disk, disk->Size(), dir / "delta");
  EXPECT_EQ(ReadAll(*o), model);
  // The point reads as it was saved, also opened anew.
  EXPECT_EQ(ReadAll(**pointDisk(Open(repo, "p1"))), saved.Expected());
}

TEST(PointDisk, MissingStreamIsNamed) {
  imagerepo::testing::Repo repo;
  SavedDisk saved;
  saved.Write(repo, "p1");
  auto p = Open(repo, "p1");
  // Claims a stream for partition 2 that SavedDisk never wrote. The error must come from pointDisk
  // itself, before anything is read.
  p.Disk.Streams[2] = "d0.p2";
  auto disk = pointDisk(p);
  ASSERT_FALSE(disk);
  EXPECT_EQ(disk.error().Message(), "repo: no stream d0.p2");
}

TEST(PointDisk, DamagedDescriptionsAreRefused) {
  auto withDisk = [](base::Json d) { return base::JsonLine(base::Json{{"disks", {d}}}); };
  base::Json good = {{"number", 0},
                     {"size", 100},
                     {"partitions", {{{"number", 1}, {"offset", 10}, {"length", 90}}}},
                     {"areas", {{{"stream", "d0.a0"}, {"offset", 0}, {"length", 10}}}},
                     {"streams", {{"1", {{"stream", "d0.p1"}}}}}};
  // The undamaged record has to pass first; otherwise the refusals below would prove nothing about
  // the damage.
  ASSERT_TRUE(DiskOfInfo(withDisk(good), 0));
  // Works on a fresh copy each time, so every case differs from the good record by its own damage
  // alone.
  auto spoil = [&](auto f) {
    base::Json d = good;
    f(d);
    return withDisk(d);
  };
  std::vector<std::pair<const char*, std::string>> bad = {
      {"not JSON", "{"},
      {"no disks", "{}"},
      {"negative size", spoil([](base::Json& d) { d["size"] = -1; })},
      {"size as text", spoil([](base::Json& d) { d["size"] = "100"; })},
      {"area past the end", spoil([](base::Json& d) { d["areas"][0]["length"] = 101; })},
      {"area at a negative offset", spoil([](base::Json& d) { d["areas"][0]["offset"] = -5; })},
      {"partition overflowing", spoil([](base::Json& d) {
         d["partitions"][0]["offset"] = 10;
         // 10 + INT64_MAX does not fit into int64_t: a check that simply adds offset and length
         // would wrap to a negative end and let the partition through.
         d["partitions"][0]["length"] = INT64_MAX;
       })},
      {"huge unsigned", spoil([](base::Json& d) { d["size"] = UINT64_MAX; })},
      {"stream key not a number", spoil([](base::Json& d) { d["streams"]["x"] = {{"stream", "s"}}; })},
      {"stream without name", spoil([](base::Json& d) { d["streams"]["1"] = base::Json::object(); })},
  };
  for (const auto& [name, text] : bad) {
    EXPECT_FALSE(DiskOfInfo(text, 0)) << name;
  }
  // Nothing is damaged here, but a disk number that the description lacks must fail too.
  EXPECT_FALSE(DiskOfInfo(withDisk(good), 1));
}

TEST(BootSet, NameFromDeviceAndDisk) {
  // sha256("dev-1\ndisk0")[:16], worked out apart from this code.
  EXPECT_EQ(bootSetName("dev-1", "disk0"), "51097913e80c7ec63276dc2ee3d1b8fa.ids");
  EXPECT_NE(bootSetName("dev-1", "disk0"), bootSetName("dev-1", "disk1"));
  EXPECT_NE(bootSetName("dev-1", "disk0"), bootSetName("dev-2", "disk0"));
}

// Makes `n` distinct IDs: the index fills the first bytes and `salt` the rest. Lists with
// different salts share no ID, so a test can tell which of two lists a file holds.
std::vector<imagerepo::ID> Ids(size_t n, uint8_t salt = 0) {
  std::vector<imagerepo::ID> ids(n);
  for (size_t i = 0; i < n; ++i) {
    ids[i].b.fill(salt);
    std::memcpy(ids[i].b.data(), &i, sizeof i);
  }
  return ids;
}

TEST(BootSet, ReplacedOnlyByARecordingOfAtLeastHalf) {
  TempFolder dir;
  std::string path = dir / "bootsets/x.ids";
  struct Case {
    size_t previous, recorded;
    bool replaced;
  };
  // Both sides of the limit: 900 of 2000 keeps the old set, 1000 replaces it. The last case fixes
  // how an odd count is halved: 3 / 2 gives 1, so a single ID is enough.
  for (Case c : std::vector<Case>{{2000, 900, false}, {2000, 1000, true}, {0, 0, false}, {0, 1, true}, {3, 1, true}}) {
    SCOPED_TRACE(std::to_string(c.previous) + " " + std::to_string(c.recorded));
    (void)base::RemoveAll(dir / "bootsets");
    if (c.previous) {
      // A previous count of 0 makes this write unconditional, which sets up the old file whatever
      // its length.
      ASSERT_TRUE(writeBootSet(path, Ids(c.previous, 1), 0));
    }
    ASSERT_TRUE(writeBootSet(path, Ids(c.recorded, 2), c.previous));
    auto got = readBootSet(path);
    if (c.replaced) {
      EXPECT_EQ(got, Ids(c.recorded, 2));
    } else {
      // For the case of nothing before and nothing recorded, this expects an empty list from a
      // file that was not written.
      EXPECT_EQ(got, Ids(c.previous, 1));
    }
  }
}

TEST(BootSet, KeepsAtMostTwoHundredThousand) {
  TempFolder dir;
  std::string path = dir / "b/x.ids";
  ASSERT_TRUE(writeBootSet(path, Ids(250000), 0));
  auto st = base::OpenFile(path)->Stat();
  // 200000 IDs of 32 bytes each; the other 50000 are dropped.
  EXPECT_EQ(st->size, 6400000);
  EXPECT_EQ(readBootSet(path).size(), 200000u);
}

TEST(BootSet, DamagedFilesCountAsNone) {
  TempFolder dir;
  // One byte more than a single ID, so the length is no multiple of 32.
  ASSERT_TRUE(base::WriteFileAtomic(dir / "33.ids", std::string(33, 'x')));
  EXPECT_TRUE(readBootSet(dir / "33.ids").empty());
  EXPECT_TRUE(readBootSet(dir / "missing.ids").empty());
  // 6400032 bytes are 200001 whole IDs: the length divides evenly, but it is one ID over the
  // limit.
  ASSERT_TRUE(base::WriteFileAtomic(dir / "big.ids", std::string(6400032, 'x')));
  EXPECT_TRUE(readBootSet(dir / "big.ids").empty());
}

// A storage that counts the reads in flight and holds each one until eight
// are in flight at once (or the gate is opened), so that the test sees how
// many the prefetch asks for together without any clock.
class GateBackend final : public imagerepo::ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;
  Status ReadAt(std::string_view name, std::span<uint8_t> buf, int64_t offset) override {
    if (name.starts_with("packs/")) {
      std::unique_lock l(mu);
      ++inFlight;
      ++reads;
      maxInFlight = std::max(maxInFlight, inFlight);
      // The eighth reader opens the gate for good; later reads pass without waiting. If fewer than
      // eight ever came together while it was shut, they would wait forever and the test would
      // hang instead of failing.
      if (inFlight >= 8) open = true;
      cv.notify_all();
      cv.wait(l, [&] { return open; });
      // The real read runs without the lock, so that other readers can come in and be counted
      // meanwhile.
      l.unlock();
      Status s = next_->ReadAt(name, buf, offset);
      l.lock();
      --inFlight;
      return s;
    }
    return next_->ReadAt(name, buf, offset);
  }
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0, maxInFlight = 0, reads = 0;
  // Starts open, so that opening a point through this backend cannot block; a test shuts it
  // afterwards.
  bool open = true;
};

TEST(Preload, SecondStartFetchesTheBootSetEightAtATime) {
  imagerepo::testing::Repo repo;
  SavedDisk saved;
  saved.Write(repo, "p1");
  TempFolder state, run1, run2;
  std::vector<std::string> warnings;
  auto warn = [&](std::string w) { warnings.push_back(std::move(w)); };

  // First start: no boot set; what the machine reads becomes one.
  {
    auto p = Open(repo, "p1");
    auto pre = startPreload(p, state.path, run1.path, warn);
    auto disk = *pointDisk(p);
    // The raw area at the end: 32 blocks.
    std::vector<uint8_t> buf(2 * MiB);
    ASSERT_TRUE(disk->ReadSome(buf, 6 * MiB).status);
    EXPECT_EQ(pre->Finish(), 0);
    // A second Finish must give the same number and leave the saved set alone.
    EXPECT_EQ(pre->Finish(), 0);
  }
  EXPECT_TRUE(warnings.empty());
  std::string setPath = state / ("bootsets/" + bootSetName("dev-1", "disk0"));
  auto set = readBootSet(setPath);
  ASSERT_EQ(set.size(), 32u);
  EXPECT_FALSE(base::PathExists(run1 / "cache"));

  // Second start: the 32 blocks are fetched ahead, eight at a time.
  auto gate = std::make_shared<GateBackend>(repo.mem);
  auto p = Open(repo, "p1", 0, gate);
  {
    std::lock_guard l(gate->mu);
    // Shut only after Open has returned and before startPreload, so that the prefetch tasks are
    // the ones that meet at the gate.
    gate->open = false;
  }
  auto pre = startPreload(p, state.path, run2.path, warn);
  EXPECT_EQ(pre->WaitLoaded(), 32);
  EXPECT_EQ(gate->maxInFlight, 8);
  // One read for each block of the set, with nothing fetched twice.
  EXPECT_EQ(gate->reads, 32);
  // Asked for now, the blocks come from the cache.
  auto disk = *pointDisk(p);
  int before = gate->reads;
  std::vector<uint8_t> buf(2 * MiB);
  ASSERT_TRUE(disk->ReadSome(buf, 6 * MiB).status);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), saved.Expected().begin() + 6 * MiB));
  int dataReads = gate->reads - before;
  EXPECT_LE(dataReads, 2);  // block-entry segments only, no data block
  EXPECT_EQ(pre->Finish(), 32);
  EXPECT_TRUE(warnings.empty());
}

TEST(Preload, NoCacheFolderWarnsAndDoesNothing) {
  imagerepo::testing::Repo repo;
  SavedDisk saved;
  saved.Write(repo, "p1");
  TempFolder state, run;
  // A plain file already has the name of the cache folder, so the folder cannot be made. The run
  // must go on: reads work, one warning arrives, and no boot set is saved.
  ASSERT_TRUE(base::WriteFileAtomic(run / "cache", "a file where the folder goes"));
  std::vector<std::string> warnings;
  auto p = Open(repo, "p1");
  auto pre = startPreload(p, state.path, run.path, [&](std::string w) { warnings.push_back(std::move(w)); });
  std::vector<uint8_t> buf(kBlock);
  ASSERT_TRUE((*pointDisk(p))->ReadSome(buf, 0).status);
  EXPECT_EQ(pre->Finish(), 0);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("no folder for preloading: ")) << warnings[0];
  EXPECT_FALSE(base::PathExists(state / "bootsets"));
}

TEST(Preload, TwoDisksKeepTwoBootSets) {
  imagerepo::testing::Repo repo;
  SavedDisk d0, d1;
  d0.Write(repo, "p0", 0);
  d1.Write(repo, "p1", 1);
  TempFolder state, run;
  for (auto [point, number] : std::vector<std::pair<std::string, int>>{{"p0", 0}, {"p1", 1}}) {
    auto p = Open(repo, point, number);
    auto pre = startPreload(p, state.path, run.path, nullptr);
    std::vector<uint8_t> buf(3 * kBlock);
    ASSERT_TRUE((*pointDisk(p))->ReadSome(buf, 0).status);
    // Finish removes the cache before the next round uses the same run folder.
    EXPECT_EQ(pre->Finish(), 0);
  }
  EXPECT_EQ(readBootSet(state / ("bootsets/" + bootSetName("dev-1", "disk0"))).size(), 3u);
  EXPECT_EQ(readBootSet(state / ("bootsets/" + bootSetName("dev-1", "disk1"))).size(), 3u);
}

// The boot set is what the machine read in its first 300 seconds: the
// timer saves it then, and later reads are not part of it.
TEST(Preload, TheBootSetClosesAfterThreeHundredSeconds) {
  imagerepo::testing::Repo repo;
  SavedDisk saved;
  saved.Write(repo, "p1");
  TempFolder state, run;
  base::FakeClock clock;
  auto p = Open(repo, "p1");
  auto pre = startPreload(p, state.path, run.path, nullptr, kBootWindow, clock);
  auto disk = *pointDisk(p);
  std::vector<uint8_t> buf(2 * kBlock);
  ASSERT_TRUE(disk->ReadSome(buf, 0).status);

  const std::string setPath = state / ("bootsets/" + bootSetName("dev-1", "disk0"));
  // Time may move only once the timer sleeps on the fake clock; advanced earlier, the step could
  // be missed.
  clock.WaitForSleepers(1);
  clock.Advance(std::chrono::seconds(299));
  clock.WaitForSleepers(1);  // still waiting: the window is not over
  EXPECT_FALSE(base::PathExists(setPath));

  clock.Advance(std::chrono::seconds(1));
  // The timer saves on its own thread, so the file can appear a little after Advance returns; this
  // wait runs on real time.
  ASSERT_TRUE(quorvane::testing::WaitUntil([&] { return base::PathExists(setPath); }, std::chrono::seconds(60),
                                           "the boot set the timer saves"));
  ASSERT_TRUE(base::PathExists(setPath)) << "the timer saved the boot set";
  EXPECT_EQ(readBootSet(setPath).size(), 2u);

  // Read after the window: not remembered, and Finish keeps the saved set.
  std::vector<uint8_t> late(2 * MiB);
  ASSERT_TRUE(disk->ReadSome(late, 6 * MiB).status);
  EXPECT_EQ(pre->Finish(), 0);
  // The late read touched 32 more blocks; had they been recorded, the set would hold 34.
  EXPECT_EQ(readBootSet(setPath).size(), 2u);
  EXPECT_FALSE(base::PathExists(run / "cache"));
}

}  // namespace
}  // namespace quorvane::blockdev
