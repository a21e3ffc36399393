#include "internal/console/uiserver/job.h"

namespace quorvane::uiserver {

const std::map<std::string, PhaseRange, std::less<>>& backupPhaseRanges() {
  static const std::map<std::string, PhaseRange, std::less<>> t;
  return t;
}
const std::map<std::string, PhaseRange, std::less<>>& mediaPhaseRanges() {
  static const std::map<std::string, PhaseRange, std::less<>> t;
  return t;
}
int JobProgress::overall(std::string_view, base::TimePoint) const { return 0; }

UiJob::UiJob(base::Clock& clock, std::string kind, std::vector<std::string> args, OnDone onDone)
    : clock_(clock), kind_(std::move(kind)), args_(std::move(args)), onDone_(std::move(onDone)) {}
bool UiJob::running() const { return false; }
JobView UiJob::view() { return {}; }
void UiJob::follow(base::Child&) {}
void UiJob::feed(std::string_view) {}
void UiJob::note(std::string_view) {}
std::vector<std::string> UiJob::all() const { return {}; }
bool UiJob::cut() const { return false; }
void UiJob::noteLocked(std::string_view) {}
void UiJob::lineLocked(std::string_view) {}
bool UiJob::abandon() { return false; }

}  // namespace quorvane::uiserver
