/*
 * Checks the service's control loop, its command line, the restart after an update and the watch
 * for a replaced program file, with no real service manager behind them. Controls are queued
 * before Execute runs, and the statuses it sends back are collected and compared as a list.
 * FakeHost and ScriptedManager stand in for the system and record what they are asked. Outcomes
 * that go to the event log are read back from a temporary home, and waits run on a fake clock that
 * the tests advance.
 */
#include "internal/console/service/control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <sstream>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/version.h"
#include "internal/console/tasks/notices.h"
#include "internal/console/service/restart.h"
#include "internal/console/settings/test_env.h"

namespace quorvane::service {
namespace {

using namespace std::chrono_literals;

struct Home : settings::testing::TempHome {
  // A log that cannot be read, such as one not written yet, gives "", so a comparison with an
  // expected entry fails instead of crashing.
  std::string eventLog() const {
    auto t = base::ReadFile(dir + "/events/eventlog.jsonl");
    return t ? *t : "";
  }
};

// Builds the line through the same eventEntryArgs the log's JSON uses, so tests compare the whole
// text, line end included.
std::string entry(int id, tasks::EventType type, std::string_view text) {
  return base::JsonLine(base::OrderedJson(tasks::eventEntryArgs(id, type, text))) + "\n";
}

TEST(Execute, AnswersTheManagersControlsUntilAStop) {
  Home h;
  std::vector<std::string> events;
  std::vector<uint32_t> sessions;
  CoreParts parts;
  parts.postEvent = [&](std::string e) {
    events.push_back(std::move(e));
    return true;
  };
  parts.sessionEvent = [&](uint32_t t) { sessions.push_back(t); };
  // The parts capture the vectors above by reference, so those are declared first and outlive the
  // core.
  ServiceCore core(h.dir + "/pipe", base::RealClock(), std::move(parts));
  ControlQueue q;
  std::vector<ServiceStatus> sent;
  // An interrogation is answered with the status it carries: the odd 0x55 must come back unchanged
  // as the third status sent.
  q.Push({kCmdInterrogate, 0, {kStateRunning, 0x55}});
  // Of the two power events only kPowerResumeAutomatic reaches postEvent, so a single "resume" is
  // expected.
  q.Push({kCmdPowerEvent, 7, {}});
  q.Push({kCmdPowerEvent, kPowerResumeAutomatic, {}});
  q.Push({kCmdSessionChange, 5, {}});
  // An unknown control sends no status and does not end the loop; the session change before it and
  // the stop after it still take effect.
  q.Push({99, 0, {}});
  q.Push({kCmdStop, 0, {}});
  ExitCode code = Execute(core, q, [&](ServiceStatus s) { sent.push_back(s); });
  EXPECT_EQ(code, (ExitCode{false, 0}));
  std::vector<ServiceStatus> want = {
      {kStateStartPending, 0}, {kStateRunning, kAcceptsRunning}, {kStateRunning, 0x55}, {kStateStopPending, 0}};
  EXPECT_EQ(sent, want);
  EXPECT_EQ(events, std::vector<std::string>{"resume"});
  EXPECT_EQ(sessions, std::vector<uint32_t>{5});
  // After Execute returns, nothing is left at the pipe's path.
  EXPECT_FALSE(base::PathExists(h.dir + "/pipe"));
}

TEST(Execute, AServerThatCannotServeEndsTheServiceWithItsOwnCode) {
  Home h;
  // An ordinary file at the pipe's path makes serving fail, so Execute ends without any stop
  // control in the queue.
  ASSERT_TRUE(base::WriteFileAtomic(h.dir + "/pipe", "a file, not a pipe"));
  ServiceCore core(h.dir + "/pipe");
  ControlQueue q;
  std::vector<ServiceStatus> sent;
  EXPECT_EQ(Execute(core, q, [&](ServiceStatus s) { sent.push_back(s); }), (ExitCode{true, 1}));
  EXPECT_EQ(sent.size(), 2u);
}

class FakeHost : public ServiceHost {
 public:
  base::Result<bool> RunsAsService() override { return asService; }
  // Plays the manager for one run: the shutdown is queued before the loop starts, so the loop ends
  // by itself and Run returns.
  base::Status Run(std::string_view n,
                   const std::function<ExitCode(ControlQueue&, const std::function<void(ServiceStatus)>&)>& loop) override {
    // The name arrives as a view and is kept as a string, so it stays valid after Run.
    name = n;
    ControlQueue q;
    q.Push({kCmdShutdown, 0, {}});
    exit = loop(q, [&](ServiceStatus s) { sent.push_back(s); });
    return base::Ok();
  }
  bool asService = false;
  std::string name;
  // Starts at a value the loop is not expected to return, so the check for {false, 0} also proves
  // that the loop ran and its result was stored.
  ExitCode exit{true, 99};
  std::vector<ServiceStatus> sent;
};

TEST(ServiceCommand, WithoutDebugOnlyTheManagerStartsIt) {
  Home h;
  FakeHost console;
  std::ostringstream out;
  auto st = serviceCmd({}, console, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "„service“ startet der Dienstmanager; zum Testen „service -debug“");
  // The real host refuses too, because the test program was not started by a service manager.
  EXPECT_FALSE(serviceCmd({}, *systemServiceHost(), out));

  FakeHost manager;
  manager.asService = true;
  ASSERT_TRUE(serviceCmd({"-pipe", h.dir + "/p"}, manager, out));
  EXPECT_EQ(manager.name, "quorvane-backup-qov");
  EXPECT_EQ(manager.exit, (ExitCode{false, 0}));
  EXPECT_EQ(manager.sent.back(), (ServiceStatus{kStateStopPending, 0}));
  // The same stream went through all three calls, so neither the refusals nor the managed run may
  // print anything.
  EXPECT_EQ(out.str(), "");
}

// A service manager that answers from a script of states and records the calls.
class ScriptedManager : public ServiceManager {
 public:
  // The call is recorded before the scripted error is returned, so refused calls show in the list
  // as well; Control and Start do the same.
  base::Status Open(uint32_t m, uint32_t s) override {
    calls.push_back("open " + std::to_string(m) + " " + std::to_string(s));
    return openError ? base::Status(base::Fail(*openError)) : base::Ok();
  }
  // Hands out the scripted states in order and then repeats the last one for good: {1, 4} gives 1,
  // 4, 4 and so on. The script must hold at least one state before the first query, since back()
  // on an empty deque is undefined.
  base::Result<int> QueryState() override {
    calls.push_back("query");
    int s = states.size() > 1 ? states.front() : states.back();
    if (states.size() > 1) states.pop_front();
    return s;
  }
  base::Status Control(int c) override {
    calls.push_back("control " + std::to_string(c));
    return stopError ? base::Status(base::Fail(*stopError)) : base::Ok();
  }
  base::Status Start() override {
    calls.push_back("start");
    return startError ? base::Status(base::Fail(*startError)) : base::Ok();
  }
  base::Status SetSidType(int t) override {
    calls.push_back("sid type " + std::to_string(t));
    return base::Ok();
  }
  std::deque<int> states;
  std::optional<base::Error> openError, stopError, startError;
  std::vector<std::string> calls;
};

// Each case scripts the states and errors the manager gives and expects one event entry: 102 for a
// success, 103 with the reason for a failure. A stop refused with kErrServiceNotActive counts as
// stopped and the restart goes on, while another refusal ends it with "stop: " before the message.
TEST(RestartService, StopsTheServiceStartsItAndRecordsTheOutcome) {
  struct Case {
    const char* name;
    std::deque<int> states;
    std::optional<base::Error> stopError, startError;
    std::string error;  // "" succeeds
  };
  const Case cases[] = {
      {"running, stopped, back", {4, 3, 1, 2, 4}, {}, {}, ""},
      {"not running", {1, 4}, base::Error::Coded(kErrServiceNotActive, "not started", false), {}, ""},
      {"stop refused", {4}, base::Error::Coded("5", "access denied", false), {}, "stop: access denied"},
      {"never stops", {3}, {}, {}, "start: the service does not come back"},
      {"start fails", {1}, {}, base::Error::New("the service is disabled"), "start: the service is disabled"},
      {"running but never stopped by us", {4}, {}, {}, "start: the service does not come back"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case, because the whole log is compared with a single entry.
    Home h;
    base::FakeClock clock;
    // The clock moves on by itself when something sleeps, so cases whose state never changes reach
    // their time limit without real waiting.
    clock.SetAutoAdvance(true);
    ScriptedManager m;
    m.states = c.states;
    m.stopError = c.stopError;
    m.startError = c.startError;
    auto st = restartService(m, clock);
    EXPECT_EQ(st ? "" : st.error().Message(), c.error);
    // These two checks hold for the failing cases too: the stop is asked for right after the open,
    // before any state is queried.
    EXPECT_EQ(m.calls.front(), "open 1 52");
    EXPECT_EQ(m.calls.at(1), "control 1");
    std::string want = c.error.empty()
                           ? entry(102, tasks::EventType::Information,
                                   "restarted after update, version " + std::string(base::kVersion))
                           : entry(103, tasks::EventType::Error, "restart after update: " + c.error);
    EXPECT_EQ(h.eventLog(), want);
  }
}

TEST(ConfigureService, GivesTheServiceTheUnrestrictedSidType) {
  ScriptedManager m;
  ASSERT_TRUE(configureService(m));
  // No state is scripted here, so configureService must not query one; the exact list of calls
  // shows that it does not.
  EXPECT_EQ(m.calls, (std::vector<std::string>{"open 1 2", "sid type 1"}));
  m.openError = base::Error::New("access denied");
  auto st = configureService(m);
  ASSERT_FALSE(st);
  // The open error comes through with its text unchanged.
  EXPECT_EQ(st.error().Message(), "access denied");
}

TEST(WatchUpdate, RestartsOnlyAReplacedFileWithTheClaimAndRetriesLater) {
  Home h;
  base::FakeClock clock;
  // Atomic because the watch thread and the test both use them.
  std::atomic<bool> replaced = false, jobRuns = true, claimed = false;
  std::atomic<int> restarts = 0, releases = 0;
  CoreParts parts;
  parts.replaced = [&] { return replaced.load(); };
  // Behaves like the real claim: refused while a job runs or while an earlier claim is still held.
  parts.claimRestart = [&] {
    if (jobRuns || claimed) return false;
    claimed = true;
    return true;
  };
  parts.releaseRestart = [&] {
    claimed = false;
    releases++;
  };
  ServiceCore core("unused", clock, std::move(parts));
  core.restart = [&]() -> base::Status {
    restarts++;
    return base::Ok();
  };
  std::stop_source stop;
  std::jthread watch([&] { core.watchUpdate(stop.get_token()); });
  // Waits until the watch is asleep on the fake clock before moving it; time advanced earlier
  // would pass before the sleep began and not count towards it.
  auto tick = [&](std::chrono::seconds d) {
    clock.WaitForSleepers(1);
    clock.Advance(d);
  };
  tick(2s);  // not replaced
  replaced = true;
  tick(2s);  // a job runs: no claim
  tick(2s);
  EXPECT_EQ(restarts, 0);
  jobRuns = false;
  tick(2s);  // claimed and restarted; now the 180 s wait
  clock.WaitForSleepers(1);
  EXPECT_EQ(restarts, 1);
  EXPECT_TRUE(claimed);
  // The restart reported success but nothing stopped the watch, so after 180 s it logs the failure
  // and gives the claim back.
  clock.Advance(180s);  // the service was not stopped
  clock.WaitForSleepers(1);  // the 600 s pause
  EXPECT_EQ(releases, 1);
  EXPECT_FALSE(claimed);
  EXPECT_EQ(h.eventLog(), entry(103, tasks::EventType::Error, "restart after update: the service was not stopped"));
  clock.Advance(600s);
  // The pause leads back to the usual 2 s poll, so the second attempt needs both the 600 s and
  // this tick.
  tick(2s);  // the next attempt
  clock.WaitForSleepers(1);
  EXPECT_EQ(restarts, 2);
  // The watch listens to this token only, and its jthread joins at the end of the scope. Without
  // the request, or with an ASSERT returning before it, that join would wait forever.
  stop.request_stop();
}

}  // namespace
}  // namespace quorvane::service
