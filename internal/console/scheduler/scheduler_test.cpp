/*
 * Drives a scheduler on a fake clock against a scripted owner and computer, and checks which
 * children it starts, what due state it stores and when the wake task is written or deleted. The
 * fixture's callbacks read and write one World under its mutex. Tests either call look() or
 * keepWakeTask() themselves, or run the loop on a thread of its own and step the clock. save() has
 * to come before the look that is to see the schedule, and make() before startLoop(). The tests of
 * nextRun and wakeTaskXML do without the fixture and set Berlin time themselves.
 */
#include "internal/console/scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/console/due/due.h"
#include "internal/console/settings/config.h"
#include "internal/console/settings/test_env.h"
#include "internal/console/tasks/tasks.h"

namespace quorvane::scheduler {
namespace {

using namespace std::chrono;
using settings::testing::TempHome;
using settings::testing::TimeAt;

// The due look's view of the computer, on the test's clock.
class ClockFacts : public due::DueFacts {
 public:
  explicit ClockFacts(base::Clock& c) : c_(c) {}
  base::TimePoint Now() override { return c_.Now(); }
  // A fixed boot nine days before the fixture's clock starts. It is separate from World::boot,
  // which the scheduler itself asks for.
  std::optional<base::TimePoint> Boot() override { return TimeAt("2026-06-01T00:00:00Z"); }
  // Mains power, an unmetered network and a reachable target, so none of these conditions holds
  // back a due run.
  trigger::Power Power() override { return {.Known = true, .OnMains = true, .BatteryPercent = -1}; }
  bool Metered() override { return false; }
  bool Reachable(const archive::Target&) override { return true; }
  base::Status Eject(const archive::Target&) override { return base::Ok(); }

 private:
  // Borrowed from the fixture: TearDown passes nullptr to useDueFacts before the clock is
  // destroyed.
  base::Clock& c_;
};

// One child start as the scheduler asked for it.
struct Start {
  std::string kind;
  std::vector<std::string> args;
  // Kept instead of called at once, so the test decides when the child ends and with which code.
  ChildDone done;
};

// What the scheduler's owner and the computer answer, and what they saw;
// tests wait on `cv` for the looks and starts they check.
struct World {
  // Guards the fields below while the loop thread runs. Tests that call look() themselves start no
  // loop and touch some fields without it.
  std::mutex mu;
  std::condition_variable cv;
  int looks = 0;
  bool running = false;
  // Between a start and the end of that child, as the owner sees it.
  bool childRuns = false;
  bool busy = false;
  // The whole address set as one string, separated by commas; empty means no network.
  std::string addresses = "10.0.0.5";
  std::optional<base::TimePoint> boot = TimeAt("2026-06-01T00:00:00Z");
  // While set, the start callback returns this error and records no start.
  std::optional<base::Error> refuse;
  std::vector<Start> starts;
  // `awakeHeld` falls again on release while `awakeMade` only grows, so 0 held with 1 made proves
  // a hold was taken and released, not just never taken.
  int awakeHeld = 0, awakeMade = 0, deletes = 0;

  // The count goes up when the scheduler asks whether a job runs, so this can return while that
  // look is still going on. There is no time limit: a look that never comes hangs the test.
  void waitLooks(int n) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return looks >= n; });
  }
  void waitStarts(size_t n) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return starts.size() >= n; });
  }
};

trigger::Schedule daily(std::string t) { return trigger::Schedule{.Kind = "daily", .Time = std::move(t)}; }
trigger::Schedule onEvents(std::vector<std::string> events) {
  return trigger::Schedule{.Kind = "events", .Events = std::move(events), .MinGapMinutes = 0};
}

