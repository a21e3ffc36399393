// Expected instants of local wall-clock times were computed with Python's
// zoneinfo (datetime(..., tzinfo=ZoneInfo(zone)).astimezone(timezone.utc),
// fold 0), the reference for how a skipped or repeated hour reads.
#include "internal/trigger/decide.h"

#include <date/tz.h>
#include <gtest/gtest.h>

namespace quorvane::trigger {
namespace {

using namespace std::chrono;

// Parses a literal of the tables. A literal that does not parse is recorded as a failure with its
// text, and the test goes on with the epoch; ASSERT_TRUE is no option here, since it cannot be
// used in a function that returns a value.
base::TimePoint at(std::string_view rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : base::TimePoint{};
}

const date::time_zone* berlin() { return date::locate_zone("Europe/Berlin"); }
const date::time_zone* newYork() { return date::locate_zone("America/New_York"); }

// Leaves everything but the kind and the time at its default: no conditions, no retry, no maximum
// age, and a start-up delay of 5 minutes.
Schedule daily(std::string time) { return Schedule{.Kind = "daily", .Time = std::move(time)}; }

// Checks the newest slot at or before a given instant. Berlin skips from 02:00 to 03:00 at 01:00Z
// on 29 March 2026, so the missing 02:30 taken at +01:00 is 01:30Z. On 25 October 02:30 occurs at
// 00:30Z and again at 01:30Z, and the first one counts even at 01:31Z. Noon is 11:00Z on 28 March
// but 10:00Z on 29 March, so stepping back 24 hours would miss it by an hour.
TEST(LastScheduled, WallClockSlotsAcrossTheClockChanges) {
  struct Case {
    const char* what;
    const date::time_zone* zone;
    Schedule s;
    const char* now;
    const char* want;  // "" = none
  } cases[] = {
      {"missing 02:30 in Berlin reads with the winter offset", berlin(), daily("02:30"), "2026-03-29T05:00:00Z",
       "2026-03-29T01:30:00Z"},
      {"repeated 02:30 in Berlin is the first one", berlin(), daily("02:30"), "2026-10-25T05:00:00Z",
       "2026-10-25T00:30:00Z"},
      {"the second 02:30 in Berlin still gives the first one", berlin(), daily("02:30"), "2026-10-25T01:31:00Z",
       "2026-10-25T00:30:00Z"},
      {"calendar days, not 24 hours, across the spring change", berlin(), daily("12:00"), "2026-03-29T10:30:00Z",
       "2026-03-29T10:00:00Z"},
      {"before today's slot: yesterday's, in winter time", berlin(), daily("12:00"), "2026-03-29T09:59:00Z",
       "2026-03-28T11:00:00Z"},
      {"missing 02:30 in New York", newYork(), daily("02:30"), "2026-03-08T12:00:00Z", "2026-03-08T07:30:00Z"},
      {"repeated 01:30 in New York", newYork(), daily("01:30"), "2026-11-01T07:00:00Z", "2026-11-01T05:30:00Z"},
      {"calendar days in New York", newYork(), daily("12:00"), "2026-03-08T15:59:00Z", "2026-03-07T17:00:00Z"},
      {"weekly Monday slot six days back", berlin(), Schedule{.Kind = "weekly", .Time = "02:00", .Days = {1}},
       "2026-06-07T08:00:00Z", "2026-06-01T00:00:00Z"},
      {"weekly without days", berlin(), Schedule{.Kind = "weekly", .Time = "02:00"}, "2026-06-07T08:00:00Z", ""},
      {"a time that does not read", berlin(), daily("zwei"), "2026-06-07T08:00:00Z", ""},
      {"interval has no slot", berlin(), Schedule{.Kind = "interval", .Minutes = 60}, "2026-06-07T08:00:00Z", ""},
  };
  for (const auto& k : cases) {
    Time got = lastScheduled(at(k.now), k.s, k.zone);
    if (std::string_view(k.want).empty()) {
      EXPECT_FALSE(got) << k.what;
    } else {
      // A fatal check, because the next line dereferences the optional. It leaves the whole test,
      // so the cases after a missing slot are not run.
      ASSERT_TRUE(got) << k.what;
      EXPECT_EQ(base::FormatRFC3339(*got), k.want) << k.what;
    }
  }
}

// One look at the plan and the decision expected from it. A look that is not due can still carry a
// reason: the plan has cause to run, and waiting names what holds it back.
struct Step {
  const char* now;
  bool due;
  const char* reason;
  const char* waiting = "";
};

// Runs a schedule through a series of looks; a due look starts a run that
// ends well a minute later.
void runLooks(const char* what, const date::time_zone* zone, const Schedule& s, State st, Time boot,
              std::vector<Step> steps) {
  // The state is a copy owned by this call and is carried from step to step, so the steps must be
  // in time order and each one depends on the runs before it. The caller's state stays as it was.
  for (const auto& step : steps) {
    Input in{.Sched = s, .St = st, .Now = at(step.now), .Boot = boot, .Zone = zone};
    Decision d = Decide(in);
    EXPECT_EQ(d, (Decision{step.due, step.reason, step.waiting})) << what << " at " << step.now;
    if (d.Due) {
      // Recording the run is what makes the later looks meaningful: without it the same slot would
      // still be open at the next step. Both calls use the same job name and the same state, start
      // first.
      Started(st, "run", in.Now);
      Finished(st, "run", true, false, in.Now + minutes(1), s);
    }
  }
}

// Follows whole sequences of looks, so that a slot is shown to run once and not merely to be
// found. In the first one, since lies after the 02:30 of 28 March (01:30Z), which is why nothing
// is due one minute before the slot of the 29th.
TEST(Decide, TimeSlotsTable) {
  State fresh{.Since = at("2026-03-28T12:00:00Z")};
  runLooks("one run for the missing 02:30", berlin(), daily("02:30"), fresh, std::nullopt,
           {{"2026-03-29T01:29:00Z", false, ""},
            {"2026-03-29T01:30:00Z", true, "schedule"},
            {"2026-03-29T01:45:00Z", false, ""},
            {"2026-03-29T20:00:00Z", false, ""}});
  // The look at 01:30Z falls exactly on the second 02:30 of that night. It must stay quiet because
  // the slot was already served at 00:30Z.
  runLooks("no second run for the repeated 02:30", berlin(), daily("02:30"), State{.Since = at("2026-10-24T00:00:00Z")},
           std::nullopt,
           {{"2026-10-25T00:30:00Z", true, "schedule"},
            {"2026-10-25T01:30:00Z", false, ""},
            {"2026-10-25T01:45:00Z", false, ""}});
  // The same rule with New York's offsets: 01:30 is 05:30Z at -04:00 and comes again as 06:30Z at
  // -05:00.
  runLooks("New York's repeated 01:30", newYork(), daily("01:30"), State{.Since = at("2026-10-31T00:00:00Z")},
           std::nullopt, {{"2026-11-01T05:30:00Z", true, "schedule"}, {"2026-11-01T06:30:00Z", false, ""}});
  runLooks("calendar days across the change", berlin(), daily("12:00"),
           State{.Since = at("2026-03-27T00:00:00Z"), .LastStarted = at("2026-03-28T11:00:00Z")}, std::nullopt,
           {{"2026-03-29T09:59:00Z", false, ""},  // 24 hours after the last run, but not yet noon
            {"2026-03-29T10:00:00Z", true, "schedule"}});
  // Berlin's clocks jump at 01:00Z, inside this interval. From 00:30Z, 60 real minutes end at
  // 01:30Z, although the wall clock moves from 01:30 to 03:30.
  runLooks("intervals count real minutes", berlin(), Schedule{.Kind = "interval", .Minutes = 60},
           State{.Since = at("2026-03-28T00:00:00Z"), .LastStarted = at("2026-03-29T00:30:00Z")}, std::nullopt,
           {{"2026-03-29T01:29:00Z", false, ""}, {"2026-03-29T01:30:00Z", true, "schedule"}});
  // With no last start to count from, since takes its place: 10:00Z plus 90 minutes is 11:30Z, and
  // the plan is due at that very minute.
  runLooks("an interval plan never run starts one interval after since", berlin(),
           Schedule{.Kind = "interval", .Minutes = 90}, State{.Since = at("2026-06-01T10:00:00Z")}, std::nullopt,
           {{"2026-06-01T11:29:00Z", false, ""}, {"2026-06-01T11:30:00Z", true, "schedule"}});
  // Since is 03:00 in Berlin, one hour after that day's slot at 00:00Z. A plan created after its
  // time of day therefore waits for the next day and does not catch up at once.
  runLooks("a slot before since never runs", berlin(), daily("02:00"), State{.Since = at("2026-06-01T01:00:00Z")},
           std::nullopt, {{"2026-06-01T05:00:00Z", false, ""}, {"2026-06-02T00:00:00Z", true, "schedule"}});
  // Three missed slots, then a start: one catch-up after the start-up delay.
  runLooks("three missed slots", berlin(), daily("02:00"),
           State{.Since = at("2026-05-01T00:00:00Z"), .LastStarted = at("2026-06-01T00:00:00Z")},
           at("2026-06-04T06:00:00Z"),
           {{"2026-06-04T06:03:00Z", false, "catchup", "startup_delay"},
            {"2026-06-04T06:05:00Z", true, "catchup"},
            {"2026-06-04T06:30:00Z", false, ""}});
  // 7 June 2026 is a Sunday, so the newest Monday slot is 1 June 00:00Z, a week after the last
  // start. It lies before the boot, which makes it a catch-up, and ten minutes after the boot the
  // default delay of 5 minutes is over.
  runLooks("a week off", berlin(), Schedule{.Kind = "weekly", .Time = "02:00", .Days = {1}},
           State{.Since = at("2026-05-01T00:00:00Z"), .LastStarted = at("2026-05-25T00:00:00Z")},
           at("2026-06-07T08:00:00Z"), {{"2026-06-07T08:10:00Z", true, "catchup"}});
  // Counterpart of the two cases above: the computer was already up when the slot came at 00:00Z,
  // so the reason is "schedule" and not "catchup".
  runLooks("a slot after the boot is a plain slot", berlin(), daily("02:00"),
           State{.Since = at("2026-05-01T00:00:00Z"), .LastStarted = at("2026-06-01T00:00:00Z")},
           at("2026-06-01T20:00:00Z"), {{"2026-06-02T00:00:00Z", true, "schedule"}});
  // A last start five days ahead of the clock must not count as having served today's slot.
  // Otherwise the plan would stand still until the clock had passed 10 June again.
  runLooks("clock set back after a run", berlin(), daily("02:00"),
           State{.Since = at("2026-05-01T00:00:00Z"), .LastStarted = at("2026-06-10T00:00:00Z")}, std::nullopt,
           {{"2026-06-05T01:00:00Z", true, "schedule"}});
  // Taken at its word, this since would rule out each slot before 2027, by the rule that a slot
  // before since does not run.
  runLooks("a since in the future counts as unset", berlin(), daily("02:00"),
           State{.Since = at("2027-01-01T00:00:00Z"), .LastStarted = at("2026-06-04T00:00:00Z")}, std::nullopt,
           {{"2026-06-05T01:00:00Z", true, "schedule"}});
  // The pending trigger is kept, not dropped, and becomes due once the clock reaches its instant,
  // that instant included.
  runLooks("a trigger in the future waits", berlin(), Schedule{.Kind = "events", .Events = {"logon"}},
           State{.Since = at("2026-06-05T00:00:00Z"), .Triggered = at("2026-06-05T02:00:00Z"), .TriggeredBy = "logon"},
           std::nullopt, {{"2026-06-05T01:00:00Z", false, ""}, {"2026-06-05T02:00:00Z", true, "logon"}});
}

TEST(Decide, ATimeZoneChangeMovesTheSlot) {
  // Last run at 02:00 in Berlin; the computer now counts New York's days.
  State st{.Since = at("2026-05-01T00:00:00Z"), .LastStarted = at("2026-06-01T00:00:00Z")};
  // 05:59Z is 01:59 in New York. The newest slot there is still 31 May 06:00Z, which lies before
  // the last start, so nothing is due.
  Input in{.Sched = daily("02:00"), .St = st, .Now = at("2026-06-01T05:59:00Z"), .Zone = newYork()};
  EXPECT_FALSE(Decide(in).Due);
  // Now it is 02:00 in New York, a slot later than the last start. The zone change thus gives two
  // runs six hours apart.
  in.Now = at("2026-06-01T06:00:00Z");
  EXPECT_EQ(Decide(in), (Decision{true, "schedule", ""}));
}

TEST(Decide, ConditionsAndAge) {
  // Sets no MaxAgeHours, so the 72 hours that MaxAge() gives an events schedule apply. The 71 and
  // 72 hour cases below sit on both sides of that limit, and 72 itself counts as overdue.
  Schedule events{.Kind = "events", .Events = {"logon"}, .Conds = {.ACPower = true}};
  base::TimePoint now = at("2026-06-10T12:00:00Z");
  Power battery{.Known = true, .OnMains = false, .BatteryPercent = 80};
  struct Case {
    const char* what;
    Schedule s;
    State st;
    Power pow;
    bool metered;
    Decision want;
  };
  // A daily schedule without MaxAgeHours has no maximum age. The minimum charge therefore still
  // holds the run back although since is 100 hours old.
  Schedule minBattery{.Kind = "daily", .Time = "02:00", .Conds = {.MinBattery = 50}};
  // The 24 hours here decide between the two daily cases on battery. At 34 hours since the last
  // success the plan is overdue and runs regardless; at 20 hours today's slot is open as well, but
  // the run waits for mains.
  Schedule dailyAge{.Kind = "daily", .Time = "02:00", .MaxAgeHours = 24, .Conds = {.ACPower = true}};
  Schedule notMetered{.Kind = "interval", .Minutes = 60, .Conds = {.NotMetered = true}};
  // Ten hours since creation is well below 72, so the plan is not overdue and its conditions
  // count.
  State pending{.Since = now - hours(10), .Triggered = now - minutes(1), .TriggeredBy = "logon"};
  std::vector<Case> cases = {
      {"events plan 72 hours after its last success", events,
       State{.Since = now - hours(200), .LastSuccess = now - hours(72)}, Power{}, false, {true, "max_age", ""}},
      {"events plan 71 hours after its last success", events,
       State{.Since = now - hours(200), .LastSuccess = now - hours(71)}, Power{}, false, {}},
      {"never succeeded: age counts from since", events, State{.Since = now - hours(71)}, Power{}, false, {}},
      {"new plan with a trigger honours its conditions", events, pending, battery, false,
       {false, "logon", "battery"}},
      {"overdue plan ignores its conditions", events,
       State{.Since = now - hours(80), .Triggered = now, .TriggeredBy = "logon"}, battery, false,
       {true, "logon", ""}},
      {"daily plan overdue runs on battery", dailyAge,
       State{.Since = now - hours(100), .LastStarted = now - hours(34), .LastSuccess = now - hours(34)}, battery,
       false, {true, "schedule", ""}},
      {"daily plan not overdue waits for mains", dailyAge,
       State{.Since = now - hours(100), .LastStarted = now - hours(20), .LastSuccess = now - hours(20)}, battery,
       false, {false, "schedule", "battery"}},
      {"battery below the minimum", minBattery, State{.Since = now - hours(100)},
       Power{.Known = true, .BatteryPercent = 40}, false, {false, "schedule", "battery"}},
      {"unknown battery holds nothing back", minBattery, State{.Since = now - hours(100)},
       Power{.Known = true, .BatteryPercent = -1}, false, {true, "schedule", ""}},
      {"on mains the battery does not matter", minBattery, State{.Since = now - hours(100)},
       Power{.Known = true, .OnMains = true, .BatteryPercent = 10}, false, {true, "schedule", ""}},
      {"unknown power holds nothing back", events, pending, Power{}, false, {true, "logon", ""}},
      {"metered", notMetered, State{.Since = now - hours(2)}, Power{}, true, {false, "schedule", "metered"}},
      {"retry due", daily("02:00"),
       State{.Since = now - hours(100), .LastStarted = now - hours(1), .RetryAt = now - minutes(1), .Failures = 1},
       Power{}, false, {true, "retry", ""}},
      {"retry not yet", daily("02:00"),
       State{.Since = now - hours(100), .LastStarted = now - hours(1), .RetryAt = now + minutes(1), .Failures = 1},
       Power{}, false, {}},
  };
  for (const auto& k : cases) {
    Input in{.Sched = k.s, .St = k.st, .Now = now, .Pow = k.pow, .Metered = k.metered, .Zone = berlin()};
    EXPECT_EQ(Decide(in), k.want) << k.what;
  }
}

// Boot and both resume reasons wait for the start-up delay, while a sign-in runs at once. The
// delay ends inclusively: nine minutes after the boot the run is held, at ten it is due.
TEST(Decide, StartupDelayHoldsStartRelatedReasons) {
  base::TimePoint boot = at("2026-06-10T08:00:00Z");
  for (std::string reason : {"boot", "resume", "resume_interrupted", "logon"}) {
    State st{.Since = boot - hours(5), .Triggered = boot, .TriggeredBy = reason};
    // Events lists "boot" alone, yet the other reasons are expected to run too. The list is
    // applied when a trigger is noted, not again when a pending one is decided on.
    Input in{.Sched = Schedule{.Kind = "events", .Events = {"boot"}, .StartupDelayMinutes = 10},
             .St = st,
             .Now = boot + minutes(9),
             .Boot = boot,
             .Zone = berlin()};
    bool held = reason != "logon";
    EXPECT_EQ(Decide(in), (Decision{!held, reason, held ? "startup_delay" : ""})) << reason;
    in.Now = boot + minutes(10);
    EXPECT_TRUE(Decide(in).Due) << reason;
  }
}

// Note says whether an event was accepted, and a refused one leaves the state without a trigger.
// The same state is passed on from check to check, so their order matters.
TEST(Note, GapsAndPendingTriggers) {
  base::TimePoint last = at("2026-06-10T08:00:00Z");
  Schedule logon{.Kind = "events", .Events = {"logon"}, .MinGapMinutes = 0};
  Schedule boot{.Kind = "events", .Events = {"boot"}, .MinGapMinutes = 0};
  State st{.LastAttempt = last};
  EXPECT_FALSE(Note(st, "logon", last + minutes(10), logon));  // the gap is raised to 30 minutes
  EXPECT_FALSE(st.Triggered);
  // Same state and same ten minutes as the refused sign-in. "boot" is not one of the frequent
  // events, so its gap of 0 stands.
  EXPECT_TRUE(Note(st, "boot", last + minutes(10), boot));
  EXPECT_FALSE(Note(st, "lock", last + minutes(10), boot));  // not listed
  // Only a last success is set here, so the gap must count from that too and not just from the
  // last attempt. With no MinGapMinutes the events schedule gets 240 minutes, and minute 240
  // itself is accepted.
  State two{.LastSuccess = last};
  Schedule both{.Kind = "events", .Events = {"logon", "network"}};
  EXPECT_FALSE(Note(two, "network", last + minutes(239), both));
  EXPECT_TRUE(Note(two, "network", last + minutes(240), both));
  EXPECT_TRUE(Note(two, "logon", last + minutes(250), both));
  EXPECT_EQ(two.TriggeredBy, "network");  // the first pending trigger stays
  EXPECT_EQ(two.Triggered, last + minutes(240));
  // An interrupted run is accepted although the schedule lists no events, and it replaces the
  // pending "network". The ordinary trigger before it left the first one in place.
  EXPECT_TRUE(Note(two, "resume_interrupted", last + minutes(260), Schedule{}));
  EXPECT_EQ(two.TriggeredBy, "resume_interrupted");
  // A last attempt in the future does not count against the gap.
  State future{.LastAttempt = last + hours(5)};
  // Counted from the future attempt, the sign-in would be refused until the clock had caught up
  // with it, more than five hours later.
  EXPECT_TRUE(Note(future, "logon", last, logon));
}

// Takes one state through four runs in a row: a success, a success with a trigger during the run,
// a failure and an interruption. Each part builds on what the one before it left behind.
TEST(Finished, SuccessKeepsTriggersThatCameDuringTheRun) {
  base::TimePoint start = at("2026-06-10T08:00:00Z");
  Schedule s{.Kind = "events", .Events = {"logon"}};
  State st{.Triggered = start - minutes(5), .TriggeredBy = "logon"};
  Started(st, "a", start);
  EXPECT_EQ(st.RunningJob, "a");
  Finished(st, "a", true, false, start + minutes(20), s);
  EXPECT_FALSE(st.Triggered);
  EXPECT_EQ(st.LastSuccess, start + minutes(20));
  EXPECT_TRUE(st.RunningJob.empty());

  // The checks above do not stop the test when they fail, so the trigger is cleared by hand to
  // give this part a known start.
  st.Triggered.reset();
  Started(st, "b", start + hours(1));
  // Five minutes after the run began, so what caused it may not have been backed up. A success
  // clears a trigger from before the start, as above, but must leave this one for the next run.
  st.Triggered = start + hours(1) + minutes(5);
  st.TriggeredBy = "logon";
  Finished(st, "b", true, false, start + hours(2), s);
  EXPECT_EQ(st.TriggeredBy, "logon");

  // A failure keeps the pending trigger, so the plan is due again.
  Started(st, "c", start + hours(3));
  Finished(st, "c", false, false, start + hours(3) + minutes(1), s);
  EXPECT_EQ(st.TriggeredBy, "logon");
  EXPECT_EQ(st.Failures, 1);
  EXPECT_FALSE(st.RetryAt);

  // Interrupted runs become pending as "resume_interrupted".
  Started(st, "d", start + hours(4));
  // Replaces the "logon" that was still pending, and ends the running job so that the plan no
  // longer counts as busy.
  Interrupted(st, start + hours(5));
  EXPECT_EQ(st.TriggeredBy, "resume_interrupted");
  EXPECT_TRUE(st.RunningJob.empty());
  // With no job running there is nothing to resume, so the call must not invent a trigger.
  State idle;
  Interrupted(idle, start);
  EXPECT_FALSE(idle.Triggered);
}

// Retry{30, 6} means a first wait of 30 minutes, doubled after each failure, for six hours. With
// runs of 3 minutes the failures come at minutes 3, 36, 99, 222 and 465 after the first start. The
// first four set waits of 30, 60, 120 and 240 minutes; the fifth comes after minute 360 and sets
// none.
TEST(Finished, RetriesDoubleWithinTheirWindow) {
  Schedule s{.Kind = "daily", .Time = "02:00", .RetryPolicy = Retry{30, 6}};
  base::TimePoint t = at("2026-06-10T00:00:00Z");
  State st;
  std::vector<int64_t> delays;
  for (int i = 0; i < 5; i++) {
    Started(st, "r", t);
    base::TimePoint end = t + minutes(3);
    Finished(st, "r", false, true, end, s);
    // The fifth failure leaves here, before a delay is added, which is why there are four delays
    // but five failures.
    if (!st.RetryAt) break;
    delays.push_back(duration_cast<minutes>(*st.RetryAt - end).count());
    t = *st.RetryAt;
  }
  EXPECT_EQ(delays, (std::vector<int64_t>{30, 60, 120, 240}));
  EXPECT_EQ(st.Failures, 5);

  // The doubling stops once a day is reached; without a window it is kept.
  Schedule open{.Kind = "daily", .Time = "02:00", .RetryPolicy = Retry{600, 0}};
  // Starts with 40 failures instead of replaying them, far beyond the point where the doubling has
  // to stop.
  State many{.Failures = 40};
  Finished(many, "", false, true, t, open);
  ASSERT_TRUE(many.RetryAt);
  EXPECT_EQ(duration_cast<minutes>(*many.RetryAt - t).count(), 2400);  // 600, 1200, then 2400 > 24 h
  // One more failure would overflow the counter, which is undefined behaviour for a signed
  // integer. The count must stay at its maximum.
  State huge{.Failures = INT64_MAX};
  Finished(huge, "", false, true, t, open);
  EXPECT_EQ(huge.Failures, INT64_MAX);

  // Failures that may not pass, or schedules without retry, set none.
  State st2;
  // This schedule does have a retry policy, so it is the fourth argument, false, that prevents the
  // retry. The next call turns it round: true, but a schedule without a policy.
  Finished(st2, "", false, false, t, s);
  EXPECT_FALSE(st2.RetryAt);
  Finished(st2, "", false, true, t, daily("02:00"));
  EXPECT_FALSE(st2.RetryAt);
  // A success clears the count.
  Finished(st2, "", true, false, t, s);
  EXPECT_EQ(st2.Failures, 0);
}

// Looks forward where the LastScheduled test looks back, with the same reading of skipped hours.
// Day 1 is Monday and day 7 Sunday: 14 June 2026 is a Sunday and 18:00Z is 20:00 in Berlin, past
// 19:00, so the next slot is a week later. The hour may have one digit but the minute needs two,
// so "7:15" reads and "2:5" does not.
TEST(NextRun, NextSlotsAcrossDaysZonesAndIntervals) {
  Schedule weeklyMon{.Kind = "weekly", .Time = "18:00", .Days = {1}};
  Schedule weeklySun{.Kind = "weekly", .Time = "19:00", .Days = {7}};
  Schedule every60{.Kind = "interval", .Minutes = 60};
  struct Case {
    const char* what;
    const date::time_zone* zone;
    Schedule s;
    const char* since;
    const char* last;
    const char* now;
    const char* want;  // "" = none
  } cases[] = {
      {"daily later today", berlin(), daily("18:00"), "", "", "2026-06-10T10:00:00Z", "2026-06-10T16:00:00Z"},
      {"daily passed today gives tomorrow", berlin(), daily("02:00"), "", "", "2026-06-10T10:00:00Z",
       "2026-06-11T00:00:00Z"},
      {"the missing 02:30 reads with the winter offset", berlin(), daily("02:30"), "", "", "2026-03-28T12:00:00Z",
       "2026-03-29T01:30:00Z"},
      {"weekly Monday after the autumn change", newYork(), weeklyMon, "", "", "2026-11-01T17:00:00Z",
       "2026-11-02T23:00:00Z"},
      {"weekly on today's weekday after its time is a week later", berlin(), weeklySun, "", "",
       "2026-06-14T18:00:00Z", "2026-06-21T17:00:00Z"},
      {"weekly without days", berlin(), Schedule{.Kind = "weekly", .Time = "18:00"}, "", "", "2026-06-14T18:00:00Z",
       ""},
      {"interval from the last start", berlin(), every60, "2026-06-10T10:00:00Z", "2026-06-10T11:00:00Z",
       "2026-06-10T11:30:00Z", "2026-06-10T12:00:00Z"},
      {"interval overdue is now", berlin(), every60, "2026-06-10T10:00:00Z", "", "2026-06-10T13:00:00Z",
       "2026-06-10T13:00:00Z"},
      {"interval of 0", berlin(), Schedule{.Kind = "interval"}, "", "", "2026-06-10T13:00:00Z", ""},
      {"events only", berlin(), Schedule{.Kind = "events", .Events = {"logon"}}, "", "", "2026-06-10T13:00:00Z", ""},
      {"a time that does not read", berlin(), daily("2:5"), "", "", "2026-06-10T13:00:00Z", ""},
      {"hour 24", berlin(), daily("24:00"), "", "", "2026-06-10T13:00:00Z", ""},
      {"one-digit hour", berlin(), daily("7:15"), "", "", "2026-06-10T13:00:00Z", "2026-06-11T05:15:00Z"},
  };
  for (const auto& c : cases) {
    // An empty text becomes an unset time before at() sees it, since at() would record it as a
    // failure. The explicit Time gives both branches of the conditional a common type.
    Time since = *c.since ? Time(at(c.since)) : std::nullopt;
    Time last = *c.last ? Time(at(c.last)) : std::nullopt;
    Time got = nextRun(since, last, at(c.now), c.s, c.zone);
    if (*c.want) {
      ASSERT_TRUE(got) << c.what;
      EXPECT_EQ(*got, at(c.want)) << c.what;
    } else {
      EXPECT_FALSE(got) << c.what;
    }
  }
}

}  // namespace
}  // namespace quorvane::trigger
