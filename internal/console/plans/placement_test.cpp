/*
 * Checks the folder names and the drive matching on fixed data, then targetChecks with a replaced
 * plugin runner that counts its calls. The count shows which targets are settled without asking
 * the plugin.
 */
#include "internal/console/plans/placement.h"

#include <gtest/gtest.h>

#include "internal/console/engineclient/repo_ops.h"
#include "internal/console/settings/test_env.h"
#include "internal/tarvopipe/problem.h"

namespace quorvane::plans {

using engineclient::PluginAnswer;
using engineclient::replaceOpRunner;
using tarvopipe::problemParam;

namespace {

// The result is the component as written: " Google Drive " is trimmed only for the comparison and
// comes back with its spaces.
TEST(Placement, SynchronisedFolders) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"C:\\Users\\Mirel\\OneDrive\\Sicherung", "OneDrive"},
      {"C:/Users/Mirel/OneDrive - Firma/x", "OneDrive - Firma"},
      {"D:\\Dropbox-Team\\b", "Dropbox-Team"},
      {"D:\\ Google Drive \\b", " Google Drive "},
      {"E:\\Meine Ablage", "Meine Ablage"},
      {"E:\\Boxen\\b", ""},
      {"E:\\Syncthing", ""},
      {"E:\\sync", "sync"},
      {"\\\\nas\\box\\b", "box"},
      {"D:\\Sicherung", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(inSyncedFolder(c.path), c.want) << c.path;
}

TEST(Placement, SourceDisks) {
  base::Json disks = base::Json::parse(R"([
    {"id": "disk0", "letters": ["C:\\"]},
    {"id": "Disk1", "letters": ["D:\\", 7, "e:"]},
    {"id": 5, "letters": ["F:\\"]},
    "junk"
  ])");
  // The source id is trimmed and lowered for matching, but the answer carries the list's own
  // spelling, "Disk1".
  EXPECT_EQ(onSource("D:\\Sicherung", {" disk1 "}, disks), "Disk1");
  // The number 7 among the letters is passed over, and "e:" matches without a backslash and in
  // either case.
  EXPECT_EQ(onSource("e:\\x", {"system", "disk1"}, disks), "Disk1");
  EXPECT_EQ(onSource("C:\\x", {"disk1"}, disks), "");
  EXPECT_EQ(onSource("\\\\nas\\share", {"disk0"}, disks), "");
  EXPECT_EQ(onSource("F:\\x", {""}, disks), "") << "an id that is not text";
  EXPECT_EQ(onSource("D:\\x", {"disk1"}, base::Json::object()), "");
}

TEST(Placement, TargetChecksAskThePluginForTheDisksOnlyWhenNeeded) {
  int asked = 0;
  std::string data = R"({"sources":[{"id":"disk0","letters":["C:\\"]},{"id":"disk2","letters":["D:\\"]}]})";
  // The runner reads `data` by reference, so a later assignment changes the plugin's answer
  // without replacing the runner again.
  auto old = replaceOpRunner([&](std::string_view op, const base::OrderedJson& params, bool) {
    EXPECT_EQ(op, "check");
    EXPECT_EQ(params, base::OrderedJson::object());
    asked++;
    PluginAnswer a;
    a.data = data;
    return a;
  });
  auto p = targetChecks("system,disk2", settings::testing::TargetOf("local", "D:\\Sicherung"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Message(), "target_on_source");
  EXPECT_EQ(problemParam(*p, "disk"), "disk2");
  // disk0 holds only C:, so D: passes, but finding that out takes a second call.
  EXPECT_FALSE(targetChecks("disk0", settings::testing::TargetOf("local", "D:\\Sicherung")));
  EXPECT_EQ(asked, 2);
  // The target is on disk2 as well, but the folder test comes first and the count stays at 2.
  p = targetChecks("disk2", settings::testing::TargetOf("local", "D:\\OneDrive\\x"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Message(), "target_synced");
  EXPECT_EQ(problemParam(*p, "folder"), "OneDrive");
  EXPECT_FALSE(targetChecks("", settings::testing::TargetOf("local", "D:\\Sicherung")));
  EXPECT_FALSE(targetChecks("disk2", settings::testing::TargetOf("sftp", "D:\\OneDrive", "h")));
  EXPECT_EQ(asked, 2);
  // A list that cannot be had lets the target pass.
  data = "not json";
  EXPECT_FALSE(targetChecks("disk2", settings::testing::TargetOf("local", "D:\\Sicherung")));
  // The runner refers to this test's local variables, so the earlier one is put back before they
  // go out of scope.
  replaceOpRunner(std::move(old));
}

}  // namespace
}  // namespace quorvane::plans
