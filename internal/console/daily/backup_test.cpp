/*
 * Drives backup runs on a simulated computer whose plugin answers are scripted, then checks the
 * console text, the requests sent and the files left behind. A test sets the configuration and the
 * answers, starts a run or builds its parameters, and then reads the output, the run record and
 * the event log. A scripted answer stays in force until it is replaced, and ops() keeps growing
 * over several runs in one test. The expected operations pin the order of a run: backup, pruning,
 * check. An open ransomware warning holds back the last two.
 */
#include "internal/console/daily/backup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/console/daily/daily_test_env.h"
#include "internal/console/daily/points.h"
#include "internal/console/daily/retention.h"
#include "internal/console/engineclient/lock.h"
#include "internal/console/tasks/warnings.h"

namespace quorvane::daily {

using due::loadHistory;
using due::readLastRun;
using engineclient::backupLock;
using engineclient::retryable;
using keys::session;
using keys::SessionData;
using settings::BackupJob;
using settings::Config;
using settings::plan;
using settings::writeFileAtomic;
using tasks::explain;
using tasks::loadSuspicion;

namespace {

using daily::testing::CaptureOutput;
using ::testing::HasSubstr;
using ::testing::Not;
using V = std::vector<std::string>;
namespace fs = std::filesystem;

// The data is pasted in as raw JSON, so a caller can also pass a bare string or an object without
// an id to test unreadable results.
std::string result(const std::string& data) { return R"({"type":"result","ok":true,"data":)" + data + "}"; }
// Doubled braces are literal braces for fmt. Code and message go in unescaped, so they must not
// contain quotes or backslashes.
std::string failure(const std::string& code, const std::string& message, bool retryable) {
  return fmt::format(R"({{"type":"result","ok":false,"error":{{"code":"{}","message":"{}","retryable":{}}}}})", code,
                     message, retryable);
}

class Backup : public daily::testing::DailyComputer {
 protected:
  // Each line of the log is a JSON value of its own, and only its last element, the message text,
  // is kept. The order is that of the file, so back() is the newest entry.
  std::vector<base::Json> eventLog() {
    std::vector<base::Json> out;
    std::istringstream in(fileText("events/eventlog.jsonl"));
    for (std::string l; std::getline(in, l);) out.push_back(base::Json::parse(l).back());
    return out;
  }
};

TEST_F(Backup, AWholeComputerRunSavesReportsRecordsAndChecks) {
  point("p9");  // what the scripted backup reports to have saved
  // The four streams cover the ways a stream gets its name: by role, by volume, by partition
  // number (d1.p3 becomes "Partition 3"), and the bare key when nothing else fits. The unknown
  // reason of "raw" must come through unchanged.
  script("backup", {R"({"type":"progress","phase":"backup","percent":50,"message":"C:"})",
                    result(R"({"id":"p9","source_bytes":1610612736,"stored_bytes":5,"provider_ref":{"detection":{)"
                           R"("d0.p2":{"mode":"full","reason":"no change journal","volume":"C:"},)"
                           R"("d0.p1":{"mode":"full","role":"winre","reason":"first backup of this volume"},)"
                           R"("d1.p3":{"mode":"incremental","changed":1500,"reused":998500,"sampled":2000},)"
                           R"("raw":{"mode":"full","reason":"something new","sampleMissed":3,"sampled":40}}}})")});
  CaptureOutput out;
  ASSERT_TRUE(backupNow({"-trigger", "manual"})) << out.Out() << out.Err();
  std::string shown = out.Out();
  EXPECT_THAT(shown, HasSubstr("Sichere die Systemplatte (mit Windows) nach "));
  EXPECT_THAT(shown, HasSubstr("\rbackup  50 % · C:"));
  // 1610612736 bytes are 1.5 times 1024³, hence "1,5 GB". The block total is changed plus reused:
  // 1500 + 998500 = 1.000.000. The streams appear sorted by key, not in the order the plugin sent
  // them. Only the seconds vary, so only they are a pattern.
  EXPECT_THAT(shown, ::testing::ContainsRegex("\nGesichert: 1,5 GB in [0-9]+ Sek\\. \\(Punkt p9\\)\\.\n"
                                              "  Windows-Wiederherstellung: vollständig gelesen\\. Grund: erste Sicherung\\.\n"
                                              "  Laufwerk C: vollständig gelesen\\. Grund: Windows führt dort kein "
                                              "Änderungsprotokoll, das ist normal\\.\n"
                                              "  Partition 3: nur Änderungen gelesen \\(1\\.500 von 1\\.000\\.000 Blöcken\\); "
                                              "Stichprobe von 2\\.000 unveränderten Blöcken ohne Abweichung\\.\n"
                                              "  raw: vollständig gelesen\\. Grund: something new\\.\n"
                                              "  raw: Die Stichprobe fand 3 von 40 Blöcken geändert, ohne dass eine "
                                              "Quelle sie nannte; Punkte seit dem letzten Vollvergleich gelten als "
                                              "unsicher\\.\n"
                                              "Prüfe alle Punkte \\(einmal pro Woche\\) …\n"));
  // The first list belongs to pruning, which finds nothing to delete, and the second to the check
  // of all points.
  EXPECT_EQ(ops(), (V{"backup", "list", "list", "verify"}));

  auto& p = last("backup")->params;
  EXPECT_EQ(p["target"]["path"], "D:\\Sicherung");
  EXPECT_EQ(p["encryption"], (base::Json{{"key", kKey}}));
  // A single string in braces becomes a JSON array with one element, while a pair in double braces
  // becomes an object.
  EXPECT_EQ(p["sources"], (base::Json{"system"}));
  EXPECT_EQ(p["state_dir"], home_.dir + "/state");
  EXPECT_EQ(p["device"], (base::Json{{"id", "pc1"}, {"hostname", "pc1"}}));
  EXPECT_FALSE(p.contains("folders") || p.contains("job") || p.contains("limits"));
  EXPECT_FALSE(p["settings"].contains("compare_after") || p["settings"].contains("exclude"));

  auto rec = readLastRun("image");
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->ok);
  EXPECT_EQ(rec->point, "p9");
  EXPECT_EQ(rec->bytes, 1610612736);
  EXPECT_EQ(rec->trigger, "manual");
  // The plan of the whole computer is stored under "image", but its record carries an empty job
  // id.
  EXPECT_EQ(rec->job, "");
  ASSERT_TRUE(rec->check);
  EXPECT_TRUE(rec->check->ok);
  EXPECT_EQ(rec->lastSuccess, rec->at);
  auto hist = loadHistory();
  ASSERT_EQ(hist.size(), 1u);
  // The history entry stays without the check result; only the last-run record carries it.
  EXPECT_FALSE(hist[0].check);
  // This note of the full check is what makes the next run below check just its new point.
  EXPECT_TRUE(loadVerifyNote());
  EXPECT_TRUE(fs::exists(home_.dir + "/signs.json"));

