/*
 * Checks that a mirror ends with a file equal to its source disk when the copy is stopped,
 * resumed, written through or made to fail on the way. Most cases build a Fixture, an in-memory
 * source and a file behind a wrapper that counts writes and syncs and fails on request, then call
 * Copy, WriteAt and Flush in turn on one thread. One case writes from a second thread during the
 * copy. The last part runs the same executable again as a child process, which keeps its frontier
 * in a file until it is killed; a new mirror over the same files then finishes the copy.
 */
#include "internal/image/blockdev/mirror.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <random>
#include <thread>

#include "internal/base/process.h"

#include "internal/image/blockdev/overlay.h"
#include "internal/image/blockdev/testutil_test.h"
#include "tests/support/test_helpers.h"

namespace quorvane::blockdev {
namespace {

using testing::FaultyFile;
using testing::MemDisk;
using testing::ReadAll;
using testing::TempFolder;

// Chunks this far below the mirror's 1 MiB read unit are read in a single piece, so the tests that
// use them step through several chunks with little data.
constexpr int64_t kChunk = 64 * 1024;

// dir is declared first so that it is destroyed last, after the mirror and the file that lies in
// it. The tests keep src and dst to look at each side without going through the mirror.
struct Fixture {
  TempFolder dir;
  std::shared_ptr<MemDisk> src;
  std::shared_ptr<FaultyFile> dst;
  std::unique_ptr<Mirror> m;
  explicit Fixture(std::vector<uint8_t> data) : src(std::make_shared<MemDisk>(std::move(data))) {
    auto f = OpenDiskFile(dir / "copy");
    EXPECT_TRUE(f);
    dst = std::make_shared<FaultyFile>(std::move(*f));
    auto mm = NewMirror(src, dst);
    EXPECT_TRUE(mm) << mm.error().Message();
    m = std::move(*mm);
  }
  // Reads the destination directly over its whole length, so a comparison with the source also
  // checks the length that NewMirror set. A read that reaches the end may report end of file,
  // which is no failure here.
  std::vector<uint8_t> File() const {
    std::vector<uint8_t> out(static_cast<size_t>(*dst->Length()));
    IOResult r = dst->ReadSome(out, 0);
    EXPECT_TRUE(OkOrEnd(r.status));
    return out;
  }
};

TEST(Mirror, EmptyDiskSwitchesAtOnce) {
  Fixture f({});
  // With size 0 the copy loop never runs, and Copy goes straight to the final sync and the switch.
  ASSERT_TRUE(f.m->Copy(0));
  EXPECT_TRUE(f.m->Switched());
}

TEST(Mirror, AStopRequestEndsTheCopyBeforeTheNextChunk) {
  Fixture f(quorvane::testing::RandomBytes(3 * kChunk, 1));
  std::stop_source stop;
  Status s = f.m->Copy(kChunk, [&](int64_t) { stop.request_stop(); }, stop.get_token());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrCopyStopped));
  EXPECT_EQ(f.m->Copied(), kChunk);
  EXPECT_FALSE(f.m->Switched());
}

TEST(Mirror, StopBeforeTheFirstChunk) {
  Fixture f(quorvane::testing::RandomBytes(3 * kChunk, 1));
  Status s = f.m->Copy(kChunk, nullptr, [] { return true; });
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrCopyStopped));
  EXPECT_EQ(s.error().Message(), "the copy was stopped");
  EXPECT_EQ(f.m->Copied(), 0);
  EXPECT_FALSE(f.m->Switched());
  // The frontier is still 0, so no write starts below it and the destination gets nothing.
  ASSERT_TRUE(f.m->WriteAt(std::vector<uint8_t>(10, 1), 0).status);
  EXPECT_EQ(f.src->data[0], 1);
  EXPECT_EQ(f.dst->writes, 0);
}

