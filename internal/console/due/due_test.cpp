/*
 * Drives the due look with a made-up clock, boot time, power and target, and checks both the run
 * it hands out and the state it leaves on disk. Each DueLook test fills the Config, saves it,
 * often seeds a plan's WhenState, calls lookDue, then reads the state back, moving f.now or f.boot
 * between looks. The fake facts read the fixture's values at every call, so such a change counts
 * from the next look on. A run handed out is marked as running in the state file, and finishDue
 * has to clear that mark before later looks go on to the next plan.
 */
#include "internal/console/due/due.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/base/file.h"
#include "internal/console/settings/test_env.h"

namespace quorvane::due {

using settings::BackupJob;
using settings::Config;
using settings::publicDir;
using settings::saveConfig;
using settings::whenStateFile;

namespace {

using namespace std::chrono;
using settings::testing::TempHome;

// Times are UTC while the tests run in Europe/Berlin: 08:00Z is 10:00 local in June, so a daily
// 02:00 slot (00:00Z) lies eight hours back.
struct Facts {
  base::TimePoint now = settings::testing::TimeAt("2026-06-10T08:00:00Z");
  std::optional<base::TimePoint> boot = settings::testing::TimeAt("2026-06-01T00:00:00Z");
  trigger::Power power{.Known = true, .OnMains = true, .BatteryPercent = -1};
  bool metered = false;
  bool reachable = true;
  int ejects = 0;
};

// Reads the fixture's Facts by reference, not a copy, so a test changes the computer by assigning
// to f after the fake is installed.
class FakeFacts : public DueFacts {
 public:
  explicit FakeFacts(Facts& f) : f_(f) {}
  base::TimePoint Now() override { return f_.now; }
  std::optional<base::TimePoint> Boot() override { return f_.boot; }
  trigger::Power Power() override { return f_.power; }
  bool Metered() override { return f_.metered; }
  bool Reachable(const archive::Target&) override { return f_.reachable; }
  // Only counts the request; the eject test reads the count to see whether finishDue asked for
  // one.
  base::Status Eject(const archive::Target&) override {
    f_.ejects++;
    return base::Ok();
  }

 private:
  Facts& f_;
};

class DueLook : public ::testing::Test {
 protected:
  // TZ is set before any look because slots such as 02:00 are local times; in another zone the
  // slot would lie at another instant and the expected results would shift.
  void SetUp() override {
    home.env.Put("TZ", "Europe/Berlin");
    useDueFacts(std::make_unique<FakeFacts>(f));
    c.target = base::OrderedJson{{"type", "local"}, {"path", "/dev/null"}};
    c.sources = std::vector<std::string>{"system"};
    ASSERT_TRUE(base::MkdirAll(publicDir()));
  }
  // Must run before the fixture goes: the installed fake refers to f, which is destroyed with the
  // fixture.
  void TearDown() override { useDueFacts(nullptr); }