  // Within the week only the new point is checked.
  out.Clear();
  // The plugin call succeeds as a whole and reports the damage only in the item, so the check has
  // to count the damaged items itself. The backup answer from above still applies.
  script("verify", {R"({"type":"item","data":{"id":"p9","ok":false,"problem":"1 damaged blocks"}})", result("{}")});
  // A failed check does not make the backup fail: the run returns success, and the damage shows up
  // in the record and the event log.
  ASSERT_TRUE(doBackup("", {}, ""));
  EXPECT_THAT(out.Out(), HasSubstr("Prüfe den neuen Punkt …\n"));
  EXPECT_THAT(out.Out(), HasSubstr("Prüfung: 1 Punkt(e) beschädigt; die nächste Sicherung speichert die Blöcke neu\n"));
  // The outer braces make an array and the inner ones its only object, so exactly one point is
  // sent.
  EXPECT_EQ(last("verify")->params["restore_points"], (base::Json{{{"id", "p9"}}}));
  rec = readLastRun("image");
  ASSERT_TRUE(rec && rec->check);
  EXPECT_FALSE(rec->check->ok);
  EXPECT_EQ(rec->check->error, "1 Punkt(e) beschädigt; die nächste Sicherung speichert die Blöcke neu");
  auto events = eventLog();
  // One entry after two runs: the first run, with nothing wrong, wrote none.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "Prüfung der Sicherung p9 gescheitert: 1 Punkt(e) beschädigt; die nächste Sicherung "
                       "speichert die Blöcke neu");
}

