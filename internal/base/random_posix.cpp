#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "internal/base/encoding.h"
#include "internal/base/random.h"

namespace quorvane::base {

void SecureRandom(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
}

std::string RandomHex(size_t n) {
  std::vector<uint8_t> b(n);
  SecureRandom(b);
  return HexEncode(b);
}

}  // namespace quorvane::base
