/*
 * Turns the raw fields of a schedule into the limits that apply, and moves schedules and plan
 * states to and from JSON. Schedules go through the field tables beside their types, where a wrong
 * value is an error. State is written and read key by key instead, and reading it is lenient: an
 * unusable value leaves that one field as it was. Times pass through formatStateTime on the way
 * out and readTime on the way back.
 */
#include "internal/trigger/schedule.h"

#include <date/tz.h>

#include "internal/base/localtime.h"

#include <algorithm>

#include <fmt/format.h>

namespace quorvane::trigger {

bool knownEvent(std::string_view name) {
  return std::find(std::begin(kEvents), std::end(kEvents), name) != std::end(kEvents);
}

// Compares exactly, including case, and does not check the name against kEvents.
bool Schedule::Has(std::string_view event) const {
  return std::find(Events.begin(), Events.end(), event) != Events.end();
}

// Zero is a real setting and means no delay; an unset or negative value falls back to 5 minutes.
std::chrono::minutes Schedule::StartupDelay() const {
  if (StartupDelayMinutes && *StartupDelayMinutes >= 0) return std::chrono::minutes(*StartupDelayMinutes);
  return std::chrono::minutes(5);
}

// An explicit gap of 0 or more wins, then 240 minutes if there are events, else 0. A negative
// value counts as unset.
std::chrono::minutes Schedule::MinGap() const {
  std::chrono::minutes gap(0);
  if (MinGapMinutes && *MinGapMinutes >= 0) {
    gap = std::chrono::minutes(*MinGapMinutes);
  } else if (!Events.empty()) {
    gap = std::chrono::minutes(240);
  }
  // Sign-in, sign-out, locking and plugging in the target come often; a
  // backup on each of them would never end.
  bool frequent = Has("logon") || Has("logoff") || Has("lock") || Has("target");
  // Applies to an explicit value too: "logon" with 0 gives 30, while 45 stays 45.
  if (frequent && gap < std::chrono::minutes(30)) gap = std::chrono::minutes(30);
  return gap;
}

// Values below 1 count as unset, so an events schedule with 0 still gets 72 hours.
std::chrono::hours Schedule::MaxAge() const {
  if (MaxAgeHours >= 1) return std::chrono::hours(MaxAgeHours);
  if (Kind == "events") return std::chrono::hours(72);
  return std::chrono::hours(0);
}

base::OrderedJson ToJson(const Schedule& s) { return base::EncodeFields(s); }

base::Status DecodeJson(const base::Json& j, Conditions& out) { return base::DecodeFields(j, out); }
base::Status DecodeJson(const base::Json& j, Retry& out) { return base::DecodeFields(j, out); }
base::Status DecodeJson(const base::Json& j, Schedule& out) { return base::DecodeFields(j, out); }

std::string formatStateTime(const std::optional<base::TimePoint>& t) {
  if (!t) return base::FormatTimeOrZero(t);
  // The computer's own offset at that instant, as the state files show it
  // to people reading them.
  using namespace std::chrono;
  // The zone lookup takes whole seconds. The fraction is not lost, since t itself is formatted
  // below.
  sys_seconds at = floor<seconds>(*t);
  return base::FormatTimeOrZero(t, base::LocalZone()->get_info(at).offset);
}

void PutState(base::OrderedJson& o, const State& s) {
  o["since"] = formatStateTime(s.Since);
  o["lastStarted"] = formatStateTime(s.LastStarted);
  o["lastSuccess"] = formatStateTime(s.LastSuccess);
  o["lastAttempt"] = formatStateTime(s.LastAttempt);
  o["triggered"] = formatStateTime(s.Triggered);
  if (!s.TriggeredBy.empty()) o["triggeredBy"] = s.TriggeredBy;
  if (!s.RunningJob.empty()) o["runningJob"] = s.RunningJob;
  o["runningSince"] = formatStateTime(s.RunningSince);
  o["retryAt"] = formatStateTime(s.RetryAt);
  if (s.Failures) o["failures"] = s.Failures;
}

namespace {
// The parsed value is itself optional, so a readable text can also set the field to unset. A
// missing key, another type or an unreadable text leaves it alone.
void readTime(const base::Json& j, const char* key, std::optional<base::TimePoint>& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return;
  auto t = base::ParseTimeOrZero(it->get<std::string>());
  if (t) out = *t;
}
void readString(const base::Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it != j.end() && it->is_string()) out = it->get<std::string>();
}
}  // namespace

// Fills in what it finds and resets nothing, so pass a fresh State: PutState leaves out empty
// names and a zero failure count.
void ReadState(const base::Json& j, State& s) {
  if (!j.is_object()) return;
  readTime(j, "since", s.Since);
  readTime(j, "lastStarted", s.LastStarted);
  readTime(j, "lastSuccess", s.LastSuccess);
  readTime(j, "lastAttempt", s.LastAttempt);
  readTime(j, "triggered", s.Triggered);
  readString(j, "triggeredBy", s.TriggeredBy);
  readString(j, "runningJob", s.RunningJob);
  readTime(j, "runningSince", s.RunningSince);
  readTime(j, "retryAt", s.RetryAt);
  if (auto it = j.find("failures"); it != j.end() && it->is_number_integer()) s.Failures = it->get<int64_t>();
}

// Goes through text because the decoder takes base::Json, a different type from the ordered one.
base::Result<Schedule> scheduleOf(const base::OrderedJson& j) {
  auto plain = base::ParseJson(j.dump());
  if (!plain) return base::Fail(plain.error());
  Schedule s;
  auto st = base::DecodeValue(*plain, s, "schedule");
  if (!st) return base::Fail(st.error().Wrap("trigger"));
  return s;
}

}  // namespace quorvane::trigger
