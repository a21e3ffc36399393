#include "internal/engine/backup/backup.h"

#include <gtest/gtest.h>

#include <cstring>

#include "imagerepo/mem.h"
#include "internal/base/file.h"
#include "internal/engine/snapsource/point_description.h"
#include "internal/image/win/standin/testmachine.h"

using namespace quorvane::snapsource;


namespace quorvane::backup {
namespace {

TEST(Backup, PaceOfTheWriteLimit) {
  struct Case {
    int64_t mb, want;
  };
  // The result is in bytes and stops at 100 MiB: 250 and 100 both give 104857600, while 5 gives
  // 5242880. Zero and negative settings both come out as 0, so a negative rate never reaches the
  // caller.
  for (auto c : std::vector<Case>{{250, 100 << 20}, {100, 100 << 20}, {5, 5 << 20}, {0, 0}, {-4, 0}}) {
    EXPECT_EQ(paceOf(c.mb), c.want) << c.mb;
  }
}

TEST(Backup, PointNameIsUtc) {
  // 2026-12-27 23:59:59 UTC, whatever the local zone.
  auto t = base::FromUnixSeconds(1798415999);
  // One second before midnight makes a zone mistake visible: local time in a zone ahead of UTC
  // would already show the 28th.
  EXPECT_EQ(pointName(t, "3fa9"), "20261227_235959_3fa9");
}

TEST(Backup, LocalTimeTextHasAnOffset) {
  std::string t = localTimeText();
  // The value depends on the clock and zone, so only the shape is checked: 19 characters of date
  // and time, the sign at index 19, then hh:mm with its colon at 22.
  ASSERT_EQ(t.size(), 25u) << t;
  EXPECT_EQ(t[10], 'T');
  EXPECT_TRUE(t[19] == '+' || t[19] == '-') << t;
  EXPECT_EQ(t[22], ':');
}

TEST(Backup, DiskRecordOfTheDescription) {
  win::Disk d;
  d.Number = 0;
  d.Style = "mbr";
  d.Size = 100 << 20;
  std::map<int, SavedPartition> streams;
  for (int n : {1, 2, 10}) {
    streams[n].stream = "d0.p" + std::to_string(n);
    streams[n].source = "live";
    streams[n].used = n;
  }
  // Only stream 2 gets the optional parts, so stream 1 shows that ntfs, excluded and catalog are
  // left out when unset.
  streams[2].ntfs = win::NTFSInfo{};
  streams[2].ntfs->TotalClusters = 5;
  streams[2].ntfs->ClusterSize = 4096;
  streams[2].source = "shadow";
  streams[2].excluded = {"pagefile.sys"};
  streams[2].catalog = {std::string(64, 'a')};
  auto j = diskInfoJson({d, {}, streams});
  // With no areas the value is null, not an empty array, whereas missing streams give an empty
  // object.
  EXPECT_TRUE(j["areas"].is_null());
  std::vector<std::string> keys;
  for (auto it = j["streams"].begin(); it != j["streams"].end(); ++it) keys.push_back(it.key());
  // Partition numbers become text keys and sort as text, so 10 comes before 2.
  EXPECT_EQ(keys, (std::vector<std::string>{"1", "10", "2"}));
  EXPECT_EQ(base::JsonLine(j["streams"]["1"]), R"({"stream":"d0.p1","source":"live","used":1})");
  std::vector<std::string> order;
  for (auto it = j["streams"]["2"].begin(); it != j["streams"]["2"].end(); ++it) order.push_back(it.key());
  EXPECT_EQ(order, (std::vector<std::string>{"stream", "source", "ntfs", "excluded", "used", "catalog"}));
  // The disk's own keys come first, areas and streams last.
  std::vector<std::string> top;
  for (auto it = j.begin(); it != j.end(); ++it) top.push_back(it.key());
  // Stops the test here if keys are missing, since size() - 2 is unsigned and would wrap around on
  // a shorter list.
  ASSERT_GE(top.size(), 3u);
  EXPECT_EQ(top.front(), "number");
  EXPECT_EQ(top[top.size() - 2], "areas");
  EXPECT_EQ(top.back(), "streams");

  auto withAreas = diskInfoJson({d, {{"d0.a0", 0, 1 << 20}}, {}});
  EXPECT_EQ(base::JsonLine(withAreas["areas"]), R"([{"stream":"d0.a0","offset":0,"length":1048576}])");
  EXPECT_EQ(base::JsonLine(withAreas["streams"]), "{}");
}

TEST(Backup, DescriptionKeysInOrderAndLeftOutWhenEmpty) {
  PointDescription info;
  info.sources = {"disk0"};
  info.sourceBytes = 42;
  info.consistency = "crash";
  info.host = "a<b";
  info.os = "windows";
  info.firmware = "unknown";
  info.vssType = "copy";
  info.plugin = "1.0";
  info.createdHostTime = "2026-12-27T05:15:30+01:00";
  EXPECT_EQ(base::JsonLine(imageInfoJson(info)),
            R"({"sources":["disk0"],"sourceBytes":42,"consistency":"crash","host":"a\u003cb","os":"windows",)"
            R"("firmware":"unknown","vssType":"copy","disks":[],"blockSize":1048576,"plugin":"1.0",)"
            R"("createdHostTime":"2026-12-27T05:15:30+01:00"})");
  info.job = base::Json{{"id", "plan-1"}};
  info.writers.resize(2);
  info.writers[0].Name = "NTDS";
  info.writers[0].State = 1;
  info.writers[1].Name = "X";
  info.writers[1].Failed = true;
  info.writers[1].Result = "0x1";
  info.domainController = true;
  auto j = imageInfoJson(info);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"sources", "sourceBytes", "consistency", "job", "host", "os", "firmware",
                                            "vssType", "writers", "domainController", "disks", "blockSize", "plugin",
                                            "createdHostTime"}));
  // A writer's result appears only when it has one, while state and failed are written even at 0
  // and false.
  EXPECT_EQ(base::JsonLine(j["writers"]),
            R"([{"name":"NTDS","state":1,"failed":false},{"name":"X","state":0,"failed":true,"result":"0x1"}])");
}

