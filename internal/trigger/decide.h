// The due-run decision over a plan's schedule and state. Pure: every fact
// about the computer, the clock and the time zone comes in as a value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/timeutil.h"
#include "internal/trigger/schedule.h"

namespace date {
class time_zone;
}

namespace quorvane::trigger {

using Time = std::optional<base::TimePoint>;

struct Power {
  bool Known = false;
  bool OnMains = false;
  int BatteryPercent = -1;  // -1: unknown
};

struct Input {
  Schedule Sched{};
  State St{};
  base::TimePoint Now{};
  Time Boot{};
  Power Pow{};
  bool Metered = false;
  // The zone in which days and times of day are counted; null: the
  // computer's own.
  const date::time_zone* Zone = nullptr;
};

struct Decision {
  bool Due = false;
  std::string Reason{};
  std::string Waiting{};
  bool operator==(const Decision&) const = default;
};

Decision Decide(const Input& in);

// Whether the time part of the schedule has a run due.
bool ScheduleDue(Time since, Time last, base::TimePoint now, const Schedule& s,
                 const date::time_zone* zone = nullptr);
// The latest daily or weekly slot that is not after now (eight days are
// searched); unset for other kinds and unreadable times.
Time lastScheduled(base::TimePoint now, const Schedule& s, const date::time_zone* zone = nullptr);

// The next slot of the schedule after now: a daily or weekly time of day
// (today and the seven days after), or the later of since and the last
// start plus an interval (now when that has passed). Unset for event plans,
// an interval of 0 and a time that does not read as H:MM or HH:MM.
Time nextRun(Time since, Time lastStarted, base::TimePoint now, const Schedule& s,
             const date::time_zone* zone = nullptr);

// Records an event as the pending trigger; false when it is refused (not
// listed, or too soon after the last run).
bool Note(State& st, std::string_view event, base::TimePoint at, const Schedule& s);
void Started(State& st, std::string_view run, base::TimePoint now);
void Finished(State& st, std::string_view run, bool ok, bool retryable, base::TimePoint now, const Schedule& s);
void Interrupted(State& st, base::TimePoint now);

// `t`, or unset when it lies after `now`.
Time past(Time t, base::TimePoint now);
Time later(Time a, Time b);

}  // namespace quorvane::trigger
