#include "internal/console/uiserver/job.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "internal/base/strings.h"
#include "internal/console/daily/joblogs.h"
#include "internal/console/settings/plans.h"
#include "internal/console/shell/localtime.h"

namespace quorvane::uiserver {

namespace {
using namespace std::chrono_literals;

constexpr std::string_view kProgressPrefix = "@progress ";
// A longer output line is cut here (whole characters kept): memory per job
// stays bounded whatever the child writes.
constexpr size_t kMaxLineBytes = 8192;
// Speed samples are at least this long.
constexpr auto kSampleSpan = 2s;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Drops a character the length cut left incomplete at the end.
void dropPartialChar(std::string& s) {
  size_t i = s.size();
  size_t back = 0;
  while (i > 0 && back < 4 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) {
    i--;
    back++;
  }
  if (i == 0) return;
  unsigned char lead = static_cast<unsigned char>(s[i - 1]);
  size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (want > 1 && back + 1 < want) s.resize(i - 1);
}

// A figure from the child's numbers as an integer, NaN and overflow held
// in range instead of undefined.
int64_t toInt64(double v) {
  if (!(v == v)) return 0;
  constexpr double kMax = 9.0e18;
  return static_cast<int64_t>(std::clamp(v, -kMax, kMax));
}

double secondsBetween(base::TimePoint from, base::TimePoint to) {
  return std::chrono::duration<double>(to - from).count();
}

void appendLogLine(std::vector<std::string>& all, bool& cut, std::string line) {
  if (all.size() < kLogLines) {
    all.push_back(std::move(line));
  } else {
    cut = true;
  }
}
}  // namespace

const std::map<std::string, PhaseRange, std::less<>>& backupPhaseRanges() {
  static const std::map<std::string, PhaseRange, std::less<>> t = {
      {"snapshot", {0, 10}}, {"changes", {10, 15}}, {"backup", {15, 95}}, {"compare", {15, 95}}, {"commit", {95, 100}},
  };
  return t;
}

const std::map<std::string, PhaseRange, std::less<>>& mediaPhaseRanges() {
  static const std::map<std::string, PhaseRange, std::less<>> t = {
      {"media-winre", {0, 8}},     {"media-mount", {8, 18}},   {"media-drivers", {18, 40}},
      {"media-commit", {40, 52}},  {"media-compact", {52, 65}}, {"media-prepare", {65, 70}},
      {"media-copy", {70, 99}},    {"media-done", {100, 100}},
  };
  return t;
}

int JobProgress::overall(std::string_view kind, base::TimePoint now) const {
  PhaseRange range;
  const std::map<std::string, PhaseRange, std::less<>>* table = nullptr;
  if (kind == "backup") table = &backupPhaseRanges();
  if (kind == "media") table = &mediaPhaseRanges();
  if (table) {
    if (auto it = table->find(Phase); it != table->end()) range = it->second;
  }
  const double tau = kind == "media" ? 45.0 : 20.0;
  double f = 0;
  if (Phase == "verify" && Percent < 0 && kind != "restore") {
    f = 0;
  } else if (Percent >= 0) {
    f = Percent / 100.0;
  } else {
    // No figure from the child: creep towards the phase's end, slower the
    // longer it takes, never reaching it.
    f = (1 - std::exp(-secondsBetween(phaseStart, now) / tau)) * 0.95;
  }
  if (points > 1) f = (static_cast<double>(point) + f) / static_cast<double>(points);
  // The child's figures are not trusted to stay within their phase.
  f = std::clamp(f, 0.0, 1.0);
  int result = static_cast<int>(range.from + f * (range.to - range.from));
  // A backup is not done before it commits (or checks what it committed).
  if (kind == "backup" && result > 99 && Phase != "commit" && Phase != "verify") result = 99;
  return result;
}

UiJob::UiJob(base::Clock& clock, std::string kind, std::vector<std::string> args, OnDone onDone)
    : clock_(clock),
      kind_(std::move(kind)),
      args_(std::move(args)),
      started_(clock.Now()),
      onDone_(std::move(onDone)) {}

bool UiJob::running() const {
  std::lock_guard lock(mu_);
  return !done_;
}

std::vector<std::string> UiJob::all() const {
  std::lock_guard lock(mu_);
  return all_;
}

bool UiJob::cut() const {
  std::lock_guard lock(mu_);
  return cut_;
}

JobView UiJob::view() {
  JobView v;
  // The arguments never change; the plan lookup may read the configuration,
  // so it runs outside the lock.
  for (size_t i = 0; i + 1 < args_.size(); i++) {
    if (args_[i] == "-trigger") v.Trigger = args_[i + 1];
  }
  if (kind_ == "backup") v.Plan = settings::planOfArgs(args_);
  base::TimePoint now = clock_.Now();
  std::lock_guard lock(mu_);
  v.Kind = kind_;
  v.Started = shell::localRFC3339(started_, false);
  v.Lines = lines_;
  v.Running = !done_;
  v.Current = current_;
  v.Exit = exit_;
  if (progress_) {
    // Only ever raised here, so the shown figure does not fall back within
    // a run of phases that carries it.
    int o = progress_->overall(kind_, now);
    if (progress_->Overall < o) progress_->Overall = o;
    v.Progress = *progress_;
  }
  if (done_) v.Finished = shell::localRFC3339(finished_, false);
  return v;
}

void UiJob::feed(std::string_view bytes) {
  for (char c : bytes) {
    if (c == '\n') {
      std::string_view line = trim(pending_);
      {
        std::lock_guard lock(mu_);
        if (!abandoned_) lineLocked(line);
      }
      pending_.clear();
      pendingFull_ = false;
    } else if (c == '\r') {
      {
        std::lock_guard lock(mu_);
        if (!abandoned_) current_ = std::string(trim(pending_));
      }
      pending_.clear();
      pendingFull_ = false;
    } else if (!pendingFull_) {
      pending_.push_back(c);
      if (pending_.size() == kMaxLineBytes) {
        dropPartialChar(pending_);
        pendingFull_ = true;
      }
    }
  }
}

void UiJob::lineLocked(std::string_view line) {
  if (line.size() > kProgressPrefix.size() - 1 && line.starts_with(kProgressPrefix)) {
    noteLocked(line.substr(kProgressPrefix.size()));
    return;
  }
  if (line.empty()) return;
  appendLogLine(all_, cut_, std::string(line));
  lines_.emplace_back(line);
  if (lines_.size() > kViewLines) lines_.erase(lines_.begin(), lines_.end() - kViewLines);
}

void UiJob::note(std::string_view text) {
  std::lock_guard lock(mu_);
  noteLocked(text);
}

void UiJob::noteLocked(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j || !j->is_object()) return;
  JobProgress p;
  if (!base::DecodeValue(*j, p, "progress")) return;
  base::TimePoint now = clock_.Now();
  const JobProgress* prev = progress_ ? &*progress_ : nullptr;
  const bool samePhase = prev && prev->Phase == p.Phase;

