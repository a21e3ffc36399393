/*
 * Builds each line from buffered bytes and reads the source again only when the buffer is used up:
 * "a" then "b\nc" gives "ab\n" and keeps "c".
 */
#include "internal/base/lines.h"

#include <cstring>

namespace quorvane::base {

std::string LineReader::ReadLine(std::stop_token stop) {
  std::string line;
  for (;;) {
    if (start_ < end_) {
      const char* from = buf_.data() + start_;
      const void* nl = std::memchr(from, '\n', end_ - start_);
      size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - from) + 1 : end_ - start_;
      line.append(from, take);
      start_ += take;
      if (nl) return line;
    }
    if (ended_) return line;
    auto n = src_->Read(buf_, stop);
    // A read error ends the input just as 0 does; the error itself is dropped.
    if (!n || *n == 0) {
      ended_ = true;
      return line;
    }
    start_ = 0;
    end_ = *n;
  }
}

}  // namespace quorvane::base
