// A start test whose disk never paints a screen: the watch runs its whole
// time limit and the answer says the machine did not come up.
#include <gtest/gtest.h>

#include "internal/engine/starttest/boot_fixture_test.h"

namespace quorvane::starttest {
namespace {

TEST(BootTestLarge, ADiskThatNeverPaintsDoesNotBoot) {
  testing::BootComputer c;
  c.point("dark", ::quorvane::testing::BootDisk(::quorvane::testing::HaltingBootCode()), "Windows XP Professional 2600");
  auto params = c.params("dark");
  params["vm"] = {{"wait_minutes", 1}};
  auto a = c.run("boot_test", params);
  ASSERT_EQ(a.result["ok"], true) << a.result.dump().substr(0, 2000) << c.records();
  const auto& d = a.result["data"];
  EXPECT_EQ(d["booted"], false);
  EXPECT_FALSE(d.contains("boot_seconds"));
  EXPECT_FALSE(d.contains("stopped"));
  EXPECT_GE(d["total_seconds"].get<int64_t>(), 60);
  EXPECT_LT(d["screen_colours"].get<int64_t>(), 64);
  // The old Windows got the IDE disk and the old hardware profile.
  bool ide = false;
  for (const auto& l : base::Split(c.records(), "\n"))
    if (l.find("-device ide-hd,drive=d0,bootindex=0") != std::string::npos && l.find("-smp 1") != std::string::npos) ide = true;
  EXPECT_TRUE(ide) << c.records();
  EXPECT_EQ(c.leftovers(), std::vector<std::string>{});
  auto boot = base::ListFolder(c.dir + "/d/state/boot");
  ASSERT_TRUE(boot);
  EXPECT_TRUE(boot->empty());
}

}  // namespace
}  // namespace quorvane::starttest
