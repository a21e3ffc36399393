/*
 * Carries the SFTP byte stream over a connected pair of local sockets. Write and ReadFull follow
 * one pattern: wait until the socket is ready or the deadline passes, move as many bytes as it
 * takes, and go round again for the rest. ChannelPair makes both ends, and each end owns and
 * closes its own descriptor.
 */
#include <cerrno>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/archive/net.h"
#include "internal/archive/sftp.h"
#include "internal/base/file.h"

namespace quorvane::archive {
namespace {

base::Error TimedOut() { return base::Error::New("sftp: the server did not answer in time"); }

// One end of a socket pair.
class FdChannel : public SftpChannel {
 public:
  explicit FdChannel(int fd) : fd_(fd) {}
  ~FdChannel() override { Close(); }

  base::Status Write(std::span<const uint8_t> data, Deadline deadline) override {
    while (!data.empty()) {
      if (fd_ < 0) return base::Failf("sftp: the channel is closed");
      if (!WaitSocket(fd_, false, true, deadline)) return base::Fail(TimedOut());
      // MSG_DONTWAIT keeps a full socket from blocking past the deadline; EAGAIN goes back to the
      // wait. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end
      // the process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return base::Fail(base::OSError(errno, "sftp: write"));
      }
      data = data.subspan(static_cast<size_t>(n));
    }
    return base::Ok();
  }

  base::Status ReadFull(std::span<uint8_t> buf, Deadline deadline) override {
    while (!buf.empty()) {
      if (fd_ < 0) return base::Failf("sftp: the channel is closed");
      if (!WaitSocket(fd_, true, false, deadline)) return base::Fail(TimedOut());
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return base::Fail(base::OSError(errno, "sftp: read"));
      }
      // Zero bytes for a non-empty buffer means that the peer closed its end.
      if (n == 0) return base::Failf("sftp: the connection ended");
      buf = buf.subspan(static_cast<size_t>(n));
    }
    return base::Ok();
  }

  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    // Marks the channel closed, so the destructor does not close a number that may be in use
    // again.
    fd_ = -1;
  }

 private:
  int fd_;
};

}  // namespace

base::Result<std::pair<std::unique_ptr<SftpChannel>, std::unique_ptr<SftpChannel>>> ChannelPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return base::Fail(base::OSError(errno, "socketpair"));
  }
  return std::make_pair(std::unique_ptr<SftpChannel>(new FdChannel(fds[0])),
                        std::unique_ptr<SftpChannel>(new FdChannel(fds[1])));
}

}  // namespace quorvane::archive