class SchedulerTest : public ::testing::Test {
 protected:
  // The zone and the due facts have to be in place before a test computes a slot: 03:00 in a
  // schedule then means Berlin time, 01:00 UTC in June.
  void SetUp() override {
    home.env.Put("TZ", "Europe/Berlin");
    due::useDueFacts(std::make_unique<ClockFacts>(clock));
    c.target = base::OrderedJson{{"type", "local"}, {"path", "/dev/null"}};
    c.sources = std::vector<std::string>{"system"};
    ASSERT_TRUE(base::MkdirAll(settings::publicDir()));
  }
  void TearDown() override {
    // The loop goes first: destroying the jthread asks for a stop and joins, and until then run()
    // still uses the scheduler. The due facts go last, after everything that may ask them.
    loop.reset();
    sched.reset();
    due::useDueFacts(nullptr);
  }

  // Stores `s` as the schedule of the plan "image". The due state is dated from the clock as it
  // stands, so a test that moves the clock to another starting time does so before this call.
  void save(const trigger::Schedule& s) {
    c.schedule = trigger::ToJson(s);
    ASSERT_TRUE(settings::saveConfig(c));
    // Observed since long before, so a past slot counts as missed by none.
    due::WhenState ws = due::loadWhenStateOf("image");
    // At the fixture's 08:00 UTC this gives 12:00 UTC the day before. A daily 02:00 in Berlin is
    // 00:00 UTC, which lies in between, so the first look finds it due.
    ws.state.Since = clock.Now() - hours(20);
    due::saveWhenStateOf("image", ws);
  }

  // Builds the scheduler over World. Each callback locks `mu` itself and the mutex is not
  // recursive, so a test must not hold it while calling into the scheduler or a completion.
  Scheduler& make() {
    Facts f;
    f.boot = [this] {
      std::lock_guard l(w.mu);
      return w.boot;
    };
    f.addresses = [this] {
      std::lock_guard l(w.mu);
      return w.addresses;
    };
    f.keepAwake = [this](std::string_view reason) -> std::function<void()> {
      EXPECT_EQ(reason, "quorvane-backup-qov Sicherung");
      std::lock_guard l(w.mu);
      w.awakeHeld++;
      w.awakeMade++;
      // The release captures the fixture and not the scheduler, so it still works after the
      // scheduler is gone.
      return [this] {
        std::lock_guard l(w.mu);
        w.awakeHeld--;
      };
    };
    f.backupBusy = [this] {
      std::lock_guard l(w.mu);
      return w.busy;
    };
    // Deletes the real task file under the temporary home as well as counting, so tests can check
    // both the file and the number of calls.
    f.deleteWakeTask = [this] {
      tasks::deleteTask(wakeTaskName());
      std::lock_guard l(w.mu);
      w.deletes++;
    };
    sched = std::make_unique<Scheduler>(
        [this] {
          std::lock_guard l(w.mu);
          w.looks++;
          w.cv.notify_all();
          // True from a start until finishLast, which is how the scheduler learns that its own
          // child is still running.
          return w.running || w.childRuns;
        },
        [this](std::string_view kind, const std::vector<std::string>& args, ChildDone done) -> base::Status {
          std::lock_guard l(w.mu);
          // A refused start drops `done` uncalled, so there is nothing for finishLast to end.
          if (w.refuse) return base::Fail(*w.refuse);
          w.starts.push_back({std::string(kind), args, std::move(done)});
          w.childRuns = true;
          w.cv.notify_all();
          return base::Ok();
        },
        clock, std::move(f));
    return *sched;
  }
  void startLoop() {
    loop = std::make_unique<std::jthread>([this](std::stop_token st) { sched->run(st); });
  }
  // One minute tick, once the ticker sleeps for it; waits for its look.
  void tick() {
    int before;
    {
      std::lock_guard l(w.mu);
      // Read before the clock moves: a look that came in between would already be in `before`, and
      // the wait would then ask for one look too many.
      before = w.looks;
    }
    // If the clock moved before the ticker slept, its minute would be counted from the new time
    // and this tick would bring no look.
    clock.WaitForSleepers(1);
    clock.Advance(seconds(60));
    w.waitLooks(before + 1);
  }
  std::vector<std::string> triggers() {
    std::lock_guard l(w.mu);
    std::vector<std::string> out;
    // The arguments end in "-trigger" and its value, so the last one names what caused the start.
    for (const auto& s : w.starts) out.push_back(s.args.back());
    return out;
  }
  // Ends the newest child with `code`; there must be one. Tests call it between starts, since a
  // child that still runs makes the owner report a running job.
  void finishLast(int code) {
    ChildDone d;
    {
      // The callback is copied under the lock but called outside it, because it releases the
      // keep-awake hold, which locks `mu` again. The start itself stays in the list for
      // triggers().
      std::lock_guard l(w.mu);
      d = w.starts.back().done;
    }
    // The end is recorded before the job counts as finished.
    d(code);
    std::lock_guard l(w.mu);
    w.childRuns = false;
  }
  void setAddresses(std::string a) {
    std::lock_guard l(w.mu);
    w.addresses = std::move(a);
  }

