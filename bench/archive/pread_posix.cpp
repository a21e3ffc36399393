/*
 * Opens the given paths once and serves reads by their index; pread takes its offset as an
 * argument, so threads can share a descriptor without moving a common file position.
 */
#include <fcntl.h>
#include <unistd.h>

#include "bench/archive/pread.h"

namespace quorvane::bench {

OpenFiles::OpenFiles(const std::vector<std::string>& paths) {
  // A failed open still takes a slot, as -1, so indexes keep matching the order of the paths.
  for (const auto& p : paths) fds_.push_back(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
}

OpenFiles::~OpenFiles() {
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

bool OpenFiles::ReadAt(size_t file, std::span<uint8_t> buf, int64_t off) {
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::pread(fds_[file], buf.data() + done, buf.size() - done, static_cast<off_t>(off + done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace quorvane::bench