  // lookDue is not given c, so a change to c counts only once it is saved. A failed ASSERT here
  // leaves just this helper, and the test body goes on.
  void save() { ASSERT_TRUE(saveConfig(c)); }
  BackupJob folderPlan(std::string id, trigger::Schedule s) {
    BackupJob j;
    j.id = std::move(id);
    j.kind = "files";
    j.folders = {"C:\\Daten"};
    j.schedule = trigger::ToJson(s);
    return j;
  }
  // A state whose observation began long ago.
  void observedSince(std::string_view id, std::string_view since) {
    // Loading first keeps the other fields. Since is what makes a past slot count: with Since at
    // 12:00Z on June 9, the 00:00Z slot of June 10 is due at 08:00Z. Storing the current boot time
    // keeps the next look from seeing a new start.
    WhenState w = loadWhenStateOf(id);
    w.state.Since = settings::testing::TimeAt(since);
    w.boot = f.boot;
    saveWhenStateOf(id, w);
  }
  // Gives an empty string when the log does not exist, so a search for a message simply finds
  // nothing.
  std::string events() {
    std::ifstream in(home.dir + "/events/eventlog.jsonl");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  TempHome home;
  Facts f;
  Config c;
};

trigger::Schedule daily(std::string t) { return trigger::Schedule{.Kind = "daily", .Time = std::move(t)}; }

// Three plans have a slot behind them: 02:00, 03:00 and 04:00 local at 10:00 local. They must come
// out one per look, in list order, with the image plan of c.schedule ahead of the entries in
// c.jobs.
TEST_F(DueLook, TheFirstDuePlanWinsAndTheOthersAreOnlyLookedAt) {
  c.schedule = trigger::ToJson(daily("02:00"));
  c.jobs.push_back(folderPlan("f0000000001", daily("03:00")));
  c.jobs.push_back(folderPlan("f0000000002", daily("04:00")));
  c.jobs.push_back(folderPlan("f0000000003", {}));  // a plan without schedule is passed over
  // Resetting removes the schedule altogether; folderPlan had stored the JSON of a default one.
  c.jobs.back().schedule.reset();
  save();
  // The plan without a schedule gets no state here, so the check below that its file does not
  // exist shows the look wrote none.
  for (auto id : {"image", "f0000000001", "f0000000002"}) observedSince(id, "2026-06-09T12:00:00Z");

  auto run = lookDue("", false, false);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->plan, "image");
  EXPECT_EQ(run->reason, "schedule");
  EXPECT_EQ(run->job, runID(f.now));
  WhenState img = loadWhenStateOf("image");
  // The look itself marks the winner as started, before any child runs; notStarted relies on
  // run->before to undo this.
  EXPECT_EQ(img.state.RunningJob, run->job);
  EXPECT_EQ(img.state.LastStarted, f.now);
  WhenState second = loadWhenStateOf("f0000000001");
  EXPECT_TRUE(second.state.RunningJob.empty());
  // The second plan was due as well, yet the look only stamped lookedAt and did not mark it
  // running, so its slot stays open for the next look.
  EXPECT_EQ(second.lookedAt, f.now);
  EXPECT_FALSE(base::PathExists(whenStateFile("f0000000003")));

  // The winner's end is recorded; the next look takes the second plan.
  finishDue(*run, true, false);
  img = loadWhenStateOf("image");
  EXPECT_TRUE(img.state.RunningJob.empty());
  EXPECT_EQ(img.state.LastSuccess, f.now);
  f.now += minutes(1);
  auto next = lookDue("", false, false);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->plan, "f0000000001");
  finishDue(*next, true, false);

