/*
 * Runs the restore folder rules against a temporary C: drive that holds a real folder and a
 * symbolic link to /etc. Two tables check localFolder and checkRestoreRequest by their exact error
 * texts and codes; the last two tests look at the disk after makeDestination and call isReparse
 * directly.
 */
#include "internal/console/service/restore_target.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/file.h"
#include "tests/support/env_guard.h"
#include "tests/support/test_helpers.h"

namespace quorvane::service {
namespace {

struct Drive {
  Drive() {
    env.Put("QUORVANE_MACHINE", std::nullopt);
    EXPECT_TRUE(base::MkdirAll(c.local + "/Data/Old", 0700));
    // The link leads out of the drive: a path below it would land in /etc if it were followed.
    EXPECT_EQ(::symlink("/etc", (c.local + "/Data/link").c_str()), 0);
  }
  testing::EnvGuard env;
  testing::TempDrive c{"C:"};
};

TEST(RestoreTarget, TheFolderRulesInTheirOrder) {
  Drive d;
  struct Case {
    const char* path;
    const char* error;  // "" passes
  };
  // C:/Data/New/Deeper does not exist and still passes, as a destination may be made later. The
  // link\below row shows that a link is refused in the middle of a path too, not just at its end.
  const Case cases[] = {
      {"C:\\", ""},
      {"C:\\Data\\Old", ""},
      {"C:/Data/New/Deeper", ""},
      {"C:\\Data\\Old\\..\\..\\etc", "no relative parts"},
      {"C:\\Data\\x.", "no relative parts"},
      {"C:\\Data\\x ", "no relative parts"},
      {"C:\\Data\\con.txt", "no device names"},
      {"C:\\Data\\LPT9", "no device names"},
      {"C:\\Data\\COM10", ""},
      {"\\\\nas\\share\\x", "only a folder like C:\\Restored"},
      {"C:", "only a folder like C:\\Restored"},
      {"Data\\x", "only a folder like C:\\Restored"},
      {"C:\\Data\\x:stream", "no network paths and no streams"},
      {"Q:\\Data", "only local fixed drives"},
      {"C:\\Data\\link", "the path goes through a link or junction"},
      {"C:\\Data\\link\\below", "the path goes through a link or junction"},
  };
  for (const auto& c : cases) {
    auto st = localFolder(c.path);
    EXPECT_EQ(st ? std::string() : st.error().Message(), c.error) << c.path;
  }
}

TEST(RestoreTarget, RestoreJobsAreCheckedAndOthersPass) {
  Drive d;
  struct Case {
    const char* body;
    bool bySecret;
    const char* code;
    const char* detail;
  };
  // The bodies are raw strings, so their doubled backslashes are JSON escapes and the network path
  // is read as \\nas\x. It passes with `original` set and is refused without. The system folder
  // passes without bySecret and is refused with it, there in small letters to cover the
  // upper-casing.
  const Case cases[] = {
      {R"({"kind":"backup"})", false, "", ""},
      {R"({"kind":"restore","to":"\\\\nas\\x","original":true})", false, "", ""},
      {R"({"kind":"restore","to":"\\\\nas\\x"})", false, "restore_target", "only a folder like C:\\Restored"},
      {R"({"kind":"restore","to":"C:\\Data\\con.txt"})", true, "restore_target", "no device names"},
      {R"({"kind":"restore","to":"C:\\Windows\\System32"})", false, "", ""},
      {R"({"kind":"restore","to":"C:\\windows\\System32"})", true, "restore_target", "not into the system's folders"},
      {R"({"kind":"restore","to":"C:\\Data\\Old"})", true, "", ""},
      {R"({"kind":"restore","to":7})", false, "bad_request", ""},
      {R"([1,2])", false, "bad_request", ""},
      {R"({"kind":"restore")", false, "bad_request", ""},
  };
  for (const auto& c : cases) {
    auto p = checkRestoreRequest(c.body, c.bySecret);
    EXPECT_EQ(p ? p->Code : "", c.code) << c.body;
    std::string detail = p && p->Params.count("detail") ? p->Params.at("detail") : "";
    EXPECT_EQ(detail, c.detail) << c.body;
  }
}

TEST(RestoreTarget, ANewDestinationIsMadeFollowingNoLink) {
  Drive d;
  ASSERT_TRUE(makeDestination("C:\\Data\\Fresh\\One"));
  EXPECT_TRUE(std::filesystem::is_directory(d.c.local + "/Data/Fresh/One"));
  // The refusal has to come before anything is made, so the next check looks for the folder on the
  // link's far side.
  EXPECT_FALSE(makeDestination("C:\\Data\\link\\planted"));
  EXPECT_FALSE(std::filesystem::is_directory("/etc/planted"));
}

TEST(RestoreTarget, LinksAndMountPointsAreReparsePoints) {
  Drive d;
  EXPECT_TRUE(isReparse(d.c.local + "/Data/link"));
  EXPECT_FALSE(isReparse(d.c.local + "/Data/Old"));
  // lstat fails on a missing name, which counts as no link.
  EXPECT_FALSE(isReparse(d.c.local + "/Data/missing"));
  EXPECT_TRUE(isReparse("/proc"));  // another file system than its folder's
}

}  // namespace
}  // namespace quorvane::service
