#include "internal/console/daily/joblogs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/console/daily/daily_test_env.h"
#include "internal/console/due/runs.h"

namespace quorvane::daily {

using due::LastRun;
using due::RunCheck;
using due::writeLastRun;
using settings::Config;
using settings::writeFileAtomic;

namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class JobLogs : public daily::testing::DailyComputer {
 protected:
  // 2026-12-27 04:24:05 in Berlin.
  base::TimePoint start = base::FromUnixSeconds(1798341845);
};

TEST_F(JobLogs, EachJobLeavesOneLogNamedByItsStart) {
  for (int i = 0; i < 3; i++) {
    saveJobLog("backup", {"backup", "-job", "image", "-trigger", "boot", "-trigger", "manual"}, start, i, start + 65s,
               {"Sichere …", "Gesichert."}, i == 2);
  }
  EXPECT_EQ(logNames(), (std::vector<std::string>{"20261227-042405-backup-3", "20261227-042405-backup-2",
                                                  "20261227-042405-backup"}));
  EXPECT_EQ(fileText("logs/20261227-042405-backup.json"),
            R"({"id":"20261227-042405-backup","kind":"backup","trigger":"manual","started":"2026-12-27T04:24:05+01:00",)"
            R"("finished":"2026-12-27T04:25:10+01:00","exit":0,"count":2,"lines":["Sichere …","Gesichert."]})");
  auto third = readJobLog("20261227-042405-backup-3");
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->cut);
  EXPECT_EQ(third->exit, 2);

  saveJobLog("verify", {"verify"}, start + 1h, 0, start + 2h, {}, false);
  auto all = logs("");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ((*all)[0].dump(), R"({"id":"20261227-052405-verify","kind":"verify","started":"2026-12-27T05:24:05+01:00",)"
                              R"("finished":"2026-12-27T06:24:05+01:00","exit":0,"count":0})");
  EXPECT_FALSE((*all)[1].contains("lines"));
  auto one = logs("20261227-042405-backup");
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)["lines"].size(), 2u);
}

TEST_F(JobLogs, TheCheckOfABackupAndThePlanLabel) {
  configure([](Config& c) { c.jobs = {settings::testing::folderPlan("f0000000001", "Fotos")}; });
  LastRun r;
  r.job = "f0000000001";
  r.at = start + 500ms;
  r.ok = true;
  r.point = "p1";
  r.check = RunCheck{.ok = false, .seconds = 1, .error = "kaputt"};
  ASSERT_TRUE(writeLastRun(r));
  saveJobLog("backup", {"backup", "-job", "f0000000001"}, start, 0, start + 1s, {"x"}, false);
  auto l = readJobLog(logNames().front());
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->checkFailed);
  EXPECT_EQ(l->job, "Fotos");

  // A record older than the job by more than a second is another run's.
  saveJobLog("backup", {"backup", "-job", "f0000000001"}, start + 2s, 0, start + 3s, {}, false);
  l = readJobLog(logNames().front());
  ASSERT_TRUE(l);
  EXPECT_FALSE(l->checkFailed);
  // Without -job the first plan is meant: the whole-computer plan.
  saveJobLog("prune", {"prune"}, start, 0, start, {}, false);
  EXPECT_EQ(readJobLog("20261227-042405-prune")->job, "Kompletter Rechner");
}

TEST_F(JobLogs, OnlyNamesOfTheShapeCountAndTheNewest200Stay) {
  ASSERT_TRUE(base::MkdirAll(logDir() + "/20261227-042405-backup.json"));
  ASSERT_TRUE(writeFileAtomic(logDir() + "/notes.json", "{}"));
  ASSERT_TRUE(writeFileAtomic(logDir() + "/20261227-042405-Backup.json", "{}"));
  ASSERT_TRUE(writeFileAtomic(logDir() + "/00000000-000000-broken.json", "{kaputt"));
  EXPECT_EQ(logNames(), (std::vector<std::string>{"00000000-000000-broken"}));
  auto broken = readJobLog("00000000-000000-broken");
  ASSERT_FALSE(broken);
  for (const char* bad : {"../config", "20261227-042405-backup/../../x", "", "20261227-042405-backup.json"}) {
    auto r = logs(bad);
    if (std::string(bad).empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r) << bad;
      EXPECT_EQ(r.error().Message(), "unbekanntes Protokoll");
    }
  }
  auto empty = logs("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->dump(), "[]");  // the broken one is left out

  for (int i = 0; i < 201; i++) saveJobLog("backup", {"backup"}, start + std::chrono::seconds(i), 0, start, {}, false);
  auto names = logNames();
  ASSERT_EQ(names.size(), 200u);  // the broken file was the oldest and went first
  // The folder named like the first log is no log; that one got "-2" and,
  // as the oldest after the broken one, went too.
  EXPECT_EQ(names.back(), "20261227-042406-backup");
  EXPECT_TRUE(fs::is_directory(logDir() + "/20261227-042405-backup.json"));
  EXPECT_TRUE(fs::exists(logDir() + "/notes.json"));
  EXPECT_FALSE(fs::exists(logDir() + "/00000000-000000-broken.json"));
}

}  // namespace
}  // namespace quorvane::daily