  // Members are destroyed from the bottom up: the loop thread, then the scheduler, and only then
  // the World and the clock both of them borrow.
  TempHome home;
  // 10:00 in Berlin, on a Wednesday.
  base::FakeClock clock{TimeAt("2026-06-10T08:00:00Z")};
  settings::Config c;
  World w;
  std::unique_ptr<Scheduler> sched;
  std::unique_ptr<std::jthread> loop;
};

TEST_F(SchedulerTest, AddressChangesBetweenSetsAreNetworkAndFromOrToNoneArePlainLooks) {
  save(onEvents({"network"}));
  make();
  startLoop();
  w.waitLooks(1);
  tick();  // unchanged
  EXPECT_TRUE(triggers().empty());

  setAddresses("10.0.0.6");
  tick();
  w.waitStarts(1);
  EXPECT_EQ(triggers(), std::vector<std::string>{"network"});
  finishLast(0);

  // Each of these two steps has an empty set on one side, so neither is a network event, even
  // though .6 before the gap and .7 after it differ.
  setAddresses("");  // cable pulled
  tick();
  setAddresses("10.0.0.7");  // network back
  tick();
  EXPECT_EQ(triggers().size(), 1u);

  // Adding one address to a set that was not empty is a change between two sets and does count.
  setAddresses("10.0.0.7,fd00::7");
  tick();
  w.waitStarts(2);
  EXPECT_EQ(triggers(), (std::vector<std::string>{"network", "network"}));
}

TEST_F(SchedulerTest, LogonAndLockAtOnceLogoffTwoMinutesLater) {
  save(onEvents({"logon", "lock", "logoff"}));
  make();
  startLoop();
  w.waitLooks(1);

  sched->sessionEvent(kSessionLogon);
  w.waitStarts(1);
  finishLast(0);
  // Past the least gap of such frequent events, so the next one counts.
  clock.Advance(minutes(31));
  sched->sessionEvent(kSessionLock);
  w.waitStarts(2);
  finishLast(0);
  EXPECT_EQ(triggers(), (std::vector<std::string>{"logon", "lock"}));
  clock.Advance(minutes(31));

  sched->sessionEvent(3);  // another kind of session change: ignored
  sched->sessionEvent(kSessionLogoff);
  clock.WaitForSleepers(2);  // the ticker and the logoff timer
  // Split at the minute so the ticker can wake, look and sleep again: 60 + 59 = 119 seconds, and
  // the single second further down completes the 120 of the logoff timer.
  clock.Advance(seconds(60));
  clock.WaitForSleepers(2);
  clock.Advance(seconds(59));
  // 119 seconds on, the timer has not fired: nothing was started.
  EXPECT_EQ(triggers().size(), 2u);
  clock.Advance(seconds(1));
  w.waitStarts(3);
  EXPECT_EQ(triggers().back(), "logoff");
  finishLast(0);
}

