/*
 * Checks planLayout on disk records built in memory, with sizes in MiB so that the expected places
 * can be worked out by hand. The tests cover the usual Windows disk, the cases where nothing may
 * grow, the choice of the partition, and the limits set by GPT and MBR. The last test decodes a
 * disk description from JSON, the form in which such records arrive.
 */
#include "internal/engine/diskrestore/disk_layout.h"

#include <gtest/gtest.h>

using namespace quorvane::snapsource;


namespace quorvane::diskrestore {
namespace {

constexpr int64_t MiB = 1 << 20;
constexpr const char* kESP = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
constexpr const char* kMSR = "E3C9E316-0B5C-4DB8-817D-F92DF00215AE";
constexpr const char* kWinRE = "DE94BBA4-06D1-4D40-A16A-BFD50179D6AC";

// HiddenSectors is counted in 512-byte sectors here whatever sector size the disk is given later.
win::Partition gptPart(int n, int64_t offMiB, int64_t lenMiB, std::string type) {
  win::Partition p;
  p.Number = n;
  p.Offset = offMiB * MiB;
  p.Length = lenMiB * MiB;
  p.GPTType = std::move(type);
  p.HiddenSectors = static_cast<uint32_t>(p.Offset / 512);
  return p;
}
win::Partition mbrPart(int n, int64_t offMiB, int64_t lenMiB, uint8_t type) {
  win::Partition p;
  p.Number = n;
  p.Offset = offMiB * MiB;
  p.Length = lenMiB * MiB;
  p.MBRType = type;
  p.HiddenSectors = static_cast<uint32_t>(p.Offset / 512);
  return p;
}
// Takes the size in MiB, while planLayout wants its size in bytes.
win::Disk disk(std::string style, int64_t sizeMiB, std::vector<win::Partition> parts, int sector = 512) {
  win::Disk d;
  d.Style = std::move(style);
  d.Size = sizeMiB * MiB;
  d.LogicalSector = sector;
  d.Signature = 0x12345678;
  d.DiskID = "0F1D2C3B-4A59-4687-9A1B-C2D3E4F50617";
  d.Partitions = std::move(parts);
  return d;
}

// The usual Windows disk: system partition, reserved, Windows, recovery at
// the end, and the last MiB for the GPT backup.
win::Disk windowsDisk(int64_t sizeMiB = 205'518) {
  return disk("gpt", sizeMiB,
              {gptPart(1, 1, 100, kESP), gptPart(2, 101, 16, kMSR), gptPart(3, 117, 204'800, std::string(kBasicDataType)),
               gptPart(4, 204'917, 600, kWinRE)});
}

TEST(PlanLayout, GrowsTheWindowsPartitionAndMovesTheRecoveryToTheEnd) {
  LayoutPlan p = planLayout(windowsDisk(), 512'000 * MiB, true);
  EXPECT_FALSE(p.sameSize);
  EXPECT_FALSE(p.unchanged);
  EXPECT_EQ(p.lastEnd, 205'517 * MiB);
  ASSERT_EQ(p.disk.Partitions.size(), 4u);
  EXPECT_EQ(p.disk.Size, 512'000 * MiB);
  const auto& re = p.disk.Partitions[3];
  // The backup area takes the last MiB, so the end is 511,999 MiB; less the 600 MiB of the
  // recovery partition this gives 511,399. In sectors that is 511,399 * 2048 = 1,047,345,152.
  EXPECT_EQ(re.Offset, 511'399 * MiB);
  EXPECT_EQ(re.Length, 600 * MiB);
  EXPECT_EQ(re.HiddenSectors, 1'047'345'152u);
  const auto& win = p.disk.Partitions[2];
  EXPECT_EQ(win.Offset, 117 * MiB);
  // The room from 117 MiB up to the moved recovery partition: 511,399 - 117.
  EXPECT_EQ(win.Length, 511'282 * MiB);
  EXPECT_EQ(p.oldLength, 214'748'364'800);
  EXPECT_EQ(p.grownNumber, 3);
  EXPECT_EQ(p.grownIndex, 2);
  EXPECT_TRUE(p.grew());
  // What lies before the grown partition stays where it was.
  EXPECT_EQ(p.disk.Partitions[0], windowsDisk().Partitions[0]);
  EXPECT_EQ(p.disk.Partitions[1], windowsDisk().Partitions[1]);
  // Everything else of the record is the point's.
  EXPECT_EQ(p.disk.DiskID, windowsDisk().DiskID);
  EXPECT_EQ(p.disk.Style, "gpt");
}

// Cases in which nothing grows: every partition keeps its place and only
// the disk's size follows the destination.
TEST(PlanLayout, CasesWithoutGrowthKeepEveryPartitionInPlace) {
  struct Case {
    const char* name;
    win::Disk point;
    int64_t size;
    bool grow;
    bool sameSize;
  };
  win::Disk w = windowsDisk();
  // With 255 MiB more, the recovery partition would begin at 205,172 MiB and Windows could have
  // 205,055 MiB. That is a gain of 255 MiB, one below the least growth, so the moves already made
  // have to be dropped again. The extended partition stops the plan before a partition is chosen.
  const Case cases[] = {
      {"same size", w, w.Size, true, true},
      {"only 255 MiB larger", w, w.Size + 255 * MiB, true, false},
      {"growth not wanted", w, w.Size * 2, false, false},
      {"smaller but holds the partitions", w, w.Size - 100 * MiB, true, false},
      {"no data partition", disk("gpt", 1000, {gptPart(1, 1, 100, kESP), gptPart(2, 101, 800, kWinRE)}), 4000 * MiB,
       true, false},
      {"mbr with an extended partition",
       disk("mbr", 1000, {mbrPart(1, 1, 500, 7), mbrPart(2, 501, 400, 0x0F), mbrPart(5, 502, 399, 7)}), 4000 * MiB,
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LayoutPlan p = planLayout(c.point, c.size, c.grow);
    EXPECT_EQ(p.sameSize, c.sameSize);
    EXPECT_TRUE(p.unchanged);
    EXPECT_FALSE(p.grew());
    EXPECT_EQ(p.oldLength, 0);
    EXPECT_EQ(p.disk.Size, c.size);
    // Holds because these points list their partitions by offset already; the plan sorts them.
    EXPECT_EQ(p.disk.Partitions, c.point.Partitions);
    EXPECT_EQ(p.lastEnd, c.point.Partitions.back().Offset + c.point.Partitions.back().Length);
  }
}

TEST(PlanLayout, ChoosesTheGrowingPartition) {
  struct Case {
    const char* name;
    win::Disk point;
    int wantNumber;
  };
  // In the MBR case the partition of type 0x0C is three times as long, yet the one of type 7
  // grows, since the type is checked before the length.
  const Case cases[] = {
      {"equal lengths: the lowest offset",
       disk("gpt", 2000, {gptPart(1, 1, 500, std::string(kBasicDataType)), gptPart(2, 501, 500, std::string(kBasicDataType))}),
       1},
      {"the greatest length",
       disk("gpt", 2000, {gptPart(1, 1, 300, std::string(kBasicDataType)), gptPart(2, 301, 500, std::string(kBasicDataType))}),
       2},
      {"type in lower case",
       disk("gpt", 2000, {gptPart(1, 1, 100, kESP), gptPart(2, 101, 500, "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7")}), 2},
      {"mbr: only type 7 counts", disk("mbr", 2000, {mbrPart(1, 1, 300, 7), mbrPart(2, 301, 900, 0x0C)}), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LayoutPlan p = planLayout(c.point, 8000 * MiB, true);
    ASSERT_TRUE(p.grew());
    EXPECT_EQ(p.grownNumber, c.wantNumber);
    // grownIndex counts in the plan's sorted list, not in the point's.
    EXPECT_EQ(p.disk.Partitions[static_cast<size_t>(p.grownIndex)].Number, c.wantNumber);
  }
}

TEST(PlanLayout, GPTBackupAreaDependsOnTheSectorSize) {
  // 34 sectors of 512 bytes and 6 sectors of 4096 bytes.
  EXPECT_EQ(gptBackupBytes(512), 17'408);
  EXPECT_EQ(gptBackupBytes(4096), 24'576);
  // A destination whose size is a whole number of MiB loses its last MiB to
  // the backup area, whatever the sector size.
  for (int sector : {512, 4096}) {
    SCOPED_TRACE(sector);
    win::Disk d = disk("gpt", 1000, {gptPart(1, 1, 900, std::string(kBasicDataType))}, sector);
    LayoutPlan p = planLayout(d, 2000 * MiB, true);
    ASSERT_TRUE(p.grew());
    // Either backup area is far below one MiB, so rounding the end down from 2000 MiB gives 1999
    // in both rounds.
    EXPECT_EQ(p.disk.Partitions[0].Offset + p.disk.Partitions[0].Length, 1999 * MiB);
  }
  // The moved partition's hidden sectors count in the disk's sectors.
  win::Disk d = disk("gpt", 1000, {gptPart(1, 1, 800, std::string(kBasicDataType)), gptPart(2, 801, 100, kWinRE)}, 4096);
  LayoutPlan p = planLayout(d, 2000 * MiB, true);
  ASSERT_TRUE(p.grew());
  EXPECT_EQ(p.disk.Partitions[1].Offset, 1899 * MiB);
  // One MiB holds 256 sectors of 4096 bytes; with 512-byte sectors the factor would be 2048.
  EXPECT_EQ(p.disk.Partitions[1].HiddenSectors, 1899u * 256);
}

TEST(PlanLayout, MovedPartitionsKeepTheirOrderOnMiBBoundaries) {
  // Lengths that are not whole MiB take up the next whole MiB.
  win::Disk d = disk("gpt", 1000,
                     {gptPart(3, 300, 300, std::string(kBasicDataType)), gptPart(1, 1, 200, kESP),
                      gptPart(4, 600, 100, kWinRE), gptPart(5, 700, 50, kWinRE)});
  // The list is not sorted yet, so index 2 is partition 4. Its 100 MiB and 4096 bytes now need 101
  // MiB of room.
  d.Partitions[2].Length += 4096;
  LayoutPlan p = planLayout(d, 3000 * MiB, true);
  ASSERT_TRUE(p.grew());
  std::vector<int> order;
  for (auto& x : p.disk.Partitions) order.push_back(x.Number);
  EXPECT_EQ(order, (std::vector<int>{1, 3, 4, 5}));
  // Counted back from the end at 2999 MiB: partition 5 takes 50 and begins at 2949, partition 4
  // takes 101 and begins at 2848, and partition 3 grows from 300 up to there.
  EXPECT_EQ(p.disk.Partitions[3].Offset, (2999 - 50) * MiB);
  EXPECT_EQ(p.disk.Partitions[2].Offset, (2949 - 101) * MiB);
  EXPECT_EQ(p.disk.Partitions[2].Length, 100 * MiB + 4096);
  EXPECT_EQ(p.disk.Partitions[1].Length, (2848 - 300) * MiB);
  // Partition 3 was first in the point's list and is second once sorted by offset.
  EXPECT_EQ(p.grownIndex, 1);
  EXPECT_EQ(p.lastEnd, 750 * MiB);
}

TEST(PlanLayout, MBRGrowthStaysWithinThirtyTwoBitSectors) {
  // A 4 TiB destination for a small MBR disk: the table cannot address
  // more than 2^32 - 1 sectors, so the partitions end below 2 TiB.
  win::Disk d = disk("mbr", 10'000, {mbrPart(1, 1, 5000, 7), mbrPart(2, 5001, 500, 0x27)});
  // The end is cut to 2,097,151 MiB, the last whole MiB below 2 TiB. Partition 2 then begins at
  // 2,096,651 MiB; without the limit its start would lie near 4 TiB and not fit the table's 32
  // bits.
  LayoutPlan p = planLayout(d, int64_t{4} << 40, true);
  ASSERT_TRUE(p.grew());
  for (const auto& x : p.disk.Partitions) {
    EXPECT_LE((x.Offset + x.Length) / 512, int64_t{0xFFFFFFFF}) << x.Number;
  }
}

TEST(DiskInfo, DecodesTheDescriptionOfADisk) {
  // The stream keys are partition numbers written as JSON text, so "10" has to be found as the
  // number 10.
  auto j = base::ParseJson(R"({"content":"","os":"Windows 11 Pro 22631","domainController":true,"disks":[
    {"number":0,"style":"gpt","diskId":"0F1D2C3B-4A59-4687-9A1B-C2D3E4F50617","size":134217728,"logicalSector":512,
     "physicalSector":4096,"busType":17,"partitions":[{"number":1,"offset":1048576,"length":1048576}],
     "areas":[{"stream":"d0.a0","offset":0,"length":1048576}],
     "streams":{"1":{"stream":"d0.p1","source":"shadow","excluded":["pagefile.sys"],"used":5},
                "10":{"stream":"d0.p10","used":7}}}]})");
  ASSERT_TRUE(j);
  PointDescription info;
  ASSERT_TRUE(base::DecodeValue(*j, info));
  EXPECT_EQ(info.os, "Windows 11 Pro 22631");
  EXPECT_TRUE(info.domainController);
  ASSERT_EQ(info.disks.size(), 1u);
  const auto& d = info.disks[0];
  EXPECT_EQ(d.disk.Style, "gpt");
  ASSERT_EQ(d.areas.size(), 1u);
  EXPECT_EQ(d.areas[0].stream, "d0.a0");
  ASSERT_NE(d.streamOf(10), nullptr);
  EXPECT_EQ(d.streamOf(10)->stream, "d0.p10");
  EXPECT_EQ(d.streamOf(1)->excluded, std::vector<std::string>{"pagefile.sys"});
  // A partition without a saved stream gives a null pointer, which callers have to check.
  EXPECT_EQ(d.streamOf(2), nullptr);

  // The key "x" is no partition number, and one such key makes the decoding of the whole
  // description fail.
  auto bad = base::ParseJson(R"({"disks":[{"number":0,"style":"gpt","streams":{"x":{"stream":"s"}}}]})");
  PointDescription info2;
  EXPECT_FALSE(base::DecodeValue(*bad, info2));
}

}  // namespace
}  // namespace quorvane::diskrestore
