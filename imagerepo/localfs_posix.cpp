/*
 * Does the same small file work with POSIX calls. A write goes to a temporary neighbour and is
 * renamed over the target, so a reader sees the old file or the new one, not a part.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "imagerepo/localfs.h"
#include "internal/base/file.h"
#include "internal/base/random.h"

namespace quorvane::imagerepo {

std::string localJoin(const std::string& dir, std::string_view slashName) {
  if (dir.empty()) return std::string(slashName);
  std::string out = dir;
  if (out.back() != '/') out.push_back('/');
  out.append(slashName);
  return out;
}

base::Result<std::vector<std::string>> localFiles(const std::string& dir) {
  std::vector<base::FolderEntry> found;
  auto fe = base::ListFolder(dir, "", false, found);
  std::vector<std::string> out;
  if (fe.err != 0) {
    // Only a failure to open the folder counts as "no files"; an error while reading its entries
    // would otherwise pass for a shorter list.
    if (fe.opening && (fe.err == ENOENT || fe.err == ENOTDIR)) return out;
    return base::Fail(base::OSError(fe.err, "open folder " + dir));
  }
  for (auto& f : found)
    if (f.regular) out.push_back(std::move(f.name));
  return out;
}

base::Result<base::Bytes> readLocal(const std::string& path) {
  QV_ASSIGN(std::string s, base::ReadFile(path));
  return base::Bytes(s.begin(), s.end());
}

base::Status writeLocal(const std::string& path, std::span<const uint8_t> data) {
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) QV_TRY(makeLocalDir(path.substr(0, slash)));
  // The random part keeps concurrent writers apart, and the same folder keeps the rename within
  // one file system.
  std::string tmp = path + "." + base::RandomHex(8) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::OSError(errno, "create " + tmp));
  size_t done = 0;
  while (done < data.size()) {
    // A write may take fewer bytes than asked, so the loop goes on from done; an interrupted call
    // is repeated.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close and unlink may overwrite errno.
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::Fail(base::OSError(err, "write " + tmp));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so the rename waits for it.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::OSError(err, "close " + tmp));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::OSError(err, "rename " + path));
  }
  return base::Ok();
}

bool removeLocal(const std::string& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

void removeLocalDirIfEmpty(const std::string& dir) { (void)::rmdir(dir.c_str()); }

base::Status makeLocalDir(const std::string& dir) { return base::MkdirAll(dir, 0700); }

}  // namespace quorvane::imagerepo
