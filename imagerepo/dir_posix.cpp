/*
 * Implements the backend's operations with direct POSIX calls on paths formed from Root and the
 * cleaned name. Create writes and syncs a temporary file beside the target, publishes it under the
 * final name without replacing, drops the temporary name and syncs the folder; that order keeps
 * unfinished data from appearing under an object's name. Reads open a descriptor held by Fd and
 * loop over short or interrupted calls. Errno values for an absent path become ErrFileNotFound,
 * and other failures keep their system error together with the path.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "imagerepo/dir.h"
#include "internal/base/file.h"
#include "internal/base/random.h"

namespace quorvane::imagerepo {
namespace {

// An open descriptor, closed on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same number twice, and by then the number could belong to another file.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Leaves -1 behind, so the destructor skips a descriptor that the caller now closes.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// ENOTDIR means that a parent in the path is a plain file, so nothing can exist below it either.
bool missing(int err) { return err == ENOENT || err == ENOTDIR; }

base::Error osError(int err, std::string_view what, const std::string& path) {
  return base::OSError(err, std::string("repo: ") + std::string(what) + " " + path);
}

// Joins whole seconds and nanoseconds before the cast, so any loss of precision happens once, at
// the resolution of TimePoint.
TimePoint modTime(const struct stat& st) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                    std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

Status writeAll(int fd, std::span<const uint8_t> data, const std::string& path) {
  while (!data.empty()) {
    // One write may take fewer bytes than asked, so the loop goes on with the rest. The cap of 1
    // GiB per call keeps clear of systems that refuse sizes above INT_MAX; 2.5 GiB take at least
    // three calls.
    ssize_t n = ::write(fd, data.data(), std::min<size_t>(data.size(), size_t{1} << 30));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(osError(errno, "write", path));
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return base::Ok();
}

// Fills the whole buffer or fails. With 100 bytes wanted at offset 50 of a 120-byte file, the
// first pread can give 70, the next gives 0, and the answer is ErrFileShort. An empty buffer
// succeeds without a read.
Status preadAll(int fd, std::span<uint8_t> buf, int64_t offset, const std::string& path) {
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(osError(errno, "read", path));
    }
    if (n == 0) return base::Fail(ErrFileShort);
    done += static_cast<size_t>(n);
  }
  return base::Ok();
}

// The final name is an entry of the folder, not part of the file, so syncing the file alone would
// not secure the name against a power loss.
void syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Writes data into a new file at path (exclusive create) and forces it to
// the disk. The file stays on failure; the caller decides what to do.
Status writeNew(const std::string& path, std::span<const uint8_t> data) {
  // O_EXCL makes the open fail if the path exists, so data is never written into a file someone
  // else made.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    if (errno == EEXIST) return base::Fail(ErrFileExists);
    return base::Fail(osError(errno, "create", path));
  }
  QV_TRY(writeAll(fd.get(), data, path));
  if (::fsync(fd.get()) != 0) return base::Fail(osError(errno, "sync", path));
  // Closed by hand because close can report a write error, which the destructor would swallow;
  // release keeps the destructor from closing again.
  if (::close(fd.release()) != 0) return base::Fail(osError(errno, "close", path));
  return base::Ok();
}

}  // namespace

bool Dir::CanRemove() { return !NoRemove; }

namespace {
std::string pathOf(const std::string& root, const std::string& clean) { return root + "/" + clean; }
}  // namespace

Status Dir::Create(std::string_view name, std::span<const uint8_t> data) {
  QV_ASSIGN(std::string n, CleanName(name));
  std::string dst = pathOf(Root, n);
  // pathOf puts a slash after Root, so rfind finds one: "conf" gives Root, "packs/x" gives the
  // packs folder below it.
  std::string folder = dst.substr(0, dst.rfind('/'));
  if (auto s = base::MkdirAll(folder, 0700); !s) return base::Fail(s.error().Wrap("repo: create " + n));
  struct stat st;
  // Spares writing data for a name already taken. It decides nothing for a racing writer, who may
  // still take the name after this check; the publish below settles that.
  if (::lstat(dst.c_str(), &st) == 0) return base::Fail(ErrFileExists);

  // The temporary lies in the target's own folder because a hard link cannot cross file systems,
  // and its random part keeps simultaneous creates apart.
  std::string tmp = folder + "/" + std::string(kTempPrefix) + base::RandomHex(8);
  Status s = writeNew(tmp, data);
  if (!s) {
    ::unlink(tmp.c_str());
    return s;
  }
  // Never replaces: EEXIST means another writer won the name.
  int err = base::PublishNoReplace(tmp, dst, 0600);
  ::unlink(tmp.c_str());
  if (err == EEXIST) return base::Fail(ErrFileExists);
  if (err != 0) return base::Fail(osError(err, "link", dst));
  syncDir(folder);
  return base::Ok();
}

Result<std::vector<Entry>> Dir::List(std::string_view folder) {
  QV_ASSIGN(std::string n, CleanName(folder));
  std::string path = pathOf(Root, n);
  std::vector<base::FolderEntry> found;
  // Followed like Stat and ReadFile follow it.
  auto fe = base::ListFolder(path, kTempPrefix, true, found);
  if (fe.err != 0) {
    // Just a failure to open the folder may mean "no objects yet". An error later in the listing
    // is reported, so a partial list does not pass for a complete one.
    if (fe.opening && missing(fe.err)) return std::vector<Entry>{};
    return base::Fail(osError(fe.err, "list", path));
  }
  std::vector<Entry> out;
  for (auto& f : found)
    if (f.regular) out.push_back(Entry{n + "/" + f.name, f.size, f.modified});
  return out;
}

Status Dir::ReadAt(std::string_view name, std::span<uint8_t> buf, int64_t offset) {
  QV_ASSIGN(std::string n, CleanName(name));
  std::string path = pathOf(Root, n);
  if (offset < 0) return base::Fail(ErrFileShort);
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (missing(errno)) return base::Fail(ErrFileNotFound);
    return base::Fail(osError(errno, "open", path));
  }
  return preadAll(fd.get(), buf, offset, path);
}

Result<Bytes> Dir::ReadFile(std::string_view name) {
  QV_ASSIGN(std::string n, CleanName(name));
  std::string path = pathOf(Root, n);
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (missing(errno)) return base::Fail(ErrFileNotFound);
    return base::Fail(osError(errno, "open", path));
  }
  struct stat st;
  // Asked of the open descriptor, so type and size belong to the very file that is read below,
  // even if the name changes meanwhile.
  if (::fstat(fd.get(), &st) != 0) return base::Fail(osError(errno, "stat", path));
  if (!S_ISREG(st.st_mode)) return base::Fail(ErrFileNotFound);
  // One allocation of the size the file has; a file that grew meanwhile is
  // still read to its real end.
  Bytes out(static_cast<size_t>(st.st_size));
  size_t done = 0;
  for (;;) {
    uint8_t spill[4096];
    // Once the sized buffer is full, reads go to spill until one returns 0. With a size of 10 and
    // a file grown to 12, 10 bytes land in out, 2 come through spill, and done and out.size() both
    // reach 12.
    bool inBuf = done < out.size();
    uint8_t* p = inBuf ? out.data() + done : spill;
    size_t want = inBuf ? out.size() - done : sizeof spill;
    ssize_t r = ::read(fd.get(), p, want);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Fail(osError(errno, "read", path));
    }
    if (r == 0) break;
    if (!inBuf) out.insert(out.end(), spill, spill + r);
    done += static_cast<size_t>(r);
  }
  // Cuts the unused tail if the file shrank after fstat: size 10 but 6 bytes read leaves 6.
  out.resize(done);
  return out;
}

Status Dir::Remove(std::string_view name) {
  if (NoRemove) return base::Fail(ErrNotPermitted);
  QV_ASSIGN(std::string n, CleanName(name));
  std::string path = pathOf(Root, n);
  struct stat st;
  // unlink on a folder fails with a system-dependent error, so a folder is answered first as no
  // object.
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::Fail(ErrFileNotFound);
  if (::unlink(path.c_str()) != 0) {
    if (missing(errno)) return base::Fail(ErrFileNotFound);
    return base::Fail(osError(errno, "remove", path));
  }
  return base::Ok();
}

Result<Entry> Dir::Stat(std::string_view name) {
  QV_ASSIGN(std::string n, CleanName(name));
  std::string path = pathOf(Root, n);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (missing(errno)) return base::Fail(ErrFileNotFound);
    return base::Fail(osError(errno, "stat", path));
  }
  if (!S_ISREG(st.st_mode)) return base::Fail(ErrFileNotFound);
  return Entry{n, static_cast<int64_t>(st.st_size), modTime(st)};
}

}  // namespace quorvane::imagerepo
