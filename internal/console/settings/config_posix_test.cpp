// Two processes writing the same file at once.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/console/settings/config.h"
#include "internal/console/settings/test_env.h"

namespace quorvane::settings {

namespace {

TEST(WriteFileAtomic, TwoProcessesNeverLeaveAMixedFile) {
  settings::testing::TempHome home;
  std::string path = home.dir + "/public/config.json";
  // The contents differ in both letter and length, 524288 against 262144 bytes, so a torn,
  // shortened or mixed file equals neither.
  const std::string a(512 << 10, 'a'), b(256 << 10, 'b');
  std::vector<pid_t> writers;
  for (const std::string* data : {&a, &b}) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child counts its failed writes and leaves through _exit, which skips the destructors
      // and exit handlers inherited from the test process.
      int bad = 0;
      for (int i = 0; i < 60; i++) bad += writeFileAtomic(path, *data) ? 0 : 1;
      ::_exit(bad == 0 ? 0 : 1);
    }
    writers.push_back(pid);
  }
  int mixed = 0, seen = 0;
  std::vector<int> exitCodes(writers.size(), -1);
  for (size_t left = writers.size(); left > 0;) {
    auto got = base::ReadFile(path);
    // A failed read is not counted as mixed; the file does not exist before the first write is
    // done.
    if (got) {
      seen++;
      if (*got != a && *got != b) mixed++;
    }
    for (size_t i = 0; i < writers.size(); i++) {
      int status = 0;
      // WNOHANG keeps the reads going while the writers run; -1 marks a child not yet collected.
      if (exitCodes[i] < 0 && ::waitpid(writers[i], &status, WNOHANG) == writers[i]) {
        // A child ended by a signal counts as 128 and fails the comparison below.
        exitCodes[i] = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        left--;
      }
    }
  }
  EXPECT_EQ(exitCodes, (std::vector<int>{0, 0})) << "a writer failed";
  EXPECT_EQ(mixed, 0) << "of " << seen << " reads";
  auto last = base::ReadFile(path);
  ASSERT_TRUE(last);
  EXPECT_TRUE(*last == a || *last == b);
}

}  // namespace
}  // namespace quorvane::settings
