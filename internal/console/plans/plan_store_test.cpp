/*
 * Checks the plan store on a temporary home with a fixed clock: what lands in config.json, which
 * start times and task files follow from it, and what a refusal leaves untouched. PlanStore begins
 * with a whole-computer plan without a schedule. PlanRemoval adds a folder plan with a schedule,
 * secrets and per-plan files for both plans, so a test can see whose files a removal takes. Tests
 * of mergedSchedule and jobSaveLevel work on the configuration in memory and save nothing.
 */
#include "internal/console/plans/plan_store.h"

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/console/due/when_state.h"
#include "internal/console/keys/secrets.h"
#include "internal/console/plans/plan_checks.h"
#include "internal/console/plans/plan_test_env.h"
#include "internal/console/tasks/tasks.h"
#include "internal/tarvopipe/problem.h"

namespace quorvane::plans {

using due::loadWhenStateOf;
using engineclient::backupLock;
using keys::saveSecrets;
using settings::BackupJob;
using settings::Config;
using settings::jobFile;
using settings::loadConfig;
using settings::publicDir;
using settings::publicPath;
using settings::saveConfig;
using settings::signsFile;
using settings::whenStateFile;
using tasks::tasksDir;

namespace {

using plans::testing::AllThere;
using settings::testing::folderPlan;
using settings::testing::TempHome;

class PlanStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lets the plan checks accept folders such as C:\Daten that no test creates.
    useDrives(std::make_unique<AllThere>());
    // Start times come from this clock. Tests move it forward between saves to see whether a save
    // restarted the schedule.
    home.env.Put("QUORVANE_TARVO_NOW", "2026-06-01T10:00:00Z");
    c.target = base::OrderedJson{{"type", "local"}, {"path", "D:/Sicherung"}};
    c.sources = std::vector<std::string>{"system"};
    c.keepPoints = 14;
    // saveConfig writes into this folder, so it has to exist first.
    ASSERT_TRUE(base::MkdirAll(publicDir()));
    ASSERT_TRUE(saveConfig(c));
  }
  // The drives are set for the whole process and would otherwise carry over into the next test.
  void TearDown() override { useDrives(nullptr); }
  // Loads into a fresh object, so the result does not depend on c, which saveJob updates by
  // itself.
  Config onDisk() {
    Config d;
    EXPECT_TRUE(loadConfig(d));
    return d;
  }
  TempHome home;
  Config c;
};

// Built through the trigger library, so the JSON has the form and key order that it writes.
// Schedules are compared as text, which makes the order count.
base::OrderedJson daily(std::string time) { return trigger::ToJson(trigger::Schedule{.Kind = "daily", .Time = time}); }

TEST_F(PlanStore, SavingStoresTheCheckedPlanAndStartsItsSchedule) {
  // The two entries are the same folder spelled differently. The first one is kept, without its
  // trailing backslash.
  BackupJob j = folderPlan("f0000000001", " Daten ", {"C:\\Daten\\", "c:\\daten"});
  j.schedule = daily("18:00");
  ASSERT_TRUE(saveJob(c, j));
  Config d = onDisk();
  ASSERT_EQ(d.jobs.size(), 1u);
  EXPECT_EQ(d.jobs[0].name, "Daten");
  EXPECT_EQ(d.jobs[0].folders, std::vector<std::string>{"C:\\Daten"});
  // The caller's copy has the new plan too, without loading again.
  EXPECT_EQ(c.jobs.size(), 1u);
  EXPECT_EQ(loadWhenStateOf("f0000000001").state.Since, base::ParseRFC3339("2026-06-01T10:00:00Z").value());
  EXPECT_TRUE(base::PathExists(tasksDir() + "/quorvane-backup-qov.xml"));

  // The same schedule again leaves the state alone; another time restarts it.
  home.env.Put("QUORVANE_TARVO_NOW", "2026-06-02T10:00:00Z");
  // Starts from the stored plan, whose schedule is unchanged, so a save a day later with a new
  // keepDays must leave Since at June 1.
  j = d.jobs[0];
  j.keepDays = 7;
  ASSERT_TRUE(saveJob(c, j));
  EXPECT_EQ(loadWhenStateOf("f0000000001").state.Since, base::ParseRFC3339("2026-06-01T10:00:00Z").value());
  j.schedule = daily("19:00");
  ASSERT_TRUE(saveJob(c, j));
  // 18:00 became 19:00, so the schedule counts from June 2, the day of this save.
  EXPECT_EQ(loadWhenStateOf("f0000000001").state.Since, base::ParseRFC3339("2026-06-02T10:00:00Z").value());
  home.env.Put("QUORVANE_TARVO_NOW", "2026-06-03T10:00:00Z");
  j.schedule.reset();
  ASSERT_TRUE(saveJob(c, j));
  // Dropping the schedule is a change as well and moves Since to June 3.
  EXPECT_EQ(loadWhenStateOf("f0000000001").state.Since, base::ParseRFC3339("2026-06-03T10:00:00Z").value());
  // No plan has a schedule any more: no task stays.
  EXPECT_FALSE(base::PathExists(tasksDir()));
  EXPECT_EQ(onDisk().jobs[0].keepDays, 7);
}

