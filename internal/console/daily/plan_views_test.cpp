/*
 * Pins down how plans are judged and shown: which one is in the worst state, what each plan's
 * object holds in the state answer, and what the command `jobs` prints in two languages. The tests
 * work in a temporary home, write last-run records and scheduler state through helpers, and then
 * call the function under test. worstJob and jobInfos are handed the config and the time, while
 * jobsCmd gets neither, so its test saves the config first and leans on the clock set in the
 * environment.
 */
#include "internal/console/daily/plan_views.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "internal/base/file.h"
#include "internal/console/due/runs_test_env.h"
#include "internal/console/due/when_state.h"
#include "internal/console/settings/config.h"
#include "internal/lang/lang.h"
#include "internal/trigger/schedule.h"

namespace quorvane::daily {

using due::saveWhenStateOf;
using due::WhenState;
using settings::BackupJob;
using settings::Config;
using settings::saveConfig;

namespace {

using namespace std::chrono;
using settings::testing::TempHome;

// 18:45 in Berlin, so a daily slot at 18:00 has already passed on this day.
const base::TimePoint kNow = settings::testing::TimeAt("2026-12-31T17:45:00Z");

class PlanViews : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed zone: the local times expected below are UTC plus one hour.
    home.env.Put("TZ", "Europe/Berlin");
    // Must name the same instant as kNow, since jobsCmd takes no time of its own as the direct
    // calls do.
    home.env.Put("QUORVANE_TARVO_NOW", "2026-12-31T17:45:00Z");
    c.target = base::OrderedJson{{"type", "local"}, {"path", "D:\\Sicherung"}};
    c.sources = std::vector<std::string>{"system"};
  }
  void run(std::string_view plan, std::string_view when, bool ok, std::string error = "") {
    due::testing::WriteLastRunAt(plan, when, ok, std::move(error));
  }
  // Adds the plan to the config in memory only. Without a schedule the field stays unset, which
  // `jobs` shows as "keiner" or "none".
  void addFolderPlan(std::string id, std::string name, std::optional<trigger::Schedule> s = std::nullopt) {
    BackupJob j;
    j.id = std::move(id);
    j.kind = "files";
    j.name = std::move(name);
    j.folders = {"C:\\Users\\Mirel\\Documents", "D:\\Projekte"};
    j.outlook = true;
    if (s) j.schedule = trigger::ToJson(*s);
    c.jobs.push_back(std::move(j));
  }
  TempHome home;
  Config c;
};

TEST_F(PlanViews, TheWorstPlan) {
  // No plan at all, and one that never ran.
  Config none;
  // Takes away the whole-computer plan as well, so no plan is left and the answer has an empty id.
  // The fixture's c leaves this unset and still has that plan.
  none.noImage = true;
  auto w = worstJob(none, kNow);
  EXPECT_EQ(w.state, "never");
  EXPECT_EQ(w.plan.id, "");
  EXPECT_EQ(worstJob(c, kNow).state, "never");

  // One failed yesterday beats an old one.
  addFolderPlan("f0000000001", "Fotos");
  // Eleven days without a success make this plan old, yet the other plan's failure outranks it.
  run("image", "2026-12-20T10:00:00Z", true);
  run("f0000000001", "2026-12-30T10:00:00Z", false, "kaputt");
  w = worstJob(c, kNow);
  EXPECT_EQ(w.state, "failed");
  EXPECT_EQ(w.plan.id, "f0000000001");
  EXPECT_EQ(w.last.error, "kaputt");

  // Two recent successes: the later one.
  run("image", "2026-12-31T10:00:00Z", true);
  run("f0000000001", "2026-12-31T12:00:00Z", true);
  w = worstJob(c, kNow);
  EXPECT_EQ(w.state, "ok");
  EXPECT_EQ(w.plan.id, "f0000000001");
  // Only this plan ages again; one old plan is enough to turn the answer from ok to old.
  run("image", "2026-12-20T10:00:00Z", true);
  EXPECT_EQ(worstJob(c, kNow).state, "old");
  EXPECT_EQ(worstJob(c, kNow).plan.id, "image");
}

TEST_F(PlanViews, ANewScheduledPlanBesideOthersCountsAsOk) {
  addFolderPlan("f0000000001", "Fotos", trigger::Schedule{.Kind = "daily", .Time = "18:00"});
  WhenState s;
  // One hour is too short to hold the missing run against a scheduled plan.
  s.state.Since = kNow - hours(1);
  saveWhenStateOf("f0000000001", s);
  // Neither has a last run: never.
  EXPECT_EQ(worstJob(c, kNow).state, "never");
  // The other is ok: it is the answer.
  run("image", "2026-12-31T10:00:00Z", true);
  auto w = worstJob(c, kNow);
  EXPECT_EQ(w.state, "ok");
  EXPECT_EQ(w.plan.id, "image");
  // Saved long ago and still no run: never.
  s.state.Since = kNow - hours(100);
  // After 100 hours the grace is over, and the missing run outranks the ok plan.
  saveWhenStateOf("f0000000001", s);
  w = worstJob(c, kNow);
  EXPECT_EQ(w.state, "never");
  EXPECT_EQ(w.plan.id, "f0000000001");
}

