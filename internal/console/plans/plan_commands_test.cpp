/*
 * Runs the two console commands in-process against a temporary home and checks the returned
 * status, the printed text and the configuration read back from disk. The fixture stores a set-up
 * whose single plan is the whole computer. The tests add, edit and remove folder plans on top of
 * that, so within a test the later steps build on what the earlier ones stored. The last test does
 * without the fixture, because `schedule off` has to work before any configuration exists.
 */
#include "internal/console/plans/plan_commands.h"

#include <gtest/gtest.h>

#include <sstream>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/console/due/when_state.h"
#include "internal/console/keys/secrets.h"
#include "internal/console/settings/config.h"
#include "internal/console/settings/test_env.h"
#include "tests/support/test_helpers.h"

namespace quorvane::plans {

using due::loadWhenStateOf;
using keys::saveSecrets;
using settings::BackupJob;
using settings::Config;
using settings::loadConfig;
using settings::publicPath;
using settings::saveConfig;
using settings::validJobID;

namespace {

using settings::testing::TempHome;

class JobCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // The command refuses a folder that does not exist, so these are created first. C:\Fehlt and
    // Q:\Daten are left out on purpose and serve as the missing ones.
    for (const char* f : {"/Daten", "/Fotos", "/Bilder", "/Users/Mirel/Documents"})
      ASSERT_TRUE(base::MkdirAll(c.local + f));
    ASSERT_TRUE(base::MkdirAll(d.local + "/Sicherung"));
    Config cfg;
    cfg.target = base::OrderedJson{{"type", "local"}, {"path", "D:/Sicherung"}};
    cfg.sources = std::vector<std::string>{"system"};
    cfg.keepPoints = 14;
    ASSERT_TRUE(saveConfig(cfg));
    // Removing a plan opens a session before it looks at the configuration, so secrets are stored
    // along with the settings.
    ASSERT_TRUE(saveSecrets(std::string(64, 'a'), ""));
  }
  // Both streams are emptied first, so an expectation sees the text of the latest call and nothing
  // from the one before.
  base::Status run(std::vector<std::string> args) {
    out.str("");
    err.str("");
    return jobCmd(args, out, err);
  }
  // Reads the file anew, which shows what a command stored rather than what it held in memory.
  Config onDisk() {
    Config cfg;
    EXPECT_TRUE(loadConfig(cfg));
    return cfg;
  }
  TempHome home;
  quorvane::testing::TempDrive c{"C:"}, d{"D:"};
  std::ostringstream out, err;
};

