#include "internal/base/reader_at.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace quorvane::base {
namespace {

std::vector<uint8_t> Counting(size_t n) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), uint8_t{1});
  return v;
}

TEST(ReaderAt, BytesReaderAtKeepsTheContract) {
  const auto data = Counting(100);
  BytesReaderAt r(data);
  struct Case {
    int64_t off;
    size_t len;
    size_t want;  // the count; 0 with end means ErrEndOfData
    bool end;
  };
  const Case cases[] = {
      {0, 10, 10, false},  {95, 10, 5, false}, {99, 1, 1, false},  {100, 1, 0, true},
      {150, 4, 0, true},   {-1, 4, 0, true},   {100, 0, 0, false}, {0, 100, 100, false},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> buf(c.len);
    auto got = r.ReadAt(buf, c.off);
    if (c.end) {
      ASSERT_FALSE(got.has_value()) << "offset " << c.off;
      EXPECT_TRUE(got.error().IsExactly(ErrEndOfData)) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << "offset " << c.off << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << "offset " << c.off;
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + static_cast<long>(*got), data.begin() + c.off));
  }
}

// Hands out at most `step` bytes a call, as a network source may; or, with
// `lie`, claims 0 bytes without saying the data ended.
class Trickle final : public ReaderAt {
 public:
  Trickle(std::span<const uint8_t> d, size_t step, bool lie = false) : inner_(d), step_(step), lie_(lie) {}
  Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t offset) const override {
    if (lie_ && offset > 0) return size_t{0};
    return inner_.ReadAt(buf.first(std::min(buf.size(), step_)), offset);
  }

 private:
  BytesReaderAt inner_;
  size_t step_;
  bool lie_;
};

TEST(ReaderAt, ReadFullReadsOnOverShortCountsAndEndsWithTheSentinel) {
  const auto data = Counting(64);
  Trickle slow(data, 7);
  std::vector<uint8_t> buf(40);
  ASSERT_TRUE(ReadFull(slow, buf, 10));
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), data.begin() + 10));

  auto cut = ReadFull(slow, buf, 30);  // the data ends 6 bytes early
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().IsExactly(ErrEndOfData));

  auto past = ReadFull(slow, buf, 64);
  ASSERT_FALSE(past.has_value());
  EXPECT_TRUE(past.error().IsExactly(ErrEndOfData));

  Trickle liar(data, 4, true);
  auto stuck = ReadFull(liar, buf, 0);
  ASSERT_FALSE(stuck.has_value()) << "a source that places nothing ends the read instead of looping";
  EXPECT_TRUE(stuck.error().IsExactly(ErrEndOfData));

  EXPECT_TRUE(ReadFull(slow, std::span<uint8_t>{}, 64)) << "an empty range needs no data";
}

}  // namespace
}  // namespace quorvane::base