TEST_F(SchedulerTest, AStopCancelsAPendingLogoff) {
  save(onEvents({"logoff"}));
  make();
  startLoop();
  w.waitLooks(1);
  sched->sessionEvent(kSessionLogoff);
  clock.WaitForSleepers(2);
  loop.reset();  // joins the loop, which ends the timer
  // Zero sleepers means that both the ticker and the logoff timer have ended, not just the loop.
  EXPECT_EQ(clock.Sleepers(), 0);
  // Once stopped, a logoff sets no timer.
  sched->sessionEvent(kSessionLogoff);
  EXPECT_EQ(clock.Sleepers(), 0);
}

TEST_F(SchedulerTest, TheEventQueueHoldsSixteenAndDropsTheRest) {
  make();
  // No loop runs here, so nothing takes events out and the count of accepted ones is exact.
  for (size_t i = 0; i < kEventRoom; i++) EXPECT_TRUE(sched->event("logon"));
  EXPECT_FALSE(sched->event("logon"));
}

TEST_F(SchedulerTest, SettlingAfterAGapLastsSeventyFiveSeconds) {
  make();
  // The cases share one scheduler and depend on their order, since each call is also the last look
  // the next one is measured against. The gap noted at 10:03:00 settles up to but not including
  // 10:04:15. "resume" at 10:06:00 starts a new 75 seconds without any gap, ending at 10:07:15.
  struct Case {
    const char* at;
    const char* reason;
    bool want;
  } cases[] = {
      {"2026-06-10T10:00:00Z", "", false},   // the first look: no wake known
      {"2026-06-10T10:03:00Z", "", true},    // three minutes without a look: the computer slept
      {"2026-06-10T10:04:00Z", "", true},    // a minute later, no gap
      {"2026-06-10T10:04:14Z", "", true},
      {"2026-06-10T10:04:15Z", "", false},   // 75 seconds after the wake
      {"2026-06-10T10:05:00Z", "", false},
      {"2026-06-10T10:06:00Z", "resume", true},
      {"2026-06-10T10:07:14Z", "", true},
      {"2026-06-10T10:07:15Z", "", false},
  };
  for (const auto& k : cases) EXPECT_EQ(sched->settling(k.reason, TimeAt(k.at)), k.want) << k.at << " " << k.reason;
}

TEST_F(SchedulerTest, AFreshBootCountsAsAWakeAtTheFirstLook) {
  {
    std::lock_guard l(w.mu);
    // Set before the loop starts, which reads it: the computer came up at 07:56:40 for a first
    // look at 08:00:00.
    w.boot = clock.Now() - seconds(200);
  }
  make();
  startLoop();
  w.waitLooks(1);
  // Joins the loop, so the call below has the scheduler to itself. The 74 seconds count from the
  // loop's start; from the boot it would be 274, long past settling.
  loop.reset();
  // The loop's start noted the wake; a look 74 seconds later still settles.
  EXPECT_TRUE(sched->settling("", clock.Now() + seconds(74)));
}

