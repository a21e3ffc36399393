#include "internal/base/file.h"

#include <gtest/gtest.h>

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
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::mask, std::filesystem::perms(0600));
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
  ASSERT_TRUE(std::filesystem::exists(dir + "/a/b"));
  EXPECT_EQ(std::filesystem::status(dir + "/a/b").permissions() & std::filesystem::perms::mask,
            std::filesystem::perms(0700));
  ASSERT_TRUE(RemoveAll(dir));
}

}  // namespace
}  // namespace quorvane::base
