#include "internal/console/scheduler/scheduler.h"

#include <atomic>
#include <utility>

#include "internal/console/settings/config.h"
#include "internal/console/settings/plans.h"
#include "internal/console/tasks/tasks.h"
#include "internal/base/localtime.h"
#include "internal/sysstate/sysstate.h"
#include "internal/trigger/decide.h"

namespace quorvane::scheduler {

using namespace std::chrono;
using settings::kProgramName;

namespace {

constexpr auto kTick = seconds(60);
constexpr auto kLogoffDelay = seconds(120);
constexpr auto kSettleFor = seconds(75);
// Two missed ticks: the computer slept in between.
constexpr auto kGap = seconds(150);
// A service that starts this soon after the computer counts as a wake.
constexpr auto kFreshBoot = seconds(300);
constexpr auto kWakeLead = seconds(120);

Facts withDefaults(Facts f) {
  if (!f.boot) f.boot = [] { return sysstate::Default().Boot(); };
  if (!f.addresses) f.addresses = [] { return addressSet(); };
  if (!f.keepAwake) f.keepAwake = [](std::string_view reason) { return sysstate::Default().KeepAwake(reason); };
  if (!f.backupBusy) {
    f.backupBusy = [] {
      // Taken and let go at once; a lock that cannot be had for another
      // reason says nothing about a running backup.
      auto held = engineclient::backupLock();
      return held && !*held;
    };
  }
  if (!f.deleteWakeTask) f.deleteWakeTask = [] { tasks::deleteTask(wakeTaskName()); };
  return f;
}

}  // namespace

struct Scheduler::Held {
  std::mutex mu;
  std::function<void()> awake;
  // The due look and the record of a run's end both load, change and save
  // a plan's state file, on different tasks: a look that loaded the state
  // before an end was recorded would save the run back as running, and the
  // next look would take it for an interrupted one and start it again.
  // Held only around that file work, never across a call to the owner.
  std::mutex due;
  void release() {
    std::function<void()> r;
    {
      std::lock_guard lock(mu);
      r = std::exchange(awake, nullptr);
    }
    // The release talks to the system; it runs outside the lock.
    if (r) r();
  }
};

struct Scheduler::Timer {
  std::atomic<bool> done{false};
  std::jthread thread;
};

Scheduler::Scheduler(JobRunning jobRunning, StartChild startChild, base::Clock& clock, Facts facts)
    : jobRunning_(std::move(jobRunning)),
      startChild_(std::move(startChild)),
      clock_(clock),
      facts_(withDefaults(std::move(facts))),
      held_(std::make_shared<Held>()) {}

Scheduler::~Scheduler() { cancelTimers(); }

void Scheduler::cancelTimers() {
  std::list<Timer> ending;
  {
    std::lock_guard lock(timersMu_);
    stopped_ = true;
    ending.splice(ending.end(), timers_);
  }
  for (auto& t : ending) t.thread.request_stop();
  // Joined here, outside the lock: a timer that fires puts its event
  // through the queue's own lock only.
}

void Scheduler::run(std::stop_token stop) {
  {
    std::lock_guard lock(timersMu_);
    stopped_ = false;
  }
  addresses_ = facts_.addresses();
  base::TimePoint now = clock_.Now();
  if (auto boot = facts_.boot(); boot && now - *boot < kFreshBoot) woke_ = now;
  look("");

  std::jthread ticker([this](std::stop_token st) {
    while (clock_.Sleep(kTick, st)) {
      std::lock_guard lock(qmu_);
      tick_ = true;
      qcv_.notify_all();
    }
  });

  while (true) {
    std::string reason;
    bool tick = false;
    {
      std::unique_lock lock(qmu_);
      if (!qcv_.wait(lock, stop, [&] { return tick_ || !events_.empty(); }) || stop.stop_requested()) break;
      if (!events_.empty()) {
        reason = std::move(events_.front());
        events_.pop_front();
      } else {
        tick_ = false;
        tick = true;
      }
    }
    if (!tick) {
      look(reason);
      continue;
    }
    std::string now = facts_.addresses();
    if (now == addresses_) {
      look("");
      continue;
    }
    bool fromOrToNone = addresses_.empty() || now.empty();
    addresses_ = std::move(now);
    // A cable pulled or the network back is no change of network.
    look(fromOrToNone ? "" : "network");
  }
  ticker.request_stop();
  cancelTimers();
}

bool Scheduler::event(std::string_view name) {
  std::lock_guard lock(qmu_);
  if (events_.size() >= kEventRoom) return false;
  events_.emplace_back(name);
  qcv_.notify_all();
  return true;
}

void Scheduler::sessionEvent(int type) {
  if (type == kSessionLogon) {
    (void)event("logon");
  } else if (type == kSessionLock) {
    (void)event("lock");
  } else if (type == kSessionLogoff) {
    std::lock_guard lock(timersMu_);
    if (stopped_) return;
    std::erase_if(timers_, [](const Timer& t) { return t.done.load(); });
    Timer& t = timers_.emplace_back();
    t.thread = std::jthread([this, &t](std::stop_token st) {
      if (clock_.Sleep(kLogoffDelay, st)) (void)event("logoff");
      t.done = true;
    });
  }
}

bool Scheduler::settling(std::string_view reason, base::TimePoint now) {
  if (reason == "resume") {
    woke_ = now;
  } else if (looked_ && now - *looked_ > kGap) {
    woke_ = now;
  }
  looked_ = now;
  return woke_ && now - *woke_ < kSettleFor;
}

void Scheduler::look(std::string_view reason) {
  // A backup another process runs (a child that outlived an earlier
  // service, a command line) counts as running: no false interruption, no
  // second start.
  bool running = jobRunning_ && jobRunning_();
  if (!running) running = facts_.backupBusy();
  bool settle = settling(reason, clock_.Now());
  std::optional<due::DueRun> run;
  {
    std::lock_guard lock(held_->due);
    run = due::lookDue(reason, running, settle);
  }
  if (run) start(*run);
  keepWakeTask();
}

void Scheduler::start(const due::DueRun& run) {
  std::shared_ptr<Held> held = held_;
  if (run.schedule.SleepPrevented()) {
    auto release = facts_.keepAwake(std::string(kProgramName) + " Sicherung");
    std::function<void()> earlier;
    {
      std::lock_guard lock(held->mu);
      earlier = std::exchange(held->awake, std::move(release));
    }
    if (earlier) earlier();
  }
  auto shared = std::make_shared<due::DueRun>(run);
  ChildDone done = [held, shared](int code) {
    held->release();
    std::lock_guard lock(held->due);
    if (code == kExitBusy) {
      due::notStarted(*shared);
      return;
    }
    due::finishDue(*shared, code == 0, code == 3);
  };
  std::vector<std::string> args = {"backup", "-job", run.plan, "-trigger", run.reason};
  base::Status s = startChild_ ? startChild_("backup", args, std::move(done))
                               : base::Status(base::Fail(base::Error(ErrStartRefused)));
  if (s) return;
  held->release();
  std::lock_guard lock(held->due);
  // A job that got in between, or a restart claimed, is no failure of the
  // plan: it stays due for the next look.
  if (s.error().Is(ErrStartRefused)) {
    due::notStarted(run);
    return;
  }
  due::finishDue(run, false, true);
}

void Scheduler::keepWakeTask() {
  settings::Config c;
  bool read = settings::loadConfig(c).has_value();
  base::TimePoint now = clock_.Now();
  std::optional<base::TimePoint> wanted;
  if (read && c.wake) {
    for (const auto& p : settings::plans(c)) {
      auto s = due::scheduleOfPlan(p);
      if (!s || !settings::planFileId(p.id)) continue;
      due::WhenState w = due::loadWhenStateOf(p.id);
      auto next = scheduler::nextRun(w.state.Since, w.state.LastStarted, now, *s);
      if (next && (!wanted || *next < *wanted)) wanted = next;
    }
  }
  // Only this task changes wakeAt_; the lock is for readers elsewhere and
  // is not held across the task's file and tool work.
  std::optional<base::TimePoint> written = wakeAt();
  if (wanted) {
    base::TimePoint wake = *wanted - kWakeLead;
    if (written == wake) return;
    // A failure leaves wakeAt_ as it was, so the next look writes again.
    if (tasks::createTask(wakeTaskName(), wakeTaskXML(wake))) {
      std::lock_guard lock(wakeMu_);
      wakeAt_ = wake;
      wakeGone_ = false;
    }
    return;
  }
  // Deleted once: a task this process wrote, or one an earlier process may
  // have left, when the configuration says there is nothing to wake for.
  if (written || (read && !wakeGone_)) {
    facts_.deleteWakeTask();
    wakeGone_ = true;
  }
  std::lock_guard lock(wakeMu_);
  wakeAt_.reset();
}

std::optional<base::TimePoint> Scheduler::wakeAt() const {
  std::lock_guard lock(wakeMu_);
  return wakeAt_;
}

std::optional<base::TimePoint> nextRun(std::optional<base::TimePoint> since,
                                       std::optional<base::TimePoint> lastStarted, base::TimePoint now,
                                       const trigger::Schedule& s) {
  return trigger::nextRun(since, lastStarted, now, s, base::LocalZone());
}

}  // namespace quorvane::scheduler
