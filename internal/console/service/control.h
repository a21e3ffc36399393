// The service under the service manager and in a console: the control
// loop that answers the manager's requests while the core runs, the
// command `service` (with -debug the core in the foreground, stopped by
// SIGTERM or SIGINT), and the command `configure-service`.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string_view>
#include <string>
#include <variant>
#include <vector>

#include "internal/base/error.h"
#include "internal/console/service/core.h"
#include "internal/console/service/restart.h"

namespace quorvane::service {

// A status sent to the service manager; other fields are 0.
struct ServiceStatus {
  uint32_t state = 0;
  uint32_t accepts = 0;
  bool operator==(const ServiceStatus&) const = default;
};
// Stop, shutdown, power events and session changes.
inline constexpr uint32_t kAcceptsRunning = 0xC5;

// Control codes the manager sends, and the power event of an automatic resume.
inline constexpr uint32_t kCmdStop = 1, kCmdInterrogate = 4, kCmdShutdown = 5, kCmdPowerEvent = 13,
                          kCmdSessionChange = 14;
inline constexpr uint32_t kPowerResumeAutomatic = 18;

struct ChangeRequest {
  uint32_t cmd = 0;
  uint32_t eventType = 0;
  ServiceStatus current;
};

// The requests of the manager as they arrive, read by the control loop.
class ControlQueue {
 public:
  void Push(ChangeRequest r);
  // Ends the wait of Next once the core's run has returned.
  void Finish(base::Status result);
  // The next request, or the run's result once it has ended.
  std::variant<ChangeRequest, base::Status> Next();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ChangeRequest> items_;
  std::optional<base::Status> result_;
};

struct ExitCode {
  bool serviceSpecific = false;
  uint32_t code = 0;
  bool operator==(const ExitCode&) const = default;
};

// The control loop: start pending, the core's run in a task of its own,
// running; then the manager's requests until a stop or the run's end.
ExitCode Execute(ServiceCore& core, ControlQueue& requests, const std::function<void(ServiceStatus)>& send);

// How the program meets the service manager.
class ServiceHost {
 public:
  virtual ~ServiceHost() = default;
  // Whether the process was started by the service manager.
  [[nodiscard]] virtual base::Result<bool> RunsAsService() = 0;
  // Hands the control loop to the manager under the service's name and
  // returns when the service ends.
  [[nodiscard]] virtual base::Status Run(std::string_view name,
                                         const std::function<ExitCode(ControlQueue&,
                                                                      const std::function<void(ServiceStatus)>&)>& loop) = 0;
};
// This computer: no service manager starts the program.
std::unique_ptr<ServiceHost> systemServiceHost();

// The core of a service serving `pipe`, with its UI server (the record of
// the program file taken now) and its scheduler.
std::unique_ptr<ServiceCore> newServiceCore(std::string pipe);

// The command `service`.
[[nodiscard]] base::Status serviceCmd(const std::vector<std::string>& args, ServiceHost& host, std::ostream& out);
// The command `configure-service`: the service gets the unrestricted SID type.
[[nodiscard]] base::Status configureService(ServiceManager& m);

// Platform: a stop source that SIGTERM and SIGINT fire while it lives.
class SignalStop {
 public:
  SignalStop();
  ~SignalStop();
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;
  std::stop_source& source() { return source_; }

 private:
  struct Impl;
  std::stop_source source_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::service