TEST_F(PlanViews, PlanInfosForTheStateAnswer) {
  // 3 days times 24 give the staleAfterHours of 72 checked below.
  c.staleDays = 3;
  addFolderPlan("f0000000001", "Fotos", trigger::Schedule{.Kind = "daily", .Time = "18:00"});
  addFolderPlan("f0000000002", "Briefe", trigger::Schedule{.Kind = "events", .Events = {"logon"}});
  run("f0000000001", "2026-12-31T10:00:00Z", true);
  WhenState s;
  s.state.Since = settings::testing::TimeAt("2026-12-01T08:00:00Z");
  s.lookedAt = settings::testing::TimeAt("2026-12-31T17:44:00.5Z");
  s.targetSeen = true;
  s.waiting = "battery";
  s.skipped = "logon";
  s.skippedAt = settings::testing::TimeAt("2026-12-31T17:00:00Z");
  s.skippedUntil = settings::testing::TimeAt("2026-12-31T21:00:00Z");
  saveWhenStateOf("f0000000001", s);
  s.skippedUntil = settings::testing::TimeAt("2026-12-31T17:30:00Z");  // passed: no longer shown
  // Same state as the first plan except for the end of the skip, 15 minutes before kNow, so only
  // that can hide `skipped`.
  saveWhenStateOf("f0000000002", s);

  auto infos = jobInfos(c, kNow);
  ASSERT_EQ(infos.size(), 3u);
  // Comparing the whole text also proves the key order, and that a plan without schedule, run or
  // saved state gets no empty keys for them.
  EXPECT_EQ(infos[0].dump(), R"({"id":"image","kind":"image","sources":["system"],"staleDays":3,"staleAfterHours":72})");
  // Today's slot is 45 minutes gone, so the next one falls on the following day, in the new year.
  EXPECT_EQ(infos[1]["nextRun"], "2027-01-01T18:00:00+01:00");
  EXPECT_EQ(infos[1]["lastRun"]["at"], "2026-12-31T11:00:00+01:00");
  EXPECT_EQ(infos[1]["since"], "2026-12-01T09:00:00+01:00");
  // The half second survives the change to local time.
  EXPECT_EQ(infos[1]["lookedAt"], "2026-12-31T18:44:00.5+01:00");
  EXPECT_EQ(infos[1]["waiting"], "battery");
  EXPECT_EQ(infos[1]["targetSeen"], true);
  EXPECT_EQ(infos[1]["skipped"], "logon");
  EXPECT_EQ(infos[1]["skippedUntil"], "2026-12-31T22:00:00+01:00");
  EXPECT_EQ(infos[1]["staleAfterHours"], 72);
  EXPECT_FALSE(infos[2].contains("nextRun")) << "an event plan has no slot";
  EXPECT_FALSE(infos[2].contains("skipped"));
  EXPECT_FALSE(infos[2].contains("lastRun"));
  // The plan's own keys come first, in their order.
  EXPECT_EQ(infos[1].begin().key(), "id");
}

// Runs jobsCmd with std::cout pointed at a string and gives back what it printed. The old buffer
// is put back before the result is checked, as `out` ends with this call and std::cout must not
// keep pointing into it.
std::string jobsOutput(std::string_view language) {
  std::ostringstream out;
  auto* old = std::cout.rdbuf(out.rdbuf());
  EXPECT_TRUE(lang::Set(language));
  auto s = jobsCmd({"-irgendwas"});
  std::cout.rdbuf(old);
  EXPECT_TRUE(s);
  return out.str();
}

TEST_F(PlanViews, TheJobsCommandInGermanAndEnglish) {
  // The whole-computer plan has its schedule in the config itself; folder plans carry their own.
  c.schedule = trigger::ToJson(trigger::Schedule{.Kind = "daily", .Time = "02:00"});
  addFolderPlan("f0000000001", "Fotos");
  // An empty name is shown as the default title, "Wichtige Ordner" or "Important folders".
  addFolderPlan("f0000000002", "");
  ASSERT_TRUE(saveConfig(c));
  // From here to kNow it is 112 hours and 45 minutes, over the limit of 72, hence the warning.
  run("image", "2026-12-27T01:00:00Z", true);
  // A failed run shows its stored error text, the same in both languages, and no warning about its
  // age.
  run("f0000000001", "2026-12-31T16:30:00Z", false, "das Ziel ist nicht erreichbar");

  EXPECT_EQ(jobsOutput("de"),
            "Kompletter Rechner  (image)\n"
            "  Inhalt: die Systemplatte (mit Windows)\n"
            "  Zeitplan: täglich um 02:00\n"
            "  Letzte Sicherung: 27.12.2026 02:00\n"
            "  WARNUNG: seit mehr als 72 Stunden keine erfolgreiche Sicherung.\n"
            "Fotos  (f0000000001)\n"
            "  Inhalt: C:\\Users\\Mirel\\Documents, D:\\Projekte, Outlook\n"
            "  Zeitplan: keiner\n"
            "  Letzte Sicherung GESCHEITERT: 31.12.2026 17:30 das Ziel ist nicht erreichbar\n"
            "Wichtige Ordner  (f0000000002)\n"
            "  Inhalt: C:\\Users\\Mirel\\Documents, D:\\Projekte, Outlook\n"
            "  Zeitplan: keiner\n"
            "  Letzte Sicherung: noch keine\n");
  EXPECT_EQ(jobsOutput("en"),
            "Whole computer  (image)\n"
            "  Contents: the system disk (with Windows)\n"
            "  Schedule: daily at 02:00\n"
            "  Last backup: 2026-12-27 02:00\n"
            "  WARNING: no successful backup for more than 72 hours.\n"
            "Fotos  (f0000000001)\n"
            "  Contents: C:\\Users\\Mirel\\Documents, D:\\Projekte, Outlook\n"
            "  Schedule: none\n"
            "  Last backup FAILED: 2026-12-31 17:30 das Ziel ist nicht erreichbar\n"
            "Important folders  (f0000000002)\n"
            "  Contents: C:\\Users\\Mirel\\Documents, D:\\Projekte, Outlook\n"
            "  Schedule: none\n"
            "  Last backup: none yet\n");
}

}  // namespace
}  // namespace quorvane::daily
