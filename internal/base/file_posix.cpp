/*
 * Implements local file access on Linux system calls, turning errno values into Errors with a
 * sentinel and, where one is mapped, a Windows code. The path-based functions let the system
 * resolve names, while LocalTree opens its root anew for each operation and reaches what lies
 * below through folder descriptors. New files are written under a temporary name first:
 * WriteFileAtomic renames over the target, whereas NewFile publishes through publishAt, which
 * refuses a taken name. The state shared between calls is the noOpenat2 flag, which selects how
 * names are looked up.
 */
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/random.h"

namespace quorvane::base {

// EISDIR shares access denied with the permission errors here, although OSError gives it another
// sentinel. A number without a counterpart yields nullopt, and OSError then attaches no code.
std::optional<uint32_t> SystemCodeOfOS(int err) {
  switch (err) {
    case ENOENT:
      return wincode::kFileNotFound;
    case ENOTDIR:
      return wincode::kPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
      return wincode::kAccessDenied;
    case EBADF:
      return wincode::kInvalidHandle;
    // A medium that refuses writes is write-protected to Windows; access
    // denied is a matter of rights there.
    case EROFS:
      return wincode::kWriteProtect;
    case ENODEV:
    case ENXIO:
      return wincode::kNotReady;
    case EINVAL:
      return wincode::kInvalidParameter;
    case ENOSPC:
    case EDQUOT:
      return wincode::kDiskFull;
    case ETIMEDOUT:
      return wincode::kSemTimeout;
    case EBUSY:
      return wincode::kBusy;
    case EEXIST:
      return wincode::kAlreadyExists;
    case ENAMETOOLONG:
      return wincode::kFilenameExcedRange;
    case EIO:
      return wincode::kIoDevice;
    case ELOOP:
      return wincode::kCantResolveFilename;
    case ECONNREFUSED:
      return wincode::kConnectionRefused;
    case ENETUNREACH:
      return wincode::kNetworkUnreachable;
    case EHOSTUNREACH:
      return wincode::kHostUnreachable;
    default:
      return std::nullopt;
  }
}

Error OSError(int err, std::string_view context) {
  std::string text = std::string(context) + ": " + std::strerror(err);
  // A placeholder, since Error has no public default constructor; each branch below replaces it.
  Error e = Error::New("");
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      // WrapAs keeps the sentinel as the cause, so Is(ErrNotExist) holds while the message shows
      // only the context and the system's text. ENOTDIR counts as missing too: a path that leads
      // through a file names nothing.
      e = Error(ErrNotExist).WrapAs(std::move(text));
      break;
    case EEXIST:
      e = Error(ErrExist).WrapAs(std::move(text));
      break;
    case EACCES:
    case EPERM:
      e = Error(ErrPermission).WrapAs(std::move(text));
      break;
    case EISDIR:
      e = Error(ErrNotRegular).WrapAs(std::move(text));
      break;
    case ELOOP:
      e = Error(ErrLink).WrapAs(std::move(text));
      break;
    default:
      e = Error::New(std::move(text));
  }
  if (auto code = SystemCodeOfOS(err)) return e.WithDetail(SystemCode{*code});
  return e;
}

namespace {

std::chrono::system_clock::time_point modTime(const struct stat& st) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

FolderEntry entryOf(std::string name, const struct stat& st) {
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, which
  // goes into the two flags. A link, FIFO or device has both flags false.
  return FolderEntry{std::move(name), static_cast<int64_t>(st.st_size), modTime(st),
                     static_cast<uint32_t>(st.st_mode & 07777), S_ISREG(st.st_mode), S_ISDIR(st.st_mode)};
}

// Closes a descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // The source is left at -1, so exactly one of the two objects closes the descriptor.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Without this test a self-move would close the descriptor and then keep its stale number.
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  // Gives up ownership: from here on the caller must close the descriptor.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Repeats a call that a signal interrupted. Any other failure returns with errno as the call left
// it, so callers must read errno before making another call.
int retryEintr(auto f) {
  for (;;) {
    int r = f();
    if (r >= 0 || errno != EINTR) return r;
  }
}

}  // namespace

// ---- File ----

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File::File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)), shown_(std::move(o.shown_)) {}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    shown_ = std::move(o.shown_);
  }
  return *this;
}

namespace {
Error closedFile(const std::string& shown) { return Error::New(shown + ": file already closed"); }
}  // namespace

