/*
 * Probes a host by opening a TCP connection and closing it again without sending anything.
 * reachable resolves the name and hands the addresses one by one to connectBy, all under one
 * deadline, until one connects.
 */
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "internal/archive/net.h"
#include "internal/base/clock.h"
#include "internal/console/due/reachability.h"

namespace quorvane::due {

namespace {
bool connectBy(const addrinfo* ai, archive::Deadline deadline) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS && archive::WaitSocket(fd, false, true, deadline)) {
    int err = 0;
    socklen_t len = sizeof err;
    // Writable only means the attempt has ended. A refused connection wakes the wait too, and
    // SO_ERROR tells the two apart.
    ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  archive::CloseSocket(fd);
  return ok;
}
}  // namespace

bool reachable(std::string_view host, std::string_view port) {
  // Set before the name lookup, so time spent there is taken from the connects.
  auto deadline = archive::DeadlineIn(std::chrono::seconds(3));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list an address once per type, which would use up the
  // eight tries.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string h(host), p(port);
  if (::getaddrinfo(h.c_str(), p.c_str(), &hints, &res) != 0 || !res) return false;
  bool ok = false;
  int tried = 0;
  // A name with many addresses shares the one time limit; a handful is
  // plenty.
  for (addrinfo* ai = res; ai && !ok && tried < 8; ai = ai->ai_next, tried++) {
    if (base::BootClock().Now() >= deadline) break;
    ok = connectBy(ai, deadline);
  }
  ::freeaddrinfo(res);
  return ok;
}

}  // namespace quorvane::due
