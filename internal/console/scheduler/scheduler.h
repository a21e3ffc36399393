// Library `scheduler`: the service's scheduler loop. It looks at the plans
// once a minute and whenever something happens that a schedule may react
// to (resume, logon, logoff, lock, a change of the network addresses),
// starts the due backup as a child job of its owner, keeps the computer
// awake while that child runs, records the run's end, and keeps the task
// that wakes the computer shortly before the next timed run.
//
// The scheduler does not know the service's job server: its owner hands it
// two functions, one that says whether a job runs and one that starts a
// child job.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/timeutil.h"
#include "internal/console/due/due.h"
#include "internal/console/engineclient/lock.h"
#include "internal/trigger/schedule.h"

namespace quorvane::scheduler {

// Whether a child job runs now; also true while a restart after an update
// is claimed.
using JobRunning = std::function<bool()>;
// Called once with the child's exit code when it has ended. The owner calls
// it before the job counts as finished, so that a look never sees a run
// that neither runs nor has its end recorded.
using ChildDone = std::function<void(int exitCode)>;
// Starts a child job of `kind` with the program's arguments `args`. An
// error that Is(ErrStartRefused) says a job already runs or a restart is
// claimed; any other error is a start that failed. On an error `onDone` is
// never called.
using StartChild =
    std::function<base::Status(std::string_view kind, const std::vector<std::string>& args, ChildDone onDone)>;

// The refusal of a start because a job runs or a restart is claimed.
inline constexpr base::Sentinel ErrStartRefused{"scheduler: a job runs already"};

// The exit code of a backup child that found the backup lock held by
// another process: it did not start.
inline constexpr int kExitBusy = engineclient::kExitBusy;

// Session-change event types as the service's control handler gets them.
inline constexpr int kSessionLogon = 5;
inline constexpr int kSessionLogoff = 6;
inline constexpr int kSessionLock = 7;

// Room of the event queue; an event that finds it full is dropped.
inline constexpr std::size_t kEventRoom = 16;

// What the scheduler asks of the computer. An empty function takes this
// computer's own answer; tests put their own in place.
struct Facts {
  // When the computer started; none when it cannot be told.
  std::function<std::optional<base::TimePoint>()> boot;
  // The address set (see addressSet).
  std::function<std::string()> addresses;
  // A keep-awake request; the function it gives releases it.
  std::function<std::function<void()>(std::string_view reason)> keepAwake;
  // Whether another process holds the backup lock now.
  std::function<bool()> backupBusy;
  // Deletes the wake task; its outcome does not matter.
  std::function<void()> deleteWakeTask;
};

class Scheduler {
 public:
  Scheduler(JobRunning jobRunning, StartChild startChild, base::Clock& clock = base::RealClock(), Facts facts = {});
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // The loop: a look at once, then one per minute tick and per event, until
  // the token stops. A pending logoff timer is cancelled then.
  void run(std::stop_token stop);
  // Puts an event name into the queue without waiting; false when it was
  // dropped because the queue is full.
  bool event(std::string_view name);
  // Turns a session change into an event: a logon and a lock at once, a
  // logoff 120 seconds later; other types are ignored. Returns at once.
  void sessionEvent(int type);

  // One look; starts at most one backup and then keeps the wake task.
  void look(std::string_view reason);
  // Whether the computer woke less than 75 seconds before `now`, a
  // wall-clock reading; notes a resume and a gap of more than 150 seconds
  // since the last look as a wake.
  bool settling(std::string_view reason, base::TimePoint now);
  // Lays out, moves or deletes the wake task.
  void keepWakeTask();

  // The wake time last written, for the status views and tests.
  std::optional<base::TimePoint> wakeAt() const;

 private:
  struct Held;
  struct Timer;
  void start(const due::DueRun& run);
  void cancelTimers();

  JobRunning jobRunning_;
  StartChild startChild_;
  base::Clock& clock_;
  Facts facts_;

  // The keep-awake release of a running scheduled backup and its lock;
  // shared with the completion function, which may run after the
  // scheduler has ended (a child outlives a stop).
  std::shared_ptr<Held> held_;

  // The event queue and the loop's wake-ups.
  std::mutex qmu_;
  std::condition_variable_any qcv_;
  std::deque<std::string> events_;
  bool tick_ = false;

  // One-shot logoff timers, each on its own thread waiting on the clock.
  std::mutex timersMu_;
  std::list<Timer> timers_;
  bool stopped_ = false;

  // Touched by the loop's task only.
  std::string addresses_;
  std::optional<base::TimePoint> looked_;
  std::optional<base::TimePoint> woke_;
  // Whether this process deleted the wake task since it last wrote one.
  bool wakeGone_ = false;
  mutable std::mutex wakeMu_;
  std::optional<base::TimePoint> wakeAt_;
};

// The computer's address set: every address of each interface that is up
// and not a loopback, as plain IP text, leaving out link-local unicast
// (169.254.0.0/16, fe80::/10); sorted by bytes, joined with ",". Empty when
// the interfaces cannot be listed.
std::string addressSet();

// One address of an interface as the platform lists it.
struct InterfaceAddress {
  bool up = false;
  bool loopback = false;
  std::string ip;  // plain IP text, IPv4 or IPv6
};
// The set of the listed addresses by the rule of addressSet.
std::string addressSetOf(const std::vector<InterfaceAddress>& list);

// The next slot of a schedule after now in this computer's local time;
// none when the schedule has none.
std::optional<base::TimePoint> nextRun(std::optional<base::TimePoint> since,
                                       std::optional<base::TimePoint> lastStarted, base::TimePoint now,
                                       const trigger::Schedule& s);

// The wake task's name and its task XML for a wake time.
std::string wakeTaskName();
std::string wakeTaskXML(base::TimePoint wake);

}  // namespace quorvane::scheduler
