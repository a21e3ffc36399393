/*
 * Wraps blocking TCP sockets as the connections and listeners the target works with. ListenTCP and
 * DialTCP both turn a numeric address into a close-on-exec socket and hand the descriptor to an
 * object that owns it until its destructor runs. Shutdown and Close do not close that descriptor:
 * they set an atomic flag and then shut the socket down, which wakes a blocked call. The woken
 * call looks at the flag to tell a local end from a network error.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "internal/base/file.h"
#include "internal/image/blockdev/net.h"

namespace quorvane::blockdev {
namespace {

base::Error netError(int err, std::string_view what) { return base::OSError(err, what); }

class PosixConn final : public Conn {
 public:
  // Takes ownership of fd. TCP_NODELAY sends small writes at once; its result is ignored because
  // the connection also works without it.
  explicit PosixConn(int fd) : fd_(fd) {
    int one = 1;
    (void)::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~PosixConn() override { ::close(fd_); }

  base::Status ReadFull(std::span<uint8_t> buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = ::recv(fd_, buf.data() + done, buf.size() - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        // The flag comes before errno, so a read broken by a local Shutdown reports the same
        // ErrConnClosed as a peer's close.
        if (shut_) return base::Fail(ErrConnClosed);
        return base::Fail(netError(errno, "iscsi: read"));
      }
      // The loop never asks for zero bytes, so 0 can only mean that the stream ended, even if part
      // of buf is already filled.
      if (n == 0) return base::Fail(ErrConnClosed);
      done += static_cast<size_t>(n);
    }
    return base::Ok();
  }

  base::Status Write(std::initializer_list<std::span<const uint8_t>> parts) override {
    std::vector<iovec> iov;
    iov.reserve(parts.size());
    for (auto p : parts) {
      // Empty parts are dropped; if nothing remains, the loop is skipped and the write succeeds
      // without a system call.
      if (!p.empty()) iov.push_back({const_cast<uint8_t*>(p.data()), p.size()});
    }
    size_t i = 0;
    while (i < iov.size()) {
      msghdr msg{};
      msg.msg_iov = iov.data() + i;
      msg.msg_iovlen = iov.size() - i;
      // Without MSG_NOSIGNAL a write to a broken connection would raise SIGPIPE, which ends the
      // process by default.
      ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (shut_) return base::Fail(ErrConnClosed);
        return base::Fail(netError(errno, "iscsi: write"));
      }
      // sendmsg may take only part of the data. With parts of 48 and 512 bytes and n = 100, the
      // first is passed over (left = 52), and the second then starts 52 bytes in with 460 to go.
      auto left = static_cast<size_t>(n);
      while (i < iov.size() && left >= iov[i].iov_len) left -= iov[i++].iov_len;
      if (i < iov.size()) {
        iov[i].iov_base = static_cast<uint8_t*>(iov[i].iov_base) + left;
        iov[i].iov_len -= left;
      }
    }
    return base::Ok();
  }

  void Shutdown() override {
    // Set before the shutdown, so that a call woken by it already sees the flag.
    shut_ = true;
    (void)::shutdown(fd_, SHUT_RDWR);
  }

  std::string LocalAddress() const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
    char host[NI_MAXHOST], port[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, port, sizeof port,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0)
      return "";
    if (ss.ss_family == AF_INET6) return std::string("[") + host + "]:" + port;
    return std::string(host) + ":" + port;
  }

 private:
  int fd_;
  std::atomic<bool> shut_{false};
};

class PosixListener final : public Listener {
 public:
  PosixListener(int fd, int port) : fd_(fd), port_(port) {}
  ~PosixListener() override { ::close(fd_); }

  base::Result<std::unique_ptr<Conn>> Accept() override {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) return std::unique_ptr<Conn>(new PosixConn(c));
      // ECONNABORTED concerns one peer that gave up before it was accepted, so the listener
      // carries on.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (closed_) return base::Fail(base::Error::New("iscsi: the listener is closed"));
      return base::Fail(netError(errno, "iscsi: accept"));
    }
  }

  // Only the first caller shuts the socket down; later ones get Ok. ENOTCONN is not counted as a
  // failure.
  base::Status Close() override {
    if (closed_.exchange(true)) return base::Ok();
    // Wakes a task blocked in accept; the handle goes with the object.
    if (::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN) return base::Fail(netError(errno, "iscsi: close"));
    return base::Ok();
  }

  int Port() const override { return port_; }

 private:
  int fd_;
  int port_;
  std::atomic<bool> closed_{false};
};

// On success the caller owns the list and must release it with freeaddrinfo. The numeric flags
// rule out any name lookup.
base::Result<addrinfo*> resolve(const std::string& host, int port, bool passive) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  addrinfo* res = nullptr;
  std::string p = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), p.c_str(), &hints, &res);
  if (rc != 0 || !res) return base::Fail(base::Error::New("iscsi: not a numeric address: " + host));
  return res;
}

}  // namespace

base::Result<std::unique_ptr<Listener>> ListenTCP(const std::string& host, int port) {
  QV_ASSIGN(addrinfo * res, resolve(host, port, true));
  int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
  if (fd < 0) {
    // Saved first, because the cleanup calls may change errno.
    int e = errno;
    ::freeaddrinfo(res);
    return base::Fail(netError(e, "iscsi: socket"));
  }
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
    int e = errno;
    ::freeaddrinfo(res);
    ::close(fd);
    return base::Fail(netError(e, "iscsi: listen on " + host + ":" + std::to_string(port)));
  }
  ::freeaddrinfo(res);
  // With port 0 the system picks the port, so the real one is read back from the socket for
  // Port().
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  int bound = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return std::unique_ptr<Listener>(new PosixListener(fd, bound));
}

base::Result<std::unique_ptr<Conn>> DialTCP(const std::string& host, int port) {
  QV_ASSIGN(addrinfo * res, resolve(host, port, false));
  int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
  // Either call can fail here, so the descriptor is closed below only if socket() had produced
  // one.
  if (fd < 0 || ::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    int e = errno;
    ::freeaddrinfo(res);
    if (fd >= 0) ::close(fd);
    return base::Fail(netError(e, "iscsi: connect to " + host + ":" + std::to_string(port)));
  }
  ::freeaddrinfo(res);
  return std::unique_ptr<Conn>(new PosixConn(fd));
}

}  // namespace quorvane::blockdev
