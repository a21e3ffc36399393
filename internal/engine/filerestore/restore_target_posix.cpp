// The restore destination on this machine: folders opened with O_NOFOLLOW
// one element at a time from the drive's root, files created with O_EXCL
// relative to their checked folder. An NTFS destination (an ntfs-3g mount)
// takes named streams as "file:stream" and Windows permissions through
// "system.ntfs_acl"; an ordinary folder takes small named streams as
// user extended attributes and no Windows permissions.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>

#include "internal/base/file.h"
#include "internal/base/winpath.h"
#include "internal/engine/filerestore/restore_target.h"

namespace quorvane::filerestore {

namespace {

// Bits of the Windows file attributes, which ntfs-3g hands out as the extended attribute
// system.ntfs_attrib.
constexpr uint32_t kAttrDirectory = 0x10;
constexpr uint32_t kAttrReparse = 0x400;
// The largest value an extended attribute of this system can hold.
constexpr int64_t kMaxXattr = 65536;

// An ntfs-3g mount answers this attribute with four bytes. Elsewhere the call gives -1, which does
// not match the size; the value itself is not looked at.
bool onNTFS(int fd) {
  uint32_t a = 0;
  return fgetxattr(fd, "system.ntfs_attrib", &a, sizeof a) == static_cast<ssize_t>(sizeof a);
}

// A folder that carries a reparse point, as an NTFS destination reports it.
bool reparseFolder(int fd) {
  uint32_t a = 0;
  if (fgetxattr(fd, "system.ntfs_attrib", &a, sizeof a) != static_cast<ssize_t>(sizeof a)) return false;
  // Both bits have to be set: 0x410 is a junction or another folder with a reparse point, while
  // 0x10 is a plain folder and 0x400 alone is no folder.
  return (a & (kAttrDirectory | kAttrReparse)) == (kAttrDirectory | kAttrReparse);
}

// Built on the sentinel, so that a caller can tell a link from other failures, while the text
// names the place where it was met.
base::Error linkError(const std::string& shown) {
  return base::Error(ErrLinkOnTheWay).WrapAs(shown + " is a link or junction; not written through it");
}

// Errors that mean the attribute does not fit or is not supported here. They become ErrNotHeld in
// writeStream; others, such as EIO, stay system errors.
bool notHeldErrno(int e) { return e == ENOTSUP || e == E2BIG || e == ENOSPC || e == ERANGE || e == EPERM; }

}  // namespace

// For D:\Restore\C the elements are Restore and C: shown(1) gives D:\Restore, and shown() gives
// the whole path. A count beyond the elements is cut to their number.
std::string TargetPath::shown(std::optional<size_t> n) const {
  const size_t count = n ? std::min(*n, elements.size()) : elements.size();
  std::string s = shownRoot;
  if (sep == '/' && count == 0) return "/";
  for (size_t i = 0; i < count; i++) {
    s += sep;
    s += elements[i];
  }
  // The bare root needs its separator: "D:\" is the root of the drive, "D:" alone is not.
  if (count == 0) s += sep;
  return s;
}

// One leading slash marks a local path, which is split here. Anything else, "//srv/share"
// included, has to be an absolute Windows path with a volume name.
base::Result<TargetPath> targetOf(std::string_view path) {
  TargetPath t;
  if (!path.empty() && path[0] == '/' && (path.size() < 2 || path[1] != '/')) {
    t.root = "/";
    t.sep = '/';
    size_t i = 0;
    while (i < path.size()) {
      while (i < path.size() && path[i] == '/') i++;
      size_t j = i;
      while (j < path.size() && path[j] != '/') j++;
      std::string e(path.substr(i, j - i));
      // Resolved in the text alone, so the walk in reach never gets a ".." from this branch. At
      // the root it has no effect: "/a/../../b" pushes a, takes it off, ignores the second ".."
      // and ends as b.
      if (e == "..") {
        if (!t.elements.empty()) t.elements.pop_back();
      } else if (!e.empty() && e != ".") {
        t.elements.push_back(std::move(e));
      }
      i = j;
    }
    return t;
  }
  std::string vol = base::winpath::VolumeName(path);
  if (vol.empty() || !base::winpath::IsAbs(path)) return base::Failf("restore: not an absolute path: " + std::string(path));
  // Only the volume's root is turned into a local folder. The elements below stay separate,
  // because reach has to check them one by one.
  QV_ASSIGN(t.root, base::winpath::ToLocal(vol + "\\"));
  t.shownRoot = vol;
  t.elements = base::winpath::Elements(path);
  return t;
}

TargetFile::~TargetFile() {
  // For a file given up before Close. After Close the descriptor is -1, so it is not closed twice,
  // which could hit a number already used for another file.
  if (fd_ >= 0) ::close(fd_);
}

base::Status TargetFile::Write(std::span<const uint8_t> data) {
  // The stop is looked at once per call, so a piece already begun is written to its end.
  if (stop_.stop_requested()) return base::Fail(ErrRestoreCancelled);
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::OSError(errno, "write"));
    }
    // The system may take less than it was given: of 10 bytes it may write 4, and the loop goes on
    // with the other 6.
    written += n;
    data = data.subspan(static_cast<size_t>(n));
  }
  return base::Ok();
}

