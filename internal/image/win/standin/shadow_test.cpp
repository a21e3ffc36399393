#include "internal/image/win/standin/shadow.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/file.h"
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

}  // namespace
}  // namespace quorvane::standin::shadow