// A refusal must leave the file byte for byte as it was, so its text is taken before the first
// call and compared after the last one.
TEST_F(JobCommand, RefusalsSayWhyAndStoreNothing) {
  std::string before = *base::ReadFile(publicPath("config.json"));
  // No verb and an unknown verb give the same usage line. Names clash regardless of case:
  // "kompletter RECHNER" meets the whole-computer plan, whose title the fixture never set.
  // Removing "image" fails because it is the one plan there is.
  struct {
    std::vector<std::string> args;
    const char* text;
  } cases[] = {
      {{}, "job add|edit|remove, z. B.: job add -name Dokumente -folders \"C:\\Users\\Mirel\\Documents;D:\\Projekte\" "
           "-outlook -at 18:00 -keep-days 30"},
      {{"rename", "-name", "x"}, "job add|edit|remove, z. B.: job add -name Dokumente -folders "
                                 "\"C:\\Users\\Mirel\\Documents;D:\\Projekte\" -outlook -at 18:00 -keep-days 30"},
      {{"add", "-name", "Alles", "-folders", "D:\\"}, "die Ablage liegt in D:\\; sie würde sich selbst sichern"},
      {{"add", "-name", "Weg", "-folders", "C:\\Daten;C:\\Fehlt"}, "den Ordner C:\\Fehlt gibt es nicht"},
      {{"add", "-name", "Fremd", "-folders", "Q:\\Daten"}, "den Ordner Q:\\Daten gibt es nicht"},
      {{"add", "-name", "Kurz", "-folders", "C:Daten"}, "C:Daten ist kein vollständiger Pfad wie C:\\Users\\Mirel\\Documents"},
      {{"add", "-name", "Nichts"}, "bitte mindestens einen Ordner oder -outlook angeben"},
      {{"add", "-name", "Spät", "-folders", "C:\\Daten", "-at", "25:00"}, "Uhrzeit als HH:MM, z. B. 02:00"},
      {{"add", "-name", "Tage", "-folders", "C:\\Daten", "-at", "02:00", "-days", "0"},
       "-days: Wochentage 1 (Montag) bis 7"},
      {{"add", "-name", "Viel", "-folders", "C:\\Daten", "-keep", "1001"}, "keep_range"},
      {{"add", "-name", "Tage", "-folders", "C:\\Daten", "-keep-days", "-1"}, "keep_range"},
      {{"add", "-name", "kompletter RECHNER", "-folders", "C:\\Daten"}, "einen Auftrag „kompletter RECHNER“ gibt es schon"},
      {{"add", "-sources", "C:"}, "den kompletten Rechner sichert schon ein Auftrag"},
      {{"add", "-name", "X", "C:\\Daten"}, "unerwartet: C:\\Daten"},
      {{"edit", "-name", "Fotos"}, "keinen Auftrag „Fotos“ gefunden (siehe „quorvane-backup-qov jobs“)"},
      {{"remove"}, "keinen Auftrag „“ gefunden (siehe „quorvane-backup-qov jobs“)"},
      {{"remove", "-name", "image"}, "der letzte Auftrag lässt sich nicht löschen"},
  };
  for (const auto& k : cases) {
    auto s = run(k.args);
    // Stops at the first accepted row, since there is no error to read from a success and that row
    // may have changed the configuration for the rows after it.
    ASSERT_FALSE(s) << base::Join(k.args, " ");
    EXPECT_EQ(s.error().Message(), k.text) << base::Join(k.args, " ");
  }
  // A wrong flag is the parser's error, with the flag list on standard error.
  auto s = run({"add", "-name", "X", "-folder", "C:\\Daten"});
  EXPECT_FALSE(s);
  // -keep-months was not among the arguments, so finding it means the flag list was printed.
  EXPECT_NE(err.str().find("-keep-months"), std::string::npos);
  EXPECT_EQ(*base::ReadFile(publicPath("config.json")), before);
}

TEST_F(JobCommand, AddEditRemove) {
  // The list has three parts, and the blank one in the middle is dropped, which leaves two
  // folders.
  ASSERT_TRUE(run({"add", "-name", "Fotos", "-folders", "C:\\Fotos; ;C:\\Bilder", "-at", "18:00"}));
  EXPECT_EQ(out.str(), "Auftrag „Fotos“ gespeichert: C:\\Fotos, C:\\Bilder; täglich um 18:00\n");
  Config cfg = onDisk();
  ASSERT_EQ(cfg.jobs.size(), 1u);
  BackupJob f = cfg.jobs[0];
  EXPECT_TRUE(validJobID(f.id));
  // An id is the letter f followed by ten hex digits, hence 11 characters.
  EXPECT_EQ(f.id.size(), 11u);
  EXPECT_EQ(f.folders, (std::vector<std::string>{"C:\\Fotos", "C:\\Bilder"}));
  // Without any keep flag a new folder plan keeps 30 days and no number of points.
  EXPECT_EQ(f.keepDays, 30);
  EXPECT_EQ(f.keepPoints, 0);

  // Keep counts come as a set: the ones not given become 0.
  ASSERT_TRUE(run({"edit", "-name", "fotos", "-keep", "5"}));
  // The plan was found as "fotos", so names match regardless of case. Given -keep 5 alone, the
  // pair goes from (0, 30) to (5, 0).
  f = onDisk().jobs[0];
  EXPECT_EQ(std::tuple(f.keepPoints, f.keepDays), std::tuple(5, 0));

  // -days without -at changes nothing but still saves.
  ASSERT_TRUE(run({"edit", "-name", "Fotos", "-days", "1,2"}));
  EXPECT_EQ(out.str(), "Auftrag „Fotos“ gespeichert: C:\\Fotos, C:\\Bilder; täglich um 18:00\n");
  // The plan can be named by its id as well, which stays the same through a rename. Days 1 and 2
  // count now that a time comes with them, and print as Mo, Di. The semicolon at the end of
  // -exclude adds no empty pattern.
  ASSERT_TRUE(run({"edit", "-name", f.id, "-rename", "Bilder", "-at", "19:30", "-days", "1,2", "-outlook",
                   "-exclude", "C:\\Fotos\\*.tmp;"}));
  EXPECT_EQ(out.str(), "Auftrag „Bilder“ gespeichert: C:\\Fotos, C:\\Bilder, Outlook; Mo, Di um 19:30\n");
  f = onDisk().jobs[0];
  EXPECT_EQ(f.name, "Bilder");
  EXPECT_TRUE(f.outlook);
  EXPECT_EQ(f.exclude, std::vector<std::string>{"C:\\Fotos\\*.tmp"});

  // The whole-computer plan goes and comes back with 14 points.
  ASSERT_TRUE(run({"remove", "-name", "Kompletter Rechner"}));
  EXPECT_EQ(out.str(), "Auftrag „Kompletter Rechner“ entfernt.\n");
  // The whole-computer plan is no entry in the job list; its absence is this flag.
  EXPECT_TRUE(onDisk().noImage);
  // Sources instead of folders mean the whole-computer plan, so no name is needed. The list is
  // split at the comma and the blank after it goes.
  ASSERT_TRUE(run({"add", "-sources", "C:, disk0"}));
  cfg = onDisk();
  EXPECT_FALSE(cfg.noImage);
  EXPECT_EQ(cfg.keepPoints, 14);
  EXPECT_EQ(cfg.keepDays, 0);
  EXPECT_EQ(cfg.sources, (std::vector<std::string>{"C:", "disk0"}));

  // Allowed because the whole-computer plan is back; as the last plan, this one would have been
  // refused.
  ASSERT_TRUE(run({"remove", "-name", "Bilder"}));
  EXPECT_TRUE(onDisk().jobs.empty());
}