// What the backup writes, the restore side reads back.
TEST(Backup, DescriptionReadsBackOnTheRestoreSide) {
  win::Disk d;
  d.Number = 2;
  d.Style = "gpt";
  d.Size = 64 << 20;
  win::Partition part;
  part.Number = 1;
  part.Offset = 1 << 20;
  part.Length = 32 << 20;
  d.Partitions = {part};
  std::map<int, SavedPartition> streams;
  streams[1].stream = "d2.p1";
  streams[1].source = "shadow";
  streams[1].excluded = {"pagefile.sys", "hiberfil.sys"};
  PointDescription info;
  info.os = "Windows 11 Pro 22631";
  info.firmware = "uefi";
  info.domainController = true;
  // The areas surround the partition on the 64 MiB disk: 0 to 1 MiB before it, and 33 to 64 MiB
  // after it, 33 << 20 being the 34603008 in the stream name.
  info.disks.push_back({d, {{"d2.a0", 0, 1 << 20}, {"d2.a34603008", 33 << 20, 31 << 20}}, streams});
  auto j = *base::ParseJson(base::JsonLine(imageInfoJson(info)));
  PointDescription read;
  ASSERT_TRUE(base::DecodeValue(j, read));
  EXPECT_EQ(read.os, info.os);
  EXPECT_EQ(read.firmware, "uefi");
  EXPECT_TRUE(read.domainController);
  ASSERT_EQ(read.disks.size(), 1u);
  EXPECT_EQ(read.disks[0].disk, d);
  ASSERT_EQ(read.disks[0].areas.size(), 2u);
  EXPECT_EQ(read.disks[0].areas[1].offset, 33 << 20);
  ASSERT_NE(read.disks[0].streamOf(1), nullptr);
  EXPECT_EQ(read.disks[0].streamOf(1)->excluded, streams[1].excluded);
}

TEST(Backup, WindowsVersionAndFirmwareFromTheMachine) {
  struct Case {
    base::Json values;  // of the CurrentVersion key; null: no key
    std::string firmware;
    std::string wantOs, wantFirmware;
  };
  const std::string key = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  // Name and build are trimmed and joined by one space, and either may stand alone without a stray
  // space. With no key at all the text is "windows". Firmware values other than the two known
  // here, even an empty one, read as "unknown".
  std::vector<Case> cases = {
      {{{"ProductName", " Windows 11 Home"}, {"CurrentBuildNumber", "22631 "}}, "uefi", "Windows 11 Home 22631", "uefi"},
      {{{"ProductName", "Windows 10 Pro"}}, "bios", "Windows 10 Pro", "bios"},
      {{{"CurrentBuildNumber", "19045"}}, "", "19045", "unknown"},
      {nullptr, "efi?", "windows", "unknown"},
  };
  for (const auto& c : cases) {
    std::string dir = standin::testing::TempFolder("qv-facts-");
    base::Json desc = {{"firmware", c.firmware}, {"registry", base::Json::object()}};
    if (!c.values.is_null()) desc["registry"][key] = c.values;
    // Must precede the two calls below, which take no arguments and answer from the description in
    // use.
    standin::testing::UseDescription(dir, desc);
    EXPECT_EQ(osVersion(), c.wantOs);
    EXPECT_EQ(firmware(), c.wantFirmware);
  }
}

}  // namespace
}  // namespace quorvane::backup

namespace quorvane::backup {
namespace {

TEST(Partition, LabelIsTheLetterElseTheStream) {
  win::PartPlan p;
  p.stream = "d0.p4";
  EXPECT_EQ(label(p), "d0.p4");
  // A volume without letters falls back to the stream name, just as no volume does.
  p.part.Vol = win::Volume{};
  EXPECT_EQ(label(p), "d0.p4");
  p.part.Vol->Letters = {"C:\\", "D:\\mnt\\"};
  EXPECT_EQ(label(p), "C:");
}

}  // namespace
}  // namespace quorvane::backup