// A chunk of 0 selects the default. Each 4 MiB chunk is read as four pieces of 1 MiB, three of
// them on worker threads, while the last 1 MiB is one piece; comparing the whole file therefore
// also checks that the pieces land in their places.
TEST(Mirror, DefaultChunksAreFourMiBAndTheLastIsTheRest) {
  Fixture f(quorvane::testing::RandomBytes(9 << 20, 2));
  std::vector<int64_t> seen;
  ASSERT_TRUE(f.m->Copy(0, [&](int64_t b) { seen.push_back(b); }));
  EXPECT_EQ(seen, (std::vector<int64_t>{4 << 20, 8 << 20, 9 << 20}));
  EXPECT_EQ(f.File(), f.src->data);
}

TEST(Mirror, ZeroChunksAreNotWritten) {
  auto data = quorvane::testing::RandomBytes(3 * kChunk, 3);
  std::fill(data.begin() + kChunk, data.begin() + 2 * kChunk, 0);
  Fixture f(data);
  ASSERT_TRUE(f.m->Copy(kChunk));
  // Only the first and third chunks are written. The second reads as zeros in the file because
  // setting the length left a hole there.
  EXPECT_EQ(f.dst->writes, 2);
  EXPECT_EQ(f.File(), data);
}

// Copies in steps of one chunk (stop after each), writing between them.
Status CopyOneChunk(Mirror& m) {
  // Copy asks once before the first chunk (n is 0, go on) and once after it (n is 1, stop), so the
  // frontier moves by exactly one chunk. If that chunk were the last, the second question would
  // not be asked and the copy would finish and switch.
  int n = 0;
  return m.Copy(kChunk, nullptr, [&] { return n++ == 1; });
}

TEST(Mirror, WritesBelowAndAheadOfTheFrontierEndInTheCopy) {
  auto data = quorvane::testing::RandomBytes(4 * kChunk, 4);
  std::fill(data.begin() + 2 * kChunk, data.begin() + 3 * kChunk, 0);
  Fixture f(data);
  Status s = CopyOneChunk(*f.m);
  ASSERT_TRUE(s.error().Is(ErrCopyStopped));
  ASSERT_EQ(f.m->Copied(), kChunk);
  // Below the frontier, reaching far ahead into the zero chunk.
  ASSERT_TRUE(f.m->WriteAt(std::vector<uint8_t>(2 * kChunk, 0x77), kChunk / 2).status);
  // Ahead of it: zeros over part of what the last write put there, so that
  // the chunk is all zeros again when the copy reaches it.
  ASSERT_TRUE(f.m->WriteAt(std::vector<uint8_t>(kChunk / 2, 0), 2 * kChunk).status);
  ASSERT_TRUE(f.m->WriteAt(std::vector<uint8_t>(kChunk, 0), 2 * kChunk).status);
  ASSERT_TRUE(f.m->Copy(kChunk));
  ASSERT_TRUE(f.m->Switched());
  // The 0x77 write covered 32768 to 163840 with the frontier at 65536, so only its first 32768
  // bytes went to the file. Had all of it gone there, the bytes from 131072 on would still be
  // 0x77, since the copy skips that chunk as all zeros.
  EXPECT_EQ(f.File(), f.src->data);
  EXPECT_EQ(ReadAll(*f.m), f.src->data);
}

