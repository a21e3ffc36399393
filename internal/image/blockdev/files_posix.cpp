/*
 * Carries out whole-file reads, synced writes, renames and removals with POSIX calls. The read and
 * the write open a descriptor themselves, so that links are refused at the open, and then hand it
 * to a base::File. Failures come back as errors that carry the errno and the path.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "internal/base/file.h"
#include "internal/image/blockdev/files_internal.h"

namespace quorvane::blockdev::detail {

base::Result<std::optional<base::Bytes>> readSmallFile(const std::string& path, size_t limit) {
  int fd;
  do {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the type is checked
    // afterwards.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<base::Bytes>{};
    if (errno == ELOOP) return base::Fail(base::Error(base::ErrNotRegular).WrapAs("open " + path + ": a link"));
    return base::Fail(base::OSError(errno, "open " + path));
  }
  base::File f(fd, path);
  // Asks the open descriptor, not the path, so the file checked is the one read below.
  QV_ASSIGN(auto st, f.Stat());
  if (!st.regular) return base::Fail(base::Error(base::ErrNotRegular).WrapAs("open " + path + ": not a regular file"));
  QV_ASSIGN(base::Bytes data, f.ReadAll(limit));
  return std::optional<base::Bytes>(std::move(data));
}

base::Status writeSyncedFile(const std::string& path, std::span<const uint8_t> data) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(base::OSError(errno, "create " + path));
  base::File f(fd, path);
  QV_TRY(f.WriteAll(data));
  QV_TRY(f.Sync());
  // The data is on stable storage; the close's own result adds nothing.
  (void)f.Close();
  return base::Ok();
}

base::Status renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return base::Fail(base::OSError(errno, "rename " + from));
  return base::Ok();
}

base::Status removeIfThere(const std::string& path) {
  // ENOENT counts as success, so a removal can be repeated.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(base::OSError(errno, "remove " + path));
  return base::Ok();
}

}  // namespace quorvane::blockdev::detail
