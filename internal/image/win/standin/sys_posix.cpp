// The stand-in's answers to the Windows facilities of the disk, device and
// journal code (sys.h): handles over the machine's disk images, transfers
// on them, the volume names and the registry of the machine description.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "internal/base/encoding.h"
#include "internal/base/strings.h"
#include "internal/image/win/standin/files.h"
#include "internal/image/win/standin/handles.h"
#include "internal/image/win/standin/ntfsdev.h"
#include "internal/image/win/standin/volumes.h"
#include "internal/image/win/sys.h"

namespace quorvane::win {

// ---- Windows error texts ----

namespace {
// A code outside the table gives nullptr, which SysError turns into a text with the bare number.
const char* errnoText(uint32_t code) {
  switch (code) {
    case kErrorInvalidFunction: return "Incorrect function.";
    case kErrorFileNotFound: return "The system cannot find the file specified.";
    case kErrorPathNotFound: return "The system cannot find the path specified.";
    case kErrorAccessDenied: return "Access is denied.";
    case kErrorInvalidHandle: return "The handle is invalid.";
    case kErrorSharingViolation:
      return "The process cannot access the file because it is being used by another process.";
    case kErrorHandleEOF: return "Reached the end of the file.";
    case kErrorNotSupported: return "The request is not supported.";
    case kErrorInvalidParameter: return "The parameter is incorrect.";
    case kErrorInsufficientBuffer: return "The data area passed to a system call is too small.";
    case kErrorMoreData: return "More data is available.";
    case kErrorUnrecognizedVolume: return "The volume does not contain a recognized file system.";
    case kErrorJournalDeleteInProgress: return "The volume change journal is being deleted.";
    case kErrorJournalNotActive: return "The volume change journal is not active.";
    case kErrorJournalEntryDeleted: return "The journal entry has been deleted from the journal.";
    default: return nullptr;
  }
}
}  // namespace

// The text is for people; the Errno detail carries the code itself, which ErrnoOf reads back. A
// code without a text, say 9999, reads "Windows error 9999".
base::Error SysError(uint32_t code) {
  const char* t = errnoText(code);
  std::string text = t ? t : fmt::format("Windows error {}", code);
  return base::Error::New(text).WithDetail(Errno{code});
}

// 0 means the error carries no Windows code, so test for failure on the result itself and not on
// this value.
uint32_t ErrnoOf(const base::Error& err) {
  const Errno* e = err.Detail<Errno>();
  return e ? e->code : 0;
}

namespace sys {

using namespace standin;

base::Result<Handle> CreateFile(std::string_view path, uint32_t access, uint32_t flags) {
  QV_ASSIGN(auto obj, OpenPath(path, access, flags));
  return AddHandle(std::move(obj));
}

// The qualifier matters: the plain name would find this function first, and it would call itself
// without end.
void CloseHandle(Handle h) { standin::CloseHandle(h); }

namespace {

// Raw disks, volumes and shadow copies move whole sectors only, as on
// Windows: an offset or length off the sector size is refused.
bool aligned(const Obj& o, size_t n, int64_t offset) {
  // With a sector of 512, offset 1024 and length 4096 pass, while offset 256 or length 513 fails.
  // A length of 0 passes.
  return offset % o.sector == 0 && static_cast<int64_t>(n % static_cast<size_t>(o.sector)) == 0;
}
// Without buffering the buffer's address is sector-aligned too.
bool aligned(const Obj& o, const void* buf, size_t n, int64_t offset) {
  if (!aligned(o, n, offset)) return false;
  // A negative directFd means the handle is buffered, and then the address of the buffer does not
  // matter.
  return o.directFd < 0 || reinterpret_cast<uintptr_t>(buf) % static_cast<uintptr_t>(o.sector) == 0;
}
// The unbuffered descriptor goes first when there is one; ReadAt and WriteAt both choose here, so
// a handle's transfers take one route.
int transferFd(const Obj& o) { return o.directFd >= 0 ? o.directFd : o.fd; }

// Whether a write to the bytes [offset, offset+n) of the handle's image
// would change a mounted file system: one that a handle of this process has
// neither locked nor dismounted. RAW volumes may be written.
bool overMountedVolume(const Obj& o, int64_t offset, size_t n) {
  // A volume handle answers for its own volume wherever the write lands; a disk handle answers for
  // each volume the write touches.
  std::vector<const VolumeRec*> vols;
  if (o.kind == Kind::Volume) {
    vols.push_back(&o.vol);
  } else {
    // Both ranges are half-open: a write that ends exactly at a volume's offset, or starts right
    // at its end, does not touch it.
    const int64_t end = offset + static_cast<int64_t>(n);
    for (const auto& v : o.diskVolumes)
      if (offset < v.offset + v.length && v.offset < end) vols.push_back(&v);
  }
  for (const VolumeRec* v : vols) {
    // A held volume only drops out of the check. A disk write across two mounted volumes needs
    // both of them held.
    if (VolumeHeld(v->guidPath)) continue;
    // Read through fd and not transferFd, as this buffer has no promised alignment. The volume's
    // offset counts from the start of the disk image.
    std::vector<uint8_t> boot(512);
    if (PreadAll(o.fd, boot.data(), boot.size(), v->offset) && !FileSystemOf(boot).empty()) return true;
  }
  return false;
}

}  // namespace

// Offsets count from the start of the handle's object, and o->base moves them to their place in
// the image file. Handles on files inside a volume are refused.
base::Result<size_t> ReadAt(Handle h, std::span<uint8_t> buf, int64_t offset) {
  auto o = Lookup(h);
  if (!o || o->kind == Kind::File) return base::Fail(SysError(kErrorInvalidHandle));
  // The alignment check takes the size asked for, before it is cut at the end, so a read reaching
  // past the end must still ask for whole sectors.
  if (offset < 0 || !aligned(*o, buf.data(), buf.size(), offset)) return base::Fail(SysError(kErrorInvalidParameter));
  // A read that starts at or beyond the end succeeds with 0 bytes.
  if (offset >= o->length) return size_t{0};
  const int fd = transferFd(*o);
  // Only the part before the end is read: with a length of 10240, a read of 1024 at 9728 gives
  // 10240 - 9728 = 512 bytes.
  size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), o->length - offset));
  size_t done = 0;
  while (done < n) {
    ssize_t k = ::pread(fd, buf.data() + done, n - done, o->base + offset + static_cast<int64_t>(done));
    // A signal before any byte moved is no failure, so the same piece is tried again.
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return base::Fail(SysError(LastError()));
    if (k == 0) {
      // A sparse image shorter than its disk reads as zeros.
      std::fill(buf.begin() + static_cast<ptrdiff_t>(done), buf.begin() + static_cast<ptrdiff_t>(n), 0);
      // The zeros count as read: if the image ends after 1024 of 4096 bytes, the caller still gets
      // 4096.
      done = n;
      break;
    }
    done += static_cast<size_t>(k);
  }
  // This must follow the transfer: the buffer already holds the old bytes, so the read that first
  // covers a change does not show it, and the next one does.
  if (o->kind == Kind::Shadow && !o->changes.empty()) ChangeShadowAfterRead(*o, offset, static_cast<int64_t>(done));
  if (o->kind == Kind::Shadow && !o->readLog.empty()) LogShadowRead(*o, offset, static_cast<int64_t>(done));
  return done;
}

