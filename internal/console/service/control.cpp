/*
 * Runs the service core under the service manager or in the foreground, and wires the UI server
 * and scheduler into it. Under the manager, requests and the end of the core's run meet in one
 * queue, which the control loop reads while the core runs on a thread of its own. With -debug
 * there is no queue: a stop source ends the run, and a restart asked for meanwhile starts a new
 * process after the run has returned.
 */
#include "internal/console/service/control.h"

#include <atomic>
#include <thread>
#include <utility>

#include "internal/console/scheduler/scheduler.h"
#include "internal/console/shell/flags.h"
#include "internal/console/uiserver/uiserver.h"
#include "internal/update/self.h"
#include "internal/lang/lang.h"

namespace quorvane::service {

void ControlQueue::Push(ChangeRequest r) {
  std::lock_guard lock(mu_);
  items_.push_back(r);
  cv_.notify_all();
}

// The result stays set, so each later Next returns at once with it.
void ControlQueue::Finish(base::Status result) {
  std::lock_guard lock(mu_);
  result_ = std::move(result);
  cv_.notify_all();
}

std::variant<ChangeRequest, base::Status> ControlQueue::Next() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !items_.empty() || result_.has_value(); });
  // The result goes before waiting requests: once the run has ended, requests still queued are not
  // handed out.
  if (result_) return *result_;
  ChangeRequest r = items_.front();
  items_.pop_front();
  return r;
}

ExitCode Execute(ServiceCore& core, ControlQueue& requests, const std::function<void(ServiceStatus)>& send) {
  send({kStateStartPending, 0});
  std::stop_source ctx;
  // The run gets the token of `ctx`, not the thread's own. The jthread joins on return, so `core`
  // and `requests` are not used after this function ends.
  std::jthread runner([&core, &requests, t = ctx.get_token()] { requests.Finish(core.run(t)); });
  send({kStateRunning, kAcceptsRunning});
  for (;;) {
    auto next = requests.Next();
    if (auto* result = std::get_if<base::Status>(&next)) {
      ctx.request_stop();
      return *result ? ExitCode{false, 0} : ExitCode{true, 1};
    }
    const ChangeRequest& r = std::get<ChangeRequest>(next);
    switch (r.cmd) {
      case kCmdStop:
      case kCmdShutdown:
        send({kStateStopPending, 0});
        ctx.request_stop();
        // Requests that arrive during the stop are discarded until the run has returned. Its
        // result is not looked at: a requested stop exits with 0 even if the run ends in an error.
        while (!std::holds_alternative<base::Status>(requests.Next())) {
        }
        return ExitCode{false, 0};
      case kCmdInterrogate:
        send(r.current);
        break;
      case kCmdPowerEvent:
        // A full queue drops the resume: the next look comes within the minute.
        if (r.eventType == kPowerResumeAutomatic && core.parts().postEvent) (void)core.parts().postEvent("resume");
        break;
      case kCmdSessionChange:
        // Parts may be left unset, and calling an empty std::function would throw. The type goes
        // on unfiltered; the scheduler ignores kinds it does not know.
        if (core.parts().sessionEvent) core.parts().sessionEvent(r.eventType);
        break;
      default:
        break;
    }
  }
}

namespace {
// What the core of the service owns beside itself: the scheduler goes
// before the UI server, whose jobs it starts.
struct Owned {
  // The order of declaration matters, as members are destroyed from last to first.
  std::unique_ptr<uiserver::UiServer> ui;
  std::unique_ptr<scheduler::Scheduler> sched;
};
}  // namespace

