#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/process.h"

extern char** environ;

namespace quorvane::base {

struct Child::Impl {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
  bool reaped = false;
  bool ownGroup = false;
  int status = 0;
  std::string pending;  // bytes of stdout read past the last line
  size_t scanned = 0;   // bytes of `pending` known to hold no line feed

  ~Impl() {
    for (int fd : {in, out, err}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

namespace {
int Decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

Result<std::string> ReadFd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OSError(errno, "read from child"));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}
}  // namespace

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Child::~Child() {
  if (impl_ && impl_->pid > 0 && !impl_->reaped) {
    if (impl_->ownGroup) ::kill(-impl_->pid, SIGKILL);
    ::kill(impl_->pid, SIGKILL);
    int st;
    ::waitpid(impl_->pid, &st, 0);
  }
}

void IgnoreBrokenPipes() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

Result<std::unique_ptr<Child>> Child::Start(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  IgnoreBrokenPipes();
  if (argv.empty()) return Failf("base: no program to start");
  std::string prog = argv[0];
  if (prog.find('/') == std::string::npos) {
    std::string found = FindProgram(prog);
    if (found.empty()) return Fail(Error(ErrNotExist).WrapAs("base: program not found: " + prog));
    prog = found;
  }
  // Environment: inherited, minus removed names, plus changes.
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    std::string name(kv.substr(0, eq));
    if (opts.env.count(name)) continue;
    bool drop = false;
    for (auto& u : opts.unsetEnv) drop = drop || u == name;
    if (!drop) envStore.emplace_back(kv);
  }
  for (auto& [k, v] : opts.env) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStore) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  auto impl = std::make_unique<Impl>();
  int pin[2] = {-1, -1}, pout[2] = {-1, -1}, perr[2] = {-1, -1};
  auto closeAll = [&] {
    for (int fd : {pin[0], pin[1], pout[0], pout[1], perr[0], perr[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };
  if ((opts.in == Stdio::Pipe && ::pipe2(pin, O_CLOEXEC) != 0) ||
      (opts.out == Stdio::Pipe && ::pipe2(pout, O_CLOEXEC) != 0) ||
      (opts.err == Stdio::Pipe && ::pipe2(perr, O_CLOEXEC) != 0)) {
    int e = errno;
    closeAll();
    return Fail(OSError(e, "pipe"));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  auto plan = [&](Stdio mode, int pipeEnd, int target, int flags) {
    if (mode == Stdio::Pipe) posix_spawn_file_actions_adddup2(&fa, pipeEnd, target);
    if (mode == Stdio::Null) posix_spawn_file_actions_addopen(&fa, target, "/dev/null", flags, 0);
  };
  plan(opts.in, pin[0], 0, O_RDONLY);
  plan(opts.out, pout[1], 1, O_WRONLY);
  plan(opts.err, perr[1], 2, O_WRONLY);
  if (opts.err == Stdio::ToOut) posix_spawn_file_actions_adddup2(&fa, 1, 2);
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opts.newProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid;
  int rc = ::posix_spawn(&pid, prog.c_str(), &fa, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    closeAll();
    return Fail(OSError(rc, "start " + prog));
  }
  impl->pid = pid;
  impl->ownGroup = opts.newProcessGroup;
  if (pin[0] >= 0) ::close(pin[0]);
  if (pout[1] >= 0) ::close(pout[1]);
  if (perr[1] >= 0) ::close(perr[1]);
  impl->in = pin[1];
  impl->out = pout[0];
  impl->err = perr[0];
  return std::unique_ptr<Child>(new Child(std::move(impl)));
}

Status Child::Write(std::string_view data) {
  if (impl_->in < 0) return Failf("base: standard input of the child is closed");
  while (!data.empty()) {
    ssize_t n = ::write(impl_->in, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OSError(errno, "write to child"));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

void Child::CloseStdin() {
  if (impl_->in >= 0) {
    ::close(impl_->in);
    impl_->in = -1;
  }
}

Result<std::optional<std::string>> Child::ReadLine(size_t maxBytes) {
  if (impl_->out < 0) return Failf("base: standard output of the child is no pipe");
  for (;;) {
    auto nl = impl_->pending.find('\n', impl_->scanned);
    if (nl != std::string::npos && nl < maxBytes) {
      std::string line = impl_->pending.substr(0, nl + 1);
      impl_->pending.erase(0, nl + 1);
      impl_->scanned = 0;
      return std::optional<std::string>(std::move(line));
    }
    impl_->scanned = impl_->pending.size();
    if (impl_->pending.size() >= maxBytes) return Fail(ErrLineTooLong);
    char buf[65536];
    ssize_t n = ::read(impl_->out, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OSError(errno, "read from child"));
    }
    if (n == 0) {
      if (impl_->pending.empty()) return std::optional<std::string>();
      std::string line = std::move(impl_->pending);
      impl_->pending.clear();
      impl_->scanned = 0;
      return std::optional<std::string>(std::move(line));
    }
    impl_->pending.append(buf, static_cast<size_t>(n));
  }
}

Result<size_t> Child::Read(std::span<char> buf) {
  if (impl_->out < 0) return Failf("base: standard output of the child is no pipe");
  if (buf.empty()) return size_t{0};
  if (!impl_->pending.empty()) {
    size_t n = std::min(buf.size(), impl_->pending.size());
    std::memcpy(buf.data(), impl_->pending.data(), n);
    impl_->pending.erase(0, n);
    impl_->scanned = 0;
    return n;
  }
  for (;;) {
    ssize_t n = ::read(impl_->out, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OSError(errno, "read from child"));
    }
    return static_cast<size_t>(n);
  }
}

Result<std::string> Child::ReadAll() {
  if (impl_->out < 0) return Failf("base: standard output of the child is no pipe");
  QV_ASSIGN(std::string rest, ReadFd(impl_->out));
  std::string all = std::move(impl_->pending);
  impl_->pending.clear();
  impl_->scanned = 0;
  return all + rest;
}

Result<std::string> Child::ReadAllErr() {
  if (impl_->err < 0) return Failf("base: standard error of the child is no pipe");
  return ReadFd(impl_->err);
}

Result<int> Child::Wait() {
  if (impl_->reaped) return Decode(impl_->status);
  for (;;) {
    int st;
    pid_t r = ::waitpid(impl_->pid, &st, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(OSError(errno, "wait for child"));
    }
    impl_->reaped = true;
    impl_->status = st;
    return Decode(st);
  }
}

Result<std::optional<int>> Child::WaitFor(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (impl_->reaped) return std::optional<int>(Decode(impl_->status));
    int st;
    pid_t r = ::waitpid(impl_->pid, &st, WNOHANG);
    if (r < 0 && errno != EINTR) return Fail(OSError(errno, "wait for child"));
    if (r == impl_->pid) {
      impl_->reaped = true;
      impl_->status = st;
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::optional<int>();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Child::Kill() {
  if (impl_->pid <= 0 || impl_->reaped) return;
  if (impl_->ownGroup) ::kill(-impl_->pid, SIGKILL);
  ::kill(impl_->pid, SIGKILL);
}

int Child::Pid() const { return impl_->pid; }

Result<ProcessResult> RunProcess(const std::vector<std::string>& argv, std::string_view input,
                                 const ProcessOptions& optsIn, std::optional<std::chrono::milliseconds> limit) {
  ProcessOptions opts = optsIn;
  opts.in = Stdio::Pipe;
  opts.out = Stdio::Pipe;
  opts.err = Stdio::Pipe;
  QV_ASSIGN(auto child, Child::Start(argv, opts));
  // Feed input from a thread so a child that writes before reading cannot deadlock us.
  std::string in(input);
  std::jthread feeder([&] {
    (void)child->Write(in);
    child->CloseStdin();
  });
  ProcessResult res;
  int fds[2] = {child->impl_->out, child->impl_->err};
  std::string* sinks[2] = {&res.out, &res.err};
  auto deadline = limit ? std::chrono::steady_clock::now() + *limit : std::chrono::steady_clock::time_point::max();
  bool killed = false;
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd p[2];
    int np = 0;
    int which[2];
    for (int i = 0; i < 2; i++) {
      if (fds[i] >= 0) {
        p[np] = {fds[i], POLLIN, 0};
        which[np++] = i;
      }
    }
    int timeout = -1;
    if (limit) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      timeout = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    int r = ::poll(p, static_cast<nfds_t>(np), timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      child->Kill();
      killed = true;
      break;
    }
    for (int k = 0; k < np; k++) {
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = ::read(p[k].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[which[k]]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[which[k]] = -1;
      }
    }
  }
  feeder.join();
  QV_ASSIGN(res.exitCode, child->Wait());
  if (killed) return Failf("base: " + argv[0] + " did not finish in time");
  return res;
}

std::string FindProgram(std::string_view name) {
  if (name.find('/') != std::string_view::npos) {
    return ::access(std::string(name).c_str(), X_OK) == 0 ? std::string(name) : "";
  }
  const char* path = std::getenv("PATH");
  std::string_view p = path ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  while (!p.empty()) {
    auto c = p.find(':');
    std::string dir(p.substr(0, c));
    p = c == std::string_view::npos ? std::string_view() : p.substr(c + 1);
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + std::string(name);
    struct stat st;
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0) return full;
  }
  return "";
}

std::string ExecutablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

std::optional<std::string> GetEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace quorvane::base
