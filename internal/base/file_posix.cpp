#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <filesystem>

#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/random.h"

namespace quorvane::base {

Error OSError(int err, std::string_view context) {
  std::string text = std::string(context) + ": " + std::strerror(err);
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return Error(ErrNotExist).WrapAs(std::move(text));
    case EEXIST:
      return Error(ErrExist).WrapAs(std::move(text));
    case EACCES:
    case EPERM:
      return Error(ErrPermission).WrapAs(std::move(text));
    default:
      return Error::New(std::move(text));
  }
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(OSError(errno, "open " + path));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(OSError(e, "read " + path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {
Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OSError(errno, "write " + path));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

void SyncDir(const std::string& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}
}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  std::filesystem::path p(path);
  std::string dir = p.parent_path().string();
  uint8_t rnd[8];
  SecureRandom(rnd);
  std::string tmp = path + "." + HexEncode(rnd) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Fail(OSError(errno, "create " + tmp));
  ::fchmod(fd, mode);
  Status s = WriteAll(fd, data, tmp);
  if (s && ::fsync(fd) != 0) s = Fail(OSError(errno, "sync " + tmp));
  if (::close(fd) != 0 && s) s = Fail(OSError(errno, "close " + tmp));
  if (s && ::rename(tmp.c_str(), path.c_str()) != 0) s = Fail(OSError(errno, "rename " + path));
  if (!s) {
    ::unlink(tmp.c_str());
    return s;
  }
  SyncDir(dir);
  return Ok();
}

namespace {
int copyExclusive(const std::string& tmp, const std::string& dst, unsigned mode) {
  int in = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return err;
  }
  int err = 0;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    const char* p = buf.data();
    size_t left = static_cast<size_t>(n);
    while (left > 0 && err == 0) {
      ssize_t w = ::write(out, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) err = errno;
      if (w > 0) {
        p += w;
        left -= static_cast<size_t>(w);
      }
    }
    if (err) break;
  }
  if (err == 0 && ::fsync(out) != 0) err = errno;
  ::close(in);
  if (::close(out) != 0 && err == 0) err = errno;
  if (err != 0) ::unlink(dst.c_str());
  return err;
}
}  // namespace

int PublishNoReplace(const std::string& tmp, const std::string& dst, unsigned mode) {
  if (::link(tmp.c_str(), dst.c_str()) == 0) return 0;
  int err = errno;
  if (err != EPERM && err != EOPNOTSUPP && err != ENOSYS && err != EMLINK) return err;
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return 0;
  err = errno;
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return err;
  return copyExclusive(tmp, dst, mode);
}

Status MkdirAll(const std::string& path, unsigned mode) {
  if (path.empty()) return Ok();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(OSError(ENOTDIR, "mkdir " + path));
  }
  std::filesystem::path p(path);
  if (p.has_parent_path() && p.parent_path() != p) {
    QV_TRY(MkdirAll(p.parent_path().string(), mode));
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Fail(OSError(errno, "mkdir " + path));
  return Ok();
}

bool PathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? t : "/tmp";
}

Result<std::string> MakeTempDir(std::string_view prefix, const std::string& parent) {
  std::string tmpl = (parent.empty() ? TempDir() : parent) + "/" + std::string(prefix) + "XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return Fail(OSError(errno, "mkdtemp " + tmpl));
  return std::string(buf.data());
}

Status RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Failf("remove " + path + ": " + ec.message());
  return Ok();
}

FolderError ListFolder(const std::string& path, std::string_view skipPrefix, bool followLinks,
                       std::vector<FolderEntry>& out) {
  out.clear();
  DIR* d = ::opendir(path.c_str());
  if (!d) return FolderError{errno, true};
  int err = 0;
  for (;;) {
    errno = 0;
    struct dirent* de = ::readdir(d);
    if (!de) {
      err = errno;
      break;
    }
    std::string_view name(de->d_name);
    if (name == "." || name == ".." || (!skipPrefix.empty() && name.starts_with(skipPrefix))) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), de->d_name, &st, followLinks ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;  // removed meanwhile
      err = errno;
      break;
    }
    auto modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    out.push_back(FolderEntry{std::string(name), static_cast<int64_t>(st.st_size), modified,
                              static_cast<uint32_t>(st.st_mode & 07777), S_ISREG(st.st_mode), S_ISDIR(st.st_mode)});
  }
  ::closedir(d);
  if (err != 0) {
    out.clear();
    return FolderError{err, false};
  }
  std::sort(out.begin(), out.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return FolderError{};
}

}  // namespace quorvane::base
