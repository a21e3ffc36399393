// The file layer against what a hostile or damaged folder holds: FIFOs,
// devices and links planted at names or on the way to them.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/file.h"

namespace quorvane::base {
namespace {

namespace fs = std::filesystem;

struct Folder {
  std::string path = *MakeTempDir("qv-tree-");
  ~Folder() { (void)RemoveAll(path); }
};

// What is planted inside the tree, and where it points.
enum class Plant { Fifo, LinkToOutsideFile, LinkedFolder, DanglingLink };

void plant(Plant p, const std::string& at, const std::string& outside) {
  switch (p) {
    case Plant::Fifo:
      ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
      break;
    case Plant::LinkToOutsideFile:
      fs::create_symlink(outside + "/secret", at);
      break;
    case Plant::LinkedFolder:
      fs::create_directory_symlink(outside, at);
      break;
    case Plant::DanglingLink:
      fs::create_symlink(outside + "/nothing-here", at);
      break;
  }
}

// Both ways of looking names up: openat2, and one element at a time.
class LocalTreeLookup : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { detail::UseStepwiseLookup(GetParam()); }
  void TearDown() override { detail::UseStepwiseLookup(false); }
};
INSTANTIATE_TEST_SUITE_P(Ways, LocalTreeLookup, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Stepwise" : "Openat2"; });

TEST_P(LocalTreeLookup, NeverOpensFollowsOrWritesThroughWhatIsPlanted) {
  struct Case {
    const char* name;
    Plant plant;
    const char* at;    // where it is planted, below the tree
    const char* rel;   // what the operations name
    bool folderOnWay;  // the plant stands for a folder on the way to rel
  };
  const Case cases[] = {
      {"fifo at the name", Plant::Fifo, "obj", "obj", false},
      {"link to a file outside", Plant::LinkToOutsideFile, "obj", "obj", false},
      {"dangling link at the name", Plant::DanglingLink, "obj", "obj", false},
      {"linked folder on the way", Plant::LinkedFolder, "packs", "packs/secret", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder tree, outside;
    ASSERT_TRUE(WriteFileAtomic(outside.path + "/secret", "outside"));
    plant(c.plant, tree.path + "/" + c.at, outside.path);
    LocalTree t(tree.path);

    auto opened = t.Open(c.rel);
    ASSERT_FALSE(opened) << "an object is only a regular file reached without a link";
    EXPECT_TRUE(opened.error().Is(ErrNotRegular) || opened.error().Is(ErrLink)) << opened.error().Message();

    auto made = t.Create(c.rel, 0600, kPublishTempPrefix);
    if (made) {
      ASSERT_TRUE(made->Write(AsBytes("planted")));
      EXPECT_FALSE(made->Commit());
    }
    if (c.folderOnWay) {
      EXPECT_FALSE(t.MkdirAll(std::string(c.at) + "/deeper", 0700));
      EXPECT_FALSE(t.List(c.at));
      EXPECT_FALSE(t.Stat(c.rel));
      EXPECT_FALSE(t.Remove(c.rel));
      EXPECT_FALSE(fs::exists(outside.path + "/deeper"));
    } else {
      auto st = t.Stat(c.rel);
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_FALSE(st->regular) << "the entry itself is stated";
      EXPECT_FALSE(st->dir);
    }
    // Nothing outside was read, replaced, made or removed.
    EXPECT_EQ(*ReadFile(outside.path + "/secret"), "outside");
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(outside.path)) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"secret"});
  }
}

TEST_P(LocalTreeLookup, ParentsAreRefusedAndTheRootMayBeALink) {
  Folder real, holder;
  ASSERT_TRUE(WriteFileAtomic(real.path + "/a", "x"));
  // The root's own path is the user's choice: found as the system finds it.
  fs::create_directory_symlink(real.path, holder.path + "/root");
  LocalTree t(holder.path + "/root");
  auto f = t.Open("a");
  ASSERT_TRUE(f) << f.error().Message();
  for (const char* rel : {"../a", "x/../../a", ".."}) {
    EXPECT_FALSE(t.Open(rel)) << rel;
    EXPECT_FALSE(t.MkdirAll(rel, 0700)) << rel;
    EXPECT_FALSE(t.Create(rel, 0600, kPublishTempPrefix)) << rel;
  }
}

TEST_P(LocalTreeLookup, AFifoWithoutWriterDoesNotStallTheReader) {
  Folder tree;
  ASSERT_EQ(::mkfifo((tree.path + "/refs").c_str(), 0600), 0);
  // Before the refusal the open itself would wait for a writer forever.
  auto f = LocalTree(tree.path).Open("refs");
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Is(ErrNotRegular));
}

TEST(AppendRecordLine, ARecordAtItsLimitStartsAfresh) {
  auto dir = MakeTempDir("qv-record-");
  ASSERT_TRUE(dir);
  std::string path = *dir + "/record.jsonl";
  ASSERT_TRUE(AppendRecordLine(path, std::string(100, 'x') + "\n", 64));
  ASSERT_TRUE(AppendRecordLine(path, "next\n", 64));
  EXPECT_EQ(*ReadFile(path), "next\n");
  (void)RemoveAll(*dir);
}

}  // namespace
}  // namespace quorvane::base
