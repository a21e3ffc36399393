/*
 * Checks path cleaning, splitting and comparison as text, then the lookup of mapped roots. No file
 * is opened, so the local folders named here need not exist.
 */
#include "internal/base/winpath.h"

#include <gtest/gtest.h>

namespace quorvane::base::winpath {
namespace {

TEST(WinPath, CleanAndVolume) {
  struct Case {
    const char* in;
    const char* clean;
    const char* vol;
  } cases[] = {
      {"C:\\Users\\x\\", "C:\\Users\\x", "C:"},
      {"C:/Users//x/./y/..", "C:\\Users\\x", "C:"},
      {"C:\\..\\..", "C:\\", "C:"},
      {"C:", "C:", "C:"},
      {"\\\\nas\\share\\dir\\..\\f", "\\\\nas\\share\\f", "\\\\nas\\share"},
      {"\\\\nas\\share", "\\\\nas\\share", "\\\\nas\\share"},
      {"//nas/share/a", "\\\\nas\\share\\a", "\\\\nas\\share"},
      {"a\\..\\..\\b", "..\\b", ""},
      {"", ".", ""},
  };
  // Each input goes through both functions, since Clean cuts the volume off by the length
  // VolumeName returns.
  for (auto& c : cases) {
    EXPECT_EQ(Clean(c.in), c.clean) << c.in;
    EXPECT_EQ(VolumeName(c.in), c.vol) << c.in;
  }
}

TEST(WinPath, SplitJoinAndCompare) {
  EXPECT_EQ(Join({"C:\\", "Users", "x"}), "C:\\Users\\x");
  EXPECT_EQ(Base("C:\\Users\\x.txt"), "x.txt");
  EXPECT_EQ(Ext("C:\\Users\\x.tar.gz"), ".gz");
  EXPECT_EQ(Dir("C:\\Users\\x"), "C:\\Users");
  EXPECT_EQ(Dir("C:\\x"), "C:\\");
  // A root has no last element, so Base gives the separator itself.
  EXPECT_EQ(Base("C:\\"), "\\");
  EXPECT_TRUE(IsAbs("C:\\x"));
  EXPECT_FALSE(IsAbs("C:x"));
  EXPECT_TRUE(IsAbs("\\\\h\\s"));
  EXPECT_EQ(Elements("C:\\a\\b"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(Equal("c:\\USERS\\", "C:\\users"));
  EXPECT_TRUE(HasPrefix("C:\\Users\\x", "c:\\users"));
  // Sharing the first letters is not enough; the prefix must end where an element ends.
  EXPECT_FALSE(HasPrefix("C:\\Usersx", "C:\\Users"));
  EXPECT_TRUE(HasPrefix("C:\\a", "C:\\"));
  // Backslashes only swaps characters: the doubled and the trailing separator stay, where Clean
  // would remove them.
  EXPECT_EQ(Backslashes("C:/Users\\x//y/"), "C:\\Users\\x\\\\y\\");
  EXPECT_EQ(Backslashes("//nas/share"), "\\\\nas\\share");
}

TEST(WinPath, MappingToLocalFolders) {
  // The map belongs to the whole process, so it is emptied before and after to keep entries from
  // leaking between tests.
  ClearRoots();
  MapRoot("D:", "/srv/d");
  // Registered in mixed case and looked up in lower case below, which works because keys are
  // stored in upper case.
  MapRoot("\\\\NAS\\Share", "/srv/nas");
  EXPECT_EQ(*ToLocal("d:\\Sicherung\\x"), "/srv/d/Sicherung/x");
  EXPECT_EQ(*ToLocal("D:\\"), "/srv/d");
  EXPECT_EQ(*ToLocal("\\\\nas\\share\\a\\..\\b"), "/srv/nas/b");
  // The surplus ".." are dropped at the drive's root before the local folder is put in front.
  EXPECT_EQ(*ToLocal("D:\\..\\..\\etc"), "/srv/d/etc");
  EXPECT_EQ(*ToLocal("/tmp/x"), "/tmp/x");
  auto r = ToLocal("E:\\x");
  ASSERT_FALSE(r);
  // Callers can tell an unmapped root by this sentinel; the relative path below fails with a plain
  // error instead.
  EXPECT_TRUE(r.error().Is(ErrUnmapped));
  EXPECT_FALSE(ToLocal("relative\\x"));
  // Unmapped and relative paths stay as they are.
  EXPECT_EQ(LocalOf("d:\\x"), "/srv/d/x");
  EXPECT_EQ(LocalOf("E:\\x"), "E:\\x");
  EXPECT_EQ(LocalOf("relative\\x"), "relative\\x");
  EXPECT_EQ(LocalOf("/tmp/x"), "/tmp/x");
  ClearRoots();
}

}  // namespace
}  // namespace quorvane::base::winpath
