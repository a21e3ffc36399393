/*
 * Opens TCP connections and waits on sockets with poll. DialTCP looks up the host and tries its
 * addresses in turn, using WaitSocket to bound each attempt. The first that connects is returned
 * in blocking mode and is the caller's to close with CloseSocket.
 */
#include "internal/archive/net.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/base/file.h"

namespace quorvane::archive {

base::Result<int> DialTCP(const std::string& host, int port, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  std::string bare = BareHost(host);
  int rc = ::getaddrinfo(bare.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return base::Failf("dial tcp " + host + ": " + ::gai_strerror(rc));
  // Counted from after the name lookup, and shared by all addresses rather than started anew for
  // each.
  const Deadline deadline = DeadlineIn(timeout);
  std::string last = "no address";
  for (addrinfo* a = res; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    // EINPROGRESS is how a non-blocking connect normally begins; anything else rules this address
    // out.
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = std::strerror(errno);
      ::close(fd);
      continue;
    }
    if (!WaitSocket(fd, false, true, deadline)) {
      last = "i/o timeout";
      ::close(fd);
      continue;
    }
    // Writable only means that the attempt is over; SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      last = std::strerror(err);
      ::close(fd);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // libssh2 waits for the socket itself; it wants a blocking one.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    ::freeaddrinfo(res);
    return fd;
  }
  ::freeaddrinfo(res);
  return base::Failf("dial tcp " + HostPort(host, port) + ": " + last);
}

bool WaitSocket(int fd, bool read, bool write, Deadline deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::BootClock().Now());
    // A passed deadline becomes 0, one look without waiting; a negative value would make poll wait
    // without end.
    int ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
    pollfd p{fd, static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0)), 0};
    int r = ::poll(&p, 1, ms);
    if (r > 0) return true;
    if (r == 0) return false;
    // An interrupted wait starts again with the time still left. Other poll failures return true,
    // so false is kept for the deadline.
    if (errno != EINTR) return true;
  }
}

void CloseSocket(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace quorvane::archive
