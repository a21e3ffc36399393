/*
 * Checks the choice of disks and the cutting of a disk into partitions and raw areas, on records
 * built in memory. The part helper makes the partitions, and each test passes its disks straight
 * to the functions of plan.h, so no image has to exist.
 */
#include "internal/image/win/plan.h"

#include <gtest/gtest.h>

namespace quorvane::win {
namespace {

constexpr int64_t MiB = 1 << 20;

// Vol is set only when letters or a GUID are given; otherwise the partition has no volume and can
// match neither a letter nor a shadow.
Partition part(int n, int64_t off, int64_t len, std::vector<std::string> letters = {}, std::string guid = "") {
  Partition p;
  p.Number = n;
  p.Offset = off;
  p.Length = len;
  if (!letters.empty() || !guid.empty()) p.Vol = Volume{guid, std::move(letters), "NTFS", ""};
  return p;
}

TEST(Plan, DiskMatches) {
  Disk d;
  d.Number = 1;
  d.System = true;
  d.Partitions = {part(1, MiB, MiB, {"C:\\", "D:\\Mount\\"})};
  // Numbers compare as text, so "disk01" is not disk 1. "D:" fails because only a folder below D:
  // is mounted here.
  struct {
    const char* source;
    bool want;
  } cases[] = {{"disk1", true}, {"DISK1", true}, {"disk01", false}, {"disk2", false}, {"system", true},
               {"SYSTEM", true}, {"c:", true},   {"C:", true},      {"D:", false},   {"C:\\", false},
               {"", false}};
  for (const auto& c : cases) EXPECT_EQ(diskMatches(c.source, d), c.want) << c.source;
  d.System = false;
  EXPECT_FALSE(diskMatches("system", d));
}

TEST(Plan, ChooseDisks) {
  Disk a, b;
  a.Number = 0;
  a.System = true;
  a.Partitions = {part(1, MiB, MiB, {"C:\\"})};
  b.Number = 3;
  auto [one, none] = chooseDisks({a, b}, {"C:", "system"});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(none, "");
  auto [two, missing] = chooseDisks({a, b}, {"disk3", "disk9", "disk0", "disk8"});
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].Number, 3);  // in the order first named
  EXPECT_EQ(two[1].Number, 0);
  EXPECT_EQ(missing, "disk9");
}

TEST(Plan, RawAreasPartitionsAndTotal) {
  Disk d;
  d.Number = 0;
  d.Size = 200 * MiB;
  // Out of offset order in the table, touching each other, 1 MiB short of the end.
  d.Partitions = {part(3, 117 * MiB, 82 * MiB, {"C:\\"}, "\\\\?\\Volume{ABC}\\"), part(1, MiB, 100 * MiB),
                  part(2, 101 * MiB, 16 * MiB)};
  // The key is lower case and the partition's GUID path is not, so a hit proves that the lookup
  // folds case.
  auto [plans, total] = planDisks({d}, {{"\\\\?\\volume{abc}\\", "\\\\?\\GLOBALROOT\\Device\\Shadow1"}});
  ASSERT_EQ(plans.size(), 1u);
  const auto& p = plans[0];
  // Partition 3 ends at 117 + 82 = 199 MiB, which is byte 208666624.
  EXPECT_EQ(p.areas, (std::vector<RawArea>{{"d0.a0", 0, MiB}, {"d0.a208666624", 199 * MiB, MiB}}));
  ASSERT_EQ(p.parts.size(), 3u);
  EXPECT_EQ(p.parts[0].stream, "d0.p1");
  EXPECT_EQ(p.parts[2].stream, "d0.p3");
  EXPECT_EQ(p.parts[2].shadow, "\\\\?\\GLOBALROOT\\Device\\Shadow1");
  EXPECT_EQ(p.parts[0].shadow, "");
  EXPECT_EQ(p.disk.Partitions[0].Number, 3);  // the record keeps its own order
  // Partitions of 100, 16 and 82 MiB and two gaps of 1 MiB add up to 200.
  EXPECT_EQ(total, d.Size);

  // Overlapping partitions: both in full, nothing between, the overlap twice.
  Disk o;
  o.Number = 1;
  o.Size = 10 * MiB;
  o.Partitions = {part(1, 0, 6 * MiB), part(2, 4 * MiB, 6 * MiB)};
  auto [op, ot] = planDisks({o}, {});
  EXPECT_TRUE(op[0].areas.empty());
  EXPECT_EQ(ot, 12 * MiB);

  Disk empty;
  empty.Number = 2;
  empty.Size = 5 * MiB;
  auto [ep, et] = planDisks({empty}, {});
  EXPECT_EQ(ep[0].areas, (std::vector<RawArea>{{"d2.a0", 0, 5 * MiB}}));
  EXPECT_EQ(et, 5 * MiB);
}

}  // namespace
}  // namespace quorvane::win
