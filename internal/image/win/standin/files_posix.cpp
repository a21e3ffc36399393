#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/wincode.h"
#include "internal/image/win/standin/files.h"
#include "internal/image/win/sys.h"

namespace quorvane::standin {

namespace {

template <class Byte, class Op>
bool transferAll(Op op, int fd, Byte* p, size_t n, int64_t off) {
  while (n > 0) {
    ssize_t k = op(fd, p, n, off);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
    off += k;
  }
  return true;
}

}  // namespace

bool PreadAll(int fd, void* buf, size_t n, int64_t off) {
  return transferAll(::pread, fd, static_cast<uint8_t*>(buf), n, off);
}
bool PwriteAll(int fd, const void* buf, size_t n, int64_t off) {
  return transferAll(::pwrite, fd, static_cast<const uint8_t*>(buf), n, off);
}

int64_t FdSize(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0;
  if (S_ISBLK(st.st_mode)) {
    off_t end = ::lseek(fd, 0, SEEK_END);
    return end < 0 ? 0 : end;
  }
  return st.st_size;
}

// The base library's one table; a number without a Windows counterpart is
// an invalid function, as a device that cannot do the request answers.
uint32_t LastError() { return base::SystemCodeOfOS(errno).value_or(win::kErrorInvalidFunction); }

ReadBytes ReaderOf(int fd, int64_t base) {
  return [fd, base](int64_t offset, std::span<uint8_t> into) { return PreadAll(fd, into.data(), into.size(), base + offset); };
}

}  // namespace quorvane::standin
