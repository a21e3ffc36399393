#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "internal/base/file.h"
#include "internal/engine/starttest/host.h"
#include "internal/image/win/standin/machine.h"
#include "internal/image/win/sys.h"

namespace quorvane::starttest::host {

base::Status createExclusive(const std::string& path) {
  // O_CREAT with O_EXCL makes check and creation one step, so of two callers only one succeeds; an
  // existing link at the path fails too.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::OSError(errno, "create " + path));
  ::close(fd);
  return base::Ok();
}

std::optional<std::chrono::seconds> modifiedAge(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  // Negative when the entry's time lies ahead of the clock.
  return std::chrono::seconds(std::time(nullptr) - st.st_mtime);
}

bool isRealDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The port is given back at once, so the answer holds only for this moment. When no socket can be
// had, the port counts as taken.
bool portFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

base::Status startDetached(const std::vector<std::string>& argv, const std::string& input, const std::string& logPath) {
  int in[2];
  // Close-on-exec matters for the writing end: if the daemon inherited it, its standard input
  // would never reach the end. The copies made by dup2 don't carry the flag and survive the exec.
  if (::pipe2(in, O_CLOEXEC) != 0) return base::Fail(base::OSError(errno, "pipe"));
  // A log that can't be opened does not stop the start; the output then goes to /dev/null.
  int log = ::open(logPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Built before the fork, since allocating memory in the child of a process with several threads
  // can hang. The pointers refer to `argv`, which lives until the call returns.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t child = ::fork();
  if (child < 0) {
    // Kept before the closes, which may overwrite errno.
    int e = errno;
    ::close(in[0]);
    ::close(in[1]);
    if (log >= 0) ::close(log);
    return base::Fail(base::OSError(e, "fork"));
  }
  if (child == 0) {
    // The middle process ends at once, so the daemon belongs to nobody.
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    ::dup2(in[0], 0);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(log >= 0 ? log : null, 1);
    ::dup2(log >= 0 ? log : null, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  if (log >= 0) ::close(log);
  // Collects the middle process, which ends at once and would otherwise stay as a zombie.
  int st = 0;
  ::waitpid(child, &st, 0);
  size_t done = 0;
  // A write may take only part of the input, so the rest is sent in further rounds; an interrupted
  // write is repeated.
  while (done < input.size()) {
    ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(in[1]);
  return base::Ok();
}

base::Status mapDriveRoots() { return standin::machine::MapRoots(); }

namespace {
// Reads in chunks to the end because files in /proc report no size. No new chunk is begun from
// 65536 bytes on, so the result has at most 65535 + 4096 = 69631 bytes. Empty also stands for a
// file that can't be read.
std::string readSmall(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string out;
  char buf[4096];
  ssize_t n;
  while (out.size() < 65536 && (n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}
}  // namespace

bool processAlive(int pid) {
  if (pid <= 0) return false;
  std::string stat = readSmall("/proc/" + std::to_string(pid) + "/stat");
  // The line looks like "1234 (name) S 1 ...". The name may itself hold spaces and brackets, so
  // the last ")" is searched, and the state letter stands two characters after it.
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

// An id from an old status record may have passed to another process, so the command line decides.
// `folder` must be spelled exactly as it was at the start.
bool isDaemonOf(int pid, const std::string& folder) {
  if (!processAlive(pid)) return false;
  std::string cmd = readSmall("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  size_t at = 0;
  // Each argument ends with a zero byte, so "prog\0instant-daemon\0dir\0" gives three arguments
  // and no empty fourth.
  while (at < cmd.size()) {
    size_t z = cmd.find('\0', at);
    if (z == std::string::npos) z = cmd.size();
    args.push_back(cmd.substr(at, z - at));
    at = z + 1;
  }
  return args.size() == 3 && args[1] == "instant-daemon" && args[2] == folder;
}

int64_t selfPid() { return ::getpid(); }

void killPid(int pid) {
  // Zero and negative ids would address whole process groups.
  if (pid > 0) (void)::kill(pid, SIGKILL);
}

int64_t freeBytes(const std::string& path) {
  struct statvfs s {};
  if (::statvfs(path.c_str(), &s) != 0) return -1;
  // f_bavail leaves out blocks reserved for root and counts in units of f_frsize: 1000 blocks of
  // 4096 bytes give 4096000.
  return static_cast<int64_t>(s.f_bavail) * static_cast<int64_t>(s.f_frsize);
}

bool isRealFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

FolderLock::~FolderLock() {
  // Closing the descriptor gives up the lock. A moved-from object holds -1 and closes nothing.
  if (fd_ >= 0) ::close(fd_);
}

base::Result<FolderLock> lockFolder(const std::string& folder) {
  std::string path = folder + "/operation.lock";
  // Close-on-exec keeps a daemon started under the lock from inheriting it and holding it as long
  // as it runs.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::OSError(errno, "lock " + folder));
  // Waits without a time limit until the present holder is done.
  if (::flock(fd, LOCK_EX) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::OSError(e, "lock " + folder));
  }
  FolderLock l;
  l.fd_ = fd;
  return l;
}

std::optional<std::string> registryText(const std::string& key, const std::string& name) {
  auto v = win::sys::RegistryValue(key, name);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace quorvane::starttest::host
