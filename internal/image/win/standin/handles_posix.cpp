/*
 * Opens disk, volume, shadow-copy and file paths as descriptors on image files and keeps the open
 * objects in a process-wide table. OpenPath builds an Obj, AddHandle files it under a number,
 * Lookup lends a shared reference and CloseHandle drops the table's own. One mutex, handlesMu,
 * guards the table and the sets of locked and dismounted volumes, which are keyed by upper-case
 * GUID path. Separately, flocks on the images keep writes and exclusive holders apart.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>

#include <fmt/format.h>

#include "internal/base/encoding.h"
#include "internal/base/strings.h"
#include "internal/image/win/standin/files.h"
#include "internal/image/win/standin/handles.h"
#include "internal/image/win/standin/ntfsdev.h"
#include "internal/image/win/standin/shadow.h"

namespace quorvane::standin {

using namespace win;

// Runs when the last shared reference goes, which may be after CloseHandle, so a call still at
// work keeps its descriptors open.
Obj::~Obj() {
  if (fd >= 0) ::close(fd);
  if (directFd >= 0) ::close(directFd);
}

void ChangeShadowAfterRead(const Obj& o, int64_t offset, int64_t length) {
  static std::mutex mu;
  static std::set<std::pair<std::string, int64_t>> done;
  for (const auto& c : o.changes) {
    auto bytes = base::HexDecode(c.hex);
    // The read must cover the whole change: 4 bytes at offset 100 need a read that starts at or
    // before 100 and ends at or after 104.
    if (!bytes || bytes->empty() || c.offset < offset || c.offset + int64_t(bytes->size()) > offset + length) continue;
    std::lock_guard lock(mu);
    // The key is the copy's path and the offset, and it is recorded before the file is opened, so
    // a failed open is not tried again.
    if (!done.insert({o.copy, c.offset}).second) continue;
    // Opened anew for writing, because OpenPath gives a shadow copy a read-only descriptor.
    int fd = ::open(o.copy.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) continue;
    (void)PwriteAll(fd, bytes->data(), bytes->size(), c.offset);
    ::close(fd);
  }
}

void LogShadowRead(const Obj& o, int64_t offset, int64_t length) {
  // One write per line on an O_APPEND file: lines of parallel reads never mix.
  int fd = ::open(o.readLog.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  // A log that cannot be opened is passed over, so that a read never fails because of it.
  if (fd < 0) return;
  std::string line = fmt::format("{} {}\n", offset, length);
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

namespace {

std::mutex handlesMu;
std::map<sys::Handle, std::shared_ptr<Obj>> handles;
// Numbers only count up, so a closed handle does not turn into a newly opened object.
sys::Handle nextHandle = 0x100;
std::set<std::string> lockedVolumes;  // GUID paths locked in this process
// Several handles may dismount one volume, and it counts as dismounted until the last of them
// closes; a plain set would forget it at the first close.
std::multiset<std::string> dismountedVolumes;  // GUID paths dismounted, once per handle

// The sector size of a disk of the machine (512 when it is not there).
int64_t sectorOfDisk(const State& st, int disk) {
  for (const auto& d : st.disks)
    if (d.spec.number == disk) return SectorOf(d.spec);
  return 512;
}

}  // namespace

std::shared_ptr<Obj> Lookup(sys::Handle h) {
  std::lock_guard lk(handlesMu);
  auto it = handles.find(h);
  return it == handles.end() ? nullptr : it->second;
}

sys::Handle AddHandle(std::shared_ptr<Obj> o) {
  std::lock_guard lk(handlesMu);
  sys::Handle h = nextHandle++;
  handles[h] = std::move(o);
  return h;
}

void CloseHandle(sys::Handle h) {
  // Declared outside the guarded block so that a last reference, and with it the descriptors, is
  // let go after handlesMu is free.
  std::shared_ptr<Obj> o;
  {
    std::lock_guard lk(handlesMu);
    auto it = handles.find(h);
    if (it == handles.end()) return;
    o = std::move(it->second);
    handles.erase(it);
    if (o->locked) lockedVolumes.erase(Upper(o->vol.guidPath));
    if (o->dismounted) {
      // Erases one entry by iterator; erasing by key would also remove the entries of other
      // handles.
      auto d = dismountedVolumes.find(Upper(o->vol.guidPath));
      if (d != dismountedVolumes.end()) dismountedVolumes.erase(d);
    }
  }
}

uint32_t DismountVolume(Obj& o) {
  if (o.kind != Kind::Volume) return kErrorInvalidFunction;
  std::lock_guard lk(handlesMu);
  // A repeated dismount through one handle adds no second entry, because CloseHandle takes away
  // just one.
  if (!o.dismounted) dismountedVolumes.insert(Upper(o.vol.guidPath));
  o.dismounted = true;
  return 0;
}

bool VolumeHeld(const std::string& guidPath) {
  std::lock_guard lk(handlesMu);
  std::string key = Upper(guidPath);
  return lockedVolumes.count(key) > 0 || dismountedVolumes.count(key) > 0;
}

uint32_t LockVolume(Obj& o) {
  if (o.kind != Kind::Volume) return kErrorInvalidFunction;
  if (o.vol.inUse) return kErrorAccessDenied;
  std::lock_guard lk(handlesMu);
  std::string key = Upper(o.vol.guidPath);
  // A repeat by the holder succeeds. This test must come before the set lookup, which would find
  // the handle's own entry and refuse.
  if (o.locked) return 0;
  if (lockedVolumes.count(key)) return kErrorAccessDenied;
  lockedVolumes.insert(key);
  o.locked = true;
  return 0;
}

uint32_t UnlockVolume(Obj& o) {
  std::lock_guard lk(handlesMu);
  // No check of the kind is needed: LockVolume sets the flag on volumes only.
  if (!o.locked) return kErrorNotSupported;
  lockedVolumes.erase(Upper(o.vol.guidPath));
  o.locked = false;
  return 0;
}

namespace {
void flockOf(int fd, int op) {
  // A signal can cut the wait short; without the retry the caller would go on without the lock.
  while (::flock(fd, op) != 0 && errno == EINTR) {
  }
}
}  // namespace

ImageLock::ImageLock(const std::string& image, bool exclusive) {
  // A flock belongs to one open of the file, so this separate open also conflicts with locks that
  // other descriptors of the same process hold. The destructor's close releases it.
  fd_ = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ >= 0) flockOf(fd_, exclusive ? LOCK_EX : LOCK_SH);
}

ImageLock::~ImageLock() {
  if (fd_ >= 0) ::close(fd_);
}

WriteHold::WriteHold(Obj& o) : o_(o) {
  std::lock_guard lk(o_.writeMu);
  // writeMu stays held while the flock waits, so a second writer cannot start before the first has
  // the lock.
  if (o_.writesUnderWay++ == 0) flockOf(o_.fd, LOCK_SH);
}

WriteHold::~WriteHold() {
  std::lock_guard lk(o_.writeMu);
  // flock does not count its holders; unlocking before the last writer is done would strip the
  // lock from those still writing.
  if (--o_.writesUnderWay == 0) flockOf(o_.fd, LOCK_UN);
}

namespace {

// Opens a disk's or volume's image. Without buffering, transfers get a
// descriptor of their own opened with O_DIRECT, so a read comes from the
// device below the page cache. A file system without direct I/O (tmpfs)
// keeps nothing below its cache: there the plain descriptor serves.
base::Status openImage(Obj& obj, const std::string& image, int oflags, uint32_t flags) {
  obj.fd = ::open(image.c_str(), oflags);
  if (obj.fd < 0) return base::Fail(SysError(LastError()));
  if (flags & sys::kFlagNoBuffering) {
    obj.directFd = ::open(image.c_str(), oflags | O_DIRECT);
    // EINVAL is the answer of a file system without O_DIRECT, and directFd then stays -1. After
    // any other error the Obj destructor closes the fd already opened.
    if (obj.directFd < 0 && errno != EINVAL) return base::Fail(SysError(LastError()));
  }
  return base::Ok();
}

}  // namespace

base::Result<std::shared_ptr<Obj>> OpenPath(std::string_view path, uint32_t access, uint32_t flags) {
  QV_ASSIGN(auto st, LoadState());
  bool write = (access & sys::kGenericWrite) != 0;
  int oflags = (write ? O_RDWR : O_RDONLY) | O_CLOEXEC;
  auto obj = std::make_shared<Obj>();
  obj->write = write;
  // Prefixes are compared in upper case, but names are cut from path itself, so they keep their
  // case.
  std::string up = Upper(path);

  if (up.starts_with("\\\\.\\PHYSICALDRIVE")) {
    std::string num(path.substr(17));
    // At most nine digits are let through, so stoi can neither throw nor overflow an int.
    if (num.empty() || num.size() > 9 || !std::all_of(num.begin(), num.end(), ::isdigit))
      return base::Fail(SysError(kErrorFileNotFound));
    int n = std::stoi(num);
    for (const auto& d : st.disks) {
      if (d.spec.number != n) continue;
      obj->kind = Kind::Disk;
      obj->disk = d;
      QV_TRY(openImage(*obj, d.spec.image, oflags, flags));
      obj->length = FdSize(obj->fd);
      obj->disk.size = obj->length;
      obj->sector = SectorOf(d.spec);
      for (const auto& v : st.volumes)
        if (v.disk == n) obj->diskVolumes.push_back(v);
      return obj;
    }
    return base::Fail(SysError(kErrorFileNotFound));
  }

  if (up.starts_with("\\\\?\\GLOBALROOT\\DEVICE\\HARDDISKVOLUMESHADOWCOPY")) {
    std::string_view rest = path.substr(std::string_view("\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy").size());
    // The device itself, or a file or folder on the copy's volume.
    size_t cut = rest.find('\\');
    std::string num(rest.substr(0, cut));
    std::string inner(cut == std::string_view::npos ? "" : rest.substr(cut + 1));
    // A backslash after the number makes the path a folder or file: "...ShadowCopy3" is the
    // device, "...ShadowCopy3\" the root folder of its volume.
    bool file = cut != std::string_view::npos;
    for (const auto& s : shadow::List(st.m.shadowDir)) {
      if (std::to_string(s.device) != num) continue;
      if (write) return base::Fail(SysError(kErrorAccessDenied));
      obj->kind = file ? Kind::File : Kind::Shadow;
      obj->vol = s.vol;
      obj->vol.journal = s.journal;
      // The device itself reads without the cache when asked, as a backup
      // of the whole copy does; files on the copy always go through it.
      QV_TRY(openImage(*obj, s.image, O_RDONLY | O_CLOEXEC, file ? 0 : flags));
      obj->length = s.vol.length;
      obj->copy = s.image;
      obj->readLog = st.m.readLog;
      for (const auto& c : st.m.shadowChanges) {
        if (base::AsciiLower(s.vol.guidPath).find(base::AsciiLower(c.volume)) != std::string::npos) obj->changes.push_back(c);
      }
      obj->sector = sectorOfDisk(st, s.vol.disk);
      if (file) {
        while (!inner.empty() && inner.back() == '\\') inner.pop_back();
        if ((flags & sys::kFlagBackupSemantics) == 0 && inner.empty()) return base::Fail(SysError(kErrorAccessDenied));
        std::replace(inner.begin(), inner.end(), '\\', '/');
        obj->inner = "/" + inner;
        if (!ntfsdev::HasPath({obj->fd, obj->base, obj->length}, obj->inner))
          return base::Fail(SysError(kErrorFileNotFound));
      }
      return obj;
    }
    return base::Fail(SysError(kErrorFileNotFound));
  }

  // A volume device: its GUID path without the backslash, or \\.\C:.
  const VolumeRec* vol = nullptr;
  std::string inner;
  // With a backslash at its end a GUID path means the volume's root folder, and goes to the file
  // search below.
  if (up.starts_with("\\\\?\\VOLUME{") && !up.ends_with("\\")) {
    vol = VolumeByGuid(st, path);
  } else if (up.starts_with("\\\\.\\") && up.size() == 6 && up[5] == ':') {
    vol = VolumeByMount(st, path.substr(4));
  } else {
    // A file: find the mount point that holds it.
    size_t best = 0;
    for (const auto& v : st.volumes) {
      std::vector<std::string> roots = v.letters;
      roots.push_back(v.guidPath);
      for (const auto& r : roots) {
        std::string ru = Upper(WithSlash(r));
        // The added backslash lets "C:\Mount" match the root "C:\Mount\" and keeps "C:\Mounted"
        // from matching it.
        std::string pu = Upper(WithSlash(std::string(path)));
        if (pu.starts_with(ru) && ru.size() > best) {
          best = ru.size();
          vol = &v;
          inner = std::string(path.size() > ru.size() ? path.substr(ru.size()) : "");
        }
      }
    }
    if (!vol) return base::Fail(SysError(kErrorPathNotFound));
    obj->kind = Kind::File;
    std::replace(inner.begin(), inner.end(), '\\', '/');
    obj->inner = "/" + inner;
    if ((flags & sys::kFlagBackupSemantics) == 0 && inner.empty()) return base::Fail(SysError(kErrorAccessDenied));
  }
  if (!vol) return base::Fail(SysError(kErrorFileNotFound));
  if (obj->kind != Kind::File) obj->kind = Kind::Volume;
  obj->vol = *vol;
  obj->base = vol->offset;
  obj->length = vol->length;
  obj->sector = sectorOfDisk(st, vol->disk);
  if (obj->kind == Kind::File) {
    // A file handle reads the volume's image to look the path up, and is read-only whatever access
    // was asked for.
    obj->fd = ::open(vol->image.c_str(), O_RDONLY | O_CLOEXEC);
    if (obj->fd < 0) return base::Fail(SysError(LastError()));
  } else {
    QV_TRY(openImage(*obj, vol->image, oflags, flags));
  }
  if (obj->kind == Kind::File) {
    if (!ntfsdev::HasPath({obj->fd, obj->base, obj->length}, obj->inner))
      return base::Fail(SysError(kErrorFileNotFound));
  }
  return obj;
}

}  // namespace quorvane::standin
