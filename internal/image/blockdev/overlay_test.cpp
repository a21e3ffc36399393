/*
 * Exercises the overlay on real files in a temporary folder over an in-memory base whose bytes,
 * read count and failures the tests can inspect or set. The tests compare what the overlay returns
 * with the base's bytes or with a model array that receives the same writes. Several close the
 * overlay, alter or remove the map file and open the delta again, to show which state of the map
 * is accepted and what is then read.
 */
#include "internal/image/blockdev/overlay.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <functional>
#include <filesystem>

#include "internal/image/blockdev/testutil_test.h"
#include "tests/support/test_helpers.h"

namespace quorvane::blockdev {
namespace {

using testing::MemReader;
using testing::ReadAll;
using testing::TempFolder;

// One base and one delta path, which repeated calls of Open share, so a second Open sees what the
// first one saved. The default size is 64 whole units plus 1000 bytes, so that the disk ends
// inside a unit.
struct Fixture {
  TempFolder dir;
  std::string path = dir / "delta";
  std::vector<uint8_t> baseBytes;
  std::shared_ptr<MemReader> base;
  explicit Fixture(size_t size = 64 * 4096 + 1000)
      : baseBytes(quorvane::testing::RandomBytes(size, 11)), base(std::make_shared<MemReader>(baseBytes)) {}
  // A negative size stands for the base's own length. A failed open is recorded as a test failure
  // and gives a null pointer.
  std::unique_ptr<Overlay> Open(int64_t size = -1) {
    auto o = OpenOverlay(base, size < 0 ? static_cast<int64_t>(baseBytes.size()) : size, path);
    EXPECT_TRUE(o) << o.error().Message();
    return o ? std::move(*o) : nullptr;
  }
};

TEST(Overlay, BitmapLength) {
  // 1 GiB has 262144 units, and (262144 + 8) / 8 = 32769: the bit for the unit at the very end
  // takes one more byte.
  EXPECT_EQ(BitmapLength(int64_t{1} << 30), 32769);
  EXPECT_EQ(BitmapLength(10000), 1);
  EXPECT_EQ(BitmapLength(0), 1);
  // 32767 / 4096 = 7 gives 15 / 8 = 1 byte, while 32768 / 4096 = 8 gives 16 / 8 = 2.
  EXPECT_EQ(BitmapLength(8 * 4096 - 1), 1);
  EXPECT_EQ(BitmapLength(8 * 4096), 2);
}

TEST(Overlay, NewDeltaReadsTheBaseAndSavesNoMapUntilAWrite) {
  Fixture f;
  auto o = f.Open();
  EXPECT_EQ(ReadAll(*o), f.baseBytes);
  EXPECT_EQ(o->Written(), 0);
  // Nothing was written, so the flush succeeds without creating a map.
  ASSERT_TRUE(o->Flush());
  EXPECT_FALSE(base::PathExists(f.path + ".map"));
  ASSERT_TRUE(o->WriteAt(std::vector<uint8_t>(10, 1), 0).status);
  ASSERT_TRUE(o->Flush());
  EXPECT_TRUE(base::PathExists(f.path + ".map"));
  ASSERT_TRUE(o->Close());
}

TEST(Overlay, PartialWriteCopiesTheUnitFirst) {
  Fixture f;
  auto o = f.Open();
  // The XOR with a nonzero value makes sure that the new byte differs from the base's byte at that
  // place.
  uint8_t one = 0x5a ^ f.baseBytes[5000];
  IOResult w = o->WriteAt(std::span(&one, 1), 5000);
  ASSERT_TRUE(w.status);
  EXPECT_EQ(w.n, 1u);
  // Offset 5000 lies in unit 1, bytes 4096 to 8191. One byte written makes the delta hold that
  // whole unit, with the new byte at index 904.
  EXPECT_EQ(o->Written(), 4096);
  std::vector<uint8_t> got(4096);
  ASSERT_TRUE(o->ReadSome(got, 4096).status);
  std::vector<uint8_t> want(f.baseBytes.begin() + 4096, f.baseBytes.begin() + 8192);
  want[5000 - 4096] = one;
  EXPECT_EQ(got, want);
  // The base is never written.
  EXPECT_EQ(f.base->data, f.baseBytes);
}

TEST(Overlay, WholeUnitWritesReadNothingOfTheBase) {
  Fixture f;
  auto o = f.Open();
  int before = f.base->reads;
  // The range 4096 to 16384 covers units 1, 2 and 3 exactly, so neither end needs a copy and the
  // base's read count must not move.
  ASSERT_TRUE(o->WriteAt(std::vector<uint8_t>(3 * 4096, 9), 4096).status);
  EXPECT_EQ(f.base->reads, before);
  EXPECT_EQ(o->Written(), 3 * 4096);
}

TEST(Overlay, WritesUpToTheEndOnly) {
  Fixture f;
  auto o = f.Open();
  int64_t size = o->Size();
  ASSERT_TRUE(o->WriteAt(std::vector<uint8_t>(100, 3), size - 100).status);
  // One byte too far: the write is refused whole, and the check of the last 100 bytes shows that
  // none of its 4s arrived.
  IOResult past = o->WriteAt(std::vector<uint8_t>(100, 4), size - 99);
  EXPECT_EQ(past.n, 0u);
  ASSERT_FALSE(past.status);
  EXPECT_EQ(past.status.error().Message(), "blockdev: write beyond the end of the disk");
  auto got = ReadAll(*o);
  EXPECT_TRUE(std::all_of(got.end() - 100, got.end(), [](uint8_t b) { return b == 3; }));
}

TEST(Overlay, ReadSpanningWrittenAndUnwrittenUnits) {
  Fixture f;
  auto o = f.Open();
  std::vector<uint8_t> model = f.baseBytes;
  for (int64_t u : {2, 3, 7}) {
    std::vector<uint8_t> w(4096, static_cast<uint8_t>(u));
    ASSERT_TRUE(o->WriteAt(w, u * 4096).status);
    std::copy(w.begin(), w.end(), model.begin() + u * 4096);
  }
  // The read runs from byte 5 to byte 36859, starting inside unit 0 and ending inside unit 8, so
  // it changes between base and delta four times on the way.
  std::vector<uint8_t> got(9 * 4096 - 10);
  ASSERT_TRUE(o->ReadSome(got, 5).status);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), model.begin() + 5));
}