// The checks run from the handle to its access, then alignment and range, and last the mounted
// volume, so a misaligned write to a mounted volume reports the bad parameter and not the denied
// access.
base::Result<size_t> WriteAt(Handle h, std::span<const uint8_t> buf, int64_t offset) {
  auto o = Lookup(h);
  if (!o || o->kind == Kind::File) return base::Fail(SysError(kErrorInvalidHandle));
  if (!o->write) return base::Fail(SysError(kErrorAccessDenied));
  if (offset < 0 || !aligned(*o, buf.data(), buf.size(), offset)) return base::Fail(SysError(kErrorInvalidParameter));
  // A write that does not fit fails whole, never as a short count.
  if (offset >= o->length || static_cast<int64_t>(buf.size()) > o->length - offset)
    return base::Fail(SysError(kErrorInvalidParameter));
  // The hold lasts until the function returns and so spans both the check for a mounted volume and
  // the write that relies on its answer.
  WriteHold hold(*o);
  if (overMountedVolume(*o, offset, buf.size())) return base::Fail(SysError(kErrorAccessDenied));
  if (!PwriteAll(transferFd(*o), buf.data(), buf.size(), o->base + offset)) return base::Fail(SysError(LastError()));
  return buf.size();
}

// A handle without write access has nothing to sync and succeeds at once.
base::Status Flush(Handle h) {
  auto o = Lookup(h);
  if (!o) return base::Fail(SysError(kErrorInvalidHandle));
  // A disk's description can ask for failures: "flush" fails each flush of a writable disk handle,
  // "flush-after-layout" only those once layoutWritten is set. They come before fsync, so a failed
  // flush syncs nothing here.
  if (o->write && o->kind == Kind::Disk &&
      (o->disk.spec.fails("flush") || (o->layoutWritten && o->disk.spec.fails("flush-after-layout"))))
    return base::Fail(SysError(base::wincode::kIoDevice));
  if (o->write && ::fsync(o->fd) != 0) return base::Fail(SysError(LastError()));
  // Transfers use directFd when it is open, so it is synced besides fd.
  if (o->write && o->directFd >= 0 && ::fsync(o->directFd) != 0) return base::Fail(SysError(LastError()));
  return base::Ok();
}

