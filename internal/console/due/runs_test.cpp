/*
 * Checks run records by saving them in a temporary home and comparing the files with what the
 * readers return. The first test follows two records through saving, a later rewrite and a change
 * of folder; the second damages the files and appends more runs than are kept. Later expectations
 * count records left by earlier steps, so the order of the writes matters.
 */
#include "internal/console/due/runs.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/file.h"
#include "internal/console/settings/config.h"
#include "internal/console/settings/test_env.h"

namespace quorvane::due {

using settings::writeFileAtomic;

namespace {

using settings::testing::TempHome;
using namespace std::chrono_literals;

// An unreadable file gives an empty text, so a missing record fails the comparison with the
// expected JSON.
std::string fileText(const std::string& path) {
  auto t = base::ReadFile(path);
  return t ? *t : "";
}

TEST(Runs, RecordsGoToThePlansFileAndTheHistoryInTheirOwnForm) {
  TempHome home;
  home.env.Put("TZ", "UTC");
  LastRun failed;
  // The 250 ms are written as .25 and must survive the reading back.
  failed.at = base::FromUnixSeconds(1798341845) + 250ms;
  failed.error = "boom";
  failed.seconds = 3;
  saveLastRun(failed);
  EXPECT_EQ(fileText(home.dir + "/last.json"),
            R"({"at":"2026-12-27T03:24:05.25Z","ok":false,"error":"boom","seconds":3,"bytes":0,)"
            R"("lastSuccess":"0001-01-01T00:00:00Z"})");
  auto back = readLastRun("image");
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->good());
  EXPECT_EQ(back->at, failed.at);

  LastRun folder;
  folder.job = "f0123456789";
  folder.at = base::FromUnixSeconds(1798341900);
  folder.ok = true;
  folder.point = "p2";
  folder.lastSuccess = folder.at;
  folder.missing = {"C:\\Fehlt"};
  folder.files = FileCount{.files = 7, .bytes = 70, .online = 1};
  saveLastRun(folder);
  EXPECT_EQ(fileText(home.dir + "/last-f0123456789.json"),
            R"({"job":"f0123456789","at":"2026-12-27T03:25:00Z","ok":true,"point":"p2","seconds":0,"bytes":0,)"
            R"("lastSuccess":"2026-12-27T03:25:00Z","missing":["C:\\Fehlt"],"files":{"files":7,"bytes":70,"online":1}})");

  // A later check rewrites the plan's file only; the history keeps the run
  // as first saved.
  folder.check = RunCheck{.ok = false, .seconds = 2, .error = "kaputt"};
  ASSERT_TRUE(writeLastRun(folder));
  ASSERT_TRUE(readLastRun("f0123456789")->check);
  auto hist = loadHistory();
  ASSERT_EQ(hist.size(), 2u);
  EXPECT_EQ(hist[0].error, "boom");
  EXPECT_FALSE(hist[1].check);

  // A public folder, once there, takes the files.
  std::filesystem::create_directory(home.dir + "/public");
  saveLastRun(failed);
  EXPECT_TRUE(base::PathExists(home.dir + "/public/last.json"));
  EXPECT_EQ(loadHistory().size(), 1u);  // a new history in the new place
}

TEST(Runs, TheHistoryKeepsTheNewest200AndSurvivesDamage) {
  TempHome home;
  ASSERT_TRUE(writeFileAtomic(home.dir + "/history.json", "[{\"at\":"));
  LastRun r;
  r.ok = true;
  // The damaged file counts as an empty history, so 201 appends number the runs 0 to 200; the
  // limit of 200 then pushes out run 0 and leaves 1 to 200.
  for (int i = 0; i < 201; i++) {
    r.seconds = i;
    appendHistory(r);
  }
  auto hist = loadHistory();
  ASSERT_EQ(hist.size(), 200u);
  EXPECT_EQ(hist.front().seconds, 1);
  EXPECT_EQ(hist.back().seconds, 200);

  // Broken syntax, a list, a time that is not one, and null: each must read as no record.
  for (const char* bad : {"{", "[1]", R"({"at":"gestern"})", "null"}) {
    ASSERT_TRUE(writeFileAtomic(home.dir + "/last.json", bad));
    EXPECT_FALSE(readLastRun("")) << bad;
  }
}

}  // namespace
}  // namespace quorvane::due