TEST_F(PlanStore, ARefusedPlanStoresNothing) {
  std::string before = *base::ReadFile(publicPath("config.json"));
  BackupJob j = folderPlan("f0000000001", "Alles auf D", {"D:\\"});  // the target lies inside
  auto s = saveJob(c, j);
  ASSERT_FALSE(s);
  // The target D:/Sicherung lies below D:\, so the plan would back up its own target.
  EXPECT_EQ(s.error().Code(), "target_in_folder");
  // The whole-computer plan bears this title although the fixture gives it no name.
  j = folderPlan("f0000000001", "Kompletter Rechner", {"C:\\Daten"});
  s = saveJob(c, j);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Code(), "job_name_used");
  EXPECT_EQ(*base::ReadFile(publicPath("config.json")), before);
  // The start time is written after the configuration, so a refused plan leaves no state file
  // behind.
  EXPECT_FALSE(base::PathExists(whenStateFile("f0000000001")));
}

TEST_F(PlanStore, TheWholeComputerPlanComesBackWithItsFields) {
  // Without a whole-computer plan at the start, saving one has to clear this flag and fill the
  // fields again.
  c.noImage = true;
  c.jobs = {folderPlan("f0000000001", "Daten", {"C:\\Daten"})};
  ASSERT_TRUE(saveConfig(c));
  BackupJob img;
  img.id = "image";
  img.kind = "image";
  img.name = "Alles";
  // One entry with a comma inside, as typed in a single field; it is stored as two sources.
  img.sources = {"C:, disk0"};
  img.keepPoints = 20;
  img.keepMonths = 6;
  img.schedule = daily("02:00");
  ASSERT_TRUE(saveJob(c, img));
  Config d = onDisk();
  EXPECT_FALSE(d.noImage);
  EXPECT_EQ(d.imageName, "Alles");
  EXPECT_EQ(d.sources, (std::vector<std::string>{"C:", "disk0"}));
  EXPECT_EQ(d.keepPoints, 20);
  EXPECT_EQ(d.keepMonths, 6);
  EXPECT_EQ(d.schedule, img.schedule);
  // The whole-computer plan comes first in the list, which also makes its schedule the base of the
  // merged one.
  EXPECT_EQ(settings::plans(d).front().id, "image");
}

TEST_F(PlanStore, MergedScheduleAddsTheEventsOfLaterPlans) {
  c.schedule = daily("02:00");
  BackupJob a = folderPlan("f0000000001", "A", {"C:\\A"});
  a.schedule = trigger::ToJson(trigger::Schedule{.Kind = "events", .Events = {"logon", "target"}});
  BackupJob b = folderPlan("f0000000002", "B", {"C:\\B"});
  // Adds nothing to the result: its event "target" is already there from the plan before, and its
  // time and days are not merged.
  b.schedule = trigger::ToJson(trigger::Schedule{.Kind = "weekly", .Time = "03:00", .Days = {1}, .Events = {"target"}});
  c.jobs = {a, b};
  auto m = mergedSchedule(c);
  ASSERT_TRUE(m);
  // The kind and time of the first plan, with the events of the second.
  EXPECT_EQ(trigger::ToJson(*m).dump(), R"({"kind":"daily","time":"02:00","events":["logon","target"],"conditions":{}})");
  // The plans' own records stay as they were.
  EXPECT_EQ(settings::plans(c)[1].schedule, a.schedule);
  c.schedule.reset();
  c.jobs.clear();
  // With no schedule left the result is empty, which for layOutAll means removing the tasks.
  EXPECT_FALSE(mergedSchedule(c));
}

TEST_F(PlanStore, SaveLevel) {
  // Kept in memory, because jobSaveLevel looks at the configuration it is given and not at the
  // file.
  c.jobs = {folderPlan("f0000000001", "Fotos", {"C:\\A"})};
  struct {
    const char* body;
    int level;
  } cases[] = {
      {"not json", 3},
      {R"({"id": 5})", 3},
      {R"({"kind": "files", "folders": ["C:\\X"]})", 2},
      {R"({"id": "fffffffffff", "kind": "files"})", 2},
      {R"({"id": "f0000000001", "kind": "files"})", 3},
      {R"({"id": "fotos", "kind": "files"})", 3},   // named by its title
      {R"({"id": "image", "kind": "image"})", 3},
      {R"({"kind": "image"})", 3},                  // becomes the existing whole-computer plan
  };
  for (const auto& k : cases) EXPECT_EQ(jobSaveLevel(c, true, k.body), k.level) << k.body;
  // With the whole-computer plan gone, the same body makes a new plan and the lower level is
  // enough.
  c.noImage = true;
  EXPECT_EQ(jobSaveLevel(c, true, R"({"kind": "image"})"), 2);
}