// Some file systems report a failed write only when the file is closed, so a finished file has to
// go through here instead of the destructor, which drops the error.
base::Status TargetFile::Close() {
  const int fd = fd_;
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) return base::Fail(base::OSError(errno, "close"));
  return base::Ok();
}

TargetFolder::~TargetFolder() {
  if (fd_ >= 0) ::close(fd_);
}

// `at` holds the folder reached so far, and the next element is looked up relative to its
// descriptor, not by the full path. Renaming a folder already passed therefore does not change
// where the walk goes on.
base::Result<std::optional<TargetFolder>> TargetFolder::reach(const TargetPath& p, size_t count, bool create) {
  int fd = ::open(p.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::OSError(errno, "open " + p.shown(0)));
  TargetFolder at(fd, p.shown(0), onNTFS(fd));
  count = std::min(count, p.elements.size());
  for (size_t i = 0; i < count; i++) {
    const std::string& name = p.elements[i];
    const std::string shown = p.shown(i + 1);
    struct stat st {};
    if (fstatat(at.fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return base::Fail(base::OSError(errno, "stat " + shown));
      if (!create) return std::optional<TargetFolder>{};
      // EEXIST is no failure: the folder appeared after the look above, and the open below decides
      // whether it can be used.
      if (mkdirat(at.fd_, name.c_str(), 0755) != 0 && errno != EEXIST) {
        return base::Fail(base::OSError(errno, "mkdir " + shown));
      }
    } else if (S_ISLNK(st.st_mode)) {
      return base::Fail(linkError(shown));
    } else if (!S_ISDIR(st.st_mode)) {
      return base::Fail(base::Failf("restore: " + shown + " is not a folder").error());
    }
    // What fstatat saw may have been exchanged since. O_NOFOLLOW makes the open itself refuse a
    // link, which shows as ELOOP or ENOTDIR and gives the same error as a link seen earlier.
    int next = openat(at.fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      if (errno == ELOOP || errno == ENOTDIR) return base::Fail(linkError(shown));
      return base::Fail(base::OSError(errno, "open " + shown));
    }
    // The NTFS mark passes down to the folders below, and a mount that begins further down is
    // found as well.
    TargetFolder child(next, shown, at.ntfs_ || onNTFS(next));
    // A junction can look like a plain folder to fstatat, so the attributes of the opened folder
    // are checked too.
    if (child.ntfs_ && reparseFolder(next)) return base::Fail(linkError(shown));
    // The move closes the parent's descriptor, so one folder stays open however deep the path is.
    at = std::move(child);
  }
  return std::optional<TargetFolder>(std::move(at));
}

TargetFolder& TargetFolder::operator=(TargetFolder&& o) noexcept {
  // Without this check a move onto itself would close the descriptor and lose the folder.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
    shown_ = std::move(o.shown_);
    ntfs_ = o.ntfs_;
  }
  return *this;
}

