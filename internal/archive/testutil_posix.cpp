/*
 * Holds a loopback port, or a lowered process-wide file size limit, from constructor to
 * destructor; a socket or setrlimit call that fails in a constructor aborts the process.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>

#include "internal/archive/testutil.h"

namespace quorvane::archive::testutil {

LoopbackPort::LoopbackPort(bool listening) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 from the zeroed address lets the kernel pick a free port; getsockname reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || (listening && ::listen(fd_, 16) != 0)) {
    std::perror("loopback port");
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
}

LoopbackPort::~LoopbackPort() {
  if (fd_ >= 0) ::close(fd_);
}

FileSizeLimit::FileSizeLimit(uint64_t bytes) {
  // The default action of SIGXFSZ ends the process; ignored, the write fails with EFBIG.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit r{};
  ::getrlimit(RLIMIT_FSIZE, &r);
  saved_ = r.rlim_cur;
  // Only the soft limit drops, so the destructor can raise it again without privileges.
  r.rlim_cur = bytes;
  if (::setrlimit(RLIMIT_FSIZE, &r) != 0) {
    std::perror("file size limit");
    std::abort();
  }
}

FileSizeLimit::~FileSizeLimit() {
  rlimit r{};
  ::getrlimit(RLIMIT_FSIZE, &r);
  r.rlim_cur = saved_;
  ::setrlimit(RLIMIT_FSIZE, &r);
}

}  // namespace quorvane::archive::testutil
