// The one child job of the service or of the local UI server: the record
// that follows the child's output (plain lines, lines that carriage returns
// keep overwriting, "@progress " records), smooths its progress into a
// speed, a time left and an overall percent that does not fall back, and
// gives the snapshot GET /api/job answers with.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/timeutil.h"

namespace quorvane::uiserver {

// The plain lines a job keeps for its view and for its log.
inline constexpr size_t kViewLines = 300;
inline constexpr size_t kLogLines = 5000;

// One progress record: the first five keys come from the child's
// "@progress " line, the rest is this side's smoothing.
struct JobProgress {
  std::string Phase;
  int Percent = 0;  // of the phase; -1 when unknown
  std::string Detail;
  int64_t Done = 0;
  int64_t Total = 0;
  int64_t BytesPerSec = 0;
  int64_t SecondsLeft = 0;
  int Overall = 0;  // of the whole job
  // Not in JSON: the running speed sample and the phase's start.
  base::TimePoint since{};
  int64_t sinceDone = 0;
  base::TimePoint phaseStart{};
  int64_t point = 0;   // the point being verified, of `points`
  int64_t points = 0;

  // The overall percent this record stands for in a job of `kind` at `now`.
  int overall(std::string_view kind, base::TimePoint now) const;
};
inline auto JsonFieldsOf(const JobProgress*) {
  using base::FieldRule;
  using base::JsonField;
  using P = JobProgress;
  return std::tuple{JsonField{"phase", &P::Phase},
                    JsonField{"percent", &P::Percent},
                    JsonField{"detail", &P::Detail, FieldRule::OmitEmpty},
                    JsonField{"done", &P::Done, FieldRule::OmitZero},
                    JsonField{"total", &P::Total, FieldRule::OmitZero},
                    JsonField{"bytesPerSec", &P::BytesPerSec, FieldRule::OmitZero},
                    JsonField{"secondsLeft", &P::SecondsLeft, FieldRule::OmitZero},
                    JsonField{"overall", &P::Overall}};
}

// The overall-percent range a phase covers.
struct PhaseRange {
  int from = 0;
  int to = 100;
};
// Phase name to range, for jobs of kind "backup" and of kind "media".
const std::map<std::string, PhaseRange, std::less<>>& backupPhaseRanges();
const std::map<std::string, PhaseRange, std::less<>>& mediaPhaseRanges();

// The snapshot of a job (GET /api/job and the `job` key of the state).
struct JobView {
  std::string Kind;
  std::string Started;   // RFC 3339, local offset, no fractions
  std::string Finished;  // empty while running
  bool Running = false;
  std::vector<std::string> Lines;
  std::string Current;
  std::optional<JobProgress> Progress;
  int Exit = 0;
  std::string Trigger;
  std::string Plan;
};
inline auto JsonFieldsOf(const JobView*) {
  using base::FieldRule;
  using base::JsonField;
  using V = JobView;
  return std::tuple{JsonField{"kind", &V::Kind},
                    JsonField{"started", &V::Started},
                    JsonField{"finished", &V::Finished, FieldRule::OmitEmpty},
                    JsonField{"running", &V::Running},
                    JsonField{"lines", &V::Lines},
                    JsonField{"current", &V::Current, FieldRule::OmitEmpty},
                    JsonField{"progress", &V::Progress, FieldRule::OmitEmpty},
                    JsonField{"exit", &V::Exit},
                    JsonField{"trigger", &V::Trigger, FieldRule::OmitEmpty},
                    JsonField{"plan", &V::Plan, FieldRule::OmitEmpty}};
}

// One child job. Every field is guarded by the job's own lock; a server
// that asks a job holds its own lock first.
class UiJob {
 public:
  using OnDone = std::function<void(int exitCode)>;

  UiJob(base::Clock& clock, std::string kind, std::vector<std::string> args, OnDone onDone = {});
  UiJob(const UiJob&) = delete;
  UiJob& operator=(const UiJob&) = delete;

  const std::string& kind() const { return kind_; }
  const std::vector<std::string>& args() const { return args_; }

  // Not yet ended.
  bool running() const;
  JobView view();

  // The reading task: the child's output to its end, then its exit code;
  // saves the job log and runs the callback once, outside every lock.
  // Ends early without touching anything outside the job once the job is
  // left to run on its own (abandon).
  void follow(base::Child& child);

  // The byte handling of follow, for the output read so far.
  void feed(std::string_view bytes);
  // One progress record: the text after "@progress ".
  void note(std::string_view text);

  // What the job log gets: the first lines and whether more came.
  std::vector<std::string> all() const;
  bool cut() const;

 private:
  friend class UiServer;
  void noteLocked(std::string_view text);
  void lineLocked(std::string_view line);
  // Marks the job as one nobody waits for any more; false when its end
  // is already being recorded (then its task ends soon).
  bool abandon();

  base::Clock& clock_;
  mutable std::mutex mu_;
  const std::string kind_;
  const std::vector<std::string> args_;
  base::TimePoint started_{};
  base::TimePoint finished_{};
  std::vector<std::string> lines_;
  std::vector<std::string> all_;
  bool cut_ = false;
  std::string current_;
  std::optional<JobProgress> progress_;
  int exit_ = 0;
  bool done_ = false;
  OnDone onDone_;
  // The line being read; only the reading task touches these two.
  std::string pending_;
  bool pendingFull_ = false;  // cut at its limit: the rest of the line is dropped
  bool ending_ = false;     // the end is being recorded
  bool abandoned_ = false;  // the server went; the child runs on
  // Set as the reading task's last act, so its thread can be joined at once.
  std::atomic<bool> followEnded_{false};
  // The child process, owned here so that it is never killed by accident
  // (destroying a Child kills it); only the reading task uses it.
  std::unique_ptr<base::Child> child_;
};

}  // namespace quorvane::uiserver