TargetFolder::Kind TargetFolder::probe(const std::string& name) const {
  struct stat st {};
  // Only ENOENT means that the name is free; another error gives Other, so it is not taken for a
  // free name.
  if (fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? Kind::None : Kind::Other;
  if (S_ISLNK(st.st_mode)) return Kind::Link;
  if (S_ISREG(st.st_mode)) return Kind::File;
  if (!S_ISDIR(st.st_mode)) return Kind::Other;
  if (!ntfs_) return Kind::Folder;
  int fd = openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A folder that cannot be opened is reported as a link as well.
  if (fd < 0) return Kind::Link;
  const bool link = reparseFolder(fd);
  ::close(fd);
  return link ? Kind::Link : Kind::Folder;
}

base::Result<std::unique_ptr<TargetFile>> TargetFolder::create(const std::string& name, std::stop_token stop) const {
  // With O_EXCL a name already taken fails, even when it is a link that leads nowhere.
  int fd = openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(base::OSError(errno, "create " + shown_ + "/" + name));
  return std::make_unique<TargetFile>(fd, std::move(stop));
}

base::Status TargetFolder::remove(const std::string& name) const {
  if (unlinkat(fd_, name.c_str(), 0) != 0) return base::Fail(base::OSError(errno, "remove " + shown_ + "/" + name));
  return base::Ok();
}

base::Status TargetFolder::replace(const std::string& from, const std::string& to) const {
  // Both names are in this one folder. An existing `to` is replaced, and if it is a link, the link
  // itself is replaced and not its target.
  if (renameat(fd_, from.c_str(), fd_, to.c_str()) != 0) {
    return base::Fail(base::OSError(errno, "rename " + shown_ + "/" + from));
  }
  return base::Ok();
}

base::Status TargetFolder::setTimes(const std::string& name, base::TimePoint t) const {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec ts[2];
  ts[0].tv_sec = static_cast<time_t>(ns / 1000000000);
  ts[0].tv_nsec = static_cast<long>(ns % 1000000000);
  // Division rounds toward zero, so times before 1970 leave a negative rest, which the call does
  // not take. For -1.5 s the parts are -1 and -500000000; they become -2 and 500000000.
  if (ts[0].tv_nsec < 0) {
    ts[0].tv_nsec += 1000000000;
    ts[0].tv_sec -= 1;
  }
  ts[1] = ts[0];
  if (utimensat(fd_, name.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) return base::Fail(base::OSError(errno, "set times"));
  return base::Ok();
}

base::Status TargetFolder::writeStream(const std::string& name, const std::string& stream, int64_t size,
                                       const std::function<base::Status(ntfs::ByteSink&)>& fill,
                                       std::stop_token stop) const {
  if (ntfs_) {
    const std::string full = name + ":" + stream;
    int fd = openat(fd_, full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return base::Fail(base::OSError(errno, "create"));
    TargetFile f(fd, std::move(stop));
    QV_TRY(fill(f));
    return f.Close();
  }
  // Checked before the fill, so a stream that cannot be kept is not read into memory. Exactly
  // 65536 bytes still pass.
  if (size > kMaxXattr) return base::Fail(ErrNotHeld);
  ntfs::BytesSink buf;
  QV_TRY(fill(buf));
  // The last look at the stop before the file is touched.
  if (stop.stop_requested()) return base::Fail(ErrRestoreCancelled);
  // O_NONBLOCK keeps the open from waiting should the name be a pipe.
  int fd = openat(fd_, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::OSError(errno, "open"));
  const std::string key = "user." + stream;
  const int rc = fsetxattr(fd, key.c_str(), buf.bytes.data(), buf.bytes.size(), 0);
  // Saved at once, because the close that follows may change errno.
  const int e = errno;
  ::close(fd);
  if (rc != 0) return base::Fail(notHeldErrno(e) ? base::Error(ErrNotHeld) : base::OSError(e, "set attribute"));
  return base::Ok();
}

base::Status TargetFolder::setDescriptor(const std::string& name, std::span<const uint8_t> sd) const {
  // The caller gets ErrNotHeld before anything is opened, so the restored file stays as it is.
  if (!ntfs_) return base::Fail(ErrNotHeld);
  int fd = openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::OSError(errno, "open"));
  const int rc = fsetxattr(fd, "system.ntfs_acl", sd.data(), sd.size(), 0);
  const int e = errno;
  ::close(fd);
  if (rc != 0) return base::Fail(base::OSError(e, "set security"));
  return base::Ok();
}

}  // namespace quorvane::filerestore
