#include "internal/image/win/standin/shadow.h"

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/image/win/sys.h"
#include "internal/image/win/standin/testmachine.h"

namespace quorvane::standin::shadow {
namespace {

int deviceNumber(const std::string& device) {
  return std::stoi(device.substr(device.find("ShadowCopy") + 10));
}

// A deleted copy's number is never handed out again, also not once the
// copy with the highest number is gone.
TEST(Shadow, DeviceNumbersOnlyCountUp) {
  auto dir = testing::CopyMachine();
  testing::UseMachine(dir + "/machine.json");
  std::vector<int> numbers;
  for (uint8_t i = 1; i <= 3; i++) {
    auto made = Make({"C:\\"}, {win::GUIDBytes{i}});
    ASSERT_TRUE(made) << made.error().Message();
    numbers.push_back(deviceNumber((*made)[0].device));
    ASSERT_TRUE(Remove(win::GUIDBytes{i}));
  }
  EXPECT_LT(numbers[0], numbers[1]);
  EXPECT_LT(numbers[1], numbers[2]);
}

TEST(Shadow, CopyRangeKeepsTheBytesAndFailsOnAReadError) {
  auto dir = testing::TempFolder("qv-copy-");
  std::string data(3 << 20, '\0');
  for (size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>('a' + i / 4096 % 26);
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/from", data, 0600));
  ASSERT_TRUE(CopyRange(dir + "/from", 4096, 2 << 20, dir + "/to"));
  EXPECT_EQ(base::ReadFile(dir + "/to").value(), data.substr(4096, 2 << 20));
  // The memory of this process at address 0 is not mapped: reading it fails
  // with an I/O error, which must fail the copy, not leave zeros.
  auto bad = CopyRange("/proc/self/mem", 0, 1 << 20, dir + "/bad");
  ASSERT_FALSE(bad);
}

// A test's change of a copy shows only after a read has covered its
// bytes once, and then in every later read.
TEST(Shadow, AChangeShowsOnceTheBackupReadTheBytes) {
  auto dir = testing::CopyMachine();
  testing::UseMachine(dir + "/machine.json");
  auto made = Make({"C:\\"}, {win::GUIDBytes{9}});
  ASSERT_TRUE(made) << made.error().Message();
  auto desc = *base::ParseJson(*base::ReadFile(dir + "/machine.json"));
  desc["shadow_changes"] = {{{"volume", "1a000000-0000-4000-8000-000000000003"}, {"offset", 8192 + 16}, {"hex", "c0ffee"}}};
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/machine.json", desc.dump()));
  auto h = win::sys::CreateFile((*made)[0].device, win::sys::kGenericRead, 0);
  ASSERT_TRUE(h) << h.error().Message();
  auto at = [&](int64_t offset, size_t n) {
    std::vector<uint8_t> b(n);
    auto got = win::sys::ReadAt(*h, b, offset);
    EXPECT_TRUE(got && *got == n);
    return b;
  };
  // Reads beside the bytes change nothing; the first covering read still
  // sees the copy as made, every later one the change.
  (void)at(0, 8192);
  (void)at(8192 + 512, 4096);
  const auto made1 = at(8192, 512);
  const auto later = at(8192, 512);
  EXPECT_EQ(std::vector<uint8_t>(later.begin() + 16, later.begin() + 19), (std::vector<uint8_t>{0xc0, 0xff, 0xee}));
  EXPECT_NE(made1, later);
  EXPECT_TRUE(std::equal(later.begin(), later.begin() + 16, made1.begin()));
  EXPECT_TRUE(std::equal(later.begin() + 19, later.end(), made1.begin() + 19));
  EXPECT_EQ(at(8192, 512), later);
  win::sys::CloseHandle(*h);
  ASSERT_TRUE(Remove(win::GUIDBytes{9}));
}

// Opened without buffering, the copy's device reads past the cache, as the
// backup reads it: only into sector-aligned memory, with the same bytes as
// through the cache, a test's change of the copy included.
TEST(Shadow, WithoutBufferingTheCopyReadsTheSameBytesIntoAlignedMemory) {
  auto dir = testing::CopyMachine();
  testing::UseMachine(dir + "/machine.json");
  auto made = Make({"C:\\"}, {win::GUIDBytes{10}});
  ASSERT_TRUE(made) << made.error().Message();
  auto desc = *base::ParseJson(*base::ReadFile(dir + "/machine.json"));
  desc["shadow_changes"] = {{{"volume", "1a000000-0000-4000-8000-000000000003"}, {"offset", 4096 + 8}, {"hex", "beef"}}};
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/machine.json", desc.dump()));
  auto cached = win::sys::CreateFile((*made)[0].device, win::sys::kGenericRead, 0);
  auto direct = win::sys::CreateFile((*made)[0].device, win::sys::kGenericRead, win::sys::kFlagNoBuffering);
  ASSERT_TRUE(cached && direct);
  // This library sits below the device layer's aligned buffers: align by hand.
  std::vector<uint8_t> memory((1 << 20) + 4096);
  void* at = memory.data();
  size_t room = memory.size();
  std::span<uint8_t> a(static_cast<uint8_t*>(std::align(4096, 1 << 20, at, room)), 1 << 20);
  std::vector<uint8_t> b(1 << 20);
  // The first read covering the change brings it; from then on both see it.
  ASSERT_EQ(win::sys::ReadAt(*direct, a, 0).value(), a.size());
  EXPECT_NE(a[4096 + 8], 0xbe);
  ASSERT_EQ(win::sys::ReadAt(*direct, a, 0).value(), a.size());
  ASSERT_EQ(win::sys::ReadAt(*cached, b, 0).value(), b.size());
  EXPECT_TRUE(std::equal(b.begin(), b.end(), a.begin()));
  EXPECT_EQ(a[4096 + 8], 0xbe);
  // Memory off the sector is refused, as Windows refuses it.
  auto off = win::sys::ReadAt(*direct, a.subspan(8, 4096), 0);
  ASSERT_FALSE(off);
  EXPECT_EQ(win::ErrnoOf(off.error()), win::kErrorInvalidParameter);
  win::sys::CloseHandle(*cached);
  win::sys::CloseHandle(*direct);
  ASSERT_TRUE(Remove(win::GUIDBytes{10}));
}

}  // namespace
}  // namespace quorvane::standin::shadow
