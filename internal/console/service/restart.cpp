/*
 * Stops the service, starts it again and polls its state until it is seen running.
 * startRestartHelper launches the program a second time; restartService runs the steps there and
 * passes their status to logRestart before returning it.
 */
#include "internal/console/service/restart.h"

#include <chrono>
#include <optional>

#include "internal/base/json.h"
#include "internal/base/version.h"
#include "internal/console/tasks/notices.h"
#include "internal/update/self.h"

namespace quorvane::service {

void logRestart(const base::Status& st) {
  if (st)
    tasks::eventEntry(102, tasks::EventType::Information,
                      "restarted after update, version " + std::string(base::kVersion));
  else
    tasks::eventEntry(103, tasks::EventType::Error, "restart after update: " + st.error().Message());
}

base::Status startRestartHelper() { return startDetached({update::programPath(), "restart-service"}); }

namespace {
base::Status restartSteps(ServiceManager& m, base::Clock& clock) {
  using namespace std::chrono_literals;
  constexpr uint32_t kConnect = 1, kQueryStartStop = 0x34;
  QV_TRY(m.Open(kConnect, kQueryStartStop));
  // A service that is already stopped answers the stop with kErrServiceNotActive; that is no
  // failure here, and the start still has to follow.
  if (auto st = m.Control(kControlStop); !st && st.error().Code() != kErrServiceNotActive)
    return base::Fail(st.error().Wrap("stop"));
  auto deadline = clock.Now() + 120s;
  std::optional<base::Error> last;
  bool started = false;
  for (;;) {
    if (clock.Now() >= deadline) {
      if (last) return base::Fail(last->Wrap("start"));
      return base::Failf("start: the service does not come back");
    }
    auto state = m.QueryState();
    if (!state) {
      last = state.error();
    } else if (*state == kStateStopped) {
      auto st = m.Start();
      if (st)
        last.reset();
      else
        last = st.error();
      // Set even when Start failed: the next look, 500 ms later, tries again while the state is
      // stopped. Before this point a running state can still be the old process on its way out, so
      // it does not count as success.
      started = true;
    } else if (*state == kStateRunning && started) {
      return base::Ok();
    }
    if (!clock.Sleep(500ms)) return base::Failf("start: stopped");
  }
}
}  // namespace

base::Status restartService(ServiceManager& m, base::Clock& clock) {
  base::Status st = restartSteps(m, clock);
  logRestart(st);
  return st;
}

}  // namespace quorvane::service
