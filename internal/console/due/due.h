// Library `due`: the due decision over all plans and what it rests on: the
// schedule state, last runs, schedule arguments, room at the target and
// whether the target is reachable.
//
// The due look: one look over all plans that notes what happened since the
// last one (a new start of the computer, the target coming back, an event),
// asks the due-run decision for each plan and hands out the first due run;
// and the record of that run's end.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/archive/target.h"
#include "internal/base/timeutil.h"
#include "internal/console/due/when_state.h"
#include "internal/console/settings/config.h"
#include "internal/trigger/decide.h"

namespace quorvane::due {

// A run a look found due.
struct DueRun {
  trigger::Schedule schedule;
  settings::Config cfg;
  std::string reason;
  std::string job;   // the run id
  std::string plan;  // the plan id
  // The plan's state before the run was marked as started, so a run that
  // never started can be put back as it was.
  trigger::State before;
};

// What a look asks of the computer. Tests put their own in place.
class DueFacts {
 public:
  virtual ~DueFacts() = default;
  virtual base::TimePoint Now() = 0;
  virtual std::optional<base::TimePoint> Boot() = 0;
  virtual trigger::Power Power() = 0;
  virtual bool Metered() = 0;
  virtual bool Reachable(const archive::Target& t) = 0;
  // Ejects the removable disk of the target; an error when it cannot.
  virtual base::Status Eject(const archive::Target& t) = 0;
};
// This computer's facts (the program's clock, the system probes).
DueFacts& dueFacts();
// nullptr restores this computer's facts.
void useDueFacts(std::unique_ptr<DueFacts> f);

// Platform: ejects the removable disk that holds the target.
[[nodiscard]] base::Status ejectTarget(const archive::Target& t);

// The run id: the start in nanoseconds since 1970 in base 36.
std::string runID(base::TimePoint start);

// Notes an event; an event of the schedule refused for the gap is recorded
// as skipped.
void noteEvent(WhenState& w, std::string_view event, base::TimePoint at, const trigger::Schedule& s);

// One look over every plan with a schedule; the first due plan in list
// order wins.
std::optional<DueRun> lookDue(std::string_view event, bool running, bool settling);
// One plan's look.
std::optional<DueRun> lookJob(std::string_view event, bool running, bool settling, bool chosen, bool reachable,
                              const settings::Config& c, const settings::BackupJob& plan);
// Records the end of a due run, and ejects the target after a success when
// the schedule asks and no other plan has something to do.
void finishDue(const DueRun& run, bool ok, bool retryable);
// Puts a due run that never started (its start was refused, or the child
// found the backup lock held elsewhere) back as it was before the look
// marked it started: no failure, no retry, and the plan stays due.
void notStarted(const DueRun& run);
// A plan's schedule; none when it has none or it cannot be read.
std::optional<trigger::Schedule> scheduleOfPlan(const settings::BackupJob& p);
// Whether another plan with a schedule has something to do, due or waiting.
bool othersDue(const DueRun& run);

}  // namespace quorvane::due
