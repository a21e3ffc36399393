#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/file.h"
#include "internal/console/shell/console.h"

namespace quorvane::shell {

namespace {
class FdSource : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  base::Result<size_t> Read(std::span<char> buf, std::stop_token) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return base::Fail(base::OSError(errno, "read standard input"));
    }
  }

 private:
  int fd_;
};

class TermiosEcho : public EchoOff {
 public:
  TermiosEcho(int fd, const termios& old) : fd_(fd), old_(old) {}
  ~TermiosEcho() override { ::tcsetattr(fd_, TCSANOW, &old_); }

 private:
  int fd_;
  termios old_;
};
}  // namespace

// A terminal here speaks the locale's encoding; there are no code pages.
void consoleUTF8() {}

std::unique_ptr<ByteSource> stdinSource() { return std::make_unique<FdSource>(0); }

std::unique_ptr<EchoOff> hideEcho(int fd) {
  termios old{};
  // Not a terminal: read as it is. TCSANOW keeps input typed ahead.
  if (::tcgetattr(fd, &old) != 0) return nullptr;
  termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) return nullptr;
  return std::make_unique<TermiosEcho>(fd, old);
}

std::unique_ptr<EchoOff> hideStdinEcho() { return hideEcho(0); }

}  // namespace quorvane::shell