// Random overlapping writes of 4 KiB to 1 MiB, then a close and a reopen.
TEST(Overlay, RandomWritesSurviveCloseAndReopen) {
  Fixture f(8 << 20);
  std::vector<uint8_t> model = f.baseBytes;
  // The fixed seed makes each run use the same offsets and lengths, so a failure can be repeated.
  std::mt19937_64 rng(7);
  {
    auto o = f.Open();
    for (int i = 0; i < 60; ++i) {
      // Lengths run from 4096 to 1048575 bytes at arbitrary offsets, so writes overlap and mostly
      // begin and end inside units.
      size_t len = 4096 + rng() % ((1 << 20) - 4096);
      size_t off = rng() % (model.size() - len);
      auto data = quorvane::testing::RandomBytes(len, 100 + i);
      IOResult w = o->WriteAt(data, static_cast<int64_t>(off));
      ASSERT_TRUE(w.status);
      ASSERT_EQ(w.n, len);
      std::copy(data.begin(), data.end(), model.begin() + static_cast<ptrdiff_t>(off));
      // Every tenth write is read back at once, before any flush has saved the map.
      if (i % 10 == 0) {
        std::vector<uint8_t> got(len);
        ASSERT_TRUE(o->ReadSome(got, static_cast<int64_t>(off)).status);
        EXPECT_EQ(got, data);
      }
    }
    EXPECT_EQ(ReadAll(*o), model);
    ASSERT_TRUE(o->Close());
  }
  auto o = f.Open();
  EXPECT_EQ(ReadAll(*o), model);
  EXPECT_EQ(f.base->data, f.baseBytes);
}

// Dereferences the result unchecked, so the file must exist and be readable.
std::string ReadText(const std::string& p) { return *base::ReadFile(p); }
// ASSERT_TRUE needs a function returning void; on failure it leaves only this helper, not the test
// that called it.
void WriteText(const std::string& p, const std::string& s) { ASSERT_TRUE(base::WriteFileAtomic(p, s)); }

TEST(Overlay, UnitsWrittenAfterTheLastFlushReadFromTheBaseAgain) {
  Fixture f;
  std::string saved;
  {
    auto o = f.Open();
    ASSERT_TRUE(o->WriteAt(std::vector<uint8_t>(4096, 1), 0).status);
    ASSERT_TRUE(o->Flush());
    saved = ReadText(f.path + ".map");
    // This fills unit 2, and the Close below saves a map with units 0 and 2. Putting the saved map
    // back leaves only unit 0 marked.
    ASSERT_TRUE(o->WriteAt(std::vector<uint8_t>(4096, 2), 8192).status);
    ASSERT_TRUE(o->Close());
  }
  // As after a crash before the second flush: the older map.
  WriteText(f.path + ".map", saved);
  auto o = f.Open();
  auto got = ReadAll(*o);
  EXPECT_TRUE(std::all_of(got.begin(), got.begin() + 4096, [](uint8_t b) { return b == 1; }));
  // The 2s are still in the delta file, but with the bit clear the overlay goes to the base.
  EXPECT_TRUE(std::equal(got.begin() + 8192, got.begin() + 12288, f.baseBytes.begin() + 8192));
  EXPECT_EQ(o->Written(), 4096);
}

