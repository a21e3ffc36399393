/*
 * Does the work of TempFile and of the sweep with direct POSIX calls. Writes and reads name their
 * own position, so no shared file offset is involved and reads can run side by side. Calls
 * interrupted by a signal are repeated, and short transfers go on where they stopped.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "imagerepo/tempfile.h"
#include "internal/base/file.h"

namespace quorvane::imagerepo {

Result<std::unique_ptr<TempFile>> TempFile::Create(const std::string& dir) {
  std::string tmpl = dir + "/" + std::string(kTempFilePrefix) + "XXXXXX";
  // mkostemp replaces the six X in place, so it needs a writable, null-terminated copy; afterwards
  // buf holds the real name.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(base::OSError(errno, "repo: create temporary file in " + dir));
  return std::unique_ptr<TempFile>(new TempFile(fd, std::string(buf.data())));
}

TempFile::~TempFile() {
  ::close(fd_);
  ::unlink(path_.c_str());
}

Status TempFile::Append(std::span<const uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd_, data.data(), std::min<size_t>(data.size(), size_t{1} << 30), static_cast<off_t>(size_));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::OSError(errno, "repo: write " + path_));
    }
    // Counted piece by piece, so after a failure size_ still tells how much was written.
    size_ += static_cast<uint64_t>(n);
    data = data.subspan(static_cast<size_t>(n));
  }
  return base::Ok();
}

Status TempFile::ReadAt(std::span<uint8_t> buf, uint64_t offset) const {
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::OSError(errno, "repo: read " + path_));
    }
    // Zero bytes means the file ended before the buffer was full.
    if (n == 0) return base::Fail(ErrFileShort);
    done += static_cast<size_t>(n);
  }
  return base::Ok();
}

void sweepStaleTempFiles(const std::string& dir, std::chrono::seconds age) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const auto cutoff = std::chrono::system_clock::now() - age;
  while (struct dirent* de = ::readdir(d)) {
    std::string_view name(de->d_name);
    if (!name.starts_with(kTempFilePrefix)) continue;
    struct stat st;
    // Links are not followed, so a symbolic link with the prefix does not count as a regular file
    // and is left alone.
    if (::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    auto mod = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    if (mod < cutoff) ::unlinkat(::dirfd(d), de->d_name, 0);
  }
  ::closedir(d);
}

std::string systemTempDir() { return base::TempDir(); }

}  // namespace quorvane::imagerepo
