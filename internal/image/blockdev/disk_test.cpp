/*
 * Checks a disk assembled from pieces at given offsets, with zeros wherever no piece lies.
 * TwoPieces builds a shared 10 MiB disk along with a flat copy of what it must contain, and the
 * tests compare reads with that copy. Reads go through two interfaces that report trouble
 * differently: ReadSome gives a count together with a status, while ReadAt gives either a count or
 * an error. The piece readers can be told to fail over a range, which is how the error paths are
 * reached.
 */
#include "internal/image/blockdev/disk.h"

#include <gtest/gtest.h>

#include "internal/image/blockdev/testutil_test.h"
#include "tests/support/test_helpers.h"

namespace quorvane::blockdev {
namespace {

using testing::MemReader;
constexpr int64_t MiB = 1 << 20;

// A 10 MiB disk with pieces [1, 2) and [4, 5) MiB, given out of order.
struct TwoPieces {
  // Different seeds give the pieces different bytes, so a disk that mixed them up would not match
  // Expected.
  std::vector<uint8_t> a = quorvane::testing::RandomBytes(MiB, 1), b = quorvane::testing::RandomBytes(MiB, 2);
  std::shared_ptr<MemReader> ra = std::make_shared<MemReader>(a), rb = std::make_shared<MemReader>(b);
  std::shared_ptr<Disk> disk = NewDisk(10 * MiB, {{4 * MiB, MiB, rb}, {MiB, MiB, ra}});
  std::vector<uint8_t> Expected() const {
    std::vector<uint8_t> e(10 * MiB, 0);
    std::copy(a.begin(), a.end(), e.begin() + MiB);
    std::copy(b.begin(), b.end(), e.begin() + 4 * MiB);
    return e;
  }
};

TEST(Disk, ReadsPiecesAndZerosBetweenThem) {
  TwoPieces t;
  auto want = t.Expected();
  struct Case {
    int64_t off, len;
  };
  // The cases cross piece borders on purpose. {MiB - 7, 20} takes 7 zeros and then 13 bytes of a;
  // {2 * MiB - 3, 2 * MiB + 9} takes the last 3 bytes of a, 2 MiB of zeros and the first 6 bytes
  // of b.
  for (Case c : std::vector<Case>{{0, 10 * MiB},
                                  {0, MiB},
                                  {MiB - 7, 20},
                                  {2 * MiB - 3, 2 * MiB + 9},
                                  {5 * MiB, 5 * MiB},
                                  {4 * MiB + 123, 4097},
                                  {3 * MiB, 1}}) {
    // Filled with 0xee so that a gap the disk left untouched would not pass for zeros.
    std::vector<uint8_t> got(static_cast<size_t>(c.len), 0xee);
    IOResult r = t.disk->ReadSome(got, c.off);
    ASSERT_TRUE(r.status) << c.off;
    EXPECT_EQ(r.n, got.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin() + c.off)) << c.off << "+" << c.len;
  }
}

TEST(Disk, EndOfDiskRules) {
  TwoPieces t;
  std::vector<uint8_t> buf(8192, 0xee);
  IOResult r = t.disk->ReadSome(buf, 10 * MiB);
  EXPECT_EQ(r.n, 0u);
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().Is(ErrEndOfFile));
  // Cut short by the end: the bytes up to it and no error.
  r = t.disk->ReadSome(buf, 10 * MiB - 4096);
  EXPECT_TRUE(r.status);
  EXPECT_EQ(r.n, 4096u);
  EXPECT_FALSE(t.disk->ReadSome(buf, -1).status);
}

// A disk and a piece's reader seen through the tree's one positional reader,
// as the NTFS reader and the base helpers see them.
TEST(Disk, ReadsInTheBaseContract) {
  TwoPieces t;
  auto want = t.Expected();
  const base::ReaderAt& disk = *t.disk;
  const base::ReaderAt& piece = *t.ra;
  struct Case {
    const base::ReaderAt* r;
    int64_t off;
    size_t len, want;  // want 0 with a non-empty len: ErrEndOfData
    bool fails;
  };
  const Case cases[] = {
      {&disk, MiB - 7, 20, 20, false},         {&disk, 10 * MiB - 4096, 8192, 4096, false},
      {&disk, 10 * MiB, 8192, 0, false},       {&disk, 11 * MiB, 1, 0, false},
      {&piece, MiB - 10, 100, 10, false},      {&piece, MiB, 100, 0, false},
      {&disk, -1, 10, 0, true},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> got(c.len, 0xee);
    auto r = c.r->ReadAt(got, c.off);
    if (c.fails) {
      ASSERT_FALSE(r.has_value()) << c.off;
      EXPECT_FALSE(r.error().Is(base::ErrEndOfData)) << "a negative offset is no end of data";
      continue;
    }
    if (c.want == 0) {
      ASSERT_FALSE(r.has_value()) << c.off;
      EXPECT_TRUE(r.error().IsExactly(base::ErrEndOfData)) << r.error().Message();
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.off << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.off;
  }
  std::vector<uint8_t> whole(3 * MiB);
  ASSERT_TRUE(base::ReadFull(disk, whole, 3 * MiB));
  EXPECT_TRUE(std::equal(whole.begin(), whole.end(), want.begin() + 3 * MiB));
  // 3 MiB from 8 MiB would end at 11 MiB, past the 10 MiB disk, so the full read has to fail.
  EXPECT_FALSE(base::ReadFull(disk, whole, 8 * MiB)) << "a range the disk ends inside";

  t.rb->failFrom = 0;
  t.rb->failTo = MiB;
  // The range starts with 1 MiB of zeros that could be delivered before b fails, yet ReadAt
  // reports the error alone.
  auto failed = disk.ReadAt(whole, 3 * MiB);
  ASSERT_FALSE(failed.has_value()) << "a failing piece fails the read, never a short count";
  EXPECT_FALSE(failed.error().Is(base::ErrEndOfData));
}

TEST(Disk, PieceWithoutReaderAndShortReaderReadAsZeros) {
  // 100 bytes behind a 4096-byte piece: the other 3996 must read as zeros, not as an error.
  auto shortPiece = std::make_shared<MemReader>(std::vector<uint8_t>(100, 7));
  auto d = NewDisk(3 * 4096, {{0, 4096, nullptr}, {4096, 4096, shortPiece}});
  std::vector<uint8_t> got(3 * 4096, 0xee);
  IOResult r = d->ReadSome(got, 0);
  ASSERT_TRUE(r.status);
  std::vector<uint8_t> want(3 * 4096, 0);
  std::fill(want.begin() + 4096, want.begin() + 4096 + 100, 7);
  EXPECT_EQ(got, want);
}

TEST(Disk, ReadErrorGivesBytesBeforeTheFailingPiece) {
  TwoPieces t;
  t.rb->failFrom = 0;
  t.rb->failTo = MiB;
  std::vector<uint8_t> got(6 * MiB);
  IOResult r = t.disk->ReadSome(got, 0);
  EXPECT_FALSE(r.status);
  // The failing piece begins at 4 MiB, so everything below it counts as read, zeros included.
  EXPECT_EQ(r.n, static_cast<size_t>(4 * MiB));
}

}  // namespace
}  // namespace quorvane::blockdev