base::Result<std::vector<std::string>> Volumes() {
  QV_ASSIGN(auto st, LoadState());
  std::vector<std::string> out;
  for (const auto& v : st.volumes) out.push_back(v.guidPath);
  return out;
}

// The size is counted as Windows lays out such a list: each name with its terminator, and one more
// at the end. The root "C:\" alone needs 3 + 1 + 1 = 5 characters, and a volume without letters
// needs 1.
base::Result<std::vector<std::string>> VolumePathNames(std::string_view guidPath, size_t maxChars) {
  QV_ASSIGN(auto st, LoadState());
  const VolumeRec* v = VolumeByGuid(st, guidPath);
  if (!v) return base::Fail(SysError(kErrorFileNotFound));
  size_t chars = 1;
  for (const auto& l : v->letters) chars += WithSlash(l).size() + 1;
  // A list that does not fit fails whole; the caller gets no partial list.
  if (chars > maxChars) return base::Fail(SysError(kErrorMoreData));
  std::vector<std::string> out;
  for (const auto& l : v->letters) out.push_back(WithSlash(l));
  return out;
}

base::Result<VolumeInfo> VolumeInformation(std::string_view root) {
  QV_ASSIGN(auto st, LoadState());
  const VolumeRec* v = VolumeByMount(st, root);
  if (!v) return base::Fail(SysError(kErrorFileNotFound));
  int fd = ::open(v->image.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(SysError(LastError()));
  // Closes the image on each return below. It points at fd, so fd must be declared before it and
  // outlive it.
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* p) { ::close(*p); });
  std::vector<uint8_t> b(512);
  if (!PreadAll(fd, b.data(), b.size(), v->offset)) return base::Fail(SysError(kErrorUnrecognizedVolume));
  VolumeInfo info;
  info.fs = FileSystemOf(b);
  if (info.fs.empty()) return base::Fail(SysError(kErrorUnrecognizedVolume));
  // The FAT label comes from the boot sector already read, while the NTFS one needs a look into
  // the volume. If that look fails, the label stays empty and the call still succeeds.
  if (info.fs == "NTFS") {
    if (auto label = ntfsdev::Label({fd, v->offset, v->length})) info.label = *label;
  } else {
    info.label = FatLabelOf(b);
  }
  // A label in the machine's state wins over the one found on the disk.
  if (!v->label.empty()) info.label = v->label;
  return info;
}

base::Result<std::string> VolumeNameForMountPoint(std::string_view mountPoint) {
  QV_ASSIGN(auto st, LoadState());
  // The closing backslash is required: "C:" is refused, "C:\" is looked up.
  if (mountPoint.empty() || mountPoint.back() != '\\') return base::Fail(SysError(kErrorInvalidParameter));
  const VolumeRec* v = VolumeByMount(st, mountPoint);
  if (!v) return base::Fail(SysError(kErrorFileNotFound));
  return v->guidPath;
}

// Finds the longest volume root that starts the path, ignoring case, and gives it in the volume's
// own spelling. Both sides end in a backslash, so a root "C:\mnt" does not match "C:\mnt2\x".
base::Result<std::string> VolumePathName(std::string_view path) {
  QV_ASSIGN(auto st, LoadState());
  std::string pu = Upper(WithSlash(std::string(path)));
  std::string best;
  for (const auto& v : st.volumes) {
    std::vector<std::string> roots = v.letters;
    roots.push_back(v.guidPath);
    for (const auto& r : roots) {
      std::string rs = WithSlash(r);
      if (pu.starts_with(Upper(rs)) && rs.size() > best.size()) best = rs;
    }
  }
  if (!best.empty()) return best;
  // A drive letter that no volume has still gives its root: "Z:\x" becomes "Z:\".
  if (path.size() >= 2 && path[1] == ':') return std::string(path.substr(0, 2)) + "\\";
  return base::Fail(SysError(kErrorInvalidParameter));
}

