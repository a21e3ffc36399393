/*
 * Checks MapRoots through the public path lookup, once with a description in a temporary folder
 * and once without any. The drive map outlives a single test, so each test clears it before
 * mapping.
 */
#include "internal/image/win/standin/machine.h"

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/winpath.h"
#include "tests/support/env_guard.h"

namespace quorvane::standin::machine {
namespace {

namespace winpath = base::winpath;

TEST(Machine, FoldersFillTheDriveMap) {
  auto dir = *base::MakeTempDir("qv-machine-");
  // After JSON unescaping the second key is \\nas\share; its folder is absolute, while "d" is
  // relative to the description.
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/machine.json", R"({"folders":{"D:":"d","\\\\nas\\share":"/srv/nas"}})"));
  quorvane::testing::EnvGuard env;
  env.Put("QUORVANE_MACHINE", dir + "/machine.json");
  winpath::ClearRoots();
  ASSERT_TRUE(MapRoots());
  EXPECT_EQ(*winpath::ToLocal("D:\\x"), dir + "/d/x");
  // The host is written in capitals here to show that shares match regardless of case.
  EXPECT_EQ(*winpath::ToLocal("\\\\NAS\\share\\y"), "/srv/nas/y");
  winpath::ClearRoots();
  ASSERT_TRUE(base::RemoveAll(dir));
}

TEST(Machine, NoDescriptionMapsNothing) {
  quorvane::testing::EnvGuard env;
  env.Put("QUORVANE_MACHINE", std::nullopt);
  winpath::ClearRoots();
  ASSERT_TRUE(MapRoots());
  EXPECT_TRUE(winpath::ToLocal("D:\\x").error().Is(winpath::ErrUnmapped));
}

}  // namespace
}  // namespace quorvane::standin::machine
