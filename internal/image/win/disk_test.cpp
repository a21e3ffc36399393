#include "internal/image/win/disk.h"

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/image/win/standin/testmachine.h"
#include "tests/support/env_guard.h"

namespace quorvane::win {
namespace testing = standin::testing;
namespace {

base::Json disksJson(const std::vector<Disk>& disks) {
  base::Json j = base::Json::array();
  for (const auto& d : disks) {
    base::Json k;
    to_json(k, d);
    j.push_back(k);
  }
  return j;
}

// Disk 0 is a GPT image (ESP, MSR, NTFS system volume, recovery volume),
// disk 1 is missing, disk 2 an MBR image with two logical drives.
TEST(Disks, MachineOfGptAndMbrImagesEqualsTheReviewedRecord) {
  testing::UseMachine();
  auto disks = Disks();
  ASSERT_TRUE(disks) << disks.error().Message();
  auto golden = base::ReadFile(std::string(QUORVANE_SOURCE_DIR) + "/internal/image/win/testdata/disks.golden.json");
  ASSERT_TRUE(golden);
  auto want = base::ParseJson(*golden);
  ASSERT_TRUE(want);
  EXPECT_EQ(disksJson(*disks), *want) << disksJson(*disks).dump(2);

  // The JSON form reads back into the same records.
  std::vector<Disk> back;
  ASSERT_TRUE(base::DecodeValue(*want, back));
  EXPECT_EQ(back, *disks);
}

TEST(Machine, RegistryValues) {
  testing::UseMachine();
  auto v = sys::RegistryValue("hklm\\system\\currentcontrolset\\control\\session manager\\memory management",
                              "pagingfiles");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(*v, base::Json::array({"C:\\pagefile.sys 0 0"}));
  auto missing = sys::RegistryValue("HKLM\\SOFTWARE", "Nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(ErrnoOf(missing.error()), kErrorFileNotFound);
}

TEST(Disks, WithoutMachineNoDiskCanBeRead) {
  quorvane::testing::EnvGuard env;
  env.Put("QUORVANE_MACHINE", std::nullopt);
  auto disks = Disks();
  ASSERT_FALSE(disks);
  EXPECT_EQ(disks.error().Message(), "win: no disk could be read (administrator rights?)");
}

TEST(Disks, RawDiskManyPartitionsAndStorageSpaceBus) {
  std::string dir = testing::TempFolder("qv-disks-");
  // A blank disk, and a GPT disk with 20 partitions: its layout does not fit
  // the first buffer of 16 entries.
  testing::Run({"truncate", "-s", "16M", dir + "/blank.img"});
  testing::Run({"truncate", "-s", "64M", dir + "/many.img"});
  std::vector<std::string> argv = {"sgdisk", "-o"};
  for (int i = 1; i <= 20; i++) {
    argv.push_back("-n");
    argv.push_back(std::to_string(i) + ":0:+1M");
  }
  argv.push_back(dir + "/many.img");
  testing::Run(argv);
  testing::UseDescription(dir, {{"disks",
                                  {{{"number", 0}, {"image", "blank.img"}, {"bus_type", 16}},
                                   {{"number", 63}, {"image", "many.img"}},
                                   {{"number", 64}, {"image", "many.img"}}}}});
  auto disks = Disks();
  ASSERT_TRUE(disks) << disks.error().Message();
  ASSERT_EQ(disks->size(), 2u);  // numbers above 63 are never seen
  const Disk& blank = (*disks)[0];
  EXPECT_EQ(blank.Style, "raw");
  EXPECT_EQ(blank.Unsupported, "storage space");
  base::Json j;
  to_json(j, blank);
  EXPECT_TRUE(j.at("partitions").is_null());
  const Disk& many = (*disks)[1];
  EXPECT_EQ(many.Number, 63);
  ASSERT_EQ(many.Partitions.size(), 20u);
  EXPECT_EQ(many.Partitions[19].Number, 20);
  EXPECT_EQ(many.Partitions[19].Offset, (2048 + 19 * 2048) * 512LL);
}

// What the partition types and the bus type make of a disk: roles of its
// partitions and the reason it cannot be imaged (the last one set wins:
// entries in table order, then the bus type).
TEST(Disks, RolesAndUnsupportedKinds) {
  const std::string kSpaces = "E75CAF8F-F680-4CEE-AFA3-B001E56EFC2D";
  const std::string kLdmMeta = "5808C8AA-7E8F-42E0-85D2-E1E90434CFB3";
  const std::string kLdmData = "AF9B60A0-1431-4F62-BC68-3311714A69AD";
  struct Case {
    std::string name;
    std::vector<std::string> gptTypes;  // sgdisk type per partition, or
    std::string mbrTable;               // an sfdisk script
    base::Json extra;                   // more keys of the disk's description
    std::string unsupported;
    std::vector<std::string> roles;
    int logicalSector = 512;
    int physicalSector = 512;
  };
  const Case cases[] = {
      {"gpt-roles", {"EF00", "0C01", "0700", "2700"}, "", {}, "", {"esp", "msr", "", "winre"}},
      {"gpt-spaces", {"0700", kSpaces}, "", {}, "storage space", {"", ""}},
      {"gpt-ldm", {kLdmMeta, kLdmData}, "", {}, "dynamic disk", {"", ""}},
      {"gpt-ldm-then-spaces", {kLdmMeta, kSpaces}, "", {}, "storage space", {"", ""}},
      {"gpt-spaces-then-ldm", {kSpaces, kLdmData}, "", {}, "dynamic disk", {"", ""}},
      {"gpt-ldm-on-spaces-bus", {kLdmMeta}, "", {{"bus_type", "spaces"}}, "storage space", {""}},
      // An MBR disk never gets the roles of the GPT types; the extended
      // container (0x0F) is not listed, its logical drive is.
      {"mbr-kinds", {}, "start=2048, size=2048, type=ef\\nstart=4096, size=8192, type=f\\nstart=6144, size=2048, type=27\\n",
       {}, "", {"", "winre"}},
      {"mbr-dynamic", {}, "start=2048, size=2048, type=7\\nstart=4096, size=2048, type=42\\n", {}, "dynamic disk",
       {"", ""}},
      // A device that reports no sector size anywhere.
      {"mbr-no-sector-size", {}, "start=2048, size=2048, type=7\\n", {{"logical_sector", 0}}, "", {""}, 512, 0},
  };
  std::string dir = testing::TempFolder("qv-kinds-");
  base::Json descs = base::Json::array();
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    std::string img = dir + "/" + c.name + ".img";
    testing::Run({"truncate", "-s", "16M", img});
    if (!c.gptTypes.empty()) {
      std::vector<std::string> argv = {"sgdisk", "-o"};
      for (size_t k = 0; k < c.gptTypes.size(); k++) {
        std::string n = std::to_string(k + 1);
        argv.insert(argv.end(), {"-n", n + ":0:+1M", "-t", n + ":" + c.gptTypes[k]});
      }
      argv.push_back(img);
      testing::Run(argv);
    } else {
      testing::Run({"bash", "-c", "printf 'label: dos\\nunit: sectors\\n" + c.mbrTable + "' | sfdisk -q " + img});
    }
    base::Json d = {{"number", i}, {"image", c.name + ".img"}};
    if (c.extra.is_object()) d.update(c.extra);
    descs.push_back(d);
  }
  testing::UseDescription(dir, {{"disks", descs}});
  auto disks = Disks();
  ASSERT_TRUE(disks) << disks.error().Message();
  ASSERT_EQ(disks->size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    const Disk& d = (*disks)[i];
    EXPECT_EQ(d.Unsupported, c.unsupported) << c.name;
    std::vector<std::string> roles;
    for (const auto& p : d.Partitions) roles.push_back(p.Role);
    EXPECT_EQ(roles, c.roles) << c.name;
    EXPECT_EQ(d.LogicalSector, c.logicalSector) << c.name;
    EXPECT_EQ(d.PhysicalSector, c.physicalSector) << c.name;
  }
}

TEST(GUID, TextForms) {
  auto g = parseGUID("{de94bba4-06d1-4d40-a16a-bfd50179d6ac}");
  ASSERT_TRUE(g);
  EXPECT_EQ(guidText(*g), "DE94BBA4-06D1-4D40-A16A-BFD50179D6AC");
  EXPECT_EQ((*g)[0], 0xA4);  // first group stored little-endian
  EXPECT_EQ((*g)[8], 0xA1);  // fourth group in order

  auto rec = ParseGUID("DE94BBA4-06D1-4D40-A16A-BFD50179D6AC");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Data1, 0xDE94BBA4u);
  EXPECT_EQ(rec->Data2, 0x06D1);
  EXPECT_EQ(GUIDString(*rec), "{DE94BBA4-06D1-4D40-A16A-BFD50179D6AC}");
  EXPECT_EQ(ParseGUID(GUIDString(*rec)).value(), *rec);

