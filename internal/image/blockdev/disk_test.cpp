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
  for (Case c : std::vector<Case>{{0, 10 * MiB},
                                  {0, MiB},
                                  {MiB - 7, 20},
                                  {2 * MiB - 3, 2 * MiB + 9},
                                  {5 * MiB, 5 * MiB},
                                  {4 * MiB + 123, 4097},
                                  {3 * MiB, 1}}) {
    std::vector<uint8_t> got(static_cast<size_t>(c.len), 0xee);
    IOResult r = t.disk->ReadAt(got, c.off);
    ASSERT_TRUE(r.status) << c.off;
    EXPECT_EQ(r.n, got.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin() + c.off)) << c.off << "+" << c.len;
  }
}

TEST(Disk, EndOfDiskRules) {
  TwoPieces t;
  std::vector<uint8_t> buf(8192, 0xee);
  IOResult r = t.disk->ReadAt(buf, 10 * MiB);
  EXPECT_EQ(r.n, 0u);
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().Is(ErrEndOfFile));
  // Cut short by the end: the bytes up to it and no error.
  r = t.disk->ReadAt(buf, 10 * MiB - 4096);
  EXPECT_TRUE(r.status);
  EXPECT_EQ(r.n, 4096u);
  EXPECT_FALSE(t.disk->ReadAt(buf, -1).status);
}

TEST(Disk, PieceWithoutReaderAndShortReaderReadAsZeros) {
  auto shortPiece = std::make_shared<MemReader>(std::vector<uint8_t>(100, 7));
  auto d = NewDisk(3 * 4096, {{0, 4096, nullptr}, {4096, 4096, shortPiece}});
  std::vector<uint8_t> got(3 * 4096, 0xee);
  IOResult r = d->ReadAt(got, 0);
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
  IOResult r = t.disk->ReadAt(got, 0);
  EXPECT_FALSE(r.status);
  EXPECT_EQ(r.n, static_cast<size_t>(4 * MiB));
}

}  // namespace
}  // namespace quorvane::blockdev