TEST_F(Backup, AFolderPlanSendsItsFoldersAndItsRecord) {
  // The plan and the configuration get different exclude patterns, so that the checks below can
  // tell where each one ends up.
  configure([](Config& c) {
    c.jobs = {settings::testing::folderPlan("f0123456789", "Fotos", {"D:\\Fotos"})};
    c.jobs[0].exclude = {"*.tmp"};
    c.jobs[0].keepPoints = 3;
    c.exclude = {"*.iso"};
    c.limitMBps = 20;
    c.autoVerifyOff = true;
  });
  script("backup", {result(R"({"id":"f1","source_bytes":2048,"missing_folders":["D:\\Alt"],)"
                           R"("file_count":{"files":1234,"bytes":2048,"online":2,"encrypted":1,"links":4},)"
                           R"("provider_ref":{"detection":{"d0.p2":{"mode":"full","volume":"D:"}}}})")});
  CaptureOutput out;
  // The plan is called "Fotos", so its name is matched without regard to case.
  ASSERT_TRUE(backupNow({"-job", "fotos", "-x", "-verify-after"})) << out.Out();
  EXPECT_THAT(out.Out(), HasSubstr("Sichere D:\\Fotos nach "));
  // A full read without a reason ends after "gelesen", with no "Grund". The four links are not
  // mentioned between these lines; they are checked in the record further down.
  EXPECT_THAT(out.Out(), HasSubstr("  Laufwerk D: gewählte Ordner vollständig gelesen.\n"
                                   "  1.234 Dateien gesichert.\n"
                                   "  2 Dateien liegen nur online (OneDrive) und sind nicht gesichert.\n"
                                   "  1 Datei hat Windows verschlüsselt (EFS); sie lässt sich nicht zurückholen.\n"
                                   "  Der Ordner D:\\Alt ist nicht da und wurde nicht gesichert.\n"));
  auto& p = last("backup")->params;
  // The patterns of the plan travel here and in "job", those of the configuration in "settings".
  // Switches that are off are sent as false, not left out.
  EXPECT_EQ(p["folders"], (base::Json{{"folders", {"D:\\Fotos"}}, {"outlook", false}, {"exclude", {"*.tmp"}},
                                      {"private", false}}));
  EXPECT_EQ(p["job"], (base::Json{{"id", "f0123456789"}, {"kind", "files"}, {"name", "Fotos"},
                                  {"folders", {"D:\\Fotos"}}, {"exclude", {"*.tmp"}}, {"keepPoints", 3}}));
  // Indexing a non-const JSON object adds a missing key as null, so this holds whether "sources"
  // was absent or null.
  EXPECT_TRUE(p["sources"].is_null());
  // Comes from -verify-after; the run without that option in the first test must not send it.
  EXPECT_EQ(p["settings"]["compare_after"], true);
  EXPECT_EQ(p["settings"]["exclude"], (base::Json{"*.iso"}));
  EXPECT_EQ(p["limits"], (base::Json{{"write_mb_per_second", 20}}));
  EXPECT_EQ(ops(), (V{"backup", "list"}));  // pruned (nothing to delete), not checked
  auto rec = readLastRun("f0123456789");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->job, "f0123456789");
  EXPECT_EQ(rec->missing, (V{"D:\\Alt"}));
  ASSERT_TRUE(rec->files);
  EXPECT_EQ(rec->files->links, 4);
  // Each plan has a record of its own, so this run must not create one for the whole computer.
  EXPECT_FALSE(readLastRun("image"));
}

// One file is counted as one, in every line of the folder counts.
TEST_F(Backup, AFolderPlanCountsOneFileAsOne) {
  configure([](Config& c) {
    c.jobs = {settings::testing::folderPlan("f0123456789", "Fotos", {"D:\\Fotos"})};
    c.autoVerifyOff = true;
  });
  script("backup", {result(R"({"id":"f1","source_bytes":20,)"
                           R"("file_count":{"files":1,"bytes":20,"online":1,"encrypted":0,"links":0}})")});
  CaptureOutput out;
  ASSERT_TRUE(backupNow({"-job", "fotos"})) << out.Out();
  EXPECT_THAT(out.Out(), HasSubstr("  1 Datei gesichert.\n"
                                   "  1 Datei liegt nur online (OneDrive) und ist nicht gesichert.\n"));
  // A count of zero prints no line at all.
  EXPECT_THAT(out.Out(), ::testing::Not(HasSubstr("verschlüsselt")));
}