std::unique_ptr<ServiceCore> newServiceCore(std::string pipe) {
  auto owned = std::make_shared<Owned>();
  // Every later start of the program uses the path recorded here.
  owned->ui = uiserver::UiServer::ForService(base::RealClock(), update::WatchSelf(), update::programPath());
  // The callbacks take plain pointers. A shared_ptr to Owned inside the scheduler, which Owned
  // itself holds, would be a cycle that never frees either.
  uiserver::UiServer* ui = owned->ui.get();
  owned->sched = std::make_unique<scheduler::Scheduler>(
      [ui] { return ui->jobRunning(); },
      [ui](std::string_view kind, const std::vector<std::string>& args, scheduler::ChildDone done) -> base::Status {
        auto st = ui->startChild(std::string(kind), args, std::move(done));
        // Translated because the scheduler treats ErrStartRefused as a run that never began, which
        // stays due without a failure; other errors count as failed runs.
        if (!st && st.error().Is(uiserver::ErrJobRunning.Sentinel())) return base::Fail(scheduler::ErrStartRefused);
        return st;
      });
  scheduler::Scheduler* sched = owned->sched.get();
  CoreParts parts;
  parts.jobRunning = [ui] { return ui->jobRunning(); };
  parts.claimRestart = [ui] { return ui->claimRestart(); };
  parts.releaseRestart = [ui] { ui->releaseRestart(); };
  // Without a record of the program file the answer is no.
  parts.replaced = [ui] { return ui->self() && update::Replaced(*ui->self()); };
  parts.touch = [ui] { ui->touch(); };
  parts.scheduler = [sched](std::stop_token stop) { sched->run(stop); };
  parts.postEvent = [sched](std::string e) { return sched->event(e); };
  parts.sessionEvent = [sched](uint32_t type) { sched->sessionEvent(static_cast<int>(type)); };
  parts.moreRoutes = [ui](RouteTable& t) {
    t["GET /api/job"].h = [ui](const ApiRequest&) -> base::Result<ApiValue> { return ApiValue(ui->jobState()); };
    t["POST /api/job"].h = [ui](const ApiRequest& r) -> base::Result<ApiValue> {
      QV_TRY(ui->startJob(r.Body));
      return ApiValue();
    };
  };
  auto core = std::make_unique<ServiceCore>(std::move(pipe), base::RealClock(), std::move(parts));
  // Set only now because the source is the core, which needed the finished parts first.
  ui->setLanguageSource([c = core.get()] { return c->childLanguage(); });
  // From here on the core keeps both objects alive, and with them the pointers captured in its
  // parts.
  core->keep(std::move(owned));
  return core;
}

base::Status serviceCmd(const std::vector<std::string>& args, ServiceHost& host, std::ostream& out) {
  bool debug = false;
  std::string pipe(kDefaultPipe);
  shell::FlagSet f;
  f.Bool("debug", &debug, lang::N("in diesem Konsolenfenster statt unter dem Dienstmanager laufen (für Tests)"));
  f.String("pipe", &pipe, lang::N("Name der Pipe (für Tests)"));
  QV_ASSIGN(auto rest, f.Parse(args));
  (void)rest;
  if (!debug) {
    QV_ASSIGN(bool asService, host.RunsAsService());
    if (!asService) return base::Failf(lang::T("„service“ startet der Dienstmanager; zum Testen „service -debug“"));
    // `pipe` can be captured by reference because Run returns only when the service ends.
    return host.Run(kServiceName, [&pipe](ControlQueue& q, const std::function<void(ServiceStatus)>& send) {
      auto core = newServiceCore(pipe);
      return Execute(*core, q, send);
    });
  }
  // Declared before the core and so destroyed after it; the restart callback below fires this
  // source.
  SignalStop signals;
  auto core = newServiceCore(pipe);
  std::atomic<bool> restartAsked = false;
  core->restart = [&restartAsked, &signals]() -> base::Status {
    // Set before the stop is requested, so that the flag is already true when the run returns
    // because of it.
    restartAsked = true;
    signals.source().request_stop();
    return base::Ok();
  };
  // The line says the service is on once it is: whoever waits for it may
  // connect then.
  base::Status st = core->run(signals.source().get_token(), [&out, &pipe] {
    out << lang::F("{}: Dienst im Testbetrieb an", kServiceName) << " " << pipe << " " << lang::T("(Strg+C beendet)")
        << "\n"
        << std::flush;
  });
  // Without a restart the run's result is the command's; with one it is dropped for that of the
  // new start.
  if (!restartAsked) return st;
  // The pipe is free again: the copy that serves it now is started.
  std::vector<std::string> argv = {update::programPath(), "service"};
  // The copy gets the same flags, for example `service -debug -pipe x`, and so serves the same
  // pipe in the same mode.
  argv.insert(argv.end(), args.begin(), args.end());
  return startDetached(argv);
}

// A failed Open returns its error and leaves the SID type alone. With the unrestricted type
// Windows adds the service's own SID to its process token, so access can be granted to this
// service by name.
base::Status configureService(ServiceManager& m) {
  constexpr uint32_t kConnect = 1, kChangeConfig = 2;
  constexpr int kSidTypeUnrestricted = 1;
  QV_TRY(m.Open(kConnect, kChangeConfig));
  return m.SetSidType(kSidTypeUnrestricted);
}

}  // namespace quorvane::service
