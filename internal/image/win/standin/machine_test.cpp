#include "internal/image/win/standin/machine.h"

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/image/win/standin/testmachine.h"
#include "internal/base/winpath.h"
#include "tests/support/env_guard.h"

namespace quorvane::standin::machine {
namespace {

namespace winpath = base::winpath;

TEST(Machine, FoldersFillTheDriveMap) {
  auto dir = *base::MakeTempDir("qv-machine-");
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/machine.json", R"({"folders":{"D:":"d","\\\\nas\\share":"/srv/nas"}})"));
  quorvane::testing::EnvGuard env;
  env.Put("QUORVANE_MACHINE", dir + "/machine.json");
  winpath::ClearRoots();
  ASSERT_TRUE(MapRoots());
  EXPECT_EQ(*winpath::ToLocal("D:\\x"), dir + "/d/x");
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

// The test machine's system volume and ESP hold what the engine's tests
// lean on; the ntfs-3g tools and mtools are the oracle.
TEST(TestMachine, VolumesHoldFilesOfEveryKind) {
  const std::string& dir = testing::MachineDir();
  std::string part = testing::TempFolder("qv-part-") + "/sys.part";
  testing::Run({"dd", "if=" + dir + "/gpt.img", "of=" + part, "bs=512", "skip=104448", "count=114688", "status=none"});
  struct {
    const char* path;
    const char* has;
  } files[] = {
      {"/Users/doc.txt", "Dumping attribute $DATA"},
      {"/sparse.bin", "SPARSE_FILE"},
      {"/Compressed/text.txt", "COMPRESSED"},
      {"/streams.txt", "Attribute name:\t\t 'big'"},
      {"/pagefile.sys", "Data size:\t\t 4194304"},
      {"/hiberfil.sys", "Data size:\t\t 3145728"},
      {"/Temp/sub/x.tmp", "Dumping attribute $DATA"},
  };
  for (const auto& f : files) {
    std::string info = testing::Run({"ntfsinfo", "-v", "-F", f.path, part});
    EXPECT_NE(info.find(f.has), std::string::npos) << f.path << ":\n" << info;
  }
  std::string svi = testing::Run({"ntfsls", "-p", "/System Volume Information", part});
  EXPECT_NE(svi.find("{3808876b-c176-4e48-b7ae-04046e6cc752}"), std::string::npos) << svi;
  std::string esp = testing::Run({"mdir", "-b", "-i", dir + "/gpt.img@@1M", "::/EFI/Boot"});
  EXPECT_NE(esp.find("bootx64.efi"), std::string::npos) << esp;
}

}  // namespace
}  // namespace quorvane::standin::machine
