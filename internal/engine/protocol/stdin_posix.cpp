/*
 * Reads standard input by polling in 100 ms steps, so that a reader thread notices a stop request
 * even when no bytes come.
 */
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/file.h"
#include "internal/engine/protocol/protocol.h"

namespace quorvane::protocol {

namespace {
class StdinReader : public base::ByteSource {
 public:
  base::Result<size_t> Read(std::span<char> buf, std::stop_token stop) override {
    if (buf.empty()) return size_t{0};
    for (;;) {
      // A stop reads as 0 bytes, just like the end of the input; callers tell them apart by their
      // token.
      if (stop.stop_requested()) return size_t{0};
      pollfd p{0, POLLIN, 0};
      int r = ::poll(&p, 1, 100);
      if (r < 0 && errno != EINTR) return base::Fail(base::OSError(errno, "poll standard input"));
      // Timeout or interrupted poll: go round again and check the stop.
      if (r <= 0) continue;
      ssize_t n = ::read(0, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return base::Fail(base::OSError(errno, "read standard input"));
      }
      return static_cast<size_t>(n);
    }
  }
};
}  // namespace

std::unique_ptr<base::ByteSource> pollingStdin() { return std::make_unique<StdinReader>(); }

}  // namespace quorvane::protocol