Result<size_t> File::ReadUpTo(std::span<uint8_t> buf, int64_t offset) const {
  if (fd_ < 0) return Fail(closedFile(shown_));
  if (offset < 0) return Fail(OSError(EINVAL, "read " + shown_));
  size_t done = 0;
  // pread leaves the file position alone, which is what lets several tasks read one File at once.
  // Short reads are continued until the buffer is full or the file ends: with a 10-byte file, an
  // 8-byte buffer and offset 6, the first call gives 4, the second 0, and the result is 4.
  while (done < buf.size()) {
    ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OSError(errno, "read " + shown_));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

Status File::ReadAt(std::span<uint8_t> buf, int64_t offset) const {
  QV_ASSIGN(size_t n, ReadUpTo(buf, offset));
  // ReadUpTo treats an early end as success, so the count has to be compared here. The bytes
  // before the end are already in buf by then.
  if (n < buf.size()) return Fail(ErrShortFile);
  return Ok();
}

Result<size_t> File::Read(std::span<uint8_t> buf) {
  if (fd_ < 0) return Fail(closedFile(shown_));
  // This 0 looks the same as the end of the file, so a loop that reads until 0 needs a buffer that
  // is not empty.
  if (buf.empty()) return size_t{0};
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(OSError(errno, "read " + shown_));
    return static_cast<size_t>(n);
  }
}

Result<Bytes> File::ReadAll(size_t limit) const {
  if (fd_ < 0) return Fail(closedFile(shown_));
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Fail(OSError(errno, "stat " + shown_));
  // The sign is tested before the cast, which would turn a negative size into a huge one.
  // Comparing with limit here keeps an oversized file from being allocated at all.
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > limit) return Fail(Error(ErrTooLarge).Wrap(shown_));
  Bytes out(static_cast<size_t>(st.st_size));
  size_t done = 0;
  for (;;) {
    uint8_t spill[4096];
    // Once the stated size is filled, reading goes on into spill to find the real end. Normally
    // that read returns 0. If a 10-byte file grew by 5, it returns 5, which are appended, and done
    // and out.size() are both 15 again. A file stated as 0 bytes long is read through spill
    // entirely.
    bool inBuf = done < out.size();
    uint8_t* p = inBuf ? out.data() + done : spill;
    size_t want = inBuf ? out.size() - done : sizeof spill;
    ssize_t r = ::pread(fd_, p, want, static_cast<off_t>(done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(OSError(errno, "read " + shown_));
    }
    if (r == 0) break;
    if (!inBuf) {
      // Growth counts against the limit as well, and is tested before the bytes are appended.
      if (out.size() + static_cast<size_t>(r) > limit) return Fail(Error(ErrTooLarge).Wrap(shown_));
      out.insert(out.end(), spill, spill + r);
    }
    done += static_cast<size_t>(r);
  }
  // Cuts off the zeroed rest when the file shrank after fstat.
  out.resize(done);
  return out;
}

Status File::WriteAll(std::span<const uint8_t> data, size_t* written) {
  if (fd_ < 0) return Fail(closedFile(shown_));
  while (!data.empty()) {
    // One call asks for at most 1 GiB and the loop continues after it, as it does after a short
    // write; 2.5 GiB takes at least three calls.
    ssize_t n = ::write(fd_, data.data(), std::min<size_t>(data.size(), size_t{1} << 30));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OSError(errno, "write " + shown_));
    }
    data = data.subspan(static_cast<size_t>(n));
    // Added to and not set, so a caller can keep one running total over several writes and must
    // give it a starting value.
    if (written) *written += static_cast<size_t>(n);
  }
  return Ok();
}

Status File::Sync() {
  if (fd_ < 0) return Fail(closedFile(shown_));
  if (::fsync(fd_) != 0) return Fail(OSError(errno, "sync " + shown_));
  return Ok();
}

Status File::Close() {
  if (fd_ < 0) return Fail(closedFile(shown_));
  // fd_ is cleared before the result is known. Linux releases the descriptor even when close
  // reports an error, so neither a retry nor the destructor may close that number again: another
  // file could have it by then.
  if (::close(std::exchange(fd_, -1)) != 0) return Fail(OSError(errno, "close " + shown_));
  return Ok();
}

Result<FolderEntry> File::Stat() const {
  if (fd_ < 0) return Fail(closedFile(shown_));
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Fail(OSError(errno, "stat " + shown_));
  // The name stays empty because a descriptor does not tell under which name it was opened.
  return entryOf("", st);
}

Result<File> OpenFile(const std::string& path) {
  int fd = retryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return Fail(OSError(errno, "open " + path));
  return File(fd, path);
}