TEST_F(SchedulerTest, ALookStartsTheDueChildAndItsEndIsRecorded) {
  struct Case {
    const char* what;
    int code;
    bool ok;
    int64_t failures;
  } cases[] = {
      {"success", 0, true, 0},
      {"a failure that may pass", 3, false, 1},
      {"a failure", 1, false, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    trigger::Schedule s = daily("02:00");
    // The same retry policy applies to all cases, so only the exit code decides about a retry: 3
    // sets one, 1 does not.
    s.RetryPolicy = trigger::Retry{.EveryMinutes = 30, .ForHours = 4};
    save(s);
    // Replaces the whole stored state, so failures and the last success of the case before do not
    // carry over.
    due::WhenState fresh;
    fresh.state.Since = clock.Now() - hours(20);
    due::saveWhenStateOf("image", fresh);
    make();
    sched->look("");
    {
      std::lock_guard l(w.mu);
      ASSERT_EQ(w.starts.size(), 1u);
      EXPECT_EQ(w.starts[0].kind, "backup");
      EXPECT_EQ(w.starts[0].args, (std::vector<std::string>{"backup", "-job", "image", "-trigger", "schedule"}));
      EXPECT_EQ(w.awakeHeld, 1);
    }
    // The running job is on disk as soon as the child has started, not only at its end.
    EXPECT_FALSE(due::loadWhenStateOf("image").state.RunningJob.empty());
    clock.Advance(minutes(10));
    finishLast(k.code);
    EXPECT_EQ(w.awakeHeld, 0);
    due::WhenState st = due::loadWhenStateOf("image");
    EXPECT_TRUE(st.state.RunningJob.empty());
    EXPECT_EQ(st.state.Failures, k.failures);
    EXPECT_EQ(st.state.LastSuccess.has_value(), k.ok);
    EXPECT_EQ(st.state.RetryAt.has_value(), k.code == 3);
    // The next case expects exactly one start and a scheduler that remembers nothing.
    w.starts.clear();
    sched.reset();
  }
}

TEST_F(SchedulerTest, ARunThatNeverStartedStaysDueWithoutAFailure) {
  struct Case {
    const char* what;
    std::optional<base::Error> refuse;
    int code;  // the child's exit code when it did start
  } cases[] = {
      {"a job got in between", base::Error(ErrStartRefused).WrapAs("ui: es läuft schon ein Auftrag"), 0},
      {"the child met the backup lock held elsewhere", std::nullopt, kExitBusy},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    save(daily("02:00"));
    due::WhenState before;
    before.state.Since = clock.Now() - hours(20);
    // An earlier start the attempt must not overwrite: the check below wants exactly this time
    // back, not the time of the look.
    before.state.LastStarted = clock.Now() - hours(24);
    due::saveWhenStateOf("image", before);
    make();
    w.refuse = k.refuse;
    sched->look("");
    // Only the second case has a child to end; the refused start left no completion behind.
    if (!k.refuse) finishLast(k.code);
    EXPECT_EQ(w.awakeHeld, 0);
    due::WhenState st = due::loadWhenStateOf("image");
    EXPECT_TRUE(st.state.RunningJob.empty());
    EXPECT_EQ(st.state.Failures, 0);
    EXPECT_FALSE(st.state.RetryAt);
    EXPECT_EQ(st.state.LastStarted, before.state.LastStarted);
    // Still due: the next look starts it.
    w.refuse.reset();
    w.starts.clear();
    clock.Advance(minutes(1));
    sched->look("");
    EXPECT_EQ(w.starts.size(), 1u);
    finishLast(0);
    w.starts.clear();
    sched.reset();
  }
}

TEST_F(SchedulerTest, AStartThatFailsIsARetryableFailure) {
  trigger::Schedule s = daily("02:00");
  s.RetryPolicy = trigger::Retry{.EveryMinutes = 30, .ForHours = 4};
  save(s);
  make();
  // Unlike ErrStartRefused in the test above, any such other error counts as a failed run and gets
  // a retry.
  w.refuse = base::Error(base::ErrNotExist).WrapAs("process: cannot start");
  sched->look("");
  // The hold is taken before the start is tried, so a failed start has to give it back: one made,
  // none held.
  EXPECT_EQ(w.awakeHeld, 0);
  EXPECT_EQ(w.awakeMade, 1);
  due::WhenState st = due::loadWhenStateOf("image");
  EXPECT_EQ(st.state.Failures, 1);
  EXPECT_TRUE(st.state.RetryAt);
}

TEST_F(SchedulerTest, ABackupLockHeldElsewhereCountsAsARunningChild) {
  save(daily("02:00"));
  due::WhenState ws = due::loadWhenStateOf("image");
  ws.state.RunningJob = "outlived";  // a child that outlived the last service
  ws.state.RunningSince = clock.Now() - minutes(30);
  due::saveWhenStateOf("image", ws);
  make();
  // The owner reports no running job here; only the busy backup lock tells that the old child is
  // still at work.
  w.busy = true;
  sched->look("");
  EXPECT_TRUE(w.starts.empty());
  due::WhenState st = due::loadWhenStateOf("image");
  EXPECT_EQ(st.state.RunningJob, "outlived");  // not taken for an interrupted run
  EXPECT_NE(st.state.TriggeredBy, "resume_interrupted");
}

TEST_F(SchedulerTest, NoKeepAwakeWhenTheScheduleLetsTheComputerSleep) {
  trigger::Schedule s = daily("02:00");
  // The other tests leave this at its default and do see a hold. Here keepAwake must not be called
  // at all, so the count of holds made stays 0.
  s.PreventSleep = false;
  save(s);
  make();
  sched->look("");
  ASSERT_EQ(w.starts.size(), 1u);
  EXPECT_EQ(w.awakeMade, 0);
  finishLast(0);
}

TEST_F(SchedulerTest, TheCompletionMayOutliveTheScheduler) {
  save(daily("02:00"));
  make();
  sched->look("");
  ASSERT_EQ(w.starts.size(), 1u);
  // The completion must bring along what it needs: it still has to release the hold and store the
  // success with no scheduler left to ask.
  sched.reset();  // the service stopped; the child runs on
  finishLast(0);
  EXPECT_EQ(w.awakeHeld, 0);
  EXPECT_TRUE(due::loadWhenStateOf("image").state.LastSuccess);
}

// A file that cannot be opened reads as an empty string, so the comparison in the calling test
// fails instead of this helper.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The name is spelled out, so a change of wakeTaskName() shows when the task's XML is read here.
std::string wakeFile() { return tasks::tasksDir() + "/quorvane-backup-qov-wake.xml"; }

TEST_F(SchedulerTest, TheWakeTaskStartsTwoMinutesEarlyOncePerTimeAndIsDeletedOnce) {
  // A negative step: the clock goes back nine and a half hours, so that 03:00 is still ahead the
  // same night.
  clock.Advance(TimeAt("2026-06-09T22:30:00Z") - clock.Now());  // 00:30 in Berlin
  c.wake = true;
  save(daily("03:00"));
  make();
  sched->keepWakeTask();
  // 03:00 in Berlin is 01:00 UTC, less two minutes 00:58. The task itself holds the same moment in
  // local time, 02:58.
  EXPECT_EQ(sched->wakeAt(), TimeAt("2026-06-10T00:58:00Z"));
  std::string xml = readFile(wakeFile());
  EXPECT_NE(xml.find("<StartBoundary>2026-06-10T02:58:00</StartBoundary>"), std::string::npos);
  EXPECT_NE(xml.find("<WakeToRun>true</WakeToRun>"), std::string::npos);
  EXPECT_NE(xml.find("<DisallowStartIfOnBatteries>true</DisallowStartIfOnBatteries>"), std::string::npos);
  EXPECT_EQ(xml.find(">false</WakeToRun>"), std::string::npos);

  // The same wanted time is not written again.
  ASSERT_TRUE(base::RemoveFile(wakeFile()));
  clock.Advance(minutes(1));
  sched->keepWakeTask();
  EXPECT_FALSE(base::PathExists(wakeFile()));

  // Waking switched off: deleted at the next look, and only once.
  c.wake = false;
  // Saved directly and not through save(), which would also reset the due state.
  ASSERT_TRUE(settings::saveConfig(c));
  // The file was removed above, so one is put back for the deletion to act on.
  ASSERT_TRUE(tasks::createTask(wakeTaskName(), "x"));
  sched->keepWakeTask();
  EXPECT_FALSE(base::PathExists(wakeFile()));
  EXPECT_FALSE(sched->wakeAt());
  // Two more passes, one of them a whole look, must not delete again.
  sched->keepWakeTask();
  sched->look("");
  EXPECT_EQ(w.deletes, 1);
}

TEST_F(SchedulerTest, AnUnreadableConfigurationDeletesOnlyATaskThisProcessWrote) {
  make();
  sched->keepWakeTask();  // no configuration, nothing written: nothing deleted
  EXPECT_EQ(w.deletes, 0);

  clock.Advance(TimeAt("2026-06-09T22:30:00Z") - clock.Now());
  c.wake = true;
  save(daily("03:00"));
  sched->keepWakeTask();
  ASSERT_TRUE(sched->wakeAt());
  // Stands for a configuration that can't be read. This time the scheduler has written a task, so
  // it deletes it, unlike in the first call.
  ASSERT_TRUE(base::RemoveFile(settings::publicPath("config.json")));
  sched->keepWakeTask();
  EXPECT_EQ(w.deletes, 1);
  EXPECT_FALSE(sched->wakeAt());
}

TEST_F(SchedulerTest, TheWakeTaskTakesTheEarliestPlan) {
  clock.Advance(TimeAt("2026-06-09T22:30:00Z") - clock.Now());
  c.wake = true;
  settings::BackupJob folder = settings::testing::folderPlan("f0000000001", "Daten", {"C:\\Daten"});
  // 01:30 in Berlin is 23:30 UTC the evening before, less two minutes 23:28. The plan "image" at
  // 03:00 alone would give 00:58.
  folder.schedule = trigger::ToJson(daily("01:30"));
  c.jobs.push_back(folder);
  save(daily("03:00"));
  make();
  sched->keepWakeTask();
  EXPECT_EQ(sched->wakeAt(), TimeAt("2026-06-09T23:28:00Z"));
}

TEST(WakeTaskXML, MatchesTheGoldenFile) {
  TempHome home;
  home.env.Put("TZ", "Europe/Berlin");
  std::string xml = wakeTaskXML(TimeAt("2026-06-10T00:58:00Z"));
  // The program's own path differs from build to build.
  std::string program = tasks::xmlEscape(base::ExecutablePath());
  auto at = xml.find(program);
  ASSERT_NE(at, std::string::npos);
  xml.replace(at, program.size(), "@PROGRAM@");
  EXPECT_EQ(xml, readFile(QUORVANE_SCHEDULER_TESTDATA "/wake_task.xml"));
}

TEST(NextRun, LocalSlotsAcrossTheChangesOfBerlinTime) {
  TempHome home;
  home.env.Put("TZ", "Europe/Berlin");
  // Day 1 is Monday, and 2026-06-08 in the first cases is one.
  trigger::Schedule mondays{.Kind = "weekly", .Time = "10:00", .Days = {1}};
  trigger::Schedule every60{.Kind = "interval", .Minutes = 60};
  // Berlin is two hours ahead of UTC in summer and one in winter, so Monday 10:00 is 08:00 UTC in
  // June but 09:00 on 26 October. The skipped 02:30 in March, read with one hour, is 01:30 UTC;
  // the first 02:30 in October, with two, is 00:30. An interval adds 60 minutes to the later of
  // `since` and `last`: 07:40 gives 08:40, while 05:00 gives 06:00, which is past and becomes
  // `now`.
  struct Case {
    const char* what;
    trigger::Schedule s;
    const char* since;
    const char* last;
    const char* now;
    const char* want;  // "" = none
  } cases[] = {
      {"weekly Monday 10:00 looked at at 10:30 gives the next Monday", mondays, "", "", "2026-06-08T08:30:00Z",
       "2026-06-15T08:00:00Z"},
      {"weekly Monday before its time gives today", mondays, "", "", "2026-06-08T07:59:00Z",
       "2026-06-08T08:00:00Z"},
      {"weekly without days", trigger::Schedule{.Kind = "weekly", .Time = "10:00"}, "", "", "2026-06-08T08:30:00Z",
       ""},
      {"interval three hours overdue gives now", every60, "2026-06-10T05:00:00Z", "2026-06-10T05:00:00Z",
       "2026-06-10T08:00:00Z", "2026-06-10T08:00:00Z"},
      {"interval from the later of since and the last start", every60, "2026-06-10T07:00:00Z",
       "2026-06-10T07:40:00Z", "2026-06-10T08:00:00Z", "2026-06-10T08:40:00Z"},
      {"daily across the spring change", daily("03:00"), "", "", "2026-03-28T12:00:00Z", "2026-03-29T01:00:00Z"},
      {"the skipped 02:30 reads with the winter offset", daily("02:30"), "", "", "2026-03-28T12:00:00Z",
       "2026-03-29T01:30:00Z"},
      {"the repeated 02:30 in autumn is the first one", daily("02:30"), "", "", "2026-10-24T12:00:00Z",
       "2026-10-25T00:30:00Z"},
      {"weekly Monday after the autumn change", mondays, "", "", "2026-10-24T12:00:00Z", "2026-10-26T09:00:00Z"},
      {"events only", onEvents({"logon"}), "", "", "2026-06-10T08:00:00Z", ""},
      {"an unreadable time", daily("25:00"), "", "", "2026-06-10T08:00:00Z", ""},
  };
  for (const auto& k : cases) {
    // An empty string stands for a time that was never recorded.
    std::optional<base::TimePoint> since = *k.since ? std::optional(TimeAt(k.since)) : std::nullopt;
    std::optional<base::TimePoint> last = *k.last ? std::optional(TimeAt(k.last)) : std::nullopt;
    auto got = scheduler::nextRun(since, last, TimeAt(k.now), k.s);
    if (*k.want) {
      ASSERT_TRUE(got) << k.what;
      EXPECT_EQ(base::FormatRFC3339(*got), k.want) << k.what;
    } else {
      EXPECT_FALSE(got) << k.what;
    }
  }
}

// Daily and weekly slots around both changes of Berlin time against
// Python's zoneinfo, a reading of the zone rules apart from date/tz.
TEST(NextRun, EqualsZoneinfoAroundTheChangesOfBerlinTime) {
  TempHome home;
  home.env.Put("TZ", "Europe/Berlin");
  std::string python = base::FindProgram("python3");
  // Without Python the test fails; it is not skipped.
  ASSERT_FALSE(python.empty()) << "python3 is missing";
  auto py = base::RunProcess({python, QUORVANE_SCHEDULER_TESTDATA "/next_run.py"});
  ASSERT_TRUE(py) << py.error().Message();
  ASSERT_EQ(py->exitCode, 0) << py->err;
  std::istringstream lines(py->out);
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    // The fields are kind, time, days, now and the expected run, which is "-" when there is none.
    std::vector<std::string> f;
    std::istringstream parts(line);
    for (std::string part; std::getline(parts, part, '|');) f.push_back(part);
    if (f.size() == 4) f.push_back("");  // an empty day list leaves its field empty
    ASSERT_EQ(f.size(), 5u) << line;
    trigger::Schedule s{.Kind = f[0], .Time = f[1]};
    std::istringstream days(f[2]);
    // An empty day list gives no parts, so stoi never sees an empty string and Days stays empty.
    for (std::string d; std::getline(days, d, ',');) s.Days.push_back(std::stoi(d));
    auto got = scheduler::nextRun(std::nullopt, std::nullopt, TimeAt(f[3]), s);
    EXPECT_EQ(got ? base::FormatRFC3339(*got) : "-", f[4]) << line;
    n++;
  }
  // A script that ends well but prints nothing would otherwise pass without a single comparison.
  EXPECT_GT(n, 0) << "the oracle printed no cases";
}

}  // namespace
}  // namespace quorvane::scheduler
