#include "internal/base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

namespace quorvane::base {
namespace {

TEST(File, AtomicWriteLeavesOneWholeVersionAndNoTemporaries) {
  auto dir = *MakeTempDir("qv-file-");
  std::string path = dir + "/config.json";
  std::vector<std::jthread> writers;
  for (int w = 0; w < 8; w++) {
    writers.emplace_back([&, w] {
      std::string body(10000 + w, static_cast<char>('a' + w));
      for (int i = 0; i < 20; i++) ASSERT_TRUE(WriteFileAtomic(path, body));
    });
  }
  writers.clear();
  auto got = *ReadFile(path);
  ASSERT_GE(got.size(), 10000u);
  EXPECT_EQ(got, std::string(got.size(), got[0]));  // never a mix of two writes
  EXPECT_EQ(got.size(), 10000u + static_cast<size_t>(got[0] - 'a'));
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(RemoveAll(dir));
}

TEST(File, MissingFileIsErrNotExist) {
  auto r = ReadFile("/nonexistent/qv/x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNotExist));
}

TEST(File, MkdirAllMakesParentsWithMode) {
  auto dir = *MakeTempDir("qv-file-");
  ASSERT_TRUE(MkdirAll(dir + "/a/b/c"));
  struct stat st;
  ASSERT_EQ(::stat((dir + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(RemoveAll(dir));
}

}  // namespace
}  // namespace quorvane::base