TEST_F(JobCommand, ScheduleSetsShowsAndRemovesTheWholeComputerSchedule) {
  // Fixes the program's clock, so the start time stored with the schedule can be compared exactly.
  home.env.Put("QUORVANE_TARVO_NOW", "2026-06-01T10:00:00Z");
  auto sched = [&](std::vector<std::string> args) {
    out.str("");
    err.str("");
    return scheduleCmd(args, out, err);
  };
  ASSERT_TRUE(sched({"02:00"}));
  EXPECT_EQ(out.str(),
            "Zeitplan: täglich um 02:00\n"
            "Das Symbol im Infobereich erscheint ab der nächsten Anmeldung (sofort: quorvane-backup-qov tray).\n");
  auto files = base::ListFolder(home.dir + "/tasks");
  ASSERT_TRUE(files);
  EXPECT_EQ(files->size(), 3u);
  // Setting the schedule starts its clock: Since is the fixed time from above.
  EXPECT_EQ(loadWhenStateOf("image").state.Since, base::ParseRFC3339("2026-06-01T10:00:00Z").value());
  // Without arguments the command just shows the schedule, without the hint about the tray symbol.
  ASSERT_TRUE(sched({}));
  EXPECT_EQ(out.str(), "Zeitplan: täglich um 02:00\n");
  auto bad = sched({"02:00", "-every", "30"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "-every und eine Uhrzeit schließen sich aus");
  ASSERT_TRUE(sched({"off"}));
  EXPECT_EQ(out.str(), "Zeitplan entfernt.\n");
  // Turning the schedule off clears it in the configuration and, as no other plan has one, takes
  // the whole task folder away.
  EXPECT_FALSE(onDisk().schedule);
  EXPECT_FALSE(base::PathExists(home.dir + "/tasks"));

  // Without the whole-computer plan the schedule belongs to no plan.
  ASSERT_TRUE(run({"add", "-name", "Fotos", "-folders", "C:\\Fotos"}));
  // The folder plan had to come first, since the last remaining plan cannot be removed.
  ASSERT_TRUE(run({"remove", "-name", "image"}));
  bad = sched({"03:00"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "den kompletten Rechner sichert kein Auftrag; für die anderen: job edit -name <Name> -at HH:MM");
}

TEST(ScheduleCommand, OffBeforeSetUpRemovesTheTasks) {
  TempHome home;
  // Tasks are there but no configuration, and `off` still has to clear them away and report
  // success.
  ASSERT_TRUE(base::MkdirAll(home.dir + "/tasks"));
  std::ostringstream out, err;
  ASSERT_TRUE(scheduleCmd({"off"}, out, err));
  EXPECT_EQ(out.str(), "Zeitplan entfernt.\n");
  EXPECT_FALSE(base::PathExists(home.dir + "/tasks"));
}

}  // namespace
}  // namespace quorvane::plans