  // While a child job runs nothing is decided.
  f.now += minutes(1);
  // The second argument says a job is running. The third plan is due, but it must be neither
  // returned nor marked, so the look after this one can still hand it out.
  EXPECT_FALSE(lookDue("", true, false));
  EXPECT_TRUE(loadWhenStateOf("f0000000002").state.RunningJob.empty());
  EXPECT_EQ(lookDue("", false, false)->plan, "f0000000002");
}

// A target event needs three looks: one that sees the target, one that misses it and notes the
// time, and one that finds it again. For network targets the time away decides whether the return
// counts, for a removable disk it does not.
TEST_F(DueLook, ATargetComingBack) {
  trigger::Schedule s{.Kind = "events", .Events = {"target"}};
  c.schedule = trigger::ToJson(s);
  struct Case {
    const char* what;
    archive::Target target;
    minutes away;
    bool noted;
  } cases[] = {
      {"a removable disk is noted at once", settings::testing::TargetOf("local", "/dev/null"), minutes(1), true},
      {"a network target back after 5 minutes is not", settings::testing::TargetOf("sftp", "/b", "nas"), minutes(5),
       false},
      {"a network target back after 10 minutes is", settings::testing::TargetOf("sftp", "/b", "nas"), minutes(10),
       true},
      {"a share back after 10 minutes is", settings::testing::TargetOf("local", "\\\\nas\\b"), minutes(10), true},
  };
  // The state file is removed for every case; otherwise targetSeen and the last run of the case
  // before would carry over.
  for (const auto& k : cases) {
    (void)base::RemoveFile(whenStateFile("image"));
    c.target = base::OrderedJson::parse(base::OrderedJson(k.target).dump());
    save();
    f.now = settings::testing::TimeAt("2026-06-10T08:00:00Z");
    f.reachable = true;
    EXPECT_FALSE(lookDue("", false, false)) << k.what;  // the first look
    f.now += minutes(1);
    f.reachable = false;
    EXPECT_FALSE(lookDue("", false, false)) << k.what;
    WhenState gone = loadWhenStateOf("image");
    EXPECT_EQ(gone.targetSeen, false) << k.what;
    // targetGone is the time of the look that missed the target, here 08:01. With 5 minutes away
    // the return is seen at 08:06 and is too short for a network target; with 10 minutes it is
    // seen at 08:11 and counts.
    EXPECT_EQ(gone.targetGone, f.now) << k.what;
    f.now += k.away;
    f.reachable = true;
    auto run = lookDue("", false, false);
    EXPECT_EQ(run.has_value(), k.noted) << k.what;
    if (run) {
      EXPECT_EQ(run->reason, "target") << k.what;
    }
    WhenState back = loadWhenStateOf("image");
    EXPECT_EQ(back.targetSeen, true) << k.what;
    // The gone time is cleared even when the return was not noted, so a later absence is measured
    // from its own start.
    EXPECT_FALSE(back.targetGone) << k.what;
  }
}

// While settling, a failed probe must not overwrite a target known as seen, or every resume would
// look like a target going away and coming back.
TEST_F(DueLook, SettlingKeepsTheTargetAsSeen) {
  c.target = base::OrderedJson{{"type", "sftp"}, {"host", "nas"}, {"path", "/b"}};
  c.schedule = trigger::ToJson(trigger::Schedule{.Kind = "events", .Events = {"target"}});
  save();
  EXPECT_FALSE(lookDue("", false, false));
  f.reachable = false;
  f.now += seconds(40);
  EXPECT_FALSE(lookDue("resume", false, true));
  WhenState w = loadWhenStateOf("image");
  EXPECT_EQ(w.targetSeen, true);
  EXPECT_FALSE(w.targetGone);
  EXPECT_EQ(w.lastEvent, "resume");
  f.reachable = true;
  // Twenty minutes is longer than the 10 that suffice for a network target, so only the untouched
  // targetSeen explains that no event follows.
  f.now += minutes(20);
  EXPECT_FALSE(lookDue("", false, false)) << "no target event after settling";

  // Unreachable during settling fills an absent value.
  (void)base::RemoveFile(whenStateFile("image"));
  f.reachable = false;
  EXPECT_FALSE(lookDue("", false, true));
  EXPECT_EQ(loadWhenStateOf("image").targetSeen, false);
}

// RunningJob is still set when a new boot time shows up, which is how the look tells that the run
// was cut off. The repeat then waits out the start-up delay: still waiting at 09:02, two minutes
// after the boot, and handed out at 09:05.
TEST_F(DueLook, AnInterruptedRunIsWrittenDownAndRunsAgainAfterTheStart) {
  trigger::Schedule s = daily("02:00");
  c.schedule = trigger::ToJson(s);
  save();
  observedSince("image", "2026-06-09T12:00:00Z");
  auto run = lookDue("", false, false);
  ASSERT_TRUE(run);
  // The computer went off during the run and started again at 09:00.
  f.boot = settings::testing::TimeAt("2026-06-10T09:00:00Z");
  f.now = settings::testing::TimeAt("2026-06-10T09:02:00Z");
  EXPECT_FALSE(lookDue("", false, false));
  WhenState w = loadWhenStateOf("image");
  EXPECT_EQ(w.waiting, "startup_delay");
  EXPECT_EQ(w.state.TriggeredBy, "resume_interrupted");
  EXPECT_NE(events().find("Sicherung unterbrochen (Rechner aus oder neu gestartet); sie wird wiederholt."),
            std::string::npos);
  f.now = settings::testing::TimeAt("2026-06-10T09:05:00Z");
  auto again = lookDue("", false, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->reason, "resume_interrupted");
  finishDue(*again, true, false);

  // With "boot" listed, the earlier boot time wins over the interruption.
  c.schedule = trigger::ToJson(trigger::Schedule{.Kind = "events", .Events = {"boot"}});
  save();
  f.now = settings::testing::TimeAt("2026-06-11T10:00:00Z");
  ASSERT_TRUE(lookDue("logon", false, false) == std::nullopt);
  WhenState st = loadWhenStateOf("image");
  // Plants an unfinished run by hand, so the next boot is both a listed event and an interruption;
  // the reason returned shows which of them won.
  st.state.RunningJob = "x";
  st.state.RunningSince = f.now;
  saveWhenStateOf("image", st);
  f.boot = settings::testing::TimeAt("2026-06-11T11:00:00Z");
  f.now = settings::testing::TimeAt("2026-06-11T11:10:00Z");
  auto booted = lookDue("", false, false);
  ASSERT_TRUE(booted);
  EXPECT_EQ(booted->reason, "boot");
}

// The boot time read from the system may drift with the wall clock, so small differences must not
// count as a start. 59 seconds is ignored; the further 62 exceed a minute whether measured from
// the first or the second boot time.
TEST_F(DueLook, BootTimesWithinAMinuteAreTheSameStart) {
  c.schedule = trigger::ToJson(trigger::Schedule{.Kind = "events", .Events = {"boot"}, .MinGapMinutes = 0});
  save();
  EXPECT_FALSE(lookDue("", false, false));  // the first look ever notes no start
  EXPECT_EQ(loadWhenStateOf("image").boot, f.boot);
  *f.boot += seconds(59);
  f.now += minutes(10);
  EXPECT_FALSE(lookDue("", false, false));
  *f.boot += seconds(62);  // the wall clock moved
  f.now += minutes(10);
  auto run = lookDue("", false, false);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->reason, "boot");
  EXPECT_EQ(loadWhenStateOf("image").state.Triggered, f.boot);
}

