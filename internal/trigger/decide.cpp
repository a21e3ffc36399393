/*
 * Works out whether a plan should run now, why, and what holds it back, and keeps the state this
 * rests on. Note records an event as a trigger, Decide reads the state without changing it, and
 * Started and Finished frame the run that follows. Finished measures by the start time that
 * Started stored, so the two belong in that order. Interrupted turns a run still marked as running
 * into a fresh trigger. Slots are found on the local calendar and then compared as instants.
 */
#include "internal/trigger/decide.h"

#include <date/tz.h>

#include <algorithm>
#include <charconv>

#include "internal/base/localtime.h"

namespace quorvane::trigger {

namespace {

using namespace std::chrono;

const date::time_zone* zoneOr(const date::time_zone* z) { return z ? z : base::LocalZone(); }

// The whole text must be a number that fits an int. "12x" gives false, though out already holds 12
// by then.
bool readNumber(std::string_view s, int& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// A local wall-clock time as an instant. A time that the clock skips, or
// passes twice, is read with the offset in force before the change, so a
// missed or repeated hour gives one slot.
base::TimePoint toSys(const date::time_zone* z, date::local_seconds local) {
  // In a gap as in an overlap, first is the offset before the change. When +1 becomes +2 at 02:00,
  // the skipped 02:30 is read with +1 as 01:30 UTC, which clocks then show as 03:30.
  auto info = z->get_info(local);
  return base::TimePoint(duration_cast<system_clock::duration>((local - info.first.offset).time_since_epoch()));
}

// Decide holds these reasons back until the startup delay after boot has passed.
bool startupReason(std::string_view r) {
  return r == "boot" || r == "resume" || r == "catchup" || r == "resume_interrupted";
}

}  // namespace

// A clock that was set back can leave stored times in the future; dropping them keeps them from
// blocking runs until the clock catches up.
Time past(Time t, base::TimePoint now) {
  if (t && *t > now) return std::nullopt;
  return t;
}

Time later(Time a, Time b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

Time lastScheduled(base::TimePoint now, const Schedule& s, const date::time_zone* zone) {
  if (s.Kind != "daily" && s.Kind != "weekly") return std::nullopt;
  auto colon = s.Time.find(':');
  int hour = 0, minute = 0;
  if (colon == std::string::npos || !readNumber(std::string_view(s.Time).substr(0, colon), hour) ||
      !readNumber(std::string_view(s.Time).substr(colon + 1), minute))
    return std::nullopt;
  const date::time_zone* z = zoneOr(zone);
  auto localNow = z->to_local(floor<seconds>(now));
  auto today = floor<date::days>(localNow);
  // Day 7 is today's weekday again. For a plan on Mondays at 18:00 asked on Monday at 10:00,
  // today's slot is still ahead and only i = 7 finds last week's.
  for (int i = 0; i <= 7; i++) {
    auto day = today - date::days(i);
    auto slot = toSys(z, day + hours(hour) + minutes(minute));
    if (slot > now) continue;
    if (s.Kind == "weekly") {
      // The local day count is passed off as a system day only to get its weekday, with no zone
      // shift. Days are numbered from 1 for Monday to 7 for Sunday.
      int64_t wd = date::weekday(date::sys_days(day.time_since_epoch())).iso_encoding();
      if (std::find(s.Days.begin(), s.Days.end(), wd) == s.Days.end()) continue;
    }
    return slot;
  }
  return std::nullopt;
}

namespace {
// "H:MM" or "HH:MM", hours 0 to 23 and minutes 00 to 59.
bool clockTime(std::string_view t, int& hour, int& minute) {
  auto colon = t.find(':');
  if (colon == std::string_view::npos || colon < 1 || colon > 2 || t.size() != colon + 3) return false;
  for (char c : t)
    if (c != ':' && (c < '0' || c > '9')) return false;
  // A second colon passes the character check above but fails here: "1:2:" leaves "2:" as the
  // minutes.
  if (!readNumber(t.substr(0, colon), hour) || !readNumber(t.substr(colon + 1), minute)) return false;
  return hour <= 23 && minute <= 59;
}
}  // namespace

Time nextRun(Time since, Time lastStarted, base::TimePoint now, const Schedule& s, const date::time_zone* zone) {
  if (s.Kind == "interval") {
    if (s.Minutes <= 0) return std::nullopt;
    Time base = later(since, lastStarted);
    if (!base) return now;
    // The cap keeps a huge interval from overflowing the sum.
    base::TimePoint next = *base + minutes(std::min<int64_t>(s.Minutes, 1000000));
    return next < now ? now : next;
  }
  if (s.Kind != "daily" && s.Kind != "weekly") return std::nullopt;
  int hour = 0, minute = 0;
  if (!clockTime(s.Time, hour, minute)) return std::nullopt;
  const date::time_zone* z = zoneOr(zone);
  auto today = floor<date::days>(z->to_local(floor<seconds>(now)));
  int lastDay = s.Kind == "daily" ? 1 : 7;
  for (int i = 0; i <= lastDay; i++) {
    auto day = today + date::days(i);
    auto slot = toSys(z, day + hours(hour) + minutes(minute));
    // A slot exactly at now is skipped here but accepted by lastScheduled, so it counts as the
    // last one, not the next.
    if (slot <= now) continue;
    if (s.Kind == "weekly") {
      int64_t wd = date::weekday(date::sys_days(day.time_since_epoch())).iso_encoding();
      if (std::find(s.Days.begin(), s.Days.end(), wd) == s.Days.end()) continue;
    }
    return slot;
  }
  return std::nullopt;
}

bool ScheduleDue(Time since, Time last, base::TimePoint now, const Schedule& s, const date::time_zone* zone) {
  if (s.Kind == "interval") {
    if (s.Minutes <= 0) return false;
    Time base = since;
    if (last && (!since || *last > *since)) base = last;
    // No start and no observation yet: the interval has long passed.
    if (!base) return true;
    return now >= *base + minutes(s.Minutes);
  }
  Time slot = lastScheduled(now, s, zone);
  if (!slot) return false;
  // The slot must be later than the last start, so it runs once, and later than since: a plan
  // first seen at 10:00 does not make up for 08:00.
  return (!last || *slot > *last) && (!since || *slot > *since);
}

Decision Decide(const Input& in) {
  const Schedule& s = in.Sched;
  const base::TimePoint now = in.Now;
  Time boot = past(in.Boot, now);
  Time since = past(in.St.Since, now);
  Time lastStarted = past(in.St.LastStarted, now);
  Time lastSuccess = past(in.St.LastSuccess, now);
  auto maxAge = s.MaxAge();

  std::string reason;
  // A trigger that is due outranks the schedule, and the schedule outranks maximum age and retry;
  // the first match gives the reason.
  if (in.St.Triggered && *in.St.Triggered <= now) {
    reason = in.St.TriggeredBy;
  } else if (s.Kind != "events" && ScheduleDue(since, lastStarted, now, s, in.Zone)) {
    Time slot = lastScheduled(now, s, in.Zone);
    // A slot at 03:00 with a boot at 08:00 was missed while the computer was off. Interval plans
    // have no slot and always give "schedule".
    reason = (boot && slot && *slot < *boot) ? "catchup" : "schedule";
  } else {
    Time ref = later(lastSuccess, since);
    // Checking since also makes sure that ref is set before it is dereferenced.
    if (s.Kind == "events" && maxAge.count() > 0 && since && now - *ref >= maxAge) {
      reason = "max_age";
    } else if (in.St.RetryAt && now >= *in.St.RetryAt) {
      reason = "retry";
    } else {
      return {};
    }
  }

  // This comes before the overdue check, so even an overdue plan waits out the startup delay;
  // being overdue lifts only the power and metered conditions.
  if (startupReason(reason) && boot && now < *boot + s.StartupDelay()) return {false, reason, "startup_delay"};

  // A plan that never succeeded counts its age from when it was first
  // observed, so a new plan does not skip its conditions at once.
  Time ageRef = later(lastSuccess, since);
  bool overdue = maxAge.count() > 0 && ageRef && now - *ageRef >= maxAge;
  if (!overdue) {
    if (in.Pow.Known && !in.Pow.OnMains) {
      if (s.Conds.ACPower) return {false, reason, "battery"};
      if (s.Conds.MinBattery > 0 && in.Pow.BatteryPercent >= 0 && in.Pow.BatteryPercent < s.Conds.MinBattery)
        return {false, reason, "battery"};
    }
    if (s.Conds.NotMetered && in.Metered) return {false, reason, "metered"};
  }
  return {true, reason, ""};
}

bool Note(State& st, std::string_view event, base::TimePoint at, const Schedule& s) {
  // An interrupted run needs no listing in the schedule, ignores the minimum gap and replaces a
  // pending trigger.
  if (event == "resume_interrupted") {
    st.Triggered = at;
    st.TriggeredBy = std::string(event);
    return true;
  }
  if (!s.Has(event)) return false;
  Time latest = later(past(st.LastSuccess, at), past(st.LastAttempt, at));
  auto gap = s.MinGap();
  if (gap.count() > 0 && latest && at - *latest < gap) return false;
  // An earlier pending trigger keeps its time and reason, and the new event still counts as
  // accepted. Only one dated after this event is replaced.
  if (!st.Triggered || *st.Triggered > at) {
    st.Triggered = at;
    st.TriggeredBy = std::string(event);
  }
  return true;
}

void Started(State& st, std::string_view run, base::TimePoint now) {
  st.LastStarted = now;
  st.LastAttempt = now;
  st.RunningJob = std::string(run);
  st.RunningSince = now;
  st.RetryAt.reset();
}

void Finished(State& st, std::string_view run, bool ok, bool retryable, base::TimePoint now, const Schedule& s) {
  // Copied first, because the block below may clear it and both the trigger check and the retry
  // window need it.
  Time runStart = st.RunningSince;
  if (run == st.RunningJob) {
    st.RunningJob.clear();
    st.RunningSince.reset();
  }
  if (ok) {
    st.LastSuccess = now;
    st.Failures = 0;
    st.RetryAt.reset();
    // A trigger that arrived during the run stays pending: with a start at 10:00, one from 10:05
    // asks for another run.
    if (!runStart || (st.Triggered && *st.Triggered <= *runStart)) {
      st.Triggered.reset();
      st.TriggeredBy.clear();
    }
    return;
  }
  if (st.Failures < INT64_MAX) st.Failures++;
  st.RetryAt.reset();
  if (!retryable || !s.RetryPolicy || s.RetryPolicy->EveryMinutes <= 0) return;
  // The doubling stops once a day is reached, so at most a handful of steps
  // run whatever count the file holds.
  minutes delay(std::min<int64_t>(s.RetryPolicy->EveryMinutes, 1000000));
  // With 15 minutes, failures 1, 2 and 3 wait 15, 30 and 60. The eighth waits 1920 and later ones
  // no longer, so the delay can pass a day but stays under two, unless the base is longer.
  for (int64_t i = 1; i < st.Failures && delay < hours(24); i++) delay *= 2;
  base::TimePoint at = now + delay;
  int64_t forHours = std::min<int64_t>(s.RetryPolicy->ForHours, 1000000);
  // The retry is dropped if it falls after the window counted from the run's start. A ForHours
  // below 1 or an unknown start sets no limit.
  if (forHours < 1 || !runStart || at <= *runStart + hours(forHours)) st.RetryAt = at;
}

void Interrupted(State& st, base::TimePoint now) {
  // With no run recorded there is nothing to resume, and a pending trigger stays as it is.
  if (st.RunningJob.empty()) return;
  st.RunningJob.clear();
  st.RunningSince.reset();
  st.Triggered = now;
  st.TriggeredBy = "resume_interrupted";
}

}  // namespace quorvane::trigger