  p.phaseStart = samePhase ? prev->phaseStart : now;

  if (prev) {
    // The overall carries on, except where a run of phases starts afresh:
    // the checks after a backup, and a new snapshot.
    bool restart = (!samePhase && kind_ == "backup" && (p.Phase == "prune" || p.Phase == "verify")) ||
                   (p.Phase == "snapshot" && prev->Phase != "snapshot");
    if (!restart) p.Overall = prev->Overall;
  }

  if (p.Phase == "verify" && kind_ != "restore") {
    if (prev && prev->Phase == "verify") {
      p.point = prev->point;
      p.points = prev->points;
    }
    // A verify of several points counts them in a record of its own, with
    // a detail that is no "label: value" step text.
    if (p.Total > 0 && !p.Detail.empty() && p.Detail.find(':') == std::string::npos) {
      p.point = p.Done;
      p.points = p.Total;
      p.Percent = 0;
      p.Done = 0;
      p.Total = 0;
    }
  }

  if (samePhase && p.Done >= prev->sinceDone) {
    p.since = prev->since;
    p.sinceDone = prev->sinceDone;
    p.BytesPerSec = prev->BytesPerSec;
    p.SecondsLeft = prev->SecondsLeft;
    if (now - p.since < kSampleSpan) {
      progress_ = p;  // the sample keeps growing
      return;
    }
    double rate = (static_cast<double>(p.Done) - static_cast<double>(p.sinceDone)) / secondsBetween(p.since, now);
    if (prev->BytesPerSec > 0) rate = 0.3 * rate + 0.7 * static_cast<double>(prev->BytesPerSec);
    p.BytesPerSec = toInt64(rate);
    if (rate > 0 && p.Done < p.Total) {
      double remaining = p.points < 2 ? static_cast<double>(p.Total) - static_cast<double>(p.Done)
                                      : static_cast<double>(p.Total) *
                                                (static_cast<double>(p.points) - static_cast<double>(p.point)) -
                                            static_cast<double>(p.Done);
      p.SecondsLeft = toInt64(remaining / rate);
    }
  }
  p.since = now;
  p.sinceDone = p.Done;
  progress_ = p;
}

bool UiJob::abandon() {
  std::lock_guard lock(mu_);
  if (ending_ || done_) return false;
  abandoned_ = true;
  return true;
}

void UiJob::follow(base::Child& child) {
  char buf[4096];
  for (;;) {
    auto n = child.Read(std::span<char>(buf, sizeof buf));
    if (!n || *n == 0) break;
    feed(std::string_view(buf, *n));
  }
  auto waited = child.Wait();
  // Base reports a killed child as 128 and the signal, and -1 when the
  // status says neither.
  int exitCode = waited ? *waited : 1;

  std::vector<std::string> all;
  bool cut = false;
  base::TimePoint finished;
  {
    std::lock_guard lock(mu_);
    // Left to run on after the server went: the child is reaped, so the
    // job's end kills nothing; nothing outside the job is touched.
    if (abandoned_) return;
    ending_ = true;
    std::string rest(trim(pending_));
    if (!rest.empty()) {
      appendLogLine(all_, cut_, rest);
      lines_.push_back(std::move(rest));
    }
    pending_.clear();
    current_.clear();
    progress_.reset();
    finished_ = clock_.Now();
    exit_ = exitCode;
    all = all_;
    cut = cut_;
    finished = finished_;
  }
  // Saved before the job counts as ended, and without the lock held: a
  // reader of the job waits for no file work.
  daily::saveJobLog(kind_, args_, started_, exitCode, finished, all, cut);
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  if (onDone_) onDone_(exitCode);
}

}  // namespace quorvane::uiserver