// Waiting for the target does not use up the slot: three hours later the same 02:00 slot still
// gives a run with reason "schedule".
TEST_F(DueLook, ADuePlanWaitsForItsTargetAndKeepsItsSlot) {
  c.schedule = trigger::ToJson(daily("02:00"));
  save();
  observedSince("image", "2026-06-09T12:00:00Z");
  f.reachable = false;
  EXPECT_FALSE(lookDue("", false, false));
  EXPECT_EQ(loadWhenStateOf("image").waiting, "target");
  f.now += hours(3);
  f.reachable = true;
  auto run = lookDue("", false, false);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->reason, "schedule");
  EXPECT_EQ(loadWhenStateOf("image").waiting, "");
}

// The conditions are lifted one at a time, so waiting names the one still in the way: first
// "battery", then "metered".
TEST_F(DueLook, ConditionsAndCatchUp) {
  trigger::Schedule s = daily("02:00");
  s.Conds.ACPower = true;
  s.Conds.NotMetered = true;
  c.schedule = trigger::ToJson(s);
  save();
  observedSince("image", "2026-06-09T12:00:00Z");
  f.power = {.Known = true, .OnMains = false, .BatteryPercent = 80};
  EXPECT_FALSE(lookDue("", false, false));
  EXPECT_EQ(loadWhenStateOf("image").waiting, "battery");
  f.power.OnMains = true;
  f.metered = true;
  EXPECT_FALSE(lookDue("", false, false));
  EXPECT_EQ(loadWhenStateOf("image").waiting, "metered");

  // A missed slot given up when catching up is off.
  f.metered = false;
  c.noCatchUp = true;
  save();
  // The boot at 07:00Z lies after the 00:00Z slot, which makes the slot one missed while the
  // computer was off.
  f.boot = settings::testing::TimeAt("2026-06-10T07:00:00Z");
  EXPECT_FALSE(lookDue("", false, false));
  WhenState w = loadWhenStateOf("image");
  EXPECT_EQ(w.waiting, "");
  // Giving up moves Since to now, 08:00Z. Turning catching up on again therefore does not bring
  // the old slot back.
  EXPECT_EQ(w.state.Since, f.now);
  c.noCatchUp = false;
  save();
  EXPECT_FALSE(lookDue("", false, false)) << "the slot lies before the new since";
}