// Calls backupParams directly with made-up power states and processor counts, so the result does
// not depend on the machine that runs the test.
TEST_F(Backup, TheLoadFollowsPowerAndSettings) {
  SessionData s;
  ASSERT_TRUE(session(s));
  BackupJob image = *plan(s.cfg, "");
  // The fields are known, onMains and batteryPercent. An unknown state keeps the default of being
  // on mains and therefore does not slow the backup down.
  PowerState battery{true, false, 40}, mains{true, true, -1}, unknown{};
  struct {
    std::string load;
    bool fullSpeed;
    PowerState power;
    int cpus;
    base::Json settings;
  } cases[] = {
      {"", false, mains, 8, {{"background", true}}},
      {"fast", false, mains, 8, base::Json::object()},
      {"", true, unknown, 8, base::Json::object()},
      {"gentle", false, mains, 8, {{"background", true}, {"max_workers", 4}}},
      {"fast", false, battery, 8, {{"background", true}, {"max_workers", 4}}},
      {"fast", false, battery, 1, {{"background", true}, {"max_workers", 1}}},
      {"balanced", false, battery, 3, {{"background", true}, {"max_workers", 1}}},
  };
  for (const auto& c : cases) {
    s.cfg.load = c.load;
    s.cfg.fullSpeed = c.fullSpeed;
    auto p = backupParams(s, image, false, c.power, c.cpus);
    // The parameters are ordered JSON, so they go through text to become the plain type that the
    // expected value has.
    EXPECT_EQ(base::Json::parse(p["settings"].dump()), c.settings) << c.load << " " << c.cpus;
  }
  s.cfg.label = "Büro";
  s.cfg.noImage = true;
  s.cfg.exclude = {"*.iso"};
  auto p = backupParams(s, image, false, mains, 2);
  // A label replaces the computer's name in what the plugin is told.
  EXPECT_EQ(p["device"]["hostname"], "Büro");
  // The same setting did reach the plugin for the folder plan above; for this plan it is left out.
  EXPECT_FALSE(p["settings"].contains("exclude"));
  EXPECT_FALSE(p.contains("limits"));
}

TEST_F(Backup, AFailedRunKeepsTheLastSuccessAndTellsTheEventLog) {
  // One good run first, so that there is a last success for the failures to preserve.
  script("backup", {result(R"({"id":"p1","source_bytes":1})")});
  {
    CaptureOutput out;
    // With pruning and the check off, the loop below tests nothing but the backup step.
    configure([](Config& c) { c.autoVerifyOff = c.autoPruneOff = true; });
    ASSERT_TRUE(doBackup("", {}, ""));
  }
  auto first = readLastRun("image");
  ASSERT_TRUE(first);
  // A plugin error normally reads "message (code)", but nothing_chosen has a text of its own. A
  // missing id, an id with a path in it and data that is no object all count as an unreadable
  // result, although the plugin said ok.
  struct {
    std::string answer;
    std::string error;
    int exitCode;
  } cases[] = {
      {failure("target_unreachable", "the target cannot be reached", true),
       "the target cannot be reached (target_unreachable)", 3},
      {failure("nothing_chosen", "none of the folders exists", false),
       "Von den gewählten Ordnern ist keiner da. Bitte den Auftrag prüfen.", 1},
      {result(R"({"source_bytes":1})"), "das Plugin hat ein unlesbares Ergebnis der Sicherung gemeldet", 1},
      {result(R"({"id":"../p","source_bytes":1})"), "das Plugin hat ein unlesbares Ergebnis der Sicherung gemeldet", 1},
      {result(R"("done")"), "das Plugin hat ein unlesbares Ergebnis der Sicherung gemeldet", 1},
  };
  for (const auto& c : cases) {
    script("backup", {c.answer});
    CaptureOutput out;
    auto s = doBackup("", {}, "");
    ASSERT_FALSE(s) << c.answer;
    EXPECT_EQ(s.error().Message(), c.error);
    // Only an error worth retrying maps to 3, here the unreachable target.
    EXPECT_EQ(retryable(s.error()) ? 3 : 1, c.exitCode) << c.answer;
    auto rec = readLastRun("image");
    ASSERT_TRUE(rec);
    EXPECT_FALSE(rec->ok);
    EXPECT_EQ(rec->error, c.error);
    // Each failure replaces the record but takes over the time of the last success, so it survives
    // all five failures in a row.
    EXPECT_EQ(rec->lastSuccess, first->at) << c.answer;
    EXPECT_EQ(rec->bytes, 0);
    EXPECT_EQ(eventLog().back(), "Sicherung gescheitert: " + c.error);
  }
  // The good run plus five failed ones; failures enter the history too.
  EXPECT_EQ(loadHistory().size(), 6u);
}

