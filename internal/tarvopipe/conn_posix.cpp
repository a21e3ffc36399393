// A pipe is a Unix domain stream socket here. Every socket is non-blocking
// and waits in poll, so deadlines hold and Shutdown wakes a waiting task.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "internal/base/file.h"
#include "internal/tarvopipe/conn.h"

namespace quorvane::tarvopipe {
namespace {

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";
// The system's pipe folder.
constexpr std::string_view kPipeFolder = "/run/quorvane-backup-qov";
// A deadline is looked at again at least this often, so an injected clock
// that moves is noticed.
constexpr auto kSlice = std::chrono::seconds(1);

// Milliseconds to wait in poll until the deadline; -1 when it has passed.
int pollWait(base::Clock& clock, base::Clock::time_point deadline) {
  auto left = deadline - clock.Now();
  if (left <= base::Clock::duration::zero()) return -1;
  auto slice = std::min<base::Clock::duration>(left, kSlice);
  // Rounds up, because 0.4 ms cut down to 0 would make poll return at once and the caller's loop
  // spin. With 5 s left the result is 1000. The -1 above must not be handed to poll, which would
  // wait without limit.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
}

// Owns the descriptor and closes it when destroyed. The clock is held by reference and has to
// outlive the connection.
class SocketConn final : public Conn {
 public:
  SocketConn(int fd, base::Clock& clock) : fd_(fd), clock_(clock) {}
  ~SocketConn() override { ::close(fd_); }

  base::Result<size_t> Read(std::span<char> buf, base::Clock::time_point deadline) override {
    for (;;) {
      // Reading comes before any look at the deadline, so bytes that are already here are
      // delivered even when it has passed.
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0 || shut_) return base::Fail(ErrClosed);
      if (errno == ECONNRESET || errno == EPIPE) return base::Fail(ErrClosed);
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        return base::Fail(base::OSError(errno, "tarvopipe: read"));
      QV_TRY(wait(POLLIN, deadline));
    }
  }

  base::Status Write(std::string_view bytes, base::Clock::time_point deadline) override {
    while (!bytes.empty()) {
      if (shut_) return base::Fail(ErrClosed);
      // The kernel may take only part: of 10 bytes it may accept 4, and the next round sends the
      // other 6. A failure can therefore leave a cut message on the stream. Without MSG_NOSIGNAL,
      // writing to a closed peer would raise SIGPIPE, which ends the process by default.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno == EPIPE || errno == ECONNRESET) return base::Fail(ErrClosed);
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        return base::Fail(base::OSError(errno, "tarvopipe: write"));
      QV_TRY(wait(POLLOUT, deadline));
    }
    return base::Ok();
  }

  void Shutdown() override {
    // The flag is set before the system call, so a task woken from poll by it finds the flag set.
    // The descriptor stays open until the destructor, so its number cannot be given to another
    // file while a task still uses it.
    shut_ = true;
    (void)::shutdown(fd_, SHUT_RDWR);
  }

  intptr_t Fd() const override { return fd_; }

 private:
  base::Status wait(short events, base::Clock::time_point deadline) {
    int ms = pollWait(clock_, deadline);
    if (ms < 0) return base::Fail(ErrDeadline);
    pollfd p{fd_, events, 0};
    // A poll that times out or is interrupted also counts as success: Read and Write try their
    // call again and come back here, where pollWait decides whether the deadline has passed.
    if (::poll(&p, 1, ms) < 0 && errno != EINTR) return base::Fail(base::OSError(errno, "tarvopipe: poll"));
    return base::Ok();
  }

  int fd_;
  base::Clock& clock_;
  std::atomic<bool> shut_{false};
};

// Waits on two descriptors, the listening socket and an eventfd that Close uses to wake it, and
// owns both. The device and inode numbers identify the socket file, since another server may have
// put its own at the same path by the time this one is destroyed.
class SocketListener final : public Listener {
 public:
  SocketListener(int fd, int wake, std::string path, dev_t dev, ino_t ino, base::Clock& clock)
      : fd_(fd), wake_(wake), path_(std::move(path)), dev_(dev), ino_(ino), clock_(clock) {}
  ~SocketListener() override {
    // Removes the socket file only while it is still the one this listener made.
    struct stat st{};
    if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_)
      (void)::unlink(path_.c_str());
    ::close(fd_);
    ::close(wake_);
  }