Result<File> CreateTempFile(const std::string& dir, std::string_view prefix, std::string* path) {
  std::string tmpl = dir + "/" + std::string(prefix) + "XXXXXX";
  // mkostemp overwrites the six X in place, so it needs a writable buffer that ends in a zero
  // byte; the final path is read back from that buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) return Fail(OSError(errno, "create temporary file in " + dir));
  *path = buf.data();
  return File(fd, *path);
}

Result<std::string> ReadFile(const std::string& path) {
  QV_ASSIGN(File f, OpenFile(path));
  std::string out;
  char buf[65536];
  // Reads to the end without asking for the size, so a file whose stated size is 0 or changes
  // meanwhile is read in full too.
  for (;;) {
    QV_ASSIGN(size_t n, f.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf), sizeof buf)));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

Status SyncDir(const std::string& dir) {
  // The parent of a bare name such as "x.txt" is empty, and WriteFileAtomic passes it on like
  // that; it means the current folder.
  std::string d = dir.empty() ? "." : dir;
  Fd fd(retryEintr([&] { return ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (fd.get() < 0) return Fail(OSError(errno, "open folder " + d));
  if (::fsync(fd.get()) != 0) return Fail(OSError(errno, "sync folder " + d));
  return Ok();
}

Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode, bool sync) {
  std::filesystem::path p(path);
  std::string dir = p.parent_path().string();
  // The temporary file sits beside the target because rename cannot cross file systems. The random
  // part keeps concurrent writers apart, and O_EXCL below refuses a name that is there already.
  std::string tmp = path + "." + RandomHex(8) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Fail(OSError(errno, "create " + tmp));
  // From here File closes the descriptor on every return. The fchmod after it is needed because
  // open reduces mode by the process's umask.
  File f(fd, tmp);
  ::fchmod(fd, mode);
  Status s = f.WriteAll(AsBytes(data));
  // Each step runs only if the one before it succeeded. The data is synced before the rename, so
  // that after a crash the final name does not stand for content that never reached the disk.
  if (s && sync) s = f.Sync();
  if (s) s = f.Close();
  if (s && ::rename(tmp.c_str(), path.c_str()) != 0) s = Fail(OSError(errno, "rename " + path));
  if (!s) {
    ::unlink(tmp.c_str());
    return s;
  }
  // The result is dropped because the rename has already happened and readers see the new version
  // either way.
  if (sync) (void)SyncDir(dir);
  return Ok();
}

namespace {

// Copies tmp to a new dst (both in the folder dirfd) with mode; the error
// number, or 0. A failed copy leaves no dst.
int copyExclusive(int dirfd, const char* tmp, const char* dst, unsigned mode) {
  Fd in(retryEintr([&] { return ::openat(dirfd, tmp, O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }));
  if (in.get() < 0) return errno;
  // O_EXCL makes a taken name fail with EEXIST. That return comes before the cleanup at the end,
  // so a file someone else put there is not removed.
  Fd out(retryEintr([&] { return ::openat(dirfd, dst, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode); }));
  if (out.get() < 0) return errno;
  int err = 0;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    const char* p = buf.data();
    size_t left = static_cast<size_t>(n);
    // write may take fewer bytes than asked, so the rest of the block is offered again until it is
    // gone or an error is set.
    while (left > 0 && err == 0) {
      ssize_t w = ::write(out.get(), p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) err = errno;
      if (w > 0) {
        p += w;
        left -= static_cast<size_t>(w);
      }
    }
    if (err) break;
  }
  if (err == 0 && ::fsync(out.get()) != 0) err = errno;
  // Taking the descriptor out of the Fd keeps its destructor from closing it a second time. An
  // error from close counts only when none came earlier, so the first cause is the one reported.
  if (::close(out.release()) != 0 && err == 0) err = errno;
  // Reached only after this call created dst itself.
  if (err != 0) ::unlinkat(dirfd, dst, 0);
  return err;
}

// PublishNoReplace within one folder (or AT_FDCWD); the error number or 0.
int publishAt(int dirfd, const char* tmp, const char* dst, unsigned mode) {
  // A hard link fails with EEXIST at a taken name, and it leaves tmp in place as a second name for
  // the caller to remove.
  if (::linkat(dirfd, tmp, dirfd, dst, 0) == 0) return 0;
  int err = errno;
  // Only errors that can mean "no hard link possible here" lead to the next method. All others,
  // EEXIST above all, are final: going on would only hide the cause.
  if (err != EPERM && err != EOPNOTSUPP && err != ENOSYS && err != EMLINK) return err;
  if (::renameat2(dirfd, tmp, dirfd, dst, RENAME_NOREPLACE) == 0) return 0;
  err = errno;
  // EINVAL is how a file system without support for RENAME_NOREPLACE answers, so it leads to the
  // copy and is not reported.
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return err;
  return copyExclusive(dirfd, tmp, dst, mode);
}

}  // namespace

Status PublishNoReplace(const std::string& tmp, const std::string& dst, unsigned mode) {
  if (int err = publishAt(AT_FDCWD, tmp.c_str(), dst.c_str(), mode)) return Fail(OSError(err, "create " + dst));
  return Ok();
}

Status MkdirAll(const std::string& path, unsigned mode) {
  if (path.empty()) return Ok();
  struct stat st;
  // stat follows links, so a link to a folder counts as the folder.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(OSError(ENOTDIR, "mkdir " + path));
  }
  std::filesystem::path p(path);
  // Parents come first. For "a/b/c" with only "a" there, the calls go down to "a", which returns
  // at once, and then "b" and "c" are made on the way back. Comparing the parent with the path
  // itself ends the recursion at the root.
  if (p.has_parent_path() && p.parent_path() != p) {
    QV_TRY(MkdirAll(p.parent_path().string(), mode));
  }
  // EEXIST is accepted because another process may have made the folder since the stat above.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Fail(OSError(errno, "mkdir " + path));
  return Ok();
}

bool PathExists(const std::string& path) {
  struct stat st;
  // lstat looks at the name itself, so a link whose target is gone still exists. Any failure, a
  // folder that may not be searched included, reads as false.
  return ::lstat(path.c_str(), &st) == 0;
}

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty is treated as unset.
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
  // Reports failure through ec instead of throwing, and a missing path sets no error. Links inside
  // the tree are removed, not followed.
  std::filesystem::remove_all(path, ec);
  if (ec) return Failf("remove " + path + ": " + ec.message());
  return Ok();
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Fail(OSError(errno, "remove " + path));
  return Ok();
}