TEST(Mirror, CopyWhileAWriterKeepsWritingEndsEqual) {
  TempFolder dir;
  auto baseBytes = quorvane::testing::RandomBytes(4 << 20, 5);
  std::fill(baseBytes.begin() + (1 << 20), baseBytes.begin() + (2 << 20), 0);
  auto base = std::make_shared<testing::MemReader>(baseBytes);
  auto ov = OpenOverlay(base, static_cast<int64_t>(baseBytes.size()), dir / "delta");
  ASSERT_TRUE(ov);
  std::shared_ptr<Overlay> overlay = std::move(*ov);
  auto file = OpenDiskFile(dir / "copy");
  ASSERT_TRUE(file);
  std::shared_ptr<DiskFile> dst = std::move(*file);
  auto mm = NewMirror(overlay, dst);
  ASSERT_TRUE(mm);
  Mirror& m = **mm;

  std::mutex mu;
  std::condition_variable cv;
  bool started = false, written = false;
  std::jthread writer([&] {
    {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return started; });
    }
    std::mt19937_64 rng(9);
    for (int i = 0; i < 200; ++i) {
      size_t len = 1 + rng() % 100000;
      // The offset stays below size minus length, so no write reaches past the end of the disk.
      int64_t off = static_cast<int64_t>(rng() % (baseBytes.size() - len));
      auto w = m.WriteAt(quorvane::testing::RandomBytes(len, 1000 + i), off);
      ASSERT_TRUE(w.status);
    }
    std::lock_guard l(mu);
    written = true;
    cv.notify_all();
  });
  // The writer starts after the first chunk; the copy waits at its half
  // until the writer is through, so writes land behind and ahead of it.
  ASSERT_TRUE(m.Copy(kChunk, [&](int64_t b) {
    std::unique_lock l(mu);
    if (!started) {
      started = true;
      cv.notify_all();
    }
    // Copy calls progress after releasing its lock; otherwise the writer, which needs that lock
    // exclusively, could not finish while the copy waits here. The test for equality works because
    // half the disk, 2 MiB, is a whole number of chunks (32).
    if (b == static_cast<int64_t>(baseBytes.size()) / 2) cv.wait(l, [&] { return written; });
  }));
  writer.join();
  ASSERT_TRUE(m.Switched());
  // The overlay and the file can be compared because the writer was through before the switch; a
  // later write would have reached the file alone.
  auto view = ReadAll(*overlay);
  std::vector<uint8_t> copy(view.size());
  ASSERT_TRUE(OkOrEnd(dst->ReadSome(copy, 0).status));
  EXPECT_EQ(copy, view);
  EXPECT_EQ(base->data, baseBytes);
  ASSERT_TRUE(overlay->Close());
}

// An error while Copy writes a chunk leaves the frontier in place and does not mark the mirror as
// failed, unlike an error in WriteAt. The next Copy reads the chunk at 2 * kChunk again, so its
// first progress value is 3 * kChunk.
TEST(Mirror, FailedChunkIsRetriedByTheNextCopy) {
  Fixture f(quorvane::testing::RandomBytes(4 * kChunk, 6));
  f.dst->failing = true;
  f.dst->failFrom = 2 * kChunk;
  f.dst->failTo = 2 * kChunk + 1;
  EXPECT_FALSE(f.m->Copy(kChunk));
  EXPECT_EQ(f.m->Copied(), 2 * kChunk);
  EXPECT_FALSE(f.m->Switched());
  f.dst->failing = false;
  std::vector<int64_t> seen;
  ASSERT_TRUE(f.m->Copy(kChunk, [&](int64_t b) { seen.push_back(b); }));
  EXPECT_EQ(seen, (std::vector<int64_t>{3 * kChunk, 4 * kChunk}));
  EXPECT_EQ(f.File(), f.src->data);
}

TEST(Mirror, FailedWriteToTheCopyNeverSwitches) {
  Fixture f(quorvane::testing::RandomBytes(4 * kChunk, 7));
  ASSERT_TRUE(CopyOneChunk(*f.m).error().Is(ErrCopyStopped));
  f.dst->failing = true;
  IOResult w = f.m->WriteAt(std::vector<uint8_t>(100, 1), 10);
  EXPECT_EQ(w.n, 0u);
  EXPECT_FALSE(w.status);
  EXPECT_EQ(f.src->data[10], 1);  // the source took it all the same
  EXPECT_TRUE(f.m->Failed());
  // The destination works again from here on, yet the mirror stays failed: the file lacks bytes
  // below the frontier that the source took, and Copy never goes back there.
  f.dst->failing = false;
  Status s = f.m->Copy(kChunk);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrCopyFailed));
  EXPECT_FALSE(f.m->Switched());
  // The machine keeps its disk: reads and writes go to the source.
  ASSERT_TRUE(f.m->WriteAt(std::vector<uint8_t>(5, 2), 20).status);
  EXPECT_EQ(ReadAll(*f.m), f.src->data);
}

