// Library `service`: the console's Windows service. This header is its core:
// the pipe's route table with each route's access level, and `handle`, the
// one way a pipe request reaches a handler: the caller's level against the
// route's, the repository secret where the caller lacks the level, the
// lockout after wrong secrets, the backup throttle, the restore-target rule
// and the event-log entry of every change.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/console/settings/config.h"
#include "internal/tarvopipe/protocol.h"

namespace quorvane::service {

// The service's name, also the event-log source of its entries.
inline constexpr std::string_view kServiceName = settings::kProgramName;
inline constexpr std::string_view kDefaultPipe = "\\\\.\\pipe\\quorvane-backup-qov";
// Held by a running service core, so other processes of the program can
// tell that the service runs.
inline constexpr std::string_view kServiceMutex = "Global\\quorvane-backup-qov-service";

// How long an unprivileged caller waits between two backups it starts.
inline constexpr std::chrono::seconds kBackupThrottle{600};

// A request as the handlers take it: the local UI server's HTTP handlers
// and the pipe's routes share them.
struct ApiRequest {
  std::string Method;
  std::string Path;  // with its query
  std::string Body;  // raw JSON, possibly empty
  // The value of one query parameter, percent-decoded; "" when absent.
  std::string Query(std::string_view key) const;
};

// What a handler answers: a value, JSON text as it is, or nothing.
using ApiValue = std::optional<std::variant<base::OrderedJson, tarvopipe::RawJson>>;
using ApiHandler = std::function<base::Result<ApiValue>(const ApiRequest&)>;
using LevelFunc = std::function<tarvopipe::Level(const settings::Config&, bool configured, std::string_view body)>;

struct Route {
  ApiHandler h;
  LevelFunc level;
};
// Keyed by method, one blank and the path without its query.
using RouteTable = std::map<std::string, Route, std::less<>>;

// A level that ignores the request.
LevelFunc fixed(tarvopipe::Level l);
// POST /api/job: 1 for a backup, 2 for update, verify and media, else 3.
tarvopipe::Level jobLevel(const settings::Config& c, bool configured, std::string_view body);
// 3 for the system and elevated administrators, 2 for administrators, else 1.
tarvopipe::Level callerLevel(const tarvopipe::Caller& c);

// What the core takes from the UI server and the program around it. Each
// has a default that stands alone, so the core runs and is tested without
// them.
struct CoreParts {
  std::function<bool()> jobRunning;      // a child job runs (or a restart is claimed)
  std::function<bool()> claimRestart;    // claims the restart unless a job runs
  std::function<void()> releaseRestart;  // ends a claim
  std::function<bool()> replaced;        // the program file was replaced since the start
  // The scheduler loop; runs until the token fires.
  std::function<void(std::stop_token)> scheduler;
  // The routes of handlers built elsewhere, laid over the core's own.
  std::function<void(RouteTable&)> moreRoutes;
  // Puts an event for the scheduler without waiting; false when its queue
  // is full (the event is dropped).
  std::function<bool(std::string)> postEvent;
  // A session change of the signed-in users, by its event type.
  std::function<void(uint32_t)> sessionEvent;
  // Notes every request as the last one.
  std::function<void()> touch;
};

struct Failure {
  int count = 0;
  base::Clock::time_point until{};
};

class ServiceCore {
 public:
  explicit ServiceCore(std::string pipe, base::Clock& clock = base::RealClock(), CoreParts parts = {});

  const std::string& pipe() const { return pipe_; }
  base::Clock& clock() { return *clock_; }
  CoreParts& parts() { return parts_; }

  // The route table, every handler bound to this core.
  RouteTable routes();
  // The pipe server's handler.
  tarvopipe::Reply handle(const tarvopipe::Caller& caller, const tarvopipe::Request& r);
  // The lockout-guarded secret test; a problem or none.
  std::optional<tarvopipe::Problem> checkSecret(const tarvopipe::Caller& caller, std::string_view secret);

  // How a secret is tested; default secretOpensKey. Tests replace it.
  std::function<base::Status(std::string_view secret)> secretTest;
  // How an update restart is carried out; default startRestartHelper.
  std::function<base::Status()> restart;

  // The language children of the service get in QUORVANE_LANG: the
  // service keeps it here instead of changing its own environment.
  std::string childLanguage() const;

  // The watch of the program file (watchUpdate); returns when the token fires.
  void watchUpdate(std::stop_token stop);
  // Keeps what the parts were bound to for the life of the core; it goes
  // after the core's tasks have ended.
  void keep(std::shared_ptr<void> owned) { owned_ = std::move(owned); }
  // What was kept goes first: a child's end may still start the next one,
  // which asks the core for the children's language.
  ~ServiceCore() { owned_.reset(); }

  // Serves the pipe with the scheduler and the update watch beside it,
  // until the token fires (no error) or serving fails. `listening` is
  // called once the pipe takes connections.
  [[nodiscard]] base::Status run(std::stop_token stop, std::function<void()> listening = {});

 private:
  std::optional<tarvopipe::Problem> throttle(const tarvopipe::Caller& caller);

  std::shared_ptr<void> owned_;
  std::string pipe_;
  base::Clock* clock_;
  CoreParts parts_;
  mutable std::mutex mu_;  // failures_, lastNow_ and language_
  std::map<std::string, Failure> failures_;
  std::map<std::string, base::Clock::time_point> lastNow_;
  std::string language_;
};

// Whether the secret opens the configured repository's key file and that
// key is the one this computer holds. ErrSecretWrong for a real mismatch;
// any other error (not set up, an unreachable target) is the test failing.
inline constexpr base::Sentinel ErrSecretWrong{"service: secret does not open the key"};
inline constexpr base::Sentinel ErrOtherRepository{"service: key of another repository"};
[[nodiscard]] base::Status secretOpensKey(std::string_view secret);

// The event-log entry 101 of a request that changed something; GET routes
// and the ping leave none. Neither body nor secret is written.
void logChange(const tarvopipe::Caller& caller, std::string_view routeKey);

}  // namespace quorvane::service
