#include "internal/console/scheduler/scheduler.h"

namespace quorvane::scheduler {

Scheduler::Scheduler(JobRunning jobRunning, StartChild startChild, base::Clock& clock, Facts facts)
    : jobRunning_(std::move(jobRunning)), startChild_(std::move(startChild)), clock_(clock), facts_(std::move(facts)) {}

Scheduler::~Scheduler() = default;

void Scheduler::run(std::stop_token) {}
bool Scheduler::event(std::string_view) { return false; }
void Scheduler::sessionEvent(int) {}
void Scheduler::look(std::string_view) {}
bool Scheduler::settling(std::string_view, base::TimePoint) { return false; }
void Scheduler::keepWakeTask() {}
std::optional<base::TimePoint> Scheduler::wakeAt() const { return std::nullopt; }

std::optional<base::TimePoint> nextRun(std::optional<base::TimePoint>, std::optional<base::TimePoint>,
                                       base::TimePoint, const trigger::Schedule&) {
  return std::nullopt;
}

}  // namespace quorvane::scheduler
