// One TCP connection with a deadline over the whole exchange.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "internal/base/clock.h"
#include "internal/base/file.h"
#include "internal/image/vnc/vnc.h"

namespace quorvane::vnc {

namespace {

// Deadlines are times on base::BootClock(), which never jumps with the wall clock.
using Deadline = base::Clock::time_point;

// Opens a non-blocking TCP connection to a numeric address and runs one RFB exchange over it
// against a single fixed deadline. vncCapture turns the time limit into a point in time first,
// connects, and hands the socket to a TCPStream, which owns it from then on and closes it however
// the function returns. rfbCapture then reads and writes through that stream. The wait for the
// connect and the waits inside reads and writes all go through waitFor with the same deadline, so
// no step gets a time allowance of its own.
base::Error timedOut() { return base::Error::New("vnc: the VNC server did not answer in time"); }

// Waits until fd is ready for `events` or the deadline passes.
Status waitFor(int fd, short events, Deadline deadline) {
  for (;;) {
    // The time left is worked out anew on each pass, so signals and poll timeouts do not extend
    // the deadline. Less than a millisecond counts as none. With 150 s left and a silent peer the
    // polls last 60, 60 and 30 s.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::BootClock().Now()).count();
    if (left <= 0) return base::Fail(timedOut());
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
    if (rc > 0) return base::Ok();
    if (rc < 0 && errno != EINTR) return base::Fail(base::OSError(errno, "vnc: poll"));
  }
}

class TCPStream final : public Stream {
 public:
  TCPStream(int fd, Deadline deadline) : fd_(fd), deadline_(deadline) {}
  ~TCPStream() override { ::close(fd_); }

  Status ReadFull(std::span<uint8_t> buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      QV_TRY(waitFor(fd_, POLLIN, deadline_));
      ssize_t n = ::recv(fd_, buf.data() + done, buf.size() - done, 0);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return base::Fail(base::OSError(errno, "vnc: read"));
      }
      // The loop condition keeps the request above zero bytes, so 0 means the peer closed its side
      // before the buffer was full.
      if (n == 0) return base::Failf("vnc: the VNC server closed the connection");
      done += static_cast<size_t>(n);
    }
    return base::Ok();
  }

  Status Write(std::span<const uint8_t> data) override {
    size_t done = 0;
    while (done < data.size()) {
      QV_TRY(waitFor(fd_, POLLOUT, deadline_));
      // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
      // which by default ends the process; with it the failure comes back as EPIPE.
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return base::Fail(base::OSError(errno, "vnc: write"));
      }
      done += static_cast<size_t>(n);
    }
    return base::Ok();
  }

 private:
  int fd_;
  Deadline deadline_;
};

}  // namespace

Result<Picture> vncCapture(const std::string& address, std::chrono::milliseconds limit, const std::string& password) {
  auto deadline = base::BootClock().Now() + limit;
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return base::Failf("vnc: no port in " + address);
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  // An IPv6 address needs its brackets removed for getaddrinfo: "[::1]:5900" splits at the last
  // colon into "[::1]" and "5900", and the host becomes "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) {
    return base::Failf("vnc: not a numeric address: " + address);
  }
  int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, res->ai_protocol);
  if (fd < 0) {
    int e = errno;
    ::freeaddrinfo(res);
    return base::Fail(base::OSError(e, "vnc: socket"));
  }
  int rc = ::connect(fd, res->ai_addr, res->ai_addrlen);
  ::freeaddrinfo(res);
  TCPStream s(fd, deadline);
  if (rc != 0) {
    if (errno != EINPROGRESS) return base::Fail(base::OSError(errno, "vnc: connect to " + address));
    // The socket turns writable when the connect has finished, whether it succeeded or failed;
    // SO_ERROR tells which.
    QV_TRY(waitFor(fd, POLLOUT, deadline));
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return base::Fail(base::OSError(err, "vnc: connect to " + address));
  }
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return rfbCapture(s, password);
}

}  // namespace quorvane::vnc
