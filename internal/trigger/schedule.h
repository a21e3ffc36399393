// A plan's schedule: when it runs, what holds a run back and how a failed
// run is retried. Pure records; the decision over them lives beside them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/timeutil.h"

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace quorvane::trigger {

// The events a schedule may listen to, in their canonical order.
inline constexpr std::string_view kEvents[] = {"boot", "resume", "logon", "logoff", "lock", "target", "network"};
bool knownEvent(std::string_view name);

struct Conditions {
  bool ACPower = false;
  int64_t MinBattery = 0;
  bool NotMetered = false;
  bool operator==(const Conditions&) const = default;
};

struct Retry {
  int64_t EveryMinutes = 0;
  int64_t ForHours = 0;
  bool operator==(const Retry&) const = default;
};

struct Schedule {
  std::string Kind{};  // "daily", "weekly", "interval" or "events"
  std::string Time{};  // "HH:MM"
  std::vector<int64_t> Days{};
  int64_t Minutes = 0;
  int64_t SpreadMinutes = 0;
  std::vector<std::string> Events{};
  std::optional<int64_t> StartupDelayMinutes{};
  std::optional<int64_t> MinGapMinutes{};
  int64_t MaxAgeHours = 0;
  Conditions Conds{};
  std::optional<bool> PreventSleep{};
  bool EjectAfter = false;
  std::optional<Retry> RetryPolicy{};

  bool operator==(const Schedule&) const = default;

  bool Has(std::string_view event) const;
  bool SleepPrevented() const { return !PreventSleep || *PreventSleep; }
  std::chrono::minutes StartupDelay() const;
  std::chrono::minutes MinGap() const;
  // Zero: no maximum age.
  std::chrono::hours MaxAge() const;
};

inline auto JsonFieldsOf(const Conditions*) {
  using base::FieldRule;
  using base::JsonField;
  return std::tuple{JsonField{"acPower", &Conditions::ACPower, FieldRule::OmitEmpty},
                    JsonField{"minBattery", &Conditions::MinBattery, FieldRule::OmitZero},
                    JsonField{"notMetered", &Conditions::NotMetered, FieldRule::OmitEmpty}};
}
inline auto JsonFieldsOf(const Retry*) {
  using base::JsonField;
  return std::tuple{JsonField{"everyMinutes", &Retry::EveryMinutes}, JsonField{"forHours", &Retry::ForHours}};
}
// Unset optionals are left out; a set one is written even when 0 or false.
inline auto JsonFieldsOf(const Schedule*) {
  using base::FieldRule;
  using base::JsonField;
  using S = Schedule;
  return std::tuple{JsonField{"kind", &S::Kind},
                    JsonField{"time", &S::Time, FieldRule::OmitEmpty},
                    JsonField{"days", &S::Days, FieldRule::OmitEmpty},
                    JsonField{"minutes", &S::Minutes, FieldRule::OmitZero},
                    JsonField{"spreadMinutes", &S::SpreadMinutes, FieldRule::OmitZero},
                    JsonField{"events", &S::Events, FieldRule::OmitEmpty},
                    JsonField{"startupDelayMinutes", &S::StartupDelayMinutes, FieldRule::OmitEmpty},
                    JsonField{"minGapMinutes", &S::MinGapMinutes, FieldRule::OmitEmpty},
                    JsonField{"maxAgeHours", &S::MaxAgeHours, FieldRule::OmitZero},
                    JsonField{"conditions", &S::Conds},
                    JsonField{"preventSleep", &S::PreventSleep, FieldRule::OmitEmpty},
                    JsonField{"ejectAfter", &S::EjectAfter, FieldRule::OmitEmpty},
                    JsonField{"retry", &S::RetryPolicy, FieldRule::OmitEmpty}};
}

base::OrderedJson ToJson(const Schedule& s);
base::Status DecodeJson(const base::Json& j, Schedule& out);
base::Status DecodeJson(const base::Json& j, Conditions& out);
base::Status DecodeJson(const base::Json& j, Retry& out);

// One plan's schedule state. Unset times are nullopt and written as the zero
// time; every time key is always written.
struct State {
  std::optional<base::TimePoint> Since{};
  std::optional<base::TimePoint> LastStarted{};
  std::optional<base::TimePoint> LastSuccess{};
  std::optional<base::TimePoint> LastAttempt{};
  std::optional<base::TimePoint> Triggered{};
  std::string TriggeredBy{};
  std::string RunningJob{};
  std::optional<base::TimePoint> RunningSince{};
  std::optional<base::TimePoint> RetryAt{};
  int64_t Failures = 0;
  bool operator==(const State&) const = default;
};

// The times of the state files: RFC 3339 with the computer's offset at that
// instant and fractional seconds only when there are any; the zero time
// "0001-01-01T00:00:00Z" for a time never set. Read back by
// base::ParseTimeOrZero.
std::string formatStateTime(const std::optional<base::TimePoint>& t);

// Writes the State's keys into `o` in their order.
void PutState(base::OrderedJson& o, const State& s);
// Reads the State's keys from an object; a key of the wrong type stays unset
// while the others are read.
void ReadState(const base::Json& j, State& s);

// A schedule kept as JSON text in a record (configuration, plan) read as
// the typed record.
base::Result<Schedule> scheduleOf(const base::OrderedJson& j);

}  // namespace quorvane::trigger