// Both chunks are copied when the sync fails, so the frontier is at the end but the switch has not
// happened. The second Copy has no chunk left and only repeats the sync before it switches.
TEST(Mirror, FailedSyncAtTheEndDoesNotSwitch) {
  Fixture f(quorvane::testing::RandomBytes(2 * kChunk, 8));
  f.dst->failSync = true;
  EXPECT_FALSE(f.m->Copy(kChunk));
  EXPECT_EQ(f.m->Copied(), 2 * kChunk);
  EXPECT_FALSE(f.m->Switched());
  f.dst->failSync = false;
  ASSERT_TRUE(f.m->Copy(kChunk));
  EXPECT_TRUE(f.m->Switched());
}

TEST(Mirror, AfterTheSwitchOnlyTheCopyIsUsed) {
  Fixture f(quorvane::testing::RandomBytes(2 * kChunk, 9));
  ASSERT_TRUE(f.m->Copy(kChunk));
  auto before = f.src->data;
  int flushes = f.src->flushes;
  ASSERT_TRUE(f.m->WriteAt(std::vector<uint8_t>(kChunk, 3), 100).status);
  ASSERT_TRUE(f.m->Flush());
  EXPECT_EQ(f.src->data, before);
  EXPECT_EQ(f.src->flushes, flushes);
  auto view = ReadAll(*f.m);
  EXPECT_TRUE(std::all_of(view.begin() + 100, view.begin() + 100 + kChunk, [](uint8_t b) { return b == 3; }));
  // One byte is left at this offset and two are given. After the switch the mirror checks the
  // range itself and refuses the whole write.
  EXPECT_FALSE(f.m->WriteAt(std::vector<uint8_t>(2, 3), 2 * kChunk - 1).status);
}

TEST(Mirror, ResumesFromAKeptFrontier) {
  Fixture f(quorvane::testing::RandomBytes(4 * kChunk, 10));
  ASSERT_TRUE(CopyOneChunk(*f.m).error().Is(ErrCopyStopped));
  // The frontier is read before the flush, so the flush covers everything below the value kept.
  // The second mirror can start there because the first wrote nothing to the file beyond it.
  int64_t kept = f.m->Copied();
  ASSERT_TRUE(f.m->Flush());
  EXPECT_GE(f.dst->syncs, 1);
  auto again = NewMirror(f.src, f.dst, kept);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Copied(), kChunk);
  ASSERT_TRUE((*again)->Copy(kChunk));
  EXPECT_EQ(f.File(), f.src->data);
}

}  // namespace
}  // namespace quorvane::blockdev

namespace quorvane::blockdev {
namespace {

// A disk file as the read-only base of an overlay.
class FileBase final : public ReaderAt {
 public:
  // Takes ownership of the file, which stays open as long as the overlay holds this base.
  explicit FileBase(std::unique_ptr<DiskFile> f) : f_(std::move(f)) {}
  IOResult ReadSome(std::span<uint8_t> buf, int64_t offset) const override { return f_->ReadSome(buf, offset); }

