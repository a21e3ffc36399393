// The block table at its real sizes: 2^21 records in memory, one more in a
// file, and a full overflow map of 2^20 entries merged in.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "imagerepo/blocktable.h"
#include "imagerepo/testutil.h"

namespace quorvane::imagerepo {
namespace {

ID randomID(std::mt19937_64& rng) { return testutil::RandomID(rng); }

TEST(BlockTableLarge, FullScale) {
  for (size_t n : {size_t{1} << 21, (size_t{1} << 21) + 1}) {
    testutil::TempFolder tmp;
    TableLimits l;
    l.tempDir = tmp.path;
    BlockTable t(l);
    std::map<ID, Loc> oracle;
    std::mt19937_64 rng(n);
    {
      TableBuilder b(t);
      for (size_t i = 0; i < n; ++i) {
        ID id = randomID(rng);
        Loc loc{std::string(32, "0123456789abcdef"[i % 16]), static_cast<uint32_t>(i), 4130, 1};
        b.add(loc.Pack, loc.Offset, loc.Length, loc.Kind, id);
        oracle.emplace(id, loc);
      }
      ASSERT_TRUE(b.finish());
    }
    EXPECT_EQ(t.spilled(), n > (size_t{1} << 21));
    EXPECT_EQ(t.bits(), 17);
    EXPECT_EQ(t.len(), n);
    for (const auto& [id, loc] : oracle) ASSERT_EQ(t.lookup(id), loc);

    // A full overflow map merges on its 2^20th entry.
    for (size_t i = 0; i < (size_t{1} << 20); ++i) {
      ID id = randomID(rng);
      Loc loc{std::string(32, 'e'), static_cast<uint32_t>(i), 100, 2};
      ASSERT_TRUE(t.insert(loc.Pack, loc.Offset, loc.Length, loc.Kind, id));
      oracle.emplace(id, loc);
    }
    EXPECT_EQ(t.extraSize(), 0u);
    EXPECT_TRUE(t.spilled());
    EXPECT_EQ(t.len(), oracle.size());
    size_t i = 0;
    for (const auto& [id, loc] : oracle) {
      if (++i % 7 == 0) {
        ASSERT_EQ(t.lookup(id), loc);
      }
    }
    for (int k = 0; k < 1000; ++k) EXPECT_FALSE(t.lookup(randomID(rng)));
  }
}

}  // namespace
}  // namespace quorvane::imagerepo
