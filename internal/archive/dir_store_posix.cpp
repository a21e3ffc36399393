/*
 * Keeps a store's objects as plain files below one root folder, through POSIX calls. An operation
 * joins its store-relative path to the root, maps the result to a local path and works on that,
 * while errors name the unmapped path and carry a Windows error code where a match exists. New
 * content goes to a temporary file, which its writer syncs, closes and publishes, so the final
 * name appears only during Close. Readers and writers own their descriptors, and the store holds
 * nothing but its constant root.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/archive/dir_store.h"
#include "internal/base/random.h"
#include "internal/base/winpath.h"

namespace quorvane::archive {
namespace {

// The Windows error code that stands for an error number of this machine,
// so failures map to the same target problems as on Windows.
std::optional<uint32_t> windowsCode(int err) {
  switch (err) {
    case ENOENT:
      return wincode::kFileNotFound;
    case ENOTDIR:
      return wincode::kPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
      return wincode::kAccessDenied;
    case EROFS:
      return 19;
    case ENODEV:
    case ENXIO:
      return 21;
    case EINVAL:
      return 87;
    case ENOSPC:
    case EDQUOT:
      return 112;
    case ETIMEDOUT:
      return 121;
    case EBUSY:
      return 170;
    case EEXIST:
      return 183;
    case ENAMETOOLONG:
      return 206;
    case EIO:
      return 1117;
    case ECONNREFUSED:
      return 1225;
    case ENETUNREACH:
      return 1231;
    case EHOSTUNREACH:
      return 1232;
    // An error number without a counterpart gives no value, and osError then adds no SystemCode;
    // ENOTEMPTY from rmdir is one of these.
    default:
      return std::nullopt;
  }
}

base::Error osError(int err, std::string_view op, std::string_view path) {
  base::Error e = base::OSError(err, std::string(op) + " " + std::string(path));
  if (auto code = windowsCode(err)) return e.WithDetail(SystemCode{*code});
  return e;
}

// Where this machine keeps a Windows path. A drive or share that is not
// here fails as Windows fails for it: path not found for a drive, network
// name not found for a share.
// The code Windows gives for a drive or share that is not there: path not
// found for a drive, network name not found for a share.
SystemCode notPresent(std::string_view windowsPath) {
  // A drive's volume name has two characters ("D:"), so a longer one ("\\nas\share") marks a
  // share.
  bool unc = base::winpath::VolumeName(windowsPath).size() > 2;
  return SystemCode{unc ? wincode::kBadNetName : wincode::kPathNotFound};
}

// Where this machine keeps a Windows path; an unmapped drive or share fails
// as Windows fails for one that is not there.
Result<std::string> localPath(std::string_view op, std::string_view windowsPath) {
  auto local = base::winpath::ToLocal(windowsPath);
  if (local) return local;
  base::Error e = local.error().Wrap(std::string(op) + " " + std::string(windowsPath));
  if (!local.error().Is(base::winpath::ErrUnmapped)) return base::Fail(e);
  return base::Fail(e.WithDetail(notPresent(windowsPath)));
}

TimePoint modTime(const struct stat& st) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                    std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

FileInfo infoOf(std::string name, const struct stat& st) {
  bool dir = S_ISDIR(st.st_mode);
  return FileInfo{std::move(name), static_cast<int64_t>(st.st_size), modTime(st), dir,
                  static_cast<uint32_t>(st.st_mode & 07777) | (dir ? kModeDir : 0u)};
}

std::string lastElement(const std::string& clean) {
  auto k = clean.rfind('/');
  return k == std::string::npos ? clean : clean.substr(k + 1);
}

// Expects no trailing slash: "/srv/a" gives "/srv", "/srv" gives "/" and "a" gives ".". At the
// last two results mkdirAll stops climbing.
std::string parentOf(const std::string& local) {
  auto k = local.rfind('/');
  if (k == std::string::npos) return ".";
  if (k == 0) return "/";
  return local.substr(0, k);
}

// Forces a folder's entries to the disk, since fsync on a file does not by itself secure its name.
// Failures are ignored, as the file is already published by then.
void syncFolder(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Makes local and its missing parents, but never the folder of the drive or
// share itself (root): when that is missing, the medium is not there, and a
// backup must not land in an empty mount folder on another disk.
Status mkdirAll(const std::string& local, const std::string& root, std::string_view shown) {
  struct stat st;
  if (::stat(local.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(osError(ENOTDIR, "mkdir", shown));
  }
  // An exact comparison, so root must come without a trailing slash; an empty root matches nothing
  // and sets no limit.
  if (local == root) {
    return base::Fail(base::Error(base::ErrNotExist)
                          .WrapAs("mkdir " + std::string(shown) + ": the drive or share is not ready")
                          .WithDetail(notPresent(shown)));
  }
  // Parents come first: for root "/mnt/d" and local "/mnt/d/a/b" the calls climb to "/mnt/d/a" and
  // then "/mnt/d", which must exist, and the folders are made on the way back.
  std::string parent = parentOf(local);
  if (parent != local && parent != "/" && parent != ".") QV_TRY(mkdirAll(parent, root, shown));
  if (::mkdir(local.c_str(), 0755) != 0) {
    // Saved because the stat below can overwrite errno.
    int err = errno;
    // Another task may have made it a moment earlier.
    if (err == EEXIST && ::stat(local.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(osError(err, "mkdir", shown));
  }
  return base::Ok();
}

// Writes all of data from *done on; the error number of a failure, else 0.
int writeFd(int fd, std::span<const uint8_t> data, size_t* done) {
  while (*done < data.size()) {
    // Asks for at most 1 GiB at a time, since one write on Linux moves no more than about 2 GiB; a
    // short write goes round again.
    ssize_t n = ::write(fd, data.data() + *done, std::min<size_t>(data.size() - *done, size_t{1} << 30));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    *done += static_cast<size_t>(n);
  }
  return 0;
}

// Moves a finished temporary file onto its name without ever replacing a
// file there.
Status publish(const std::string& tmp, const std::string& dst, std::string_view shown) {
  // Two creates of one name can both pass the lstat in Create; the later one to get here fails, as
  // the name is taken by then.
  int err = base::PublishNoReplace(tmp, dst, 0644);
  if (err == 0) return base::Ok();
  return base::Fail(osError(err, "create", shown));
}

// Owns the descriptor and the temporary file until Close or destruction. fd_ is the state: 0 or
// more means open, -1 means both are given up. Destroying an unclosed writer throws its content
// away.
class dirWriter : public WriteCloser {
 public:
  dirWriter(int fd, std::string tmp, std::string dst, std::string shown)
      : fd_(fd), tmp_(std::move(tmp)), dst_(std::move(dst)), shown_(std::move(shown)) {}
  ~dirWriter() override { discard(); }

  IoResult Write(std::span<const uint8_t> data) override {
    if (fd_ < 0) return {0, base::Error::New("write " + shown_ + ": file already closed")};
    // A failed write may have left part of its data behind, so the first failure sticks: later
    // writes repeat it and Close does not publish.
    if (failed_) return {0, *failed_};
    size_t done = 0;
    if (int err = writeFd(fd_, data, &done)) {
      failed_ = osError(err, "write", shown_);
      return {done, *failed_};
    }
    return {done, std::nullopt};
  }

  Status Close() override {
    if (fd_ < 0) return base::Failf("close " + shown_ + ": file already closed");
    Status s = failed_ ? base::Fail(*failed_) : base::Ok();
    // The data must reach the disk before the name exists, or a crash could leave a published file
    // with missing content.
    if (s && ::fsync(fd_) != 0) s = base::Fail(osError(errno, "sync", shown_));
    // Cleared before close runs, so the destructor cannot close a number that another open has
    // since been given.
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && s) s = base::Fail(osError(errno, "close", shown_));
    if (s) s = publish(tmp_, dst_, shown_);
    ::unlink(tmp_.c_str());
    // Comes after the unlink, so one sync covers both the new name and the removed temporary one.
    if (s) syncFolder(parentOf(dst_));
    return s;
  }

 private:
  void discard() {
    if (fd_ < 0) return;
    ::close(std::exchange(fd_, -1));
    ::unlink(tmp_.c_str());
  }

  int fd_;
  std::string tmp_, dst_, shown_;
  std::optional<base::Error> failed_;
};

class dirFile : public ReadCloser, public ReaderAt {
 public:
  dirFile(int fd, std::string shown) : fd_(fd), shown_(std::move(shown)) {}
  ~dirFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  IoResult Read(std::span<uint8_t> buf) override {
    if (fd_ < 0) return {0, closedError()};
    // An empty buffer would make read return 0, which below means the end of the file.
    if (buf.empty()) return {};
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {0, osError(errno, "read", shown_)};
      if (n == 0) return {0, base::Error(ErrEOF)};
      return {static_cast<size_t>(n), std::nullopt};
    }
  }

  // Fills the whole buffer unless an error or the end stops it, and then returns the count so far
  // as well. With 10 bytes in the file, offset 6 and a buffer of 8, the first pread gives 4, the
  // next 0, and the result is 4 with ErrEOF.
  IoResult ReadAt(std::span<uint8_t> buf, int64_t offset) override {
    if (fd_ < 0) return {0, closedError()};
    if (offset < 0) return {0, base::Error::New("read " + shown_ + ": negative offset")};
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {done, osError(errno, "read", shown_)};
      if (n == 0) return {done, base::Error(ErrEOF)};
      done += static_cast<size_t>(n);
    }
    return {done, std::nullopt};
  }

  Status Close() override {
    if (fd_ < 0) return base::Fail(closedError());
    if (::close(std::exchange(fd_, -1)) != 0) return base::Fail(osError(errno, "close", shown_));
    return base::Ok();
  }

 private:
  base::Error closedError() const { return base::Error::New("read " + shown_ + ": file already closed"); }
  int fd_;
  std::string shown_;
};

}  // namespace

Status makeFolder(std::string_view windowsPath) {
  QV_ASSIGN(std::string local, localPath("mkdir", windowsPath));
  std::string root;
  if (std::string volume = base::winpath::VolumeName(windowsPath); !volume.empty()) {
    // Maps the bare drive or share to the folder that must already exist; trailing slashes go
    // because mkdirAll compares it with results of parentOf.
    if (auto r = base::winpath::ToLocal(volume + "\\")) root = std::move(*r);
    while (root.size() > 1 && root.back() == '/') root.pop_back();
  }
  return mkdirAll(local, root, windowsPath);
}

bool isMachinePath(std::string_view path) { return path.size() >= 1 && path[0] == '/' && !path.starts_with("//"); }

// With root "D:\Sicherung", "a/b" becomes "D:\Sicherung\a\b"; with "/srv/backup" it keeps its
// slashes and becomes "/srv/backup/a/b".
Result<std::string> dirStore::full(std::string_view rel) const {
  QV_ASSIGN(std::string clean, SafeRel(rel));
  if (isMachinePath(root)) return root + "/" + clean;
  std::replace(clean.begin(), clean.end(), '/', '\\');
  return base::winpath::Join(root, clean);
}

Status dirStore::Close() { return base::Ok(); }

Result<std::unique_ptr<WriteCloser>> dirStore::Create(std::string_view rel) {
  QV_ASSIGN(std::string path, full(rel));
  QV_ASSIGN(std::string local, localPath("open", path));
  struct stat st;
  // Refuses a taken name before any content is written for nothing; the check that decides is in
  // publish. A link whose target is missing counts as taken too.
  if (::lstat(local.c_str(), &st) == 0) return base::Fail(osError(EEXIST, "open", path));
  std::string tmp = parentOf(local) + "/" + std::string(kTempPrefix) + base::RandomHex(8);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(osError(errno, "open", path));
  return std::make_unique<dirWriter>(fd, std::move(tmp), std::move(local), std::move(path));
}

// False also covers a refused path, an unmapped drive and a stat that failed for lack of access,
// so it does not prove the name free.
bool dirStore::Exists(std::string_view rel) {
  auto path = full(rel);
  if (!path) return false;
  auto local = base::winpath::ToLocal(*path);
  struct stat st;
  return local && ::stat(local->c_str(), &st) == 0;
}

Result<std::vector<FileInfo>> dirStore::List(std::string_view rel) {
  QV_ASSIGN(std::string path, full(rel));
  QV_ASSIGN(std::string local, localPath("open", path));
  std::vector<base::FolderEntry> found;
  auto fe = base::ListFolder(local, kTempPrefix, false, found);
  if (fe.err != 0) return base::Fail(osError(fe.err, fe.opening ? "open" : "readdir", path));
  std::vector<FileInfo> out;
  out.reserve(found.size());
  for (auto& f : found)
    out.push_back(FileInfo{std::move(f.name), f.size, f.modified, f.dir, f.mode | (f.dir ? kModeDir : 0u)});
  return out;
}

Status dirStore::MkdirAll(std::string_view rel) {
  QV_ASSIGN(std::string path, full(rel));
  return makeFolder(path);
}

Result<std::unique_ptr<ReadCloser>> dirStore::Open(std::string_view rel) {
  QV_ASSIGN(std::string path, full(rel));
  QV_ASSIGN(std::string local, localPath("open", path));
  int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(osError(errno, "open", path));
  return std::make_unique<dirFile>(fd, std::move(path));
}

Status dirStore::Remove(std::string_view rel) {
  QV_ASSIGN(std::string path, full(rel));
  QV_ASSIGN(std::string local, localPath("remove", path));
  if (::unlink(local.c_str()) != 0) return base::Fail(osError(errno, "remove", path));
  return base::Ok();
}

Status dirStore::RemoveEmptyDir(std::string_view rel) {
  QV_ASSIGN(std::string path, full(rel));
  QV_ASSIGN(std::string local, localPath("remove", path));
  // rmdir refuses a folder that still has entries, including temporary files that List hides.
  if (::rmdir(local.c_str()) != 0) return base::Fail(osError(errno, "remove", path));
  return base::Ok();
}

Result<FileInfo> dirStore::Stat(std::string_view rel) {
  // The name is taken from the slash form, since path may hold backslashes, at which lastElement
  // does not split.
  QV_ASSIGN(std::string clean, SafeRel(rel));
  QV_ASSIGN(std::string path, full(clean));
  QV_ASSIGN(std::string local, localPath("stat", path));
  struct stat st;
  if (::stat(local.c_str(), &st) != 0) return base::Fail(osError(errno, "stat", path));
  return infoOf(lastElement(clean), st);
}

}  // namespace quorvane::archive