 private:
  std::unique_ptr<DiskFile> f_;
};

constexpr int64_t kKillDisk = 64 * kChunk;

// Opens the same three files in the child and, after the kill, in the parent. base.img must be
// filled before the first use; delta and copy.img carry the child's writes over to the parent.
struct KillSetup {
  std::string dir;
  std::shared_ptr<Overlay> overlay;
  std::shared_ptr<DiskFile> copy;
  explicit KillSetup(std::string d) : dir(std::move(d)) {
    auto base = OpenDiskFile(dir + "/base.img");
    EXPECT_TRUE(base);
    auto ov = OpenOverlay(std::make_shared<FileBase>(std::move(*base)), kKillDisk, dir + "/delta");
    EXPECT_TRUE(ov) << ov.error().Message();
    overlay = std::move(*ov);
    auto c = OpenDiskFile(dir + "/copy.img");
    EXPECT_TRUE(c);
    copy = std::move(*c);
  }
};

// The copying process that the test below kills: it keeps the frontier
// after each chunk as Copied describes (read, flush, keep), writes behind
// and ahead of the frontier, and after 8 chunks waits to be killed.
TEST(MirrorChild, CopiesUntilKilled) {
  const char* dir = std::getenv("QV_MIRROR_CHILD");
  if (!dir) GTEST_SKIP() << "run by Mirror.ResumesAfterTheCopyingProcessIsKilled";
  KillSetup s(dir);
  auto m = NewMirror(s.overlay, s.copy);
  ASSERT_TRUE(m);
  int chunks = 0;
  Status st = (*m)->Copy(kChunk, [&](int64_t) {
    // Copy is inside this callback, so the frontier cannot move before the value is kept. For the
    // first chunk kept is 65536: the write at 32785 goes to both sides, while the one at 262149
    // goes to the overlay alone and must reach the copy through a later chunk.
    int64_t kept = (*m)->Copied();
    auto w = (*m)->WriteAt(quorvane::testing::RandomBytes(10000, 50 + chunks), kept / 2 + 17);
    EXPECT_TRUE(w.status);
    w = (*m)->WriteAt(quorvane::testing::RandomBytes(5000, 90 + chunks), kept + 3 * kChunk + 5);
    EXPECT_TRUE(w.status);
    EXPECT_TRUE((*m)->Flush());
    EXPECT_TRUE(base::WriteFileAtomic(std::string(dir) + "/frontier", std::to_string(kept)));
    // Printed only after the frontier is stored, so each line the parent counts stands for a
    // finished step. Output to a pipe is normally buffered, and without the flush the parent could
    // wait for a line that was never sent.
    std::printf("kept %lld\n", static_cast<long long>(kept));
    std::fflush(stdout);
    if (++chunks == 8) {
      // Never returning holds Copy at 8 chunks of 64, well before the switch, so the parent finds
      // a known frontier.
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
  });
  (void)st;
}

TEST(Mirror, ResumesAfterTheCopyingProcessIsKilled) {
  TempFolder dir;
  auto bytes = quorvane::testing::RandomBytes(kKillDisk, 77);
  ASSERT_TRUE(base::WriteFileAtomic(dir / "base.img", std::string(bytes.begin(), bytes.end())));
  base::ProcessOptions o;
  // Without this variable the child test skips itself, as it does in an ordinary run of all tests.
  o.env["QV_MIRROR_CHILD"] = dir.path;
  o.in = base::Stdio::Null;
  auto child = base::Child::Start({base::ExecutablePath(), "--gtest_filter=MirrorChild.CopiesUntilKilled"}, o);
  ASSERT_TRUE(child) << child.error().Message();
  int kept = 0;
  while (kept < 8) {
    auto line = (*child)->ReadLine(4096);
    ASSERT_TRUE(line && *line) << "the copying process ended early";
    // The test framework prints lines of its own, which are read and not counted.
    if ((*line)->starts_with("kept ")) ++kept;
  }
  (*child)->Kill();
  (void)(*child)->Wait();

  // The child has been waited for, so it no longer writes to these files when they are opened
  // again.
  auto frontier = std::stoll(*base::ReadFile(dir / "frontier"));
  EXPECT_EQ(frontier, 8 * kChunk);
  KillSetup s(dir.path);
  auto m = NewMirror(s.overlay, s.copy, frontier);
  ASSERT_TRUE(m);
  std::vector<int64_t> seen;
  ASSERT_TRUE((*m)->Copy(kChunk, [&](int64_t b) { seen.push_back(b); }));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), frontier + kChunk);  // resumed, not started over
  ASSERT_TRUE((*m)->Switched());
  std::vector<uint8_t> copy(kKillDisk);
  ASSERT_TRUE(OkOrEnd(s.copy->ReadSome(copy, 0).status));
  // This also covers the child's writes ahead of the frontier: the last one, at 11 * kChunk + 5,
  // was only in the overlay's files and reached the copy after the resume.
  EXPECT_TRUE(copy == ReadAll(*s.overlay));
  ASSERT_TRUE(s.overlay->Close());
}

}  // namespace
}  // namespace quorvane::blockdev