  base::Result<std::unique_ptr<Conn>> Accept() override {
    for (;;) {
      if (closed_) return base::Fail(ErrListenerClosed);
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::OSError(errno, "tarvopipe: poll"));
      }
      // The eventfd is never read, so once written it stays readable and wakes every task waiting
      // in Accept, not just one.
      if (closed_ || (p[1].revents & POLLIN)) return base::Fail(ErrListenerClosed);
      if (!(p[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
      // On Linux an accepted socket does not take over the listener's non-blocking mode, so the
      // flags are given again.
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c >= 0) return std::unique_ptr<Conn>(new SocketConn(c, clock_));
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) continue;  // the caller gave up before we took it
      if (e == EMFILE || e == ENFILE || e == ECONNABORTED || e == EINTR)
        return base::Fail(base::Error(ErrAcceptPassing).WrapAs(base::OSError(e, "tarvopipe: accept").Message()));
      return base::Fail(base::OSError(e, "tarvopipe: accept"));
    }
  }

  void Close() override {
    // Only the first call writes to the eventfd; later ones find the flag already set and return.
    if (closed_.exchange(true)) return;
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

 private:
  int fd_;
  int wake_;
  std::string path_;
  dev_t dev_;
  ino_t ino_;
  base::Clock& clock_;
  std::atomic<bool> closed_{false};
};

base::Result<sockaddr_un> addressOf(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The comparison keeps one byte for the closing zero, which the zeroed structure supplies: with
  // the 108 bytes of Linux the longest path is 107.
  if (path.size() >= sizeof a.sun_path) return base::Failf("tarvopipe: the pipe path is too long: " + path);
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

// Connects without waiting: 0 on success, else the error number.
int tryConnect(int fd, const sockaddr_un& a) {
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Makes the system's pipe folder when it is missing; what stands there must
// be a folder, not a link.
base::Status pipeFolder(const std::string& path) {
  std::string dir = path.substr(0, path.rfind('/'));
  // Only the standard folder is created. For another absolute path the parent must already exist,
  // or bind fails later.
  if (dir != kPipeFolder) return base::Ok();
  if (::mkdir(dir.c_str(), 0755) == 0) {
    // The umask cuts the mode given to mkdir: under 077 the folder would end up as 0700 and keep
    // other users from the sockets in it.
    if (::chmod(dir.c_str(), 0755) != 0) return base::Fail(base::OSError(errno, "tarvopipe: chmod " + dir));
    return base::Ok();
  }
  if (errno != EEXIST) return base::Fail(base::OSError(errno, "tarvopipe: mkdir " + dir));
  struct stat st{};
  // lstat does not follow links, so a link to a folder fails the test below as well.
  if (::lstat(dir.c_str(), &st) != 0) return base::Fail(base::OSError(errno, "tarvopipe: stat " + dir));
  if (!S_ISDIR(st.st_mode)) return base::Failf("tarvopipe: " + dir + " is not a folder");
  return base::Ok();
}

// Clears the way for a new socket: a live one is taken, one whose server
// is gone is removed, anything else at the path is left alone.
base::Status clearStale(const std::string& path, const sockaddr_un& a) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Ok();
    return base::Fail(base::OSError(errno, "tarvopipe: stat " + path));
  }
  if (!S_ISSOCK(st.st_mode)) return base::Failf("tarvopipe: " + path + " is there and is not a pipe");
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return base::Fail(base::OSError(errno, "tarvopipe: socket"));
  // The file alone does not tell whether a server is behind it, so a connection is tried.
  // ECONNREFUSED means that nobody listens there, and only then is the file removed. The probe is
  // non-blocking, so a full backlog answers EAGAIN and does not hold up the start.
  int e = tryConnect(probe, a);
  ::close(probe);
  // A full backlog (EAGAIN) is a server that is there, too busy to take us.
  if (e == 0 || e == EAGAIN || e == EINPROGRESS)
    return base::Fail(base::Error(ErrPipeInUse).WrapAs(std::string(ErrPipeInUse.Text()) + ": " + path));
  if (e != ECONNREFUSED) return base::Fail(base::OSError(e, "tarvopipe: connect " + path));
  // ENOENT means the file went away in the meantime, which is the result wanted here.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return base::Fail(base::OSError(errno, "tarvopipe: remove " + path));
  return base::Ok();
}

}  // namespace