Status RemoveEmptyDir(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return Fail(OSError(errno, "remove " + path));
  return Ok();
}

namespace {

// Lists the open folder fd (taken over) as ListFolder describes.
Result<std::vector<FolderEntry>> listFd(int fd, std::string_view skipPrefix, const std::string& shown) {
  // On success the stream owns fd and closedir closes it. On failure fd still belongs to this
  // function, which closes it after saving errno, because close may overwrite it.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    return Fail(OSError(err, "open " + shown));
  }
  std::vector<FolderEntry> out;
  int err = 0;
  for (;;) {
    // readdir returns null both at the end and on failure. Only errno tells them apart, so it has
    // to be zero before each call.
    errno = 0;
    struct dirent* de = ::readdir(d);
    if (!de) {
      err = errno;
      break;
    }
    std::string_view name(de->d_name);
    if (name == "." || name == ".." || (!skipPrefix.empty() && name.starts_with(skipPrefix))) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;  // removed meanwhile
      // Leaves the loop instead of returning, so that the stream is still closed below.
      err = errno;
      break;
    }
    out.push_back(entryOf(std::string(name), st));
  }
  ::closedir(d);
  if (err != 0) return Fail(OSError(err, "readdir " + shown));
  // Folders are read in no particular order. The comparison goes by bytes, so "B" comes before
  // "a".
  std::sort(out.begin(), out.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace

Result<std::vector<FolderEntry>> ListFolder(const std::string& path, std::string_view skipPrefix) {
  int fd = retryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return Fail(OSError(errno, "open " + path));
  return listFd(fd, skipPrefix, path);
}

bool OnSystemVolume(const std::string& localPath) {
  struct stat root {};
  if (::stat("/", &root) != 0) return false;
  // Resolves "." and ".." in the text alone, so that the walk up below moves through plain
  // parents.
  std::filesystem::path p = std::filesystem::path(localPath).lexically_normal();
  // Each step drops one element, so the walk ends at the root at the latest.
  for (;;) {
    struct stat st {};
    // Any failure moves one level up. For "/data/new/x" with only "/data" there, two attempts fail
    // and the device of "/data" decides. A relative path of which nothing exists ends up empty and
    // gives false.
    if (::stat(p.c_str(), &st) == 0) return st.st_dev == root.st_dev;
    if (!p.has_relative_path()) return false;
    p = p.parent_path();
  }
}

// ---- LocalTree ----

namespace {

// The elements of a clean relative path; false for "..".
bool splitRel(std::string_view rel, std::vector<std::string>& out) {
  out.clear();
  size_t i = 0;
  // Empty elements and "." are dropped, so "a//b/." gives "a" and "b", and an empty rel gives no
  // elements. A ".." is refused even where it would stay inside, as in "a/../b".
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    std::string_view part = rel.substr(i, j - i);
    if (part == "..") return false;
    if (!part.empty() && part != ".") out.emplace_back(part);
    i = j + 1;
  }
  return true;
}

// Joins only the first n elements, so that an error can name the folder on the way that failed.
std::string joinRel(const std::vector<std::string>& parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) {
    if (i) out.push_back('/');
    out += parts[i];
  }
  return out;
}