TEST_F(Backup, SignsOfRansomwareOpenAWarningThatHoldsBackPruningAndTheCheck) {
  // Keeping a single point would normally give pruning a reason to act.
  configure([](Config& c) { c.keepPoints = 1; });
  script("backup", {result(R"({"id":"p5","source_bytes":1,"stored_bytes":1,)"
                           R"("activity":{"new_bytes":1,"compared":true,"known_ext":25}})")});
  CaptureOutput out;
  ASSERT_TRUE(doBackup("", {}, ""));
  EXPECT_THAT(out.Out(), HasSubstr("ACHTUNG: Die Sicherung zeigt Zeichen von Ransomware: 25 Dateien mit Endungen "
                                   "bekannter Ransomware.\n"
                                   "Prüfen Sie den Rechner. Ältere Punkte werden nicht gelöscht, bis Sie mit\n"
                                   "  quorvane-backup-qov explain -note \"<Grund>\"\n"
                                   "bestätigen, dass alles in Ordnung ist.\n"
                                   "Eine Warnung ist offen: Alte Punkte bleiben erhalten.\n"));
  // There is not even a list: pruning and the check are both skipped before they ask the plugin
  // anything.
  EXPECT_EQ(ops(), (V{"backup"}));
  auto w = loadSuspicion();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->point, "p5");
  EXPECT_EQ(eventLog().back(), "Sicherung p5 auffällig: 25 Dateien mit Endungen bekannter Ransomware");
  EXPECT_THAT(fileText("events/toasts.jsonl"), HasSubstr(R"({"title":"Sicherung auffällig","text":"25 Dateien)"));

  // A second suspicious backup warns again but keeps the first warning.
  script("backup", {result(R"({"id":"p6","source_bytes":1,"activity":{"compared":true,"known_ext":30}})")});
  // The file is compared as a whole, so the warning must keep naming p5 and not move on to p6.
  std::string before = fileText("suspicion.json");
  out.Clear();
  ASSERT_TRUE(doBackup("", {}, ""));
  EXPECT_THAT(out.Out(), HasSubstr("30 Dateien mit Endungen bekannter Ransomware."));
  EXPECT_EQ(fileText("suspicion.json"), before);
  EXPECT_EQ(ops(), (V{"backup", "backup"}));
  auto signs = base::Json::parse(fileText("signs.json"));
  ASSERT_EQ(signs.size(), 2u);
  // The newest signs come first.
  EXPECT_EQ(signs[0]["activity"]["known_ext"], 30);

  // explain wants a reason, then closes the warning; pruning runs again.
  out.Clear();
  // A note of blanks counts as no reason, and the warning stays open.
  auto noReason = explain({"-note", "  "});
  ASSERT_FALSE(noReason);
  EXPECT_EQ(noReason.error().Message(), "bitte einen Grund angeben: explain -note \"<Grund>\"");
  ASSERT_TRUE(explain({"-note", " neue Fotos verschlüsselt "}));
  EXPECT_EQ(out.Out(), "Die Warnung ist bestätigt; alte Punkte werden wieder nach -keep gelöscht.\n");
  // The note is stored trimmed, and the entry names p5, the point that opened the warning.
  EXPECT_EQ(eventLog().back(), "Warnung zur Sicherung p5 bestätigt: neue Fotos verschlüsselt");
  EXPECT_FALSE(loadSuspicion());
  out.Clear();
  // Without an open warning no reason is asked for, but an unknown option still fails.
  ASSERT_TRUE(explain({}));
  EXPECT_EQ(out.Out(), "Es gibt keine offene Warnung.\n");
  EXPECT_FALSE(explain({"-grund", "x"}));

  // With the check of signs switched off nothing is judged.
  configure([](Config& c) { c.ransomCheckOff = true; c.autoPruneOff = true; c.autoVerifyOff = true; });
  out.Clear();
  // The answer with 30 suspicious files is still in force, so only the switch can explain the
  // silence.
  ASSERT_TRUE(doBackup("", {}, ""));
  EXPECT_THAT(out.Out(), Not(HasSubstr("ACHTUNG")));
  EXPECT_FALSE(loadSuspicion());
}

