/*
 * Decides at each look which plan's backup should start now, and keeps every scheduled plan's
 * state up to date on the way. lookDue walks the plans and gives each to lookJob, which loads the
 * plan's state, records interruptions, boots, target changes and events, asks trigger::Decide and
 * saves. A chosen run is marked as started before it is returned, so the caller must end it with
 * finishDue, or with notStarted if it never began. Time, power, network and target facts come from
 * the replaceable DueFacts.
 */
#include "internal/console/due/due.h"

#include <iostream>

#include "internal/base/clock.h"
#include "internal/base/process.h"
#include "internal/console/due/reachability.h"
#include "internal/console/keys/keys.h"
#include "internal/console/settings/plans.h"
#include "internal/console/tasks/notices.h"
#include "internal/console/tasks/tasks.h"
#include "internal/lang/lang.h"
#include "internal/sysstate/sysstate.h"

namespace quorvane::due {

using keys::targetOfConfig;
using settings::BackupJob;
using settings::Config;
using settings::loadConfig;
using settings::planFileId;
using settings::plans;
using tasks::eventLog;
using tasks::programNow;

namespace {

using namespace std::chrono;

// The program's clock for the probes, so a boot time read in test mode
// fits the clock the look runs on.
class ProgramClock : public base::Clock {
 public:
  time_point Now() override { return programNow(); }
  // Waiting takes real time even when programNow gives a set time.
  bool Sleep(duration d, std::stop_token stop) override { return base::RealClock().Sleep(d, stop); }
};

class ComputerFacts : public DueFacts {
 public:
  base::TimePoint Now() override { return programNow(); }
  std::optional<base::TimePoint> Boot() override {
    // A run on the fake clock of test mode may name its start as well, so
    // its boot time does not follow this machine's uptime.
    if (base::TestMode() && base::GetEnv("QUORVANE_TARVO_NOW")) {
      // An empty or unparsable value falls through to the probed boot time.
      if (auto fake = base::GetEnv("QUORVANE_TARVO_BOOT"); fake && !fake->empty()) {
        if (auto t = base::ParseRFC3339(*fake)) return *t;
      }
    }
    return probes_.Boot();
  }
  trigger::Power Power() override {
    auto p = probes_.Power();
    return {.Known = p.Known, .OnMains = p.OnMains, .BatteryPercent = p.BatteryPercent};
  }
  bool Metered() override { return probes_.Metered(); }
  bool Reachable(const archive::Target& t) override { return targetReachable(t); }
  base::Status Eject(const archive::Target& t) override { return ejectTarget(t); }

