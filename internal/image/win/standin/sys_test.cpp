// The stand-in's handles are as strict as Windows: whole sectors only,
// writes over a mounted file system only once it is locked or dismounted,
// no short writes at the end.
#include "internal/image/win/sys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/image/win/disk.h"
#include "internal/image/win/standin/shadow.h"
#include "internal/image/win/standin/testmachine.h"

namespace quorvane::win::sys {
namespace {

namespace testing = standin::testing;

const char* kDisk = "\\\\.\\PhysicalDrive0";
const char* kSystemVolume = "\\\\?\\Volume{1a000000-0000-4000-8000-000000000003}";
constexpr int64_t kSystemOffset = 104448 * 512;  // where the system volume lies on disk 0

// Success is 0, so a table can name it in the same column as the error codes.
uint32_t codeOf(const base::Result<size_t>& r) { return r ? 0 : ErrnoOf(r.error()); }

// For control codes that need neither input nor output, such as locking and dismounting.
uint32_t control(Handle h, uint32_t code) {
  uint32_t returned = 0;
  return DeviceIoControl(h, code, {}, {}, returned);
}

// A handle for one scope. Closing it also ends a lock or dismount made through it, so cases in a
// loop do not affect each other, even when an ASSERT leaves the test early.
struct Open {
  Handle h = kInvalidHandle;
  Open(const std::string& path, bool write) {
    auto r = CreateFile(path, kGenericRead | (write ? kGenericWrite : 0), 0);
    // EXPECT and not ASSERT, because ASSERT returns from the function and a constructor cannot use
    // it. After a failed open, h stays kInvalidHandle and the destructor leaves it alone.
    EXPECT_TRUE(r) << path << ": " << r.error().Message();
    if (r) h = *r;
  }
  ~Open() {
    if (h != kInvalidHandle) CloseHandle(h);
  }
};

// Runs the same reads on a disk, a volume and a shadow copy; the copy is made first because its
// device exists only from then on.
TEST(Handles, TransfersAreWholeSectors) {
  auto dir = testing::CopyMachine();
  testing::UseMachine(dir + "/machine.json");
  auto made = standin::shadow::Make({"C:\\"}, {GUIDBytes{0x51}});
  ASSERT_TRUE(made) << made.error().Message();
  // The refused cases put the offset off the sector, then the length, each with the other one
  // right: {256, 512} fails by its offset, {512, 513} by its length.
  struct Case {
    int64_t offset;
    size_t length;
    uint32_t want;
  } cases[] = {
      {0, 512, 0}, {1024, 4096, 0}, {1, 512, kErrorInvalidParameter}, {0, 100, kErrorInvalidParameter},
      {256, 512, kErrorInvalidParameter}, {512, 513, kErrorInvalidParameter},
  };
  for (const std::string& path : {std::string(kDisk), std::string(kSystemVolume), (*made)[0].device}) {
    Open o(path, false);
    for (const Case& c : cases) {
      std::vector<uint8_t> buf(c.length);
      EXPECT_EQ(codeOf(ReadAt(o.h, buf, c.offset)), c.want) << path << " at " << c.offset << " for " << c.length;
    }
  }
  // With the volume locked, a refusal cannot come from the mounted file system, so the expected
  // code must come from the alignment: first a length of 100, then an offset of 4097.
  Open w(kSystemVolume, true);
  ASSERT_EQ(control(w.h, FSCTL_LOCK_VOLUME), 0u);
  std::vector<uint8_t> odd(100);
  EXPECT_EQ(codeOf(WriteAt(w.h, odd, 4096)), kErrorInvalidParameter);
  EXPECT_EQ(codeOf(WriteAt(w.h, std::vector<uint8_t>(512), 4097)), kErrorInvalidParameter);
  ASSERT_TRUE(standin::shadow::Remove(GUIDBytes{0x51}));
}

// Windows refuses writes that would change a mounted file system behind its
// back: through the volume, or through the disk over the volume's sectors.
TEST(Handles, WritesOverAMountedVolumeNeedALockOrDismount) {
  auto dir = testing::CopyMachine();
  testing::UseMachine(dir + "/machine.json");
  constexpr int64_t kFree = 16 << 20;  // beyond what the file system uses
  struct Case {
    const char* what;
    bool throughDisk;
    uint32_t hold;  // 0, FSCTL_LOCK_VOLUME or FSCTL_DISMOUNT_VOLUME on a volume handle
    int64_t offset;
    uint32_t want;
  } cases[] = {
      {"volume, nothing held", false, 0, kFree, kErrorAccessDenied},
      {"volume, locked", false, FSCTL_LOCK_VOLUME, kFree, 0},
      {"volume, dismounted", false, FSCTL_DISMOUNT_VOLUME, kFree, 0},
      {"disk over the volume, nothing held", true, 0, kSystemOffset + kFree, kErrorAccessDenied},
      {"disk over the volume, locked", true, FSCTL_LOCK_VOLUME, kSystemOffset + kFree, 0},
      {"disk over the volume, dismounted", true, FSCTL_DISMOUNT_VOLUME, kSystemOffset + kFree, 0},
      {"disk outside every volume", true, 0, 40 * 512, 0},
  };
  // The block is 4096 bytes, so the last case writes bytes 20480 to 24575 of the disk, well before
  // the system volume at 53477376.
  std::vector<uint8_t> block(4096, 0x5A);
  for (const Case& c : cases) {
    // Opened in every case, also where nothing is held: an open handle alone must not permit the
    // write. It closes at the end of the round, and the next case starts with the volume mounted.
    Open vol(kSystemVolume, true);
    if (c.hold) {
      ASSERT_EQ(control(vol.h, c.hold), 0u) << c.what;
    }
    // For the disk cases the hold lies on vol and the write goes through another handle, which
    // shows that a hold counts for the whole process.
    Open target(c.throughDisk ? kDisk : kSystemVolume, true);
    const int64_t at = c.offset;
    EXPECT_EQ(codeOf(WriteAt(c.throughDisk ? target.h : vol.h, block, at)), c.want) << c.what;
  }
  // Once the handle that held the volume is closed, it is mounted again.
  {
    // The inner scope is the point: its end closes the handle and with it the dismount, before the
    // disk is written below.
    Open vol(kSystemVolume, true);
    ASSERT_EQ(control(vol.h, FSCTL_DISMOUNT_VOLUME), 0u);
  }
  Open disk(kDisk, true);
  EXPECT_EQ(codeOf(WriteAt(disk.h, block, kSystemOffset + kFree)), kErrorAccessDenied);
}

TEST(Handles, AWritePastTheEndFailsWhole) {
  auto dir = testing::CopyMachine();
  testing::UseMachine(dir + "/machine.json");
  for (const char* path : {kSystemVolume, kDisk}) {
    Open o(path, true);
    if (std::string(path) == kSystemVolume) {
      // The last write below must succeed, and on a mounted volume that takes a lock. The disk
      // gets none, so its final sector must lie outside every mounted volume.
      ASSERT_EQ(control(o.h, FSCTL_LOCK_VOLUME), 0u);
    }
    uint8_t lengthBytes[8];
    uint32_t returned = 0;
    ASSERT_EQ(DeviceIoControl(o.h, IOCTL_DISK_GET_LENGTH_INFO, {}, lengthBytes, returned), 0u);
    int64_t length = 0;
    // The length comes as little-endian bytes, so the loop starts at the highest one: 00 02
    // followed by zeros gives 2 << 8 | 0 = 512.
    for (int i = 7; i >= 0; i--) length = length << 8 | lengthBytes[i];
    std::vector<uint8_t> two(1024);
    // Half of these 1024 bytes would fit. A count of 512 would be a short write, so the whole
    // write must fail; at the very end nothing fits.
    EXPECT_EQ(codeOf(WriteAt(o.h, two, length - 512)), kErrorInvalidParameter) << path;
    EXPECT_EQ(codeOf(WriteAt(o.h, two, length)), kErrorInvalidParameter) << path;
    // The counterpart: one sector ending exactly at the length is still inside.
    auto last = WriteAt(o.h, std::span(two).first(512), length - 512);
    ASSERT_TRUE(last) << path << ": " << last.error().Message();
    EXPECT_EQ(*last, 512u);
  }
}


TEST(Environment, ReferencesExpandAsWindowsDoes) {
  auto dir = testing::TempFolder("qv-env-");
  // No disks are needed, only the Windows folder. SystemRoot and windir must give it whole,
  // SystemDrive its first two characters, "D:".
  testing::UseDescription(dir, {{"disks", base::Json::array()}, {"windows_dir", "D:\\Win"}});
  ::setenv("QV_ENV_TEST", "value", 1);
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"%SystemRoot%\\Temp", "D:\\Win\\Temp"},
      {"%windir%|%SYSTEMDRIVE%", "D:\\Win|D:"},
      {"%qv_env_test%", "value"},
      {"%undefined%\\x", "%undefined%\\x"},
      {"100%", "100%"},
      {"%%", "%%"},
      {"a%b%QV_ENV_TEST%", "a%bvalue"},  // the second "%" opens the next reference
      {"no references", "no references"},
  };
  for (const auto& c : cases) {
    auto r = ExpandEnvironment(c.in);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, c.out) << c.in;
  }
  ::unsetenv("QV_ENV_TEST");
}

TEST(Registry, ValuesOfAKeyInTheirOrder) {
  auto dir = testing::TempFolder("qv-reg-");
  testing::UseDescription(dir, {{"disks", base::Json::array()},
                                {"registry", {{"HKLM\\Software\\Test", {{"a", {"x", "y"}}, {"b", "t"}, {"c", 7}}}}}});
  // Asked for in another case than the description has it, so the match must ignore case.
  auto v = RegistryValues("hklm\\software\\TEST");
  ASSERT_TRUE(v) << v.error().Message();
  // The number under "c" counts too: a value of another type keeps its place in the list.
  ASSERT_EQ(v->size(), 3u);
  EXPECT_EQ((*v)[0].first, "a");
  EXPECT_EQ((*v)[0].second, base::Json({"x", "y"}));
  EXPECT_EQ((*v)[1].second, base::Json("t"));
  EXPECT_TRUE((*v)[2].second.is_null());  // a value of another type
  auto missing = RegistryValues("HKLM\\Software\\Other");
  ASSERT_FALSE(missing);
  EXPECT_EQ(ErrnoOf(missing.error()), kErrorFileNotFound);
}

}  // namespace
}  // namespace quorvane::win::sys