base::Result<std::string> WindowsDirectory() {
  QV_ASSIGN(auto st, LoadState());
  return st.m.windowsDir;
}

// Key and value names match without regard to case. A value that is neither string nor array
// counts as not found.
base::Result<base::Json> RegistryValue(std::string_view key, std::string_view name) {
  QV_ASSIGN(auto m, machine::Load());
  for (auto k = m.registry.begin(); k != m.registry.end(); ++k) {
    if (!base::EqualFoldAscii(k.key(), key) || !k->is_object()) continue;
    for (auto v = k->begin(); v != k->end(); ++v)
      if (base::EqualFoldAscii(v.key(), name) && (v->is_string() || v->is_array())) return *v;
  }
  return base::Fail(SysError(kErrorFileNotFound));
}

base::Result<int> FirmwareType() {
  QV_ASSIGN(auto m, machine::Load());
  // 1 and 2 are the numbers Windows' FIRMWARE_TYPE has for BIOS and UEFI.
  if (m.firmware == "bios") return 1;
  if (m.firmware == "uefi") return 2;
  return base::Fail(SysError(kErrorInvalidFunction));
}

// Unlike RegistryValue, this keeps a value of another type, with null as its content, so the
// caller still learns its name.
base::Result<std::vector<std::pair<std::string, base::Json>>> RegistryValues(std::string_view key) {
  QV_ASSIGN(auto m, machine::Load());
  for (auto k = m.registry.begin(); k != m.registry.end(); ++k) {
    if (!base::EqualFoldAscii(k.key(), key) || !k->is_object()) continue;
    std::vector<std::pair<std::string, base::Json>> out;
    for (auto v = k->begin(); v != k->end(); ++v)
      out.emplace_back(v.key(), v->is_string() || v->is_array() ? *v : base::Json());
    return out;
  }
  return base::Fail(SysError(kErrorFileNotFound));
}

namespace {
// The variables Windows sets from its own folder, then the process's own.
std::optional<std::string> variable(const machine::Machine& m, std::string_view name) {
  // These names are answered before the process's environment is searched, so a variable of the
  // same name there cannot replace the described machine's folder.
  if (base::EqualFoldAscii(name, "SystemRoot") || base::EqualFoldAscii(name, "windir")) return m.windowsDir;
  if (base::EqualFoldAscii(name, "SystemDrive") && m.windowsDir.size() >= 2 && m.windowsDir[1] == ':')
    return m.windowsDir.substr(0, 2);
  // The list is walked by hand because names match without regard to case. The value starts after
  // the first "=", so "A=b=c" gives "b=c".
  for (char** e = environ; e && *e; e++) {
    std::string_view kv(*e);
    size_t eq = kv.find('=');
    if (eq != std::string_view::npos && eq > 0 && base::EqualFoldAscii(kv.substr(0, eq), name))
      return std::string(kv.substr(eq + 1));
  }
  return std::nullopt;
}
}  // namespace

// One pass from left to right; inserted values are not searched for further references. In
// "a%b%X%" with only X set, "b" is unknown: "a%b" is kept, and the second "%" then opens "%X%".
base::Result<std::string> ExpandEnvironment(std::string_view text) {
  QV_ASSIGN(auto m, machine::Load());
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find('%', i);
    if (open == std::string_view::npos) break;
    size_t close = text.find('%', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    std::string_view name = text.substr(open + 1, close - open - 1);
    // An empty name is never looked up, which is why "%%" stays as it is.
    auto value = name.empty() ? std::nullopt : variable(m, name);
    if (value) {
      out += *value;
      i = close + 1;
    } else {
      // Not a variable: the first "%" stays, and the second may open one.
      out += text.substr(open, close - open);
      i = close;
    }
  }
  // The rest holds no complete reference, so a lone "%" as in "100%" is kept.
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

base::Result<std::vector<FolderEntry>> ListFolder(std::string_view path, size_t limit) {
  QV_ASSIGN(auto obj, OpenPath(path, 0, kFlagBackupSemantics));
  // A path that opens as a disk, volume or shadow copy has no folder to list.
  if (obj->kind != Kind::File) return base::Fail(SysError(kErrorPathNotFound));
  std::vector<ntfsdev::Entry> entries;
  uint32_t code = ntfsdev::List({obj->fd, obj->base, obj->length}, obj->inner, limit, entries);
  if (code != 0) return base::Fail(SysError(code));
  std::vector<FolderEntry> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(FolderEntry{std::move(e.name), e.directory, e.reparse});
  return out;
}

}  // namespace sys
}  // namespace quorvane::win