TEST(Overlay, DeletedMapReadsTheBaseEverywhere) {
  Fixture f;
  {
    auto o = f.Open();
    // 20000 bytes from offset 3 end in unit 4, so five units are held before the map is removed.
    ASSERT_TRUE(o->WriteAt(std::vector<uint8_t>(20000, 1), 3).status);
    ASSERT_TRUE(o->Close());
  }
  ASSERT_TRUE(base::RemoveFile(f.path + ".map"));
  auto o = f.Open();
  EXPECT_EQ(ReadAll(*o), f.baseBytes);
  EXPECT_EQ(o->Written(), 0);
}

// A map that does not describe the delta is an error, never an empty map:
// reading it as empty would hide what the machine wrote.
TEST(Overlay, DamagedOrUnreadableMapIsAnError) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> spoil;
    int64_t size;  // -1: the same size
    bool damaged;  // else some other error
  };
  // The fixture's map is (64 + 8) / 8 = 9 bitmap bytes plus 8 of hash, 17 in all. Opening with 200
  // units expects 26 + 8 = 34, so "other size" fails on the length alone.
  std::vector<Case> cases = {
      {"other size", [](Fixture&) {}, 200 * 4096, true},
      {"bit flipped",
       [](Fixture& f) {
         auto m = ReadText(f.path + ".map");
         // Flips the bit of unit 6 and leaves the length as it was, so only the hash can reveal
         // the change.
         m[0] ^= 0x40;
         WriteText(f.path + ".map", m);
       },
       -1, true},
      {"hash changed",
       [](Fixture& f) {
         auto m = ReadText(f.path + ".map");
         // The last byte belongs to the stored hash; the bitmap itself is intact here.
         m.back() ^= 1;
         WriteText(f.path + ".map", m);
       },
       -1, true},
      {"cut short",
       [](Fixture& f) {
         auto m = ReadText(f.path + ".map");
         WriteText(f.path + ".map", m.substr(0, m.size() - 1));
       },
       -1, true},
      {"empty", [](Fixture& f) { WriteText(f.path + ".map", ""); }, -1, true},
      {"far too long",
       [](Fixture& f) { WriteText(f.path + ".map", std::string(1 << 20, 'x')); }, -1, true},
      {"a folder",
       [](Fixture& f) {
         // A folder in the map's place makes the read itself fail, which must be reported as that
         // error and not as a damaged bitmap.
         ASSERT_TRUE(base::RemoveFile(f.path + ".map"));
         ASSERT_TRUE(base::MkdirAll(f.path + ".map"));
       },
       -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    {
      auto o = f.Open();
      ASSERT_TRUE(o->WriteAt(std::vector<uint8_t>(4096, 1), 4096).status);
      ASSERT_TRUE(o->Close());
    }
    // Done after the close, because closing writes the map and would undo the change.
    c.spoil(f);
    auto o = OpenOverlay(f.base, c.size < 0 ? static_cast<int64_t>(f.baseBytes.size()) : c.size, f.path);
    ASSERT_FALSE(o);
    if (c.damaged) {
      EXPECT_TRUE(o.error().Is(ErrBitmapDamaged)) << o.error().Message();
      EXPECT_EQ(o.error().Message(), "blockdev: the delta's bitmap is damaged");
    } else {
      EXPECT_FALSE(o.error().Is(ErrBitmapDamaged)) << o.error().Message();
    }
    // The files stay as they were.
    EXPECT_TRUE(base::PathExists(f.path));
  }
}

TEST(Overlay, BaseFailureDuringAUnitCopyWritesNothing) {
  Fixture f;
  f.base->failFrom = 4096;
  f.base->failTo = 8192;
  auto o = f.Open();
  // Bytes 4000 to 8095 cover units 0 and 1 only in part, so both need a copy, and the one of unit
  // 1 meets the failing range.
  IOResult w = o->WriteAt(std::vector<uint8_t>(4096, 1), 4000);
  EXPECT_EQ(w.n, 0u);
  EXPECT_FALSE(w.status);
  // Empties the failing range so that the final ReadAll can get unit 1 from the base.
  f.base->failTo = 0;
  // Unit 0 was copied before unit 1 failed; its bytes are still the base's.
  EXPECT_EQ(o->Written(), 4096);
  EXPECT_EQ(ReadAll(*o), f.baseBytes);
}

TEST(Overlay, DeltaAtALinkIsNotFollowed) {
  Fixture f;
  std::string target = f.dir / "elsewhere";
  WriteText(target, "keep");
  std::filesystem::create_symlink(target, f.path);
  // The open must fail on the link itself; following it would turn an unrelated file into the
  // delta.
  EXPECT_FALSE(OpenOverlay(f.base, 4096, f.path));
  EXPECT_EQ(ReadText(target), "keep");
}

}  // namespace
}  // namespace quorvane::blockdev
