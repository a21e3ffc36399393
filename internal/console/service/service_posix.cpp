// The service's ties to this machine: the signals that stand for the
// manager's stop, detached starts of the program itself, and the service
// manager and host, which this machine does not have: the manager's calls
// are recorded for tests to read, and no process runs as a service.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/console/engineclient/lock.h"
#include "internal/console/service/control.h"
#include "internal/console/service/restart.h"
#include "internal/console/settings/config.h"
#include "internal/console/tasks/notices.h"

namespace quorvane::service {

struct SignalStop::Impl {
  // The mask of the constructing thread, put back by the destructor. Masks belong to a thread, so
  // both have to run on the same one.
  sigset_t old{};
  int sfd = -1;
  // Written once by the destructor to end the waiter's poll, which has no timeout.
  int wake = -1;
  std::jthread waiter;
};

SignalStop::SignalStop() : impl_(std::make_unique<Impl>()) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Blocked before any task starts, so every thread leaves the two signals
  // to the descriptor; children get a clean mask from the process layer.
  pthread_sigmask(SIG_BLOCK, &set, &impl_->old);
  impl_->sfd = ::signalfd(-1, &set, SFD_CLOEXEC);
  impl_->wake = ::eventfd(0, EFD_CLOEXEC);
  if (impl_->sfd < 0 || impl_->wake < 0) return;
  impl_->waiter = std::jthread([this] {
    pollfd fds[2] = {{impl_->sfd, POLLIN, 0}, {impl_->wake, POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[1].revents & POLLIN)) return;
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info{};
        // Reading takes the signal off the descriptor; left there, it would make poll return at
        // once again and again.
        if (::read(impl_->sfd, &info, sizeof info) > 0) source_.request_stop();
      }
    }
  });
}

// The order matters: wake the waiter, join it, and close the descriptors after that, since it
// polls them until it ends. The old mask comes back last.
SignalStop::~SignalStop() {
  if (impl_->wake >= 0) {
    uint64_t one = 1;
    (void)!::write(impl_->wake, &one, sizeof one);
  }
  if (impl_->waiter.joinable()) impl_->waiter.join();
  if (impl_->sfd >= 0) ::close(impl_->sfd);
  if (impl_->wake >= 0) ::close(impl_->wake);
  pthread_sigmask(SIG_SETMASK, &impl_->old, nullptr);
}

// The caller learns whether exec worked through a pipe that closes on exec: a started program
// closes the write end and the read gives 0 bytes, while a failed exec sends its errno. There is
// no PATH search, so argv[0] has to be a path.
base::Status startDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::Failf("service: nothing to start");
  // Built before the fork, because allocating memory is not safe in the forked child of a program
  // with threads. The pointers refer to argv's own strings, which stay in place until the call
  // returns.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devnull < 0) return base::Fail(base::OSError(errno, "service: /dev/null"));
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(devnull);
    return base::Fail(base::OSError(e, "service: start"));
  }
  // Two forks: the middle process ends at once, so the started program is
  // nobody's child here and is never left unreaped. Only calls safe after
  // fork run before exec.
  pid_t mid = ::fork();
  if (mid < 0) {
    int e = errno;
    ::close(devnull);
    ::close(report[0]);
    ::close(report[1]);
    return base::Fail(base::OSError(e, "service: start"));
  }
  if (mid == 0) {
    ::setsid();
    pid_t pid = ::fork();
    if (pid != 0) ::_exit(pid < 0 ? 1 : 0);
    // A signal mask survives exec; without this the new program would start with SIGTERM and
    // SIGINT blocked while a SignalStop exists here.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(devnull, 0);
    ::execv(args[0], args.data());
    int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(devnull);
  ::close(report[1]);
  int status = 0;
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  int e = 0;
  ssize_t n;
  // The parent's own write end is closed above; were it still open, this read would never see the
  // end after a good start.
  while ((n = ::read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof e)) return base::Fail(base::OSError(e, "service: start " + argv[0]));
  // This covers a failure with no errno on the pipe, as when the second fork failed and the middle
  // process ended with 1.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return base::Failf("service: start " + argv[0] + " failed");
  return base::Ok();
}

namespace {

class consoleHost : public ServiceHost {
 public:
  base::Result<bool> RunsAsService() override { return false; }
  base::Status Run(std::string_view, const std::function<ExitCode(ControlQueue&, const std::function<void(ServiceStatus)>&)>&)
      override {
    return base::Failf("service: this computer has no service manager");
  }
};

class recordingManager : public ServiceManager {
 public:
  base::Status Open(uint32_t managerAccess, uint32_t serviceAccess) override {
    record({{"call", "open"}, {"manager_access", managerAccess}, {"service_access", serviceAccess}});
    return base::Ok();
  }
  base::Result<int> QueryState() override {
    // Getting the mutex means that no service core holds it, hence stopped. The pending states are
    // never reported here.
    auto m = engineclient::takeNamedMutex(kServiceMutex);
    if (!m) return base::Fail(m.error());
    return *m ? kStateStopped : kStateRunning;
  }
  base::Status Control(int control) override {
    record({{"call", "control"}, {"control", control}});
    // The call is recorded before this check, so a stop sent to a stopped service is in the file
    // too. A query that fails does not count as not running.
    auto state = QueryState();
    if (state && *state != kStateRunning)
      return base::Fail(base::Error::Coded(kErrServiceNotActive, "the service has not been started", false));
    return base::Ok();
  }
  base::Status Start() override {
    record({{"call", "start"}});
    return base::Ok();
  }
  base::Status SetSidType(int type) override {
    record({{"call", "sid_type"}, {"info_level", 5}, {"type", type}});
    return base::Ok();
  }

 private:
  // Recording is best effort: a folder that cannot be made or a line that cannot be written leaves
  // the call's result as it is.
  static void record(const base::OrderedJson& entry) {
    std::string dir = tasks::noticesDir();
    if (!base::MkdirAll(dir, 0700)) return;
    (void)base::AppendRecordLine((std::filesystem::path(dir) / "services.jsonl").string(), base::JsonLine(entry) + "\n",
                                  1 << 20);
  }
};

}  // namespace

std::unique_ptr<ServiceHost> systemServiceHost() { return std::make_unique<consoleHost>(); }
std::unique_ptr<ServiceManager> systemServiceManager() { return std::make_unique<recordingManager>(); }

}  // namespace quorvane::service
