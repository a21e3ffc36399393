/*
 * Tests the record and the comparison on a real file in a temporary folder, which the fixture
 * makes anew for each of its tests and removes afterwards. The changes happen between taking a
 * record and asking Replaced, so the answer has to come from the disk at that moment. The last
 * test looks at the running test program itself instead.
 */
#include "internal/update/self.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/base/file.h"

namespace quorvane::update {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SelfWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MakeTempDir("self-watch-");
    ASSERT_TRUE(d);
    dir_ = *d;
    path_ = dir_ + "/program.exe";
    write(path_, "version one");
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }
  static void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  std::string dir_, path_;
};

TEST_F(SelfWatch, RecordsTheFile) {
  Self s = watchFile(path_);
  EXPECT_EQ(s.path, path_);
  EXPECT_EQ(s.size, 11);
  // last_write_time counts on the file clock, whose epoch may differ from the system clock's, so
  // it is converted before comparing.
  EXPECT_EQ(s.mod, fs::file_time_type::clock::to_sys(fs::last_write_time(path_)));
  EXPECT_FALSE(Replaced(s));
  EXPECT_FALSE(Replaced(s)) << "asking does not change the answer";
}

TEST_F(SelfWatch, ChangesThatCountAsReplaced) {
  struct Case {
    const char* name;
    void (*change)(const std::string& dir, const std::string& path);
  };
  const Case cases[] = {
      {"renamed over by a new file of the same length",
       [](const std::string& dir, const std::string& path) {
         auto was = fs::last_write_time(path);
         write(dir + "/new.exe", "version two");
         // Both texts are 11 bytes long, so only the time can tell the files apart; 5 seconds more
         // does so even if both were written within one clock step.
         fs::last_write_time(dir + "/new.exe", was + 5s);
         fs::rename(dir + "/new.exe", path);
       }},
      {"touched",
       [](const std::string&, const std::string& path) {
         // A single nanosecond must count, so the record may not round the time to seconds.
         fs::last_write_time(path, fs::last_write_time(path) + 1ns);
       }},
      {"only its length changed",
       [](const std::string&, const std::string& path) {
         auto was = fs::last_write_time(path);
         write(path, "version one, longer");
         // Puts the old time back, so 11 against 19 bytes is the only difference left.
         fs::last_write_time(path, was);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(path_, "version one");
    Self s = watchFile(path_);
    ASSERT_FALSE(s.path.empty());
    c.change(dir_, path_);
    EXPECT_TRUE(Replaced(s));
  }
}

TEST_F(SelfWatch, NothingToCompareIsNotReplaced) {
  Self s = watchFile(path_);
  ASSERT_TRUE(base::RemoveFile(path_));
  EXPECT_FALSE(Replaced(s)) << "a name missing for a moment during the swap";
  EXPECT_TRUE(watchFile(path_).path.empty());
  EXPECT_FALSE(Replaced(Self{}));
  // A folder at the name is no program file.
  fs::create_directory(path_);
  EXPECT_TRUE(watchFile(path_).path.empty());
  EXPECT_FALSE(Replaced(s));
}

TEST(RunningProgram, PathTakenAtStart) {
  const std::string& p = programPath();
  ASSERT_FALSE(p.empty());
  EXPECT_TRUE(fs::path(p).is_absolute());
  EXPECT_EQ(&p, &programPath()) << "one recorded path for the process";
  Self s = WatchSelf();
  EXPECT_EQ(s.path, p);
  EXPECT_GT(s.size, 0);
  EXPECT_FALSE(Replaced(s));
}

}  // namespace
}  // namespace quorvane::update
