/*
 * Registers the local, share and in-memory stores with the shared contract suite, then tests what
 * is particular to path cleaning and to DirStore. The DirStore cases mostly work on a TempDrive,
 * whose local member is the real folder behind the drive letter. That lets a test act through the
 * store and then inspect the disk directly, past anything the store hides or translates.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/archive/dir_store.h"
#include "internal/archive/mem_store.h"
#include "internal/archive/store_contract.h"
#include "internal/archive/target.h"
#include "internal/archive/testutil.h"
#include "internal/base/winpath.h"

namespace quorvane::archive {
namespace {

using testutil::TempDrive;

// A local target on a drive letter or a network share of this machine.
struct LocalHarness : contract::Harness {
  // In the initializer list, path means the parameter, while Open uses the member. The drive is a
  // member so that its mapping lasts as long as the harness.
  LocalHarness(std::string root, std::string path) : drive(std::move(root)), path(std::move(path)) {}
  TempDrive drive;
  std::string path;
  std::unique_ptr<Store> Open() override { return testutil::OpenLocal(path); }
};

// The root store belongs to the harness, and each Open hands out a share of that same root.
struct MemHarness : contract::Harness {
  MemStore root;
  std::unique_ptr<Store> Open() override { return root.Share(); }
};

// The registration is a side effect of initializing this constant, so it happens before the tests
// run. Factories are passed instead of finished harnesses, so no drive is set up until the suite
// asks for one.
const bool kRegistered = [] {
  contract::Register("Local", contract::Traits{},
                     [] { return std::make_unique<LocalHarness>("Q:", "Q:\\Sicherung\\pc1"); });
  contract::Register("Share", contract::Traits{},
                     [] { return std::make_unique<LocalHarness>("\\\\nas\\backup", "\\\\nas\\backup\\pc1"); });
  contract::Register("Mem", contract::Traits{}, [] { return std::make_unique<MemHarness>(); });
  return true;
}();

TEST(SafeRel, CleanFormsAndRefusals) {
  struct Case {
    std::string_view in;
    std::string_view want;  // empty: refused
  };
  // Both separators split the path, and empty and "." parts drop out: "a/./b/" leaves a and b. Two
  // dots in a row are refused anywhere, even inside a name, which is why "...x" and "a..b" fail. A
  // path with no parts left is refused as well, so an empty want cannot clash with a valid result.
  const Case cases[] = {
      {"x\\y", "x/y"}, {"/x//y/", "x/y"}, {"./x", "x"},   {"a/./b/", "a/b"}, {"\\\\a\\b", "a/b"},
      {"...x", ""},     {"", ""},         {".", ""},      {"/", ""},         {"//", ""},
      {"a/../b", ""},   {"a..b", ""},     {"../x", ""},   {"x/..", ""},      {"image//packs/0a", "image/packs/0a"},
  };
  for (const auto& c : cases) {
    auto r = SafeRel(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), "invalid path " + std::string(c.in));
      EXPECT_TRUE(r.error().Is(ErrInvalidPath)) << c.in;
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
}

TEST(DirStore, FullPathsStayBelowTheRoot) {
  DirStore d("D:\\Sicherung");
  EXPECT_EQ(*d.full("image/packs/0a"), "D:\\Sicherung\\image\\packs\\0a");
  EXPECT_EQ(*d.full("/keys//k.json"), "D:\\Sicherung\\keys\\k.json");
  DirStore unc("\\\\nas\\share\\folder");
  EXPECT_EQ(*unc.full("a\\b"), "\\\\nas\\share\\folder\\a\\b");
  // The root already ends in a separator here, and no second one may be added.
  EXPECT_EQ(DirStore("C:\\").full("x").value(), "C:\\x");
  auto up = d.full("../Windows");
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().Message(), "invalid path ../Windows");
}

TEST(DirStore, WritesNewFilesWithoutReplacing) {
  TempDrive drive("R:");
  DirStore d("R:\\t");
  ASSERT_TRUE(d.MkdirAll("k"));
  // Create checks for an existing file at the start, but the name is claimed in Close. Both
  // writers can therefore write in full; the first to close wins, and the other gets ErrExist
  // without touching the winner's content.
  auto w1 = d.Create("k/a");
  auto w2 = d.Create("k/a");  // neither is there yet: both may start
  ASSERT_TRUE(w1 && w2);
  ASSERT_TRUE(WriteAll(**w1, base::AsBytes("first")));
  ASSERT_TRUE(WriteAll(**w2, base::AsBytes("second")));
  auto listed = d.List("k");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty()) << "files being written are not listed";
  ASSERT_TRUE((*w1)->Close());
  auto lost = (*w2)->Close();
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().Is(base::ErrExist)) << lost.error().Message();
  EXPECT_EQ(*base::ReadFile(drive.local + "/t/k/a"), "first");

  auto now = d.Create("k/a");
  ASSERT_FALSE(now) << "an existing file fails at once";
  EXPECT_TRUE(now.error().Is(base::ErrExist));

  // Nothing of the lost writer stays behind in the folder.
  size_t files = 0;
  // Counted on the disk itself, since List leaves out files still being written and would hide a
  // leftover.
  for (const auto& e : std::filesystem::directory_iterator(drive.local + "/t/k")) {
    (void)e;
    files++;
  }
  EXPECT_EQ(files, 1u);
}

TEST(DirStore, ModesOfFilesAndFolders) {
  TempDrive drive("R:");
  DirStore d("R:\\t");
  ASSERT_TRUE(d.MkdirAll("m/n"));
  ASSERT_TRUE(contract::WriteFile(d, "m/n/f", base::AsBytes("x")));
  namespace fs = std::filesystem;
  auto fileBits = static_cast<unsigned>(fs::status(drive.local + "/t/m/n/f").permissions());
  auto dirBits = static_cast<unsigned>(fs::status(drive.local + "/t/m/n").permissions());
  // The process's umask may take bits away, so the mode is checked from two sides: nothing beyond
  // 0644, and at least owner read and write. 0640 passes both; 0664 fails here, because 0020
  // remains.
  EXPECT_EQ(fileBits & ~0644u, 0u);
  EXPECT_EQ(dirBits & ~0755u, 0u);
  EXPECT_EQ(fileBits & 0600u, 0600u);
  EXPECT_EQ(dirBits & 0700u, 0700u);
  auto st = d.Stat("m/n/f");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Mode, fileBits) << "the system's own information";
}

TEST(DirStore, AMachinePathWhoseMediumIsAbsentIsNotMadeOnTheSystemDisk) {
  // "/<parent>/stick/backup" with the stick not plugged in: its mount folder
  // is missing or empty, and the nearest folder that exists decides.
  struct Case {
    const char* parent;
    bool made;
  };
  const Case cases[] = {{"/var/tmp", false}, {"/dev/shm", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parent);
    auto base = base::MakeTempDir("qv-stick-", c.parent);
    ASSERT_TRUE(base) << base.error().Message();
    // The case needs /var/tmp on the system volume and /dev/shm off it. GTEST_SKIP leaves the
    // whole test, so the temporary folder is removed first.
    if (base::OnSystemVolume(*base) == c.made) {
      (void)base::RemoveAll(*base);
      GTEST_SKIP() << c.parent << " is not where this case needs it";
    }
    std::string root = *base + "/stick/backup";
    DirStore d(root);
    auto made = d.MkdirAll("quorvane-backup/keys");
    EXPECT_EQ(made.has_value(), c.made);
    EXPECT_EQ(std::filesystem::exists(*base + "/stick"), c.made);
    if (!c.made) {
      EXPECT_TRUE(IsNotFound(made.error())) << made.error().Message();
      // makeFolder is the route openLocal takes, so it has to refuse the missing medium just as
      // MkdirAll does.
      EXPECT_FALSE(makeFolder(root)) << "set-up's folder is refused too";
      EXPECT_FALSE(std::filesystem::exists(*base + "/stick"));
      // Once the medium is there (its folder exists), below it is made.
      std::filesystem::create_directories(root);
      EXPECT_TRUE(d.MkdirAll("quorvane-backup/keys"));
    }
    (void)base::RemoveAll(*base);
  }
}

TEST(DirStore, ListDoesNotFollowLinks) {
  TempDrive drive("R:");
  DirStore d("R:\\t");
  ASSERT_TRUE(d.MkdirAll("l/real"));
  std::filesystem::create_directory_symlink(drive.local + "/t/l/real", drive.local + "/t/l/link");
  auto l = d.List("l");
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 2u);
  // The fixed indexes rely on List returning entries by name, "link" before "real".
  EXPECT_EQ((*l)[0].Name, "link");
  EXPECT_FALSE((*l)[0].IsDir) << "the link itself, not its folder";
  EXPECT_TRUE((*l)[1].IsDir);
}

TEST(DirStore, UnmappedDriveIsNotFound) {
  DirStore d("P:\\nowhere");
  auto st = d.Stat("x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsNotFound(st.error())) << st.error().Message();
  EXPECT_FALSE(d.Exists("x"));
}

}  // namespace
}  // namespace quorvane::archive
