// The restart after an update: the helper process the service starts once
// its program file was replaced, and the command `restart-service` it runs,
// which stops the service through the service manager and starts it again.
// Both record the outcome in the event log.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace quorvane::service {

// Service states and controls as the service manager numbers them.
inline constexpr int kStateStopped = 1;
inline constexpr int kStateStartPending = 2;
inline constexpr int kStateStopPending = 3;
inline constexpr int kStateRunning = 4;
inline constexpr int kControlStop = 1;
// The error code of a stop sent to a service that does not run.
inline constexpr std::string_view kErrServiceNotActive = "1062";

// The service manager, as far as the program talks to it. Each call works
// on the program's own service.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Connects to the manager and opens the service with the access named
  // (the manager's access bits).
  [[nodiscard]] virtual base::Status Open(uint32_t managerAccess, uint32_t serviceAccess) = 0;
  [[nodiscard]] virtual base::Result<int> QueryState() = 0;
  // An error with the code kErrServiceNotActive when the service does not run.
  [[nodiscard]] virtual base::Status Control(int control) = 0;
  [[nodiscard]] virtual base::Status Start() = 0;
  // Sets the service's SID type (configuration kind 5).
  [[nodiscard]] virtual base::Status SetSidType(int type) = 0;
};

// This computer's manager: the calls are recorded as JSON lines in the
// data folder's events/services.jsonl; the state is what the service's
// named mutex says (a running service core holds it), so a stop or start
// asked here changes nothing by itself.
std::unique_ptr<ServiceManager> systemServiceManager();

// Starts the program again with the single argument "restart-service",
// without a window and without waiting for it; it outlives the service.
[[nodiscard]] base::Status startRestartHelper();

// The command `restart-service`; every way out is recorded by logRestart.
[[nodiscard]] base::Status restartService(ServiceManager& m, base::Clock& clock);

// The event-log entry 102 (restarted, with the version) or 103 (the error).
void logRestart(const base::Status& st);

// Platform: starts a program detached from this process (its own session,
// standard input from /dev/null, output passed through); not waited for.
[[nodiscard]] base::Status startDetached(const std::vector<std::string>& argv);

}  // namespace quorvane::service