TEST_F(Backup, ATargetThatForbidsDeletionStillGetsItsCheck) {
  // Two old points against a limit of one force pruning to try a deletion.
  configure([](Config& c) { c.keepPoints = 1; });
  point("old1");
  point("old2");
  script("backup", {result(R"({"id":"p7","source_bytes":1})")});
  script("delete", {failure("unsupported", "at this target the backup server deletes", false)});
  CaptureOutput out;
  // Within a run the refusal is only a notice: the run succeeds and goes on to the check.
  ASSERT_TRUE(doBackup("", {}, ""));
  EXPECT_THAT(out.Out(), HasSubstr("Diese Ablage erlaubt kein Löschen; alte Punkte bleiben erhalten.\n"
                                   "Prüfe alle Punkte (einmal pro Woche) …\n"));
  EXPECT_EQ(ops(), (V{"backup", "list", "delete", "list", "verify"}));

  // The prune command itself reports the refusal.
  EXPECT_FALSE(pruneNow({}));
}

TEST_F(Backup, OptionsPlansAndTheLock) {
  CaptureOutput out;
  // The service is not running in test mode; without a due plan nothing runs.
  ASSERT_TRUE(backupNow({"-when-due", "-event", "logon"}));
  EXPECT_TRUE(requests_.empty());

  auto unknown = backupNow({"-job", "Urlaub"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "keinen Auftrag „Urlaub“ gefunden (siehe „quorvane-backup-qov jobs“)");

  {
    auto held = backupLock();
    // The first test is that the call worked, the second that the lock was really obtained. It is
    // held until the end of this block, so the runs further down can start.
    ASSERT_TRUE(held && *held);
    auto busy = backupNow({});
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().Message(), "eine Sicherung dieses Rechners läuft bereits");
  }
  EXPECT_TRUE(requests_.empty());

  // All plans: each runs; a failing one is reported and the others go on.
  configure([](Config& c) {
    // The plan has no name, so messages about it use the title "Wichtige Ordner".
    c.jobs = {settings::testing::folderPlan("f0000000001", "", {"D:\\A"})};
    c.autoPruneOff = c.autoVerifyOff = true;
  });
  script("backup", {failure("internal", "kaputt", false)});
  // A -trigger without a value at the end does not stop the command; both plans still run.
  auto all = backupNow({"-job", "all", "-trigger"});
  ASSERT_FALSE(all);
  EXPECT_EQ(ops(), (V{"backup", "backup"}));
  EXPECT_EQ(out.Err(), "Fehler: kaputt (internal)\nFehler: kaputt (internal)\n");
  EXPECT_TRUE(readLastRun("image") && readLastRun("f0000000001"));
  // The folder plan runs last, and its title stands before the message. The whole-computer plan
  // gets no such prefix.
  EXPECT_EQ(eventLog().back(), "Wichtige Ordner: Sicherung gescheitert: kaputt (internal)");

  configure([](Config& c) {
    c.noImage = true;
    c.jobs.clear();
  });
  // The requests of the runs above must go first, or the check for none would fail.
  requests_.clear();
  // With the image switched off and no jobs, "all" covers nothing, and that is a success.
  ASSERT_TRUE(backupNow({"-job", "all"}));
  EXPECT_TRUE(requests_.empty());

  ASSERT_TRUE(writeFileAtomic(home_.dir + "/config.json", "{kaputt"));
  // An unreadable configuration must be an error and not pass for one without plans.
  EXPECT_FALSE(backupNow({"-job", "all"}));
}

}  // namespace
}  // namespace quorvane::daily