base::Result<std::string> SocketPath(std::string_view name) {
  if (name.starts_with(kPipePrefix)) {
    std::string_view n = name.substr(kPipePrefix.size());
    // The length 3 is given because the set itself contains a zero byte, at which a plain literal
    // would end. So "\\.\pipe\abc" becomes abc in the pipe folder, while a name with a separator,
    // "." or ".." cannot lead out of it.
    if (n.empty() || n == "." || n == ".." || n.find_first_of(std::string_view("/\\\0", 3)) != n.npos)
      return base::Failf("tarvopipe: not a pipe name: " + std::string(name));
    return std::string(kPipeFolder) + "/" + std::string(n);
  }
  if (name.starts_with("/") && name.find('\0') == name.npos) return std::string(name);
  return base::Failf("tarvopipe: not a pipe name: " + std::string(name));
}

// The order matters: bind creates the file, chmod opens it to all users, lstat notes its identity
// for the listener's destructor, and listen comes last. Clients that connect before listen are
// refused, so none is accepted until the rest is in place.
base::Result<std::unique_ptr<Listener>> Listen(std::string_view name, base::Clock& clock) {
  QV_ASSIGN(std::string path, SocketPath(name));
  QV_ASSIGN(sockaddr_un a, addressOf(path));
  QV_TRY(pipeFolder(path));
  QV_TRY(clearStale(path, a));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Fail(base::OSError(errno, "tarvopipe: socket"));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    int e = errno;
    ::close(fd);
    // The path was free after clearStale, so something else has taken it since.
    if (e == EADDRINUSE)
      return base::Fail(base::Error(ErrPipeInUse).WrapAs(std::string(ErrPipeInUse.Text()) + ": " + path));
    return base::Fail(base::OSError(e, "tarvopipe: bind " + path));
  }
  struct stat st{};
  // For failures after bind, when the file exists and must go along with the descriptor. The error
  // number is passed by value, so unlink and close cannot overwrite it.
  auto fail = [&](int e, const std::string& what) {
    (void)::unlink(path.c_str());
    ::close(fd);
    return base::Fail(base::OSError(e, what));
  };
  // Every local user may read and write, as the default descriptor lets
  // interactive users; who they are is told by their credentials.
  if (::chmod(path.c_str(), 0666) != 0) return fail(errno, "tarvopipe: chmod " + path);
  if (::lstat(path.c_str(), &st) != 0) return fail(errno, "tarvopipe: stat " + path);
  if (::listen(fd, 64) != 0) return fail(errno, "tarvopipe: listen " + path);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail(errno, "tarvopipe: eventfd");
  return std::unique_ptr<Listener>(new SocketListener(fd, wake, path, st.st_dev, st.st_ino, clock));
}

base::Result<std::unique_ptr<Conn>> DialPipe(std::string_view name, base::Clock& clock) {
  QV_ASSIGN(std::string path, SocketPath(name));
  QV_ASSIGN(sockaddr_un a, addressOf(path));
  // Unlike the probe in clearStale, this socket blocks while connecting, so a full backlog makes
  // it wait for a place and not fail with EAGAIN. It becomes non-blocking once connected, as
  // SocketConn expects.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::OSError(errno, "tarvopipe: socket"));
  if (int e = tryConnect(fd, a); e != 0) {
    ::close(fd);
    return base::Fail(base::OSError(e, "tarvopipe: open " + path));
  }
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::OSError(e, "tarvopipe: fcntl"));
  }
  return std::unique_ptr<Conn>(new SocketConn(fd, clock));
}

}  // namespace quorvane::tarvopipe
