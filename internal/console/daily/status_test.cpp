/*
 * Runs the `status` command on the test computer and compares the German report, with samples in
 * English and French. The tests write run records, the warning file and the state file first, then
 * call run, which captures the output and checks that no plugin request was made. The last test
 * also covers the helpers behind the report: age texts, the spans after which a plan counts as
 * stale, and schedule texts.
 */
#include "internal/console/daily/status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/console/daily/daily_test_env.h"
#include "internal/console/due/runs.h"
#include "internal/console/shell/localtime.h"

namespace quorvane::daily {

using due::LastRun;
using due::scheduleText;
using due::writeLastRun;
using settings::BackupJob;
using settings::Config;
using settings::ErrNotSetUp;
using settings::secretsPath;
using settings::staleAfter;
using settings::writeFileAtomic;
using shell::fullTime;

namespace {

using daily::testing::CaptureOutput;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

class Status : public daily::testing::DailyComputer {
 protected:
  // Expects status to succeed, so a test of a failing status has to call it directly. It may be
  // called repeatedly within a test, each time with a fresh capture.
  std::string run() {
    CaptureOutput out;
    auto s = status({});
    EXPECT_TRUE(s) << (s ? "" : s.error().Message());
    EXPECT_TRUE(requests_.empty()) << "status never starts the plugin";
    return out.Out();
  }
  // With no job given, the record is the one the report reads for the image plan. A failed run
  // gets no lastSuccess, so it stands for a plan that never succeeded unless the test sets the
  // field afterwards.
  LastRun ran(std::chrono::system_clock::time_point at, bool ok, std::string job = "") {
    LastRun r;
    r.job = std::move(job);
    r.at = at;
    r.ok = ok;
    r.point = ok ? "p1" : "";
    r.error = ok ? "" : "kaputt";
    if (ok) r.lastSuccess = at;
    return r;
  }
};

TEST_F(Status, OnePlanShowsItsSourcesLastRunAndSchedule) {
  configure([](Config& c) { c.keepPoints = 14; });
  // Compares the whole report, so an additional line, such as a warning or a hint, fails here.
  EXPECT_EQ(run(), "Ablage:  D:\\Sicherung\n"
                   "Quellen: die Systemplatte (mit Windows) · behalten: 14\n"
                   "Schlüssel: auf diesem Rechner hinterlegt\n"
                   "Letzte Sicherung: noch keine\n"
                   "Zeitplan: keiner\n");

  auto now = base::RealClock().Now();
  // The 10 seconds go in the rounding to minutes. The test may take almost 20 seconds more before
  // the age would turn into 2h6m0s.
  auto at = now - 2h - 5min - 10s;
  ASSERT_TRUE(writeLastRun(ran(at, true)));
  EXPECT_THAT(run(), HasSubstr("Letzte Sicherung: " + fullTime(at) + " (vor 2h5m0s), Punkt p1\n"
                               "Zeitplan: keiner\n"));

  // A failure after a success within the span warns of nothing.
  LastRun failed = ran(now - 1h, false);
  // The last success is about two hours old, far inside the 72 hours, so the failure is shown
  // without the warning.
  failed.lastSuccess = at;
  ASSERT_TRUE(writeLastRun(failed));
  std::string shown = run();
  EXPECT_THAT(shown, HasSubstr("Letzte Sicherung GESCHEITERT: " + fullTime(now - 1h) + " – kaputt\n"));
  EXPECT_THAT(shown, Not(HasSubstr("WARNUNG")));

  // A plan that never succeeded warns with the default span.
  ASSERT_TRUE(writeLastRun(ran(now - 1h, false)));
  EXPECT_THAT(run(), HasSubstr("WARNUNG: seit mehr als 72 Stunden keine erfolgreiche Sicherung.\n"));

  configure([](Config& c) {
    // The longest gap between Monday, Wednesday and Friday is the three days from Friday to
    // Monday. Two more days are allowed, which makes 5 days or 120 hours.
    c.schedule = base::OrderedJson::parse(R"({"kind":"weekly","time":"18:30","days":[1,3,5],"events":["target"],)"
                                          R"("conditions":{"acPower":true,"minBattery":40}})");
  });
  // The waiting line needs a schedule in the configuration and both "waiting" and "lookedAt" in
  // this file.
  ASSERT_TRUE(writeFileAtomic(home_.dir + "/state.json",
                              R"({"since":"2026-12-20T10:00:00+01:00","waiting":"battery",)"
                              R"("lookedAt":"2026-12-27T04:24:00+01:00"})"));
  shown = run();
  EXPECT_THAT(shown, HasSubstr("WARNUNG: seit mehr als 120 Stunden keine erfolgreiche Sicherung.\n"));
  EXPECT_THAT(shown, HasSubstr("Zeitplan: Mo, Mi, Fr um 18:30; wenn das Ziel angeschlossen wird (nur am Netzteil, "
                               "Akku ab 40 %)\n"
                               "Zuletzt geschaut 27.12. 04:24: wartet (Akku oder kein Netzteil).\n"));
}

TEST_F(Status, SeveralPlansAWarningAndAMissingKeyInOtherLanguages) {
  configure([](Config& c) {
    // One folder plan beside the image plan makes two, which is enough for the list form.
    c.jobs = {settings::testing::folderPlan("f0000000001", "Fotos", {"D:\\Fotos"})};
    c.jobs[0].schedule = base::OrderedJson::parse(R"({"kind":"daily","time":"02:00"})");
  });
  ASSERT_TRUE(writeFileAtomic(home_.dir + "/suspicion.json",
                              R"({"at":"2026-12-27T04:00:00+01:00","point":"p2","reasons":[)"
                              R"({"code":"size","text":"3.0-mal so groß wie üblich"}]})"));
  auto now = base::RealClock().Now();
  // 100 hours exceed the 72 allowed for the daily plan, so its successful run is followed by the
  // warning.
  ASSERT_TRUE(writeLastRun(ran(now - 100h, true, "f0000000001")));
  // A missing key file must change the key line only. The test leaves the error text open and
  // checks that the good message is gone and the rest still follows.
  ASSERT_TRUE(base::RemoveFile(secretsPath()));
  std::string shown = run();
  EXPECT_THAT(shown, Not(HasSubstr("Quellen:")));
  EXPECT_THAT(shown, HasSubstr("Schlüssel: "));
  EXPECT_THAT(shown, Not(HasSubstr("Schlüssel: auf diesem Rechner hinterlegt")));
  EXPECT_THAT(shown, HasSubstr("Kompletter Rechner  (image)\n"
                               "  Inhalt: die Systemplatte (mit Windows)\n"
                               "  Zeitplan: keiner\n"
                               "  Letzte Sicherung: noch keine\n"
                               "Fotos  (f0000000001)\n"
                               "  Inhalt: D:\\Fotos\n"
                               "  Zeitplan: täglich um 02:00\n"
                               "  Letzte Sicherung: " + fullTime(now - 100h) + "\n"
                               "  WARNUNG: seit mehr als 72 Stunden keine erfolgreiche Sicherung.\n"
                               "ACHTUNG: Sicherung p2 vom 27.12.2026 04:00 zeigt Zeichen von Ransomware: 3.0-mal so "
                               "groß wie üblich.\n"
                               "Alte Punkte bleiben erhalten, bis Sie mit explain -note \"<Grund>\" bestätigen.\n"));
  // The line break in front matters: the plans' own schedule lines are indented, so this matches
  // only the unindented line of the flat form.
  EXPECT_THAT(shown, Not(HasSubstr("\nZeitplan:")));

  // The same stored records are shown again, so only the language differs between these reports.
  ASSERT_TRUE(lang::Set("en"));
  shown = run();
  EXPECT_THAT(shown, HasSubstr("Whole computer  (image)\n  Contents: the system disk (with Windows)\n"));
  EXPECT_THAT(shown, HasSubstr("  Schedule: daily at 02:00\n"));
  EXPECT_THAT(shown, HasSubstr("WARNING: no successful backup for more than 72 hours.\n"));
  ASSERT_TRUE(lang::Set("fr"));
  shown = run();
  EXPECT_THAT(shown, HasSubstr("  Dernière sauvegarde : aucune pour l’instant\n"));
}

TEST_F(Status, OnlyAConfigurationThatCannotBeReadFailsIt) {
  ASSERT_TRUE(base::RemoveFile(home_.dir + "/config.json"));
  CaptureOutput out;
  auto s = status({});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrNotSetUp));
  // The configuration is loaded before the first line is printed, so a failure leaves no half
  // report.
  EXPECT_EQ(out.Out(), "");

