#include "internal/engine/snapsource/device_source.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/image/win/device.h"
#include "internal/image/win/standin/testmachine.h"

namespace quorvane::snapsource {
namespace {

TEST(DeviceSource, ReadsAnyRangeOfASectorDevice) {
  standin::testing::UseMachine();
  auto dev = win::OpenDevice("\\\\.\\PhysicalDrive0", false);
  ASSERT_TRUE(dev) << dev.error().Message();
  std::string image = *base::ReadFile(standin::testing::MachineDir() + "/gpt.img");
  DeviceSource src(**dev, 512);
  struct Case {
    int64_t offset, length;
  };
  // The first and last ranges are aligned and skip the temporary buffer. The others are widened:
  // {1, 1000} becomes bytes 0 to 1024.
  for (auto c : std::vector<Case>{{0, 512}, {1, 1000}, {511, 2}, {4095, 10000}, {1 << 20, 1 << 20}}) {
    std::vector<uint8_t> buf(static_cast<size_t>(c.length));
    ASSERT_TRUE(src.ReadAt(buf, c.offset)) << c.offset;
    EXPECT_EQ(0, std::memcmp(buf.data(), image.data() + c.offset, buf.size())) << c.offset;
  }
  std::vector<uint8_t> past(1024);
  // Half of this range exists, yet a partial read must not count as success.
  EXPECT_FALSE(src.ReadAt(past, static_cast<int64_t>(image.size()) - 512)) << "a read past the end fails";
  EXPECT_FALSE(src.ReadAt(past, -1));
}

}  // namespace
}  // namespace quorvane::snapsource