TEST_F(DueLook, AnEventTooSoonIsRecordedAsSkipped) {
  trigger::Schedule s{.Kind = "events", .Events = {"logon"}};
  c.schedule = trigger::ToJson(s);
  save();
  WhenState w;
  w.state.Since = settings::testing::TimeAt("2026-06-01T00:00:00Z");
  // Attempt and success differ on purpose, to show which one the gap is counted from.
  w.state.LastAttempt = f.now - minutes(20);
  w.state.LastSuccess = f.now - minutes(15);
  w.boot = f.boot;
  saveWhenStateOf("image", w);
  EXPECT_FALSE(lookDue("logon", false, false));
  w = loadWhenStateOf("image");
  EXPECT_EQ(w.skipped, "logon");
  EXPECT_EQ(w.skippedAt, f.now);
  // The gap runs from the last success: 07:45Z plus 240 minutes gives 11:45Z. Counted from the
  // attempt it would be 11:40Z.
  EXPECT_EQ(w.skippedUntil, f.now - minutes(15) + minutes(240));
  EXPECT_EQ(w.lastEvent, "logon");
  // An event the schedule does not list leaves no record.
  EXPECT_FALSE(lookDue("lock", false, false));
  EXPECT_EQ(loadWhenStateOf("image").skipped, "logon");
  EXPECT_EQ(loadWhenStateOf("image").skippedAt, f.now);
}

// finishDue is called repeatedly with the same run; only the other plan's state and the outcome
// change, so each eject count can be put down to one of them.
TEST_F(DueLook, EjectAfterASuccessOnlyWhenNoOtherPlanWaits) {
  trigger::Schedule s = daily("02:00");
  s.EjectAfter = true;
  c.schedule = trigger::ToJson(s);
  c.jobs.push_back(folderPlan("f0000000001", trigger::Schedule{.Kind = "events", .Events = {"boot"}}));
  save();
  observedSince("image", "2026-06-09T12:00:00Z");
  // The folder plan waits for the start-up delay of a boot.
  WhenState other;
  other.state.Since = settings::testing::TimeAt("2026-06-01T00:00:00Z");
  // Triggered one minute ago, the folder plan is still within the start-up delay: not due yet, but
  // waiting, and that is enough to hold the eject back.
  other.state.Triggered = f.now - minutes(1);
  other.state.TriggeredBy = "boot";
  saveWhenStateOf("f0000000001", other);
  auto run = lookDue("", false, false);
  ASSERT_TRUE(run);
  ASSERT_EQ(run->plan, "image");
  finishDue(*run, true, false);
  EXPECT_EQ(f.ejects, 0);

  (void)base::RemoveFile(whenStateFile("f0000000001"));
  finishDue(*run, false, true);
  EXPECT_EQ(f.ejects, 0) << "no eject after a failure";
  finishDue(*run, true, false);
  EXPECT_EQ(f.ejects, 1);
}

// Pins the digits 0-9 then a-z without padding: 35 is the last single digit "z", and 36 carries
// over to "10".
TEST(RunID, NanosecondsInBase36) {
  EXPECT_EQ(runID(base::TimePoint(nanoseconds(35))), "z");
  EXPECT_EQ(runID(base::TimePoint(nanoseconds(36))), "10");
  EXPECT_EQ(runID(settings::testing::TimeAt("2026-06-10T08:00:00Z")), "dj57llcugow0");
}

}  // namespace
}  // namespace quorvane::due
