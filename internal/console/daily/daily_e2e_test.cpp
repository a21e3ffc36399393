// The daily cycle through the built program and the plugin beside it: the
// points a backup leaves, listed, checked, pruned by the retention rules,
// and the status report, on a local folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/engine/repoaccess/repo_access.h"
#include "internal/base/file.h"
#include "internal/console/keys/key_program_env.h"
#include "tests/support/repo_fixture.h"

namespace quorvane::daily {

namespace {

using keys::testing::program;
using ::testing::HasSubstr;
// Setup reads it twice from standard input, export-key once.
const std::string kPassword = "correct horse battery";

// Every step starts the program anew with the same home folder, so what one command leaves for the
// next has to go through files.
TEST(DailyProgram, PointsVerifyPruneAndStatusOnALocalFolder) {
  auto home = base::MakeTempDir("qvhome");
  auto target = base::MakeTempDir("qvtarget", "/dev/shm");
  ASSERT_TRUE(home && target) << "needs /dev/shm";
  // Keeping one point is set here and decides what prune deletes below.
  std::string code =
      keys::testing::setUpRepository(*home, {"-target", *target, "-keep", "1"}, kPassword + "\n" + kPassword + "\n");
  ASSERT_EQ(code.size(), 34u);

  // A repository without points is no error: the exit code is 0 and a message appears.
  auto none = program(*home, {"points"}, "");
  EXPECT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(none.out, "Noch keine Punkte.\n");

  // Two points as backups leave them, sealed with the repository's key.
  std::string key = keys::testing::shownKey(program(*home, {"export-key"}, kPassword + "\n").out);
  ASSERT_EQ(key.size(), 64u);
  auto keys = repoaccess::keysFor(key);
  ASSERT_TRUE(keys);
  // The size shown in the list comes from sourceBytes and not from the 90000 bytes of content:
  // 2097152 is 2 times 1024², so "2,0 MB", and 3145728 gives "3,0 MB".
  quorvane::testing::WritePoint(*target + "/image", *keys, "pc", "p1", std::string(90000, 'a'),
                                R"({"sources":["system"],"sourceBytes":2097152})");
  quorvane::testing::WritePoint(*target + "/image", *keys, "pc", "p2", std::string(90000, 'b'),
                                R"({"sources":["system"],"sourceBytes":3145728})");

  auto listed = program(*home, {"points"}, "");
  EXPECT_EQ(listed.code, 0) << listed.err;
  // Both were made in the same second, so either may come first.
  EXPECT_THAT(listed.out, ::testing::ContainsRegex("(^|\n)p2  [0-9]{2}\\.[0-9]{2}\\.[0-9]{4} [0-9]{2}:[0-9]{2}      3,0 MB  system\n"));
  EXPECT_THAT(listed.out, ::testing::ContainsRegex("(^|\n)p1  [0-9]{2}\\.[0-9]{2}\\.[0-9]{4} [0-9]{2}:[0-9]{2}      2,0 MB  system\n"));
  // Exactly two lines, so the list has no heading and no further points.
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 2);
  auto checked = program(*home, {"verify"}, "");
  EXPECT_EQ(checked.code, 0) << checked.err;
  EXPECT_THAT(checked.out, HasSubstr("Geprüft: 2 Punkte in Ordnung.\n"));
  EXPECT_TRUE(base::PathExists(*home + "/verify.json"));

  auto pruned = program(*home, {"prune"}, "");
  EXPECT_EQ(pruned.code, 0) << pruned.err;
  // Two points with a limit of one leave one to delete.
  EXPECT_EQ(pruned.out, "Aufgeräumt: 1 alter Punkt gelöscht.\n");
  auto after = program(*home, {"points"}, "");
  // Only the number is checked, because with equal times either point may be the one that stays.
  EXPECT_EQ(std::count(after.out.begin(), after.out.end(), '\n'), 1);

  // The missing -to or -original is already a usage error, so it does not matter whether p2
  // survived pruning.
  auto usage = program(*home, {"restore", "p2", "C/x"}, "");
  EXPECT_EQ(usage.code, 1);
  EXPECT_THAT(usage.err, HasSubstr("Fehler: restore <punkt> <pfad>… -to <ordner> | -original"));
  auto calm = program(*home, {"explain"}, "");
  EXPECT_EQ(calm.code, 0);
  EXPECT_EQ(calm.out, "Es gibt keine offene Warnung.\n");

  auto de = program(*home, {"status"}, "");
  EXPECT_EQ(de.code, 0) << de.err;
  // There are points, yet no last backup: that line depends on a run recorded on this computer,
  // and no backup ran here.
  EXPECT_THAT(de.out, HasSubstr("Quellen: die Systemplatte (mit Windows) · behalten: 1\n"
                                "Schlüssel: auf diesem Rechner hinterlegt\n"
                                "Letzte Sicherung: noch keine\n"
                                "Zeitplan: keiner\n"));
  std::vector<std::string> argv = {QUORVANE_BACKUP_PROGRAM, "status"};
  // The language is chosen through the environment. For Polish the first line of the report is
  // enough to show that it took effect.
  for (auto [lang, want] : {std::pair<const char*, const char*>{"en", "Sources: the system disk (with Windows) · keep: 1\n"
                                                                       "Key: stored on this computer\n"
                                                                       "Last backup: none yet\nSchedule: none\n"},
                            {"pl", "Źródła: dysk systemowy (z Windows) · zachowaj: 1\n"}}) {
    auto o = keys::testing::optionsFor(*home);
    o.env["QUORVANE_LANG"] = lang;
    // Started directly, because the helper used above takes no options for the environment.
    auto r = base::RunProcess(argv, "", o, std::chrono::seconds(60));
    ASSERT_TRUE(r);
    EXPECT_THAT(r->out, HasSubstr(want)) << lang;
  }
  for (auto& d : {*home, *target}) (void)base::RemoveAll(d);
}

}  // namespace
}  // namespace quorvane::daily