 private:
  // Must stay declared before probes_: members are built in this order, and probes_ is given
  // clock_.
  ProgramClock clock_;
  sysstate::Probes probes_{sysstate::System(), clock_};
};

std::unique_ptr<DueFacts>& factsSlot() {
  static std::unique_ptr<DueFacts> f = std::make_unique<ComputerFacts>();
  return f;
}

archive::Target targetOr(const Config& c) {
  auto t = targetOfConfig(c);
  return t ? *t : archive::Target{};
}

}  // namespace

DueFacts& dueFacts() { return *factsSlot(); }
// A null pointer brings back the facts of this computer. The old object is destroyed here, so a
// reference obtained from dueFacts() earlier must not be used any more.
void useDueFacts(std::unique_ptr<DueFacts> f) { factsSlot() = f ? std::move(f) : std::make_unique<ComputerFacts>(); }

// Writes the start in nanoseconds in base 36, lowest digit first, each put in front of the last:
// 71 gives z, then 1, so "1z". A time at or before the epoch gives "0".
std::string runID(base::TimePoint start) {
  int64_t ns = duration_cast<nanoseconds>(start.time_since_epoch()).count();
  if (ns <= 0) return "0";
  std::string out;
  for (uint64_t v = static_cast<uint64_t>(ns); v > 0; v /= 36) out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
  return out;
}

// An event the schedule names but trigger::Note refuses is recorded as skipped, with the end of
// the minimum gap. With a success at 10:00, an attempt at 11:00 and a gap of two hours,
// skippedUntil is 13:00; with neither time it stays empty.
void noteEvent(WhenState& w, std::string_view event, base::TimePoint at, const trigger::Schedule& s) {
  if (trigger::Note(w.state, event, at, s)) return;
  if (!s.Has(event)) return;
  w.skipped = std::string(event);
  w.skippedAt = at;
  trigger::Time latest = trigger::later(w.state.LastSuccess, w.state.LastAttempt);
  if (latest) {
    w.skippedUntil = *latest + s.MinGap();
  } else {
    w.skippedUntil.reset();
  }
}

// Looks at one plan and returns a run only if it should start now. Every return after the state is
// loaded saves it first, so what was noted is kept even when nothing starts.
std::optional<DueRun> lookJob(std::string_view event, bool running, bool settling, bool chosen, bool reachable,
                              const Config& c, const BackupJob& plan) {
  auto sched = scheduleOfPlan(plan);
  if (!sched) return std::nullopt;
  DueFacts& facts = dueFacts();
  WhenState w = loadWhenStateOf(plan.id);
  base::TimePoint now = facts.Now();
  if (!w.state.Since) w.state.Since = now;

  // The state names a run although none is going on, so that run ended without finishDue or
  // notStarted.
  if (!w.state.RunningJob.empty() && !running) {
    trigger::Interrupted(w.state, now);
    eventLog(lang::T("Sicherung unterbrochen (Rechner aus oder neu gestartet); sie wird wiederholt."));
  }

  // The boot time moves by a second from read to read and with the wall
  // clock; only a larger difference is a new start.
  if (auto boot = facts.Boot()) {
    // The first look only stores the boot time. Since it is stored anew at each look, small shifts
    // cannot add up to 60 seconds and pass for a new start.
    if (w.boot && (*boot > *w.boot + seconds(60) || *boot < *w.boot - seconds(60))) noteEvent(w, "boot", *boot, *sched);
    w.boot = boot;
  }

  // Has to come before targetSeen and targetGone are updated below. Only a change from absent to
  // reachable counts, and a network target must have been gone for 600 seconds: gone at 12:00, it
  // raises the event at 12:10 but not at 12:05.
  if (w.targetSeen && !*w.targetSeen && reachable) {
    archive::Target t = targetOr(c);
    if (!overNetwork(t)) {
      noteEvent(w, "target", now, *sched);
    } else if (w.targetGone && now - *w.targetGone >= seconds(600)) {
      noteEvent(w, "target", now, *sched);
    }
  }
  if (reachable) {
    w.targetGone.reset();
    w.targetSeen = true;
  } else if (!settling) {
    // Set only when the absence begins, so later looks do not restart the 600 seconds.
    if (!w.targetSeen || *w.targetSeen) w.targetGone = now;
    w.targetSeen = false;
  } else if (!w.targetSeen) {
    w.targetSeen = false;
  }

  if (!event.empty()) {
    w.lastEvent = std::string(event);
    noteEvent(w, event, now, *sched);
  }
  w.lookedAt = now;

  // A plan that cannot start in this look still has its events and target marks saved for the next
  // one.
  if (running || chosen) {
    saveWhenStateOf(plan.id, w);
    return std::nullopt;
  }

  trigger::Input in{.Sched = *sched,
                    .St = w.state,
                    .Now = now,
                    .Boot = facts.Boot(),
                    .Pow = facts.Power(),
                    .Metered = facts.Metered(),
                    .Zone = nullptr};
  trigger::Decision d = trigger::Decide(in);
  w.waiting = d.Waiting;
  if (d.Due && d.Reason == "catchup" && c.noCatchUp) {
    // The missed slot is given up.
    d.Due = false;
    w.waiting.clear();
    w.state.Since = now;
  }
  // Comes after the catch-up check, so a slot given up there is not shown as waiting for the
  // target. The plan is not marked as started and can be chosen at a later look.
  if (d.Due && !reachable) {
    d.Due = false;
    w.waiting = "target";
  }
  if (!d.Due) {
    saveWhenStateOf(plan.id, w);
    return std::nullopt;
  }
  std::string job = runID(now);
  // Copied before trigger::Started changes the marks, so notStarted can put them back.
  trigger::State before = w.state;
  trigger::Started(w.state, job, now);
  w.waiting.clear();
  // Saved before the run is handed out: if the computer goes down during the backup, the next look
  // finds RunningJob and treats it as interrupted.
  saveWhenStateOf(plan.id, w);
  return DueRun{.schedule = *sched, .cfg = c, .reason = d.Reason, .job = job, .plan = plan.id, .before = before};
}

std::optional<DueRun> lookDue(std::string_view event, bool running, bool settling) {
  Config c;
  if (!loadConfig(c)) return std::nullopt;
  std::optional<bool> reachable;
  std::optional<DueRun> chosen;
  for (const auto& p : plans(c)) {
    if (!p.schedule) continue;
    if (!planFileId(p.id)) {
      // A hand-edited id that cannot name a state file is left out.
      std::cerr << lang::F("Auftrag „{}“ übergangen: sein Kennzeichen taugt nicht als Dateiname", p.id) << "\n";
      continue;
    }
    // The target is probed at most once per look, and not at all when no plan has a schedule and a
    // usable id.
    if (!reachable) reachable = dueFacts().Reachable(targetOr(c));
    // The loop goes on after a choice so the remaining plans record this look too. The first due
    // plan in the configuration's order wins.
    auto run = lookJob(event, running, settling, chosen.has_value(), *reachable, c, p);
    if (run && !chosen) chosen = std::move(run);
  }
  return chosen;
}

// Only reads the states. Boot and power are given as unknown, and a reason is enough even if the
// decision is not Due, so a plan that is merely held up counts as well.
bool othersDue(const DueRun& run) {
  base::TimePoint now = dueFacts().Now();
  for (const auto& p : plans(run.cfg)) {
    if (p.id == run.plan) continue;
    auto sched = scheduleOfPlan(p);
    if (!sched) continue;
    WhenState w = loadWhenStateOf(p.id);
    trigger::Input in{.Sched = *sched,
                      .St = w.state,
                      .Now = now,
                      .Boot = std::nullopt,
                      .Pow = {.Known = false, .OnMains = false, .BatteryPercent = -1},
                      .Metered = false,
                      .Zone = nullptr};
    if (!trigger::Decide(in).Reason.empty()) return true;
  }
  return false;
}

std::optional<trigger::Schedule> scheduleOfPlan(const BackupJob& p) {
  if (!p.schedule) return std::nullopt;
  auto s = trigger::scheduleOf(*p.schedule);
  // A schedule that cannot be parsed counts as none, so the plan is passed over.
  if (!s) return std::nullopt;
  return *s;
}

void notStarted(const DueRun& run) {
  WhenState w = loadWhenStateOf(run.plan);
  // Only the run this look marked; a later run's marks stay.
  if (w.state.RunningJob != run.job) return;
  // Only the marks of the start go back, field by field, so events and target changes saved since
  // the look are kept.
  w.state.LastStarted = run.before.LastStarted;
  w.state.LastAttempt = run.before.LastAttempt;
  w.state.RetryAt = run.before.RetryAt;
  w.state.RunningJob = run.before.RunningJob;
  w.state.RunningSince = run.before.RunningSince;
  saveWhenStateOf(run.plan, w);
}

void finishDue(const DueRun& run, bool ok, bool retryable) {
  // Loaded afresh, because other looks may have saved this state while the backup ran.
  WhenState w = loadWhenStateOf(run.plan);
  trigger::Finished(w.state, run.job, ok, retryable, dueFacts().Now(), run.schedule);
  saveWhenStateOf(run.plan, w);
  // Ejecting waits until no other plan has a reason to run, since all plans of the configuration
  // share the target. The result is already saved, so a failed eject is only logged.
  if (!ok || !run.schedule.EjectAfter || othersDue(run)) return;
  if (auto s = dueFacts().Eject(targetOr(run.cfg)); !s) {
    eventLog(lang::F("Ziel nach der Sicherung nicht ausgeworfen: {}", s.error().Message()));
  }
}

}  // namespace quorvane::due