  struct {
    int64_t seconds;
    const char* text;
  } ages[] = {{0, "0s"}, {29, "29s"}, {60, "1m0s"}, {7500, "2h5m0s"}, {90061, "25h1m1s"}};
  // 90061 seconds are 25 hours, 1 minute and 1 second: the hours run past 24 instead of turning
  // into a day.
  for (const auto& a : ages) EXPECT_EQ(ageText(std::chrono::seconds(a.seconds)), a.text);
  BackupJob weekly;
  weekly.schedule = base::OrderedJson::parse(R"({"kind":"weekly","days":[5,1]})");
  // The order of the days does not matter. Monday to Friday is the longest gap with 4 days, and 2
  // more make 6.
  EXPECT_EQ(staleAfter(weekly), std::chrono::hours(24 * 6));
  weekly.schedule = base::OrderedJson::parse(R"({"kind":"weekly","days":[3]})");
  // A single weekday comes round after 7 days, and 2 more make 9.
  EXPECT_EQ(staleAfter(weekly), std::chrono::hours(24 * 9));
  weekly.schedule = base::OrderedJson::parse(R"({"kind":"daily","maxAgeHours":30})");
  // maxAgeHours is taken as it stands, with nothing added.
  EXPECT_EQ(staleAfter(weekly), std::chrono::hours(30));
  weekly.staleDays = 2;
  // staleDays of the plan wins over the schedule, which still says 30 hours: 2 days are 48.
  EXPECT_EQ(staleAfter(weekly), std::chrono::hours(48));
  EXPECT_EQ(scheduleText(base::OrderedJson::parse(R"({"kind":"interval","minutes":120})")), "alle 2 Stunde(n)");
  // Only whole hours are shown as hours; 90 minutes stay minutes.
  EXPECT_EQ(scheduleText(base::OrderedJson::parse(R"({"kind":"interval","minutes":90})")), "alle 90 Minuten");
  EXPECT_EQ(scheduleText(base::OrderedJson::parse(R"({"kind":"events","events":["boot","logon"]})")),
            "nach dem Start, bei der Anmeldung; spätestens nach 72 Stunden");
}

}  // namespace
}  // namespace quorvane::daily