class PlanRemoval : public PlanStore {
 protected:
  // The base has to run first: it sets the drives, the clock and the target that c is saved with.
  void SetUp() override {
    PlanStore::SetUp();
    // removeJob opens a session before anything else, so even the refusals below need the secrets.
    ASSERT_TRUE(saveSecrets(std::string(64, 'a'), ""));
    BackupJob f = folderPlan("f0000000001", "Fotos", {"C:\\A"});
    // Keeps the tasks alive when the whole-computer plan goes, which one of the tests relies on.
    f.schedule = daily("03:00");
    c.jobs = {f};
    ASSERT_TRUE(saveConfig(c));
    // Files for both plans, so a removal that takes the wrong ones shows up. Their content does
    // not matter.
    for (const auto& p : perPlanFiles("f0000000001")) ASSERT_TRUE(base::WriteFileAtomic(p, "{}"));
    for (const auto& p : perPlanFiles("image")) ASSERT_TRUE(base::WriteFileAtomic(p, "{}"));
  }
  // The same three paths that removeJob deletes; a further per-plan file there belongs here too.
  static std::vector<std::string> perPlanFiles(std::string id) {
    return {publicPath(jobFile("last", id)), whenStateFile(id), signsFile(id)};
  }
};

TEST_F(PlanRemoval, RemovesThePlanAndItsFilesOnly) {
  // Found by its title regardless of case. The deletion of files must then use the plan's id and
  // not the text that was passed in.
  ASSERT_TRUE(removeJob("FOTOS", false));
  Config d = onDisk();
  EXPECT_TRUE(d.jobs.empty());
  for (const auto& p : perPlanFiles("f0000000001")) EXPECT_FALSE(base::PathExists(p)) << p;
  for (const auto& p : perPlanFiles("image")) EXPECT_TRUE(base::PathExists(p)) << p;
  // The whole-computer plan is now the last one.
  auto s = removeJob("image", false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Code(), "job_last");
  // Asking for the points too changes nothing: the last plan is refused before any point is
  // touched.
  s = removeJob("image", true);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Code(), "job_last");
  s = removeJob("", false);
  // An empty id is an unknown plan, not the last one, even though one plan is left.
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Code(), "job_unknown");
}

TEST_F(PlanRemoval, TheWholeComputerPlanGoesWithItsSchedule) {
  c.schedule = daily("02:00");
  ASSERT_TRUE(saveConfig(c));
  ASSERT_TRUE(removeJob("image", false));
  Config d = onDisk();
  EXPECT_TRUE(d.noImage);
  EXPECT_FALSE(d.schedule);
  EXPECT_EQ(d.keepPoints, 14);  // kept for when the plan comes back
  for (const auto& p : perPlanFiles("image")) EXPECT_FALSE(base::PathExists(p)) << p;
  // The folder plan's schedule still wakes the tasks.
  EXPECT_TRUE(base::PathExists(tasksDir() + "/quorvane-backup-qov.xml"));
}

TEST_F(PlanRemoval, AnOpenWarningKeepsThePoints) {
  // The file's presence alone opens the warning; what is in it is not read here.
  ASSERT_TRUE(base::WriteFileAtomic(publicPath("suspicion.json"), "{}"));
  auto s = removeJob("f0000000001", true);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Code(), "job_suspicion");
  // The refusal comes before the configuration is changed, so the plan is still there.
  EXPECT_EQ(onDisk().jobs.size(), 1u);
  // Without its points the plan may go.
  ASSERT_TRUE(removeJob("f0000000001", false));
  EXPECT_TRUE(onDisk().jobs.empty());
}

TEST_F(PlanRemoval, ARunningBackupKeepsThePoints) {
  // Held until the end of the test, so removeJob meets a lock that is taken.
  auto held = backupLock();
  ASSERT_TRUE(held && *held);
  // The lock is per process here; a second holder in this process is
  // refused all the same because each take opens its own file.
  auto s = removeJob("f0000000001", true);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "eine Sicherung dieses Rechners läuft bereits");
  // A plan whose points could not be deleted has to stay, or its points would belong to a plan
  // that no longer exists.
  EXPECT_EQ(onDisk().jobs.size(), 1u);
}

}  // namespace
}  // namespace quorvane::plans