  struct Bad {
    const char* text;
    const char* err;
  } bad[] = {
      {"{DE94BBA4-06D1-4D40-A16ABFD50179D6AC}", "not a GUID: DE94BBA4-06D1-4D40-A16ABFD50179D6AC"},
      {"DE94BBA4-06D1-4D40-A16A", "not a GUID: DE94BBA4-06D1-4D40-A16A"},
      {"XE94BBA4-06D1-4D40-A16A-BFD50179D6AC", "base: invalid hex text"},
  };
  for (const auto& b : bad) {
    auto r = parseGUID(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().Message(), b.err);
  }
}

TEST(Ioctl, GrowsFourfoldWhileTheBufferIsTooSmall) {
  testing::UseMachine();
  auto h = openDevice("\\\\.\\PhysicalDrive0", false);
  ASSERT_TRUE(h);
  // 4 GPT entries need 48 + 4*144 = 624 bytes: 100 -> 400 -> 1600.
  IoctlResult r = ioctl(h->Get(), IOCTL_DISK_GET_DRIVE_LAYOUT_EX, {}, 100);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out.size(), 624u);
  // A size of 0 is never grown.
  r = ioctl(h->Get(), IOCTL_DISK_GET_DRIVE_LAYOUT_EX, {}, 0);
  EXPECT_EQ(r.err, kErrorInsufficientBuffer);
  EXPECT_TRUE(r.out.empty());
}

}  // namespace
}  // namespace quorvane::win