// Shared by the whole process. Relaxed access is enough because no other data depends on the flag:
// a task that sees it late only tries openat2 once more.
std::atomic<bool> noOpenat2{false};

// A folder open with O_NOFOLLOW fails with ENOTDIR at a link; told apart
// here, so a link reads as a link (ELOOP) as openat2 tells it.
void linkAsLoop(int dirfd, const char* name) {
  // errno is read first because fstatat may change it. Call this directly after the failed openat,
  // before anything else can overwrite the number.
  int err = errno;
  struct stat st;
  if (err == ENOTDIR && ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) err = ELOOP;
  errno = err;
}

// Opens rel below the folder dirfd without following any link on the way
// or at its end; -1 with errno set. Uses openat2 where the kernel has it,
// else one openat with O_NOFOLLOW per element.
int openBeneath(int dirfd, const std::string& rel, int flags, unsigned mode = 0) {
  // An empty path is an error to the system, so the folder itself is opened again as ".".
  if (rel.empty()) return retryEintr([&] { return ::openat(dirfd, ".", flags | O_CLOEXEC, mode); });
  if (!noOpenat2.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
    // openat2 refuses a mode without O_CREAT with EINVAL, where plain openat ignores it.
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    // EAGAIN: a rename raced the lookup; a few tries, then it is an error.
    for (int tries = 0; tries < 16; tries++) {
      long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno != ENOSYS) return -1;
      // Remembers that the kernel lacks the call, so later lookups go straight to the stepwise
      // way.
      noOpenat2.store(true, std::memory_order_relaxed);
      break;
    }
    // The loop also ends when its tries are used up; errno then still holds the last EAGAIN or
    // EINTR. Only a set flag leads on to the stepwise lookup.
    if (!noOpenat2.load(std::memory_order_relaxed)) return -1;
  }
  std::vector<std::string> parts;
  if (!splitRel(rel, parts)) {
    errno = EINVAL;
    return -1;
  }
  // The walk gets a descriptor of its own for the starting folder, because cur is closed at each
  // step and dirfd belongs to the caller.
  Fd cur(retryEintr([&] { return ::openat(dirfd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  if (cur.get() < 0) return -1;
  // Stops before the last element, which is opened at the end with the caller's flags. For "a/b/c"
  // the loop passes through "a" and "b", and "c" is opened in "b".
  for (size_t i = 0; i + 1 < parts.size(); i++) {
    Fd next(retryEintr(
        [&] { return ::openat(cur.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
    if (next.get() < 0) {
      linkAsLoop(cur.get(), parts[i].c_str());
      return -1;
    }
    struct stat st;
    if (::fstat(next.get(), &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) {
      errno = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
      return -1;
    }
    // Closes the folder just left, so only one descriptor of the walk stays open between steps.
    cur = std::move(next);
  }
  return retryEintr(
      [&] { return ::openat(cur.get(), parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode); });
}

}  // namespace

// Turning it off makes lookups try openat2 again; on a kernel without that call the first one sets
// the flag once more.
void detail::UseStepwiseLookup(bool on) { noOpenat2.store(on, std::memory_order_relaxed); }

namespace {

// Splits rel into its folder and last element.
void splitLast(std::string_view rel, std::string& dir, std::string& last) {
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  // "a/b/" gives "a" and "b", "x" gives an empty folder and "x", and an empty rel leaves both
  // empty. Callers take an empty last element to mean the root.
  size_t k = rel.rfind('/');
  if (k == std::string_view::npos) {
    dir.clear();
    last = std::string(rel);
  } else {
    dir = std::string(rel.substr(0, k));
    last = std::string(rel.substr(k + 1));
  }
}

}  // namespace

// Trailing slashes are cut so that PathOf can add exactly one, but a root of "/" keeps its own.
LocalTree::LocalTree(std::string root, std::function<std::string(std::string_view)> shown)
    : root_(std::move(root)), shown_(std::move(shown)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

std::string LocalTree::PathOf(std::string_view rel) const {
  if (rel.empty()) return root_;
  // With the root "/" and rel "x" this gives "/x", not "//x".
  return root_ + (root_ == "/" ? "" : "/") + std::string(rel);
}

std::string LocalTree::shownOf(std::string_view rel) const { return shown_ ? shown_(rel) : PathOf(rel); }

Error LocalTree::fail(int err, std::string_view op, std::string_view rel) const {
  return OSError(err, std::string(op) + " " + shownOf(rel));
}

namespace {
// The root folder, found as the system finds it (links in the root's own
// path are the user's choice).
int openRoot(const std::string& root) {
  // An O_PATH descriptor serves only as a starting point for lookups and needs no read permission
  // on the folder. It can be neither listed nor synced, which is why List and SyncDir open the
  // folder again with O_RDONLY.
  return retryEintr([&] { return ::open(root.empty() ? "." : root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
}

// Needed in front of both lookup ways: RESOLVE_BENEATH alone would accept a ".." that stays below
// the root, and the two would then differ.
bool badRel(std::string_view rel) {
  std::vector<std::string> parts;
  return !splitRel(rel, parts);
}
}  // namespace

Result<File> LocalTree::Open(std::string_view rel) const {
  if (badRel(rel)) return Fail(fail(EINVAL, "open", rel));
  Fd root(openRoot(root_));
  if (root.get() < 0) return Fail(fail(errno, "open", rel));
  // Without blocking: opening a FIFO must not wait for a writer.
  Fd fd(openBeneath(root.get(), std::string(rel), O_RDONLY | O_NONBLOCK));
  if (fd.get() < 0) return Fail(fail(errno, "open", rel));
  struct stat st;
  // The type is checked on the open descriptor, not on the name, so the answer holds for the very
  // file that is handed out.
  if (::fstat(fd.get(), &st) != 0) return Fail(fail(errno, "open", rel));
  if (!S_ISREG(st.st_mode)) {
    // A folder goes through OSError and so carries ErrNotRegular together with a Windows code;
    // other kinds get the sentinel alone.
    if (S_ISDIR(st.st_mode)) return Fail(fail(EISDIR, "open", rel));
    return Fail(Error(ErrNotRegular).Wrap("open " + shownOf(rel)));
  }
  return File(fd.release(), shownOf(rel));
}

Result<FolderEntry> LocalTree::Stat(std::string_view rel) const {
  if (badRel(rel)) return Fail(fail(EINVAL, "stat", rel));
  Fd root(openRoot(root_));
  if (root.get() < 0) return Fail(fail(errno, "stat", rel));
  std::string dir, last;
  splitLast(rel, dir, last);
  struct stat st;
  // No last element means the root itself, which is already open.
  if (last.empty()) {
    if (::fstat(root.get(), &st) != 0) return Fail(fail(errno, "stat", rel));
    return entryOf("", st);
  }
  // Only the parent is opened. The entry is then stated by name, so a link or a file without read
  // permission can be described as well.
  Fd parent(openBeneath(root.get(), dir, O_PATH | O_DIRECTORY));
  if (parent.get() < 0) return Fail(fail(errno, "stat", rel));
  if (::fstatat(parent.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(fail(errno, "stat", rel));
  return entryOf(last, st);
}

Result<std::vector<FolderEntry>> LocalTree::List(std::string_view rel, std::string_view skipPrefix) const {
  if (badRel(rel)) return Fail(fail(EINVAL, "open", rel));
  Fd root(openRoot(root_));
  if (root.get() < 0) return Fail(fail(errno, "open", rel));
  // Kept as a plain number because listFd takes it over and closes it even when it fails.
  int fd = openBeneath(root.get(), std::string(rel), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return Fail(fail(errno, "open", rel));
  return listFd(fd, skipPrefix, shownOf(rel));
}

Status LocalTree::MkdirAll(std::string_view rel, unsigned mode) const {
  std::vector<std::string> parts;
  if (!splitRel(rel, parts)) return Fail(fail(EINVAL, "mkdir", rel));
  Fd cur(openRoot(root_));
  if (cur.get() < 0) return Fail(fail(errno, "mkdir", rel));
  for (size_t i = 0; i < parts.size(); i++) {
    const char* name = parts[i].c_str();
    // Kept as a lambda because the same open is made again after mkdirat; cur and name are
    // captured by reference.
    auto step = [&] { return ::openat(cur.get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); };
    Fd next(retryEintr(step));
    if (next.get() < 0 && errno == ENOENT) {
      // Another task may make it at the same moment: EEXIST is fine.
      if (::mkdirat(cur.get(), name, mode) != 0 && errno != EEXIST) return Fail(fail(errno, "mkdir", rel));
      // Opened again whoever made the entry, so a file or link that another task put there first
      // is caught by the checks below.
      next = Fd(retryEintr(step));
    }
    if (next.get() < 0) {
      linkAsLoop(cur.get(), name);
      // Names the element that failed: with a file at "a/b", making "a/b/c" reports "a/b".
      return Fail(fail(errno, "mkdir", joinRel(parts, i + 1)));
    }
    struct stat st;
    if (::fstat(next.get(), &st) != 0) return Fail(fail(errno, "mkdir", rel));
    if (!S_ISDIR(st.st_mode)) return Fail(fail(S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR, "mkdir", joinRel(parts, i + 1)));
    cur = std::move(next);
  }
  return Ok();
}

Status LocalTree::Remove(std::string_view rel) const {
  if (badRel(rel)) return Fail(fail(EINVAL, "remove", rel));
  std::string dir, last;
  splitLast(rel, dir, last);
  // The root is never removed through its own tree.
  if (last.empty()) return Fail(fail(EISDIR, "remove", rel));
  Fd root(openRoot(root_));
  if (root.get() < 0) return Fail(fail(errno, "remove", rel));
  Fd parent(openBeneath(root.get(), dir, O_PATH | O_DIRECTORY));
  if (parent.get() < 0) return Fail(fail(errno, "remove", rel));
  // Without AT_REMOVEDIR, Linux refuses a folder with EISDIR, which OSError turns into
  // ErrNotRegular. A link is removed itself and its target stays.
  if (::unlinkat(parent.get(), last.c_str(), 0) != 0) return Fail(fail(errno, "remove", rel));
  return Ok();
}

Result<int64_t> LocalTree::RemoveStale(std::string_view rel, std::string_view tmpPrefix,
                                       std::chrono::system_clock::time_point before) const {
  // An empty prefix would match every name and so remove finished files too.
  if (tmpPrefix.empty()) return Fail(fail(EINVAL, "remove", rel));
  auto entries = List(rel);
  if (!entries) {
    if (entries.error().Is(ErrNotExist)) return int64_t{0};
    return Fail(entries.error());
  }
  int64_t removed = 0;
  for (const auto& e : *entries) {
    // A file changed exactly at before is kept. Folders and links are not regular and stay,
    // whatever their names.
    if (!e.regular || !e.name.starts_with(tmpPrefix) || e.modified >= before) continue;
    std::string name = rel.empty() ? e.name : std::string(rel) + "/" + e.name;
    if (Status s = Remove(name); !s) {
      // Another sweep or the writer itself may have removed it meanwhile.
      if (s.error().Is(ErrNotExist)) continue;
      return Fail(s.error());
    }
    removed++;
  }
  return removed;
}

Status LocalTree::RemoveEmptyDir(std::string_view rel) const {
  if (badRel(rel)) return Fail(fail(EINVAL, "remove", rel));
  std::string dir, last;
  splitLast(rel, dir, last);
  if (last.empty()) return Fail(fail(EBUSY, "remove", rel));
  Fd root(openRoot(root_));
  if (root.get() < 0) return Fail(fail(errno, "remove", rel));
  Fd parent(openBeneath(root.get(), dir, O_PATH | O_DIRECTORY));
  if (parent.get() < 0) return Fail(fail(errno, "remove", rel));
  if (::unlinkat(parent.get(), last.c_str(), AT_REMOVEDIR) != 0) return Fail(fail(errno, "remove", rel));
  return Ok();
}

Status LocalTree::SyncDir(std::string_view rel) const {
  if (badRel(rel)) return Fail(fail(EINVAL, "sync", rel));
  Fd root(openRoot(root_));
  if (root.get() < 0) return Fail(fail(errno, "sync", rel));
  Fd fd(openBeneath(root.get(), std::string(rel), O_RDONLY | O_DIRECTORY));
  if (fd.get() < 0) return Fail(fail(errno, "sync", rel));
  if (::fsync(fd.get()) != 0) return Fail(fail(errno, "sync", rel));
  return Ok();
}

Result<LocalTree::NewFile> LocalTree::Create(std::string_view rel, unsigned mode, std::string_view tmpPrefix) const {
  if (badRel(rel)) return Fail(fail(EINVAL, "create", rel));
  std::string dir, last;
  splitLast(rel, dir, last);
  if (last.empty()) return Fail(fail(EEXIST, "create", rel));
  Fd root(openRoot(root_));
  if (root.get() < 0) return Fail(fail(errno, "create", rel));
  // Opened with O_RDONLY, not O_PATH, because Commit calls fsync on this descriptor.
  Fd parent(openBeneath(root.get(), dir, O_RDONLY | O_DIRECTORY));
  if (parent.get() < 0) return Fail(fail(errno, "create", rel));
  // Anything at the name, a link too, is taken.
  struct stat st;
  // Saves writing a file that cannot be published. The name may still be taken later, so the
  // refusal that counts is the one in publishAt.
  if (::fstatat(parent.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return Fail(fail(EEXIST, "create", rel));
  std::string tmp = std::string(tmpPrefix) + RandomHex(8);
  int fd = retryEintr(
      [&] { return ::openat(parent.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode); });
  if (fd < 0) return Fail(fail(errno, "create", rel));
  std::string shown = shownOf(rel);
  // The folder's descriptor goes along, so that publishing and cleanup work in this same folder
  // even if it is renamed meanwhile.
  return NewFile(File(parent.release(), shown), File(fd, shown), std::move(tmp), std::move(last), shown, mode);
}

LocalTree::NewFile::~NewFile() { discard(); }

void LocalTree::NewFile::discard() {
  // An open dir_ marks a file that is still pending. Commit closes it and a move takes it away, so
  // in both cases the destructor removes nothing.
  if (!dir_.IsOpen()) return;
  f_ = File();
  ::unlinkat(dir_.Handle(), tmpName_.c_str(), 0);
  dir_ = File();
}

namespace {
// A new file is synced when it is committed. Its pages are sent on their
// way to the disk as each few MiB of them are written, so that the disk
// works while the file is still being filled and the sync at the end waits
// for the last few MiB only, not for all of a large file.
constexpr off_t kWritebackEvery = 8 << 20;
}  // namespace

Status LocalTree::NewFile::Write(std::span<const uint8_t> data, size_t* written) {
  // The position is taken before writing, to tell afterwards whether the write crossed a boundary.
  const off_t before = ::lseek(f_.Handle(), 0, SEEK_CUR);
  QV_TRY(f_.WriteAll(data, written));
  const off_t after = before + static_cast<off_t>(data.size());
  // True when the write passes a multiple of 8 MiB. From 7 MiB, a write of 2 MiB goes from
  // quotient 0 to 1 and starts the writeback; a further 2 MiB stays at 1 and does not. A failed
  // lseek gives -1 and skips this.
  if (before >= 0 && after / kWritebackEvery != before / kWritebackEvery) {
    // Only a start: durability still comes from the sync in Commit, so a
    // file system without it loses nothing.
    (void)::sync_file_range(f_.Handle(), 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  return Ok();
}

Status LocalTree::NewFile::Commit() {
  if (!dir_.IsOpen()) return Fail(closedFile(shown_));
  // Sync and close come before publishing, so a file whose data could not be stored never gets its
  // final name.
  Status s = f_.Sync();
  if (s) s = f_.Close();
  if (s) {
    if (int err = publishAt(dir_.Handle(), tmpName_.c_str(), dstName_.c_str(), mode_)) {
      s = Fail(OSError(err, "create " + shown_));
    }
  }
  // This cleanup runs after success too: a hard link or a copy leaves the temporary name behind.
  // After a rename it is gone, and the failing unlink is ignored.
  f_ = File();
  ::unlinkat(dir_.Handle(), tmpName_.c_str(), 0);
  // The new name reaches the disk with its folder; a failure here leaves a
  // whole file that only a crash could still lose, as before the sync.
  if (s) (void)::fsync(dir_.Handle());
  // Marks the file as finished, so the destructor does nothing more and a second Commit fails as
  // already closed.
  dir_ = File();
  return s;
}

Status AppendRecordLine(const std::string& path, std::string_view line, size_t maxSize) {
  // O_APPEND places each write at the current end, also when another process has just added to the
  // file or emptied it.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(OSError(errno, "file: record " + path));
  Status st = Ok();
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      st = Fail(OSError(errno, "file: record " + path));
      break;
    }
  }
  struct stat info {};
  // Checked under the lock, so two writers cannot both empty the file and lose a line. The size is
  // compared before writing: with maxSize 100, a file of 99 bytes still takes a line of 20, and
  // the next call starts afresh.
  if (st && ::fstat(fd, &info) == 0 && static_cast<size_t>(info.st_size) >= maxSize && ::ftruncate(fd, 0) != 0)
    st = Fail(OSError(errno, "file: record " + path));
  size_t done = 0;
  while (st && done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      st = Fail(OSError(errno, "file: record " + path));
      break;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);  // drops the lock
  return st;
}

}  // namespace quorvane::base
