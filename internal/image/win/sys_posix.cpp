// The machine layer: Windows disk, volume and journal facilities answered
// from the disk images of the machine description. Partition tables are read
// from the images themselves (MBR with extended partitions, GPT) and handed
// over in the binary form Windows gives; NTFS facts come from libntfs-3g, an
// NTFS reader independent of ours.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "internal/image/win/disk.h"
#include "internal/image/win/journalfile.h"
#include "internal/image/win/le.h"
#include "internal/image/win/machine.h"
#include "internal/image/win/shadow.h"
#include "internal/image/win/sys.h"

// The libntfs-3g headers are configured through macros of this kind, so they have to be defined
// before the includes below.
#define HAVE_STDINT_H 1
#define HAVE_SYS_STAT_H 1
extern "C" {
#include <ntfs-3g/types.h>
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/device.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/logging.h>
#include <ntfs-3g/runlist.h>
#include <ntfs-3g/volume.h>
}
// libntfs-3g defines these as macros.
#undef min
#undef max

namespace quorvane::win {

// ---- Windows error texts ----

namespace {
// Gives nullptr for a code without a text here, which makes SysError fall back to the number, as
// in "Windows error 1450".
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

base::Error SysError(uint32_t code) {
  const char* t = errnoText(code);
  std::string text = t ? t : fmt::format("Windows error {}", code);
  // The code travels as a detail beside the text, so ErrnoOf gets the number back without parsing
  // the message.
  return base::Error::New(text).WithDetail(Errno{code});
}

uint32_t ErrnoOf(const base::Error& err) {
  const Errno* e = err.Detail<Errno>();
  return e ? e->code : 0;
}

namespace {

// The base library's one table; a number without a Windows counterpart is
// an invalid function, as a device that cannot do the request answers.
uint32_t fromPosix(int e) { return base::SystemCodeOfOS(e).value_or(kErrorInvalidFunction); }

// ---- partition tables of an image ----

struct Slot {
  bool gpt = false;
  int64_t offset = 0;
  int64_t length = 0;
  // Counts used partitions from 1. It stays 0 for empty slots, extended partitions and links, and
  // loadState makes no volume for those.
  int number = 0;
  uint8_t type = 0;
  bool boot = false;
  // The start sector as the table entry stores it, relative to whatever that entry counts from.
  uint32_t hidden = 0;
  GUIDBytes ptype{};
  GUIDBytes pid{};
  uint64_t attrs = 0;
  std::u16string name;
  // Types 0x05, 0x0F and 0x85 are extended partitions: their range holds further partitions
  // instead of a file system. GPT has no such nesting.
  bool Container() const { return !gpt && (type == 0x05 || type == 0x0F || type == 0x85); }
  // GPT marks an unused entry by an all-zero type GUID, while an MBR entry counts as unused when
  // its type or its length is 0.
  bool Empty() const {
    if (gpt) return std::all_of(ptype.begin(), ptype.end(), [](uint8_t b) { return b == 0; });
    return type == 0 || length == 0;
  }
};

struct Layout {
  // Stays 2 when readLayout finds no boot signature, or a protective entry without a GPT header
  // behind it.
  uint32_t style = 2;  // 0 MBR, 1 GPT, 2 raw
  uint32_t signature = 0;
  GUIDBytes diskId{};
  // This and the next field are in bytes; the GPT header counts in sectors.
  int64_t firstUsable = 0;
  int64_t usableLength = 0;
  uint32_t maxCount = 0;
  std::vector<Slot> slots;
};

// Moves all n bytes with pread or pwrite, across short transfers.
template <class Byte, class Op>
bool transferAll(Op op, int fd, Byte* p, size_t n, int64_t off) {
  // A short transfer moves the pointer, the offset and the rest forward and goes round again. A
  // signal before any byte was moved is retried. A transfer of 0 bytes counts as failure, so a
  // read that runs past the end of an image fails as a whole.
  while (n > 0) {
    ssize_t k = op(fd, p, n, off);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
    off += k;
  }
  return true;
}
bool preadAll(int fd, void* buf, size_t n, int64_t off) {
  return transferAll(::pread, fd, static_cast<uint8_t*>(buf), n, off);
}
bool pwriteAll(int fd, const void* buf, size_t n, int64_t off) {
  return transferAll(::pwrite, fd, static_cast<const uint8_t*>(buf), n, off);
}

int64_t fdSize(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0;
  // fstat gives no useful size for a block device, so its size is found by seeking to the end.
  // That moves the file position, which the pread and pwrite transfers do not use.
  if (S_ISBLK(st.st_mode)) {
    off_t end = ::lseek(fd, 0, SEEK_END);
    return end < 0 ? 0 : end;
  }
  return st.st_size;
}

// Partitions of this type get a slot and a number in the layout, but loadState makes no volume for
// them.
const GUIDBytes kMSRType = *parseGUID("E3C9E316-0B5C-4DB8-817D-F92DF00215AE");

// The sector size the layer itself counts in. A description may give 0 for
// a device that reports no sector size; its tables are still in 512-byte sectors.
int64_t sectorOf(const machine::DiskSpec& spec) { return spec.logicalSector > 0 ? spec.logicalSector : 512; }

// Reads the partition table into slots whose offsets and lengths are in bytes. The first sector
// decides the style: no 55 AA signature means raw, a first entry of type 0xEE means GPT, anything
// else is MBR. Whatever was read before a failure is returned, so a layout may have a style and an
// ID but no slots.
Layout readLayout(int fd, int64_t size, int sector) {
  Layout l;
  std::vector<uint8_t> mbr(512);
  if (!preadAll(fd, mbr.data(), 512, 0) || mbr[510] != 0x55 || mbr[511] != 0xAA) return l;
  auto entry = [&](std::span<const uint8_t> sec, int i) { return sec.subspan(446 + 16 * i, 16); };
  if (entry(mbr, 0)[4] == 0xEE) {
    std::vector<uint8_t> hdr(sector);
    // The GPT header is in sector 1, so its byte position depends on the sector size: 512 or 4096.
    // With a wrong size the "EFI PART" mark is not found and the disk counts as raw.
    if (!preadAll(fd, hdr.data(), hdr.size(), sector) || std::memcmp(hdr.data(), "EFI PART", 8) != 0) return l;
    l.style = 1;
    std::copy(hdr.begin() + 56, hdr.begin() + 72, l.diskId.begin());
    int64_t first = le::I64(hdr, 40), last = le::I64(hdr, 48);
    l.firstUsable = first * sector;
    // Both ends are usable sectors, hence the 1: sectors 34 to 2047 are 2014 sectors, or 1031168
    // bytes at 512 each.
    l.usableLength = (last - first + 1) * sector;
    int64_t entriesLba = le::I64(hdr, 72);
    uint32_t n = le::U32(hdr, 80), esz = le::U32(hdr, 84);
    l.maxCount = n;
    // The loop below reads 128 bytes of each entry, so a smaller entry size cannot be used.
    if (esz < 128 || n > 4096) return l;
    std::vector<uint8_t> ents(static_cast<size_t>(n) * esz);
    if (!preadAll(fd, ents.data(), ents.size(), entriesLba * sector)) return l;
    int number = 0;
    for (uint32_t i = 0; i < n; i++) {
      auto e = std::span(ents).subspan(static_cast<size_t>(i) * esz, 128);
      Slot s;
      s.gpt = true;
      std::copy(e.begin(), e.begin() + 16, s.ptype.begin());
      // Unused entries are left out before numbering. With entries 0 and 2 in use the partitions
      // are numbered 1 and 2.
      if (s.Empty()) continue;
      std::copy(e.begin() + 16, e.begin() + 32, s.pid.begin());
      int64_t a = le::I64(e, 32), b = le::I64(e, 40);
      s.offset = a * sector;
      // The last sector belongs to the partition: 2048 to 4095 is 2048 sectors, 1 MiB at 512
      // bytes.
      s.length = (b - a + 1) * sector;
      s.attrs = le::U64(e, 48);
      // The name field holds 36 UTF-16 units and ends early at a zero; a name that fills the field
      // has no terminator.
      for (int k = 0; k < 36; k++) {
        char16_t c = static_cast<char16_t>(le::U16(e, 56 + 2 * k));
        if (c == 0) break;
        s.name.push_back(c);
      }
      s.number = ++number;
      l.slots.push_back(std::move(s));
    }
    return l;
  }
  l.style = 0;
  l.signature = le::U32(mbr, 440);
  int number = 0;
  // Turns one 16-byte MBR entry into a slot. The stored start is relative to `base`, which is 0
  // for the primary table but not for entries of extended boot records. Widening to 64 bits before
  // multiplying keeps large offsets from overflowing.
  auto fill = [&](Slot& s, std::span<const uint8_t> e, int64_t base) {
    s.boot = e[0] == 0x80;
    s.type = e[4];
    uint32_t rel = le::U32(e, 8), cnt = le::U32(e, 12);
    s.offset = (base + rel) * static_cast<int64_t>(sector);
    s.length = static_cast<int64_t>(cnt) * sector;
    s.hidden = rel;
  };
  std::vector<Slot> primaries(4);
  int64_t extStart = -1;
  for (int i = 0; i < 4; i++) {
    fill(primaries[i], entry(mbr, i), 0);
    // The first extended partition found is the start of the chain followed below.
    if (primaries[i].Container() && extStart < 0) extStart = primaries[i].offset / sector;
  }
  // All four primary slots are kept, empty ones too, because the slot list is made of groups of
  // four. Primaries take the first numbers, and logical drives go on counting from there.
  for (auto& s : primaries) {
    if (!s.Empty() && !s.Container()) s.number = ++number;
    l.slots.push_back(s);
  }
  // The chain of extended boot records: one group of four per record.
  std::set<int64_t> seen;
  // `seen` stops a chain that links back to an earlier record, and its size limits the walk to 127
  // records. A record that starts at or past the end of the disk is not read.
  for (int64_t ebr = extStart; ebr >= 0 && ebr * sector < size && seen.insert(ebr).second && seen.size() < 128;) {
    std::vector<uint8_t> sec(512);
    if (!preadAll(fd, sec.data(), 512, ebr * sector) || sec[510] != 0x55 || sec[511] != 0xAA) break;
    Slot logical, link;
    // The two entries count from different places: the logical drive from its own record, the link
    // from the start of the extended partition. With the extended partition at 2048 and this
    // record at 10240, a stored 2048 puts the drive at 12288, while a stored 20480 puts the next
    // record at 22528.
    fill(logical, entry(sec, 0), ebr);
    fill(link, entry(sec, 1), extStart);
    link.hidden = le::U32(entry(sec, 1), 8);
    if (!logical.Empty()) logical.number = ++number;
    l.slots.push_back(logical);
    l.slots.push_back(link);
    // Two empty slots fill the group up to four, the grouping that setLayout expects when a layout
    // is written back.
    l.slots.push_back(Slot{});
    l.slots.push_back(Slot{});
    // A link that is empty or not of an extended type ends the chain.
    ebr = link.Container() && !link.Empty() ? extStart + le::U32(entry(sec, 1), 8) : -1;
  }
  return l;
}

// ---- the volumes of the machine ----

struct VolumeRec {
  std::string guidPath;  // with trailing backslash
  int disk = 0;
  int partition = 0;
  // Byte position inside the disk image, not inside the volume.
  int64_t offset = 0;
  int64_t length = 0;
  std::string image;
  // Mount paths from the description. Lookups add a trailing backslash before comparing, so both
  // "C:" and "C:\" work.
  std::vector<std::string> letters;
  // When set, this replaces the label found on the volume itself.
  std::string label;
  // Makes FSCTL_LOCK_VOLUME refuse with access denied.
  bool inUse = false;
  // Path of the file that holds the change journal. The file need not exist; the journal calls
  // then answer that no journal is active.
  std::string journal;
};

struct DiskRec {
  machine::DiskSpec spec;
  Layout layout;
  int64_t size = 0;
};

// 64-bit FNV-1a with the seed mixed into the start value, so one key can give two different
// hashes.
uint64_t fnv(std::span<const uint8_t> b, uint64_t seed) {
  uint64_t h = 0xcbf29ce484222325ULL ^ seed;
  for (uint8_t c : b) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Makes a stable GUID for a volume the description gives none. The same disk ID, signature, offset
// and disk number give the same GUID on each load, so a path handed out earlier still finds its
// volume. Moving the partition or renumbering the disk changes it.
std::string madeUpGuid(const Layout& l, int disk, int64_t offset) {
  std::vector<uint8_t> key(l.diskId.begin(), l.diskId.end());
  for (int i = 0; i < 4; i++) key.push_back(static_cast<uint8_t>(l.signature >> (8 * i)));
  for (int i = 0; i < 8; i++) key.push_back(static_cast<uint8_t>(static_cast<uint64_t>(offset) >> (8 * i)));
  key.push_back(static_cast<uint8_t>(disk));
  uint8_t g[16];
  // Two hashes of one key, with seeds 1 and 2, fill the lower and upper eight bytes.
  uint64_t a = fnv(key, 1), b = fnv(key, 2);
  for (int i = 0; i < 8; i++) {
    g[i] = static_cast<uint8_t>(a >> (8 * i));
    g[8 + i] = static_cast<uint8_t>(b >> (8 * i));
  }
  // Stamps version 4 and the standard variant into the hash. The third GUID group is stored low
  // byte first, so its version digit is in byte 7: 0xA7 becomes 0x47. In byte 8, 0xFF becomes
  // 0xBF.
  g[7] = static_cast<uint8_t>((g[7] & 0x0F) | 0x40);
  g[8] = static_cast<uint8_t>((g[8] & 0x3F) | 0x80);
  return guidText(g);
}

struct State {
  machine::Machine m;
  std::vector<DiskRec> disks;
  std::vector<VolumeRec> volumes;
};

// Reads the description and all partition tables anew, so a State is a snapshot of one moment. The
// lookups below return pointers into it, and a caller must copy a record that has to outlive the
// State, as openPath does.
base::Result<State> loadState() {
  State st;
  QV_ASSIGN(st.m, machine::Load());
  std::vector<machine::DiskSpec> specs = st.m.disks;
  // The order fixed here is the order in which Volumes lists the volumes and the lookups search
  // them.
  std::sort(specs.begin(), specs.end(), [](auto& a, auto& b) { return a.number < b.number; });
  for (auto& spec : specs) {
    int fd = ::open(spec.image.c_str(), O_RDONLY | O_CLOEXEC);
    // A disk whose image cannot be opened is left out and the others still load; opening its
    // PhysicalDrive path then gives file not found.
    if (fd < 0) continue;
    DiskRec d;
    d.spec = spec;
    d.size = fdSize(fd);
    d.layout = readLayout(fd, d.size, static_cast<int>(sectorOf(spec)));
    ::close(fd);
    for (const auto& s : d.layout.slots) {
      if (s.Empty() || s.Container() || s.number == 0 || (s.gpt && s.ptype == kMSRType)) continue;
      const machine::VolumeSpec* vs = nullptr;
      // The scan does not stop at a match, so the last entry for a partition number wins.
      for (const auto& v : spec.volumes)
        if (v.partition == s.number) vs = &v;
      // The description can say that a partition has no volume; it then stays in the disk's layout
      // only.
      if (vs && vs->none) continue;
      VolumeRec v;
      std::string guid = vs && !vs->guid.empty() ? vs->guid : madeUpGuid(d.layout, spec.number, s.offset);
      auto parsed = parseGUID(guid);
      // A GUID that parses is rewritten in one lower-case form. One that does not parse is used as
      // the description wrote it.
      v.guidPath = "\\\\?\\Volume{" + (parsed ? base::AsciiLower(guidText(*parsed)) : guid) + "}\\";
      v.disk = spec.number;
      v.partition = s.number;
      v.offset = s.offset;
      v.length = s.length;
      v.image = spec.image;
      if (vs) {
        v.letters = vs->letters;
        v.label = vs->label;
        v.inUse = vs->inUse;
      }
      v.journal = machine::JournalPath(spec.image, s.number);
      st.volumes.push_back(std::move(v));
    }
    st.disks.push_back(std::move(d));
  }
  return st;
}

std::string upper(std::string_view s) { return base::AsciiUpper(s); }

// An empty text becomes a single backslash.
std::string withSlash(std::string s) {
  if (s.empty() || s.back() != '\\') s.push_back('\\');
  return s;
}

// Compares without case and with the backslash added, so `\\?\Volume{...}` finds the same record
// with or without it. Gives nullptr when no volume matches.
const VolumeRec* volumeByGuid(const State& st, std::string_view path) {
  std::string want = upper(withSlash(std::string(path)));
  for (const auto& v : st.volumes)
    if (upper(v.guidPath) == want) return &v;
  return nullptr;
}

// Mount paths of all volumes are tried first, then the text is taken as a GUID path.
const VolumeRec* volumeByMount(const State& st, std::string_view mount) {
  std::string want = upper(withSlash(std::string(mount)));
  for (const auto& v : st.volumes)
    for (const auto& l : v.letters)
      if (upper(withSlash(l)) == want) return &v;
  return volumeByGuid(st, mount);
}

// ---- libntfs-3g over a byte range of a file ----

struct RangeDev {
  // Borrowed: closing the library's device leaves the descriptor open, since its owner closes it.
  int fd;
  // Where the volume starts in the image. The library counts from 0, and rdPread adds this.
  int64_t base;
  int64_t length;
  // Used by seek and read only; positioned reads leave it alone.
  int64_t pos = 0;
};

// The descriptor is already open, so opening only sets the device's state flags, with read-only
// among them.
int rdOpen(struct ntfs_device* dev, int) {
  NDevSetOpen(dev);
  NDevSetReadOnly(dev);
  return 0;
}
int rdClose(struct ntfs_device* dev) {
  NDevClearOpen(dev);
  return 0;
}
s64 rdPread(struct ntfs_device* dev, void* buf, s64 count, s64 offset) {
  auto* r = static_cast<RangeDev*>(dev->d_private);
  if (offset < 0) {
    errno = EINVAL;
    return -1;
  }
  // The library must see the partition as a whole device, so reads end at its length and never
  // reach the next partition. With length 1000, a read of 512 bytes at 900 is cut to 100, and one
  // at 1000 gives 0, the usual end of file.
  if (offset >= r->length) return 0;
  count = std::min<s64>(count, r->length - offset);
  ssize_t k = ::pread(r->fd, buf, static_cast<size_t>(count), r->base + offset);
  return k;
}
s64 rdSeek(struct ntfs_device* dev, s64 offset, int whence) {
  auto* r = static_cast<RangeDev*>(dev->d_private);
  if (whence == SEEK_SET) r->pos = offset;
  else if (whence == SEEK_CUR) r->pos += offset;
  else r->pos = r->length + offset;
  // The new position is not checked here. A read from a negative one fails in rdPread, and a read
  // past the end gives 0 bytes.
  return r->pos;
}
s64 rdRead(struct ntfs_device* dev, void* buf, s64 count) {
  auto* r = static_cast<RangeDev*>(dev->d_private);
  s64 k = rdPread(dev, buf, count, r->pos);
  if (k > 0) r->pos += k;
  return k;
}
// Both write calls fail as on a read-only file system, a second barrier behind the read-only
// mount.
s64 rdWrite(struct ntfs_device*, const void*, s64) {
  errno = EROFS;
  return -1;
}
s64 rdPwrite(struct ntfs_device*, const void*, s64, s64) {
  errno = EROFS;
  return -1;
}
int rdSync(struct ntfs_device*) { return 0; }
// Shows the range as a regular file of the partition's size; the real file would report the size
// of the whole disk image.
int rdStat(struct ntfs_device* dev, struct stat* st) {
  auto* r = static_cast<RangeDev*>(dev->d_private);
  std::memset(st, 0, sizeof(*st));
  st->st_mode = S_IFREG;
  st->st_size = r->length;
  return 0;
}
int rdIoctl(struct ntfs_device*, unsigned long, void*) {
  errno = EOPNOTSUPP;
  return -1;
}
// The functions are matched by position, so their order must stay that of the library's structure.
struct ntfs_device_operations kRangeOps = {rdOpen, rdClose, rdSeek, rdRead, rdWrite, rdPread, rdPwrite, rdSync,
                                           rdStat, rdIoctl};

std::once_flag ntfsLogOnce;

// A read-only libntfs-3g mount of one volume, unmounted by its destructor. The descriptor given to
// Open must stay open for as long as the mount lives.
class NtfsMount {
 public:
  static std::unique_ptr<NtfsMount> Open(int fd, int64_t base, int64_t length) {
    // The log handler belongs to the whole process, so it is set once, before the first mount can
    // log anything.
    std::call_once(ntfsLogOnce, [] { ntfs_log_set_handler(ntfs_log_handler_null); });
    auto m = std::unique_ptr<NtfsMount>(new NtfsMount);
    m->range_ = RangeDev{fd, base, length};
    m->name_ = "quorvane-volume";
    // The device keeps the address of range_, so the object is made on the heap first and must not
    // move while mounted.
    struct ntfs_device* dev = ntfs_device_alloc(m->name_.c_str(), 0, &kRangeOps, &m->range_);
    if (!dev) return nullptr;
    m->vol_ = ntfs_device_mount(dev, NTFS_MNT_RDONLY);
    if (!m->vol_) {
      // A successful mount takes over the device and ntfs_umount frees it. After a failed one it
      // is still ours to free.
      ntfs_device_free(dev);
      return nullptr;
    }
    return m;
  }
  ~NtfsMount() {
    if (vol_) ntfs_umount(vol_, TRUE);
  }
  ntfs_volume* Vol() const { return vol_; }

 private:
  NtfsMount() = default;
  RangeDev range_{};
  std::string name_;
  ntfs_volume* vol_ = nullptr;
};

// Looks at the boot sector's mark without mounting, so callers can answer "not NTFS" and "NTFS
// that does not mount" with different codes.
bool isNtfs(int fd, int64_t base) {
  uint8_t b[16];
  return preadAll(fd, b, sizeof b, base) && std::memcmp(b + 3, "NTFS    ", 8) == 0;
}

// ---- handles ----

enum class Kind { Disk, Volume, Shadow, File };

// What stands behind a handle. Positions given by callers are relative to `base` and limited by
// `length`, which lets one read and one write path serve disks, volumes and shadow copies.
struct Obj {
  Kind kind = Kind::Disk;
  int fd = -1;
  bool write = false;
  // 0 for disks and shadow copies, whose image starts at their first byte; the partition's offset
  // for volumes and files.
  int64_t base = 0;
  int64_t length = 0;
  VolumeRec vol;     // volumes, shadows and files
  DiskRec disk;      // disks
  std::string inner;  // files: the path inside the volume, with "/"
  // True while this handle holds the volume lock. Read and changed under handlesMu.
  bool locked = false;
  // Runs when the last reference goes. A transfer on another thread holds its own reference, so
  // closing the handle meanwhile does not close the descriptor under it.
  ~Obj() {
    if (fd >= 0) ::close(fd);
  }
};

// Guards the handle table, the next number, the set of locked volumes and Obj::locked.
std::mutex handlesMu;
std::map<sys::Handle, std::shared_ptr<Obj>> handles;
// Only counts up, so a closed handle's number does not come back for another object.
sys::Handle nextHandle = 0x100;
std::set<std::string> lockedVolumes;  // GUID paths locked in this process

// Hands out a shared reference, so the object can be used after the mutex is released.
std::shared_ptr<Obj> lookup(sys::Handle h) {
  std::lock_guard lk(handlesMu);
  auto it = handles.find(h);
  return it == handles.end() ? nullptr : it->second;
}

sys::Handle addHandle(std::shared_ptr<Obj> o) {
  std::lock_guard lk(handlesMu);
  sys::Handle h = nextHandle++;
  handles[h] = std::move(o);
  return h;
}

// Writes through the layer hold the image shared; a snapshot holds it
// exclusively while it copies, so a copy is one instant of the image.
class ImageLock {
 public:
  // Takes the lock on a descriptor of its own, because flock belongs to the open file and not to
  // the process. The call waits until the lock is free and starts again when a signal interrupts
  // it.
  ImageLock(const std::string& image, bool exclusive) {
    fd_ = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ >= 0)
      while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
      }
  }
  ~ImageLock() {
    // Closing the descriptor also releases the lock.
    if (fd_ >= 0) ::close(fd_);
  }
  ImageLock(const ImageLock&) = delete;
  ImageLock& operator=(const ImageLock&) = delete;

 private:
  int fd_ = -1;
};

// ---- shadow copies on disk ----

struct ShadowRec {
  std::string id;  // GUID text
  int device = 0;
  // readShadow fills in only the GUID path, disk, offset and length; the other fields keep their
  // defaults.
  VolumeRec vol;
  std::string image;    // the copy
  std::string journal;  // the journal as it was, or ""
};

std::string shadowDevicePath(int n) { return fmt::format("\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy{}", n); }

// Gives nullopt for a description that is missing or cannot be parsed, so listShadows passes over
// it and still lists the other copies.
std::optional<ShadowRec> readShadow(const std::string& dir, const std::string& id) {
  auto text = base::ReadFile(dir + "/" + id + ".json");
  if (!text) return std::nullopt;
  auto j = base::ParseJson(*text);
  if (!j || !j->is_object()) return std::nullopt;
  ShadowRec r;
  r.id = id;
  try {
    r.device = j->value("device", 0);
    r.vol.guidPath = j->value("volume", "");
    r.vol.length = j->value("length", int64_t{0});
    r.vol.disk = j->value("disk", 0);
    r.vol.offset = j->value("offset", int64_t{0});
    // The copy's file names follow from the ID and are not stored in the description. Make and
    // Remove build them in the same way.
    r.image = dir + "/" + id + ".img";
    if (j->value("journal", false)) r.journal = dir + "/" + id + ".usn";
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return r;
}

// A folder that does not exist counts as one without shadow copies.
std::vector<ShadowRec> listShadows(const std::string& dir) {
  std::vector<ShadowRec> out;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return out;
  while (auto* e = ::readdir(d.get())) {
    std::string n = e->d_name;
    // The description file is what makes a shadow copy exist; images, journals and the lock file
    // in the same folder are skipped. Cutting five characters turns "X.json" into the ID "X".
    if (n.size() > 5 && n.ends_with(".json"))
      if (auto r = readShadow(dir, n.substr(0, n.size() - 5))) out.push_back(*r);
  }
  return out;
}

// ---- opening ----

base::Result<std::shared_ptr<Obj>> openPath(std::string_view path, uint32_t access, uint32_t flags) {
  // Decides from the path's form what is opened: a physical drive, a shadow copy, a volume device
  // or a file. Each opening works on a fresh State and copies the records it needs into the Obj,
  // since the State is gone when the function returns.
  QV_ASSIGN(auto st, loadState());
  bool write = (access & sys::kGenericWrite) != 0;
  int oflags = (write ? O_RDWR : O_RDONLY) | O_CLOEXEC;
  auto obj = std::make_shared<Obj>();
  obj->write = write;
  // Used for comparing only. File names and numbers are cut from the path as it was given.
  std::string up = upper(path);

  if (up.starts_with("\\\\.\\PHYSICALDRIVE")) {
    // The prefix is 17 characters long, so `\\.\PhysicalDrive2` leaves "2".
    std::string num(path.substr(17));
    if (num.empty() || !std::all_of(num.begin(), num.end(), ::isdigit)) return base::Fail(SysError(kErrorFileNotFound));
    int n = std::stoi(num);
    for (const auto& d : st.disks) {
      if (d.spec.number != n) continue;
      obj->kind = Kind::Disk;
      obj->disk = d;
      obj->fd = ::open(d.spec.image.c_str(), oflags);
      if (obj->fd < 0) return base::Fail(SysError(fromPosix(errno)));
      // Measured on the descriptor just opened, so the length fits the image this handle will
      // read.
      obj->length = fdSize(obj->fd);
      obj->disk.size = obj->length;
      return obj;
    }
    return base::Fail(SysError(kErrorFileNotFound));
  }

  if (up.starts_with("\\\\?\\GLOBALROOT\\DEVICE\\HARDDISKVOLUMESHADOWCOPY")) {
    std::string num(path.substr(std::string_view("\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy").size()));
    for (const auto& s : listShadows(st.m.shadowDir)) {
      // Compared as text: "07" does not find copy 7.
      if (std::to_string(s.device) != num) continue;
      // Shadow copies are frozen, so asking for write access fails.
      if (write) return base::Fail(SysError(kErrorAccessDenied));
      obj->kind = Kind::Shadow;
      obj->vol = s.vol;
      // Journal requests on this handle read the journal saved with the copy, or find none,
      // instead of the live volume's journal.
      obj->vol.journal = s.journal;
      obj->fd = ::open(s.image.c_str(), O_RDONLY | O_CLOEXEC);
      if (obj->fd < 0) return base::Fail(SysError(fromPosix(errno)));
      // `base` stays 0, because the copy's image starts at the volume's first byte.
      obj->length = s.vol.length;
      return obj;
    }
    return base::Fail(SysError(kErrorFileNotFound));
  }

  // A volume device: its GUID path without the backslash, or \\.\C:.
  const VolumeRec* vol = nullptr;
  std::string inner;
  // The trailing backslash decides: without it the GUID path names the volume device, with it the
  // root folder, which the file branch handles.
  if (up.starts_with("\\\\?\\VOLUME{") && !up.ends_with("\\")) {
    vol = volumeByGuid(st, path);
  } else if (up.starts_with("\\\\.\\") && up.size() == 6 && up[5] == ':') {
    vol = volumeByMount(st, path.substr(4));
  } else {
    // A file: find the mount point that holds it.
    size_t best = 0;
    // The longest matching root wins. With volumes mounted at `C:\` and `C:\Data\`, the path
    // `C:\Data\x` belongs to the second one.
    for (const auto& v : st.volumes) {
      std::vector<std::string> roots = v.letters;
      roots.push_back(v.guidPath);
      for (const auto& r : roots) {
        std::string ru = upper(withSlash(r));
        // With the backslash added, "C:" matches the root `C:\`, and a name that merely begins
        // like a mounted folder does not match it.
        std::string pu = upper(withSlash(std::string(path)));
        if (pu.starts_with(ru) && ru.size() > best) {
          best = ru.size();
          vol = &v;
          // What is left after the root, or nothing when the path is the root itself:
          // `C:\Windows\x` leaves `Windows\x`, which becomes "/Windows/x" for the library.
          inner = std::string(path.size() > ru.size() ? path.substr(ru.size()) : "");
        }
      }
    }
    if (!vol) return base::Fail(SysError(kErrorPathNotFound));
    obj->kind = Kind::File;
    std::replace(inner.begin(), inner.end(), '\\', '/');
    obj->inner = "/" + inner;
    // As on Windows, a folder can be opened only with backup semantics; this tests it for the
    // volume's root.
    if ((flags & sys::kFlagBackupSemantics) == 0 && inner.empty()) return base::Fail(SysError(kErrorAccessDenied));
  }
  if (!vol) return base::Fail(SysError(kErrorFileNotFound));
  // The kind starts as Disk and only the file branch has changed it, so what remains here is a
  // volume device.
  if (obj->kind != Kind::File) obj->kind = Kind::Volume;
  obj->vol = *vol;
  obj->base = vol->offset;
  obj->length = vol->length;
  // File handles get a read-only descriptor whatever access was asked for: ReadAt and WriteAt
  // refuse them, and they serve only for control requests.
  obj->fd = ::open(vol->image.c_str(), obj->kind == Kind::File ? (O_RDONLY | O_CLOEXEC) : oflags);
  if (obj->fd < 0) return base::Fail(SysError(fromPosix(errno)));
  if (obj->kind == Kind::File) {
    // Mounts just to make sure the path exists. The mount is dropped again, and retrievalPointers
    // later finds the file anew by its path.
    auto m = NtfsMount::Open(obj->fd, obj->base, obj->length);
    if (!m) return base::Fail(SysError(kErrorFileNotFound));
    ntfs_inode* ni = ntfs_pathname_to_inode(m->Vol(), nullptr, obj->inner.c_str());
    if (!ni) return base::Fail(SysError(kErrorFileNotFound));
    ntfs_inode_close(ni);
  }
  return obj;
}

// ---- device control ----

uint32_t put(std::span<uint8_t> out, std::span<const uint8_t> data, uint32_t& returned) {
  // All or nothing: when the buffer is too small not a byte is written, and `returned` keeps the 0
  // that DeviceIoControl put there.
  if (out.size() < data.size()) return kErrorInsufficientBuffer;
  std::copy(data.begin(), data.end(), out.begin());
  returned = static_cast<uint32_t>(data.size());
  return 0;
}

// Packs a layout as DRIVE_LAYOUT_INFORMATION_EX: a 48-byte header and 144 bytes for each slot, so
// four slots take 624 bytes. The buffer starts as zeros, so fields that are not set here read as
// 0.
std::vector<uint8_t> layoutBytes(const Layout& l) {
  std::vector<uint8_t> b(48 + 144 * l.slots.size());
  le::Put32(b, 0, l.style);
  le::Put32(b, 4, static_cast<uint32_t>(l.slots.size()));
  if (l.style == 0) {
    le::Put32(b, 8, l.signature);
  } else if (l.style == 1) {
    std::copy(l.diskId.begin(), l.diskId.end(), b.begin() + 8);
    le::Put64(b, 24, static_cast<uint64_t>(l.firstUsable));
    le::Put64(b, 32, static_cast<uint64_t>(l.usableLength));
    le::Put32(b, 40, l.maxCount);
  }
  for (size_t i = 0; i < l.slots.size(); i++) {
    const Slot& s = l.slots[i];
    auto e = std::span(b).subspan(48 + 144 * i, 144);
    le::Put32(e, 0, s.gpt ? 1 : 0);
    le::Put64(e, 8, static_cast<uint64_t>(s.offset));
    le::Put64(e, 16, static_cast<uint64_t>(s.length));
    le::Put32(e, 24, static_cast<uint32_t>(s.number));
    if (s.gpt) {
      std::copy(s.ptype.begin(), s.ptype.end(), e.begin() + 32);
      std::copy(s.pid.begin(), s.pid.end(), e.begin() + 48);
      le::Put64(e, 64, s.attrs);
      // Up to 36 units; a shorter name is followed by the buffer's zeros.
      for (size_t k = 0; k < s.name.size() && k < 36; k++) le::Put16(e, 72 + 2 * k, s.name[k]);
    } else {
      e[32] = s.type;
      e[33] = s.boot ? 1 : 0;
      // The "recognized" flag: set for partitions that can hold a volume, clear for empty slots
      // and extended partitions.
      e[34] = (s.Empty() || s.Container()) ? 0 : 1;
      le::Put32(e, 36, s.hidden);
    }
  }
  return b;
}

void putMbrEntry(std::span<uint8_t> sec, int i, uint8_t type, bool boot, uint32_t start, uint32_t count) {
  auto e = sec.subspan(446 + 16 * i, 16);
  std::fill(e.begin(), e.end(), 0);
  // Type 0 leaves the entry cleared, which is how setLayout empties the old table.
  if (type == 0) return;
  e[0] = boot ? 0x80 : 0;
  // The cylinder-head-sector fields get the customary out-of-range value FE FF FF, since the start
  // and count below are what readers go by.
  e[1] = 0xFE;
  e[2] = 0xFF;
  e[3] = 0xFF;
  e[4] = type;
  e[5] = 0xFE;
  e[6] = 0xFF;
  e[7] = 0xFF;
  le::Put32(e, 8, start);
  le::Put32(e, 12, count);
}

// Writes the partition table that a DRIVE_LAYOUT_INFORMATION_EX describes.
uint32_t setLayout(Obj& o, std::span<const uint8_t> in) {
  if (!o.write) return kErrorAccessDenied;
  if (in.size() < 48) return kErrorInvalidParameter;
  uint32_t style = le::U32(in, 0), count = le::U32(in, 4);
  // With this check entryAt cannot reach past the input for any index below `count`.
  if (in.size() < 48 + 144 * static_cast<size_t>(count)) return kErrorInvalidParameter;
  const int64_t S = sectorOf(o.disk.spec);
  const int64_t sectors = o.length / S;
  // Held until the function returns, so a shadow copy cannot be taken between the writes of one
  // table.
  ImageLock lock(o.disk.spec.image, false);
  auto entryAt = [&](uint32_t i) { return in.subspan(48 + 144 * static_cast<size_t>(i), 144); };
  std::vector<uint8_t> mbr(S, 0);
  // Starts from the sector as it is, so the boot code in it survives; only the disk signature, the
  // four entries and the 55 AA mark change.
  if (!preadAll(o.fd, mbr.data(), 512, 0)) std::fill(mbr.begin(), mbr.end(), 0);
  for (int i = 0; i < 4; i++) putMbrEntry(mbr, i, 0, false, 0, 0);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;

  if (style == 1) {
    // The 16384 bytes of the entry array rounded up to whole sectors: 32 sectors of 512 bytes or 4
    // of 4096.
    const int64_t entriesSectors = (128 * 128 + S - 1) / S;
    int64_t first = le::I64(in, 24) / S;
    // The last usable sector, itself included: a start of 1 MiB and a length of 1 MiB give 2048 to
    // 4095 with 512-byte sectors.
    int64_t last = (le::I64(in, 24) + le::I64(in, 32)) / S - 1;
    // Keeps the usable range clear of both tables. With 512-byte sectors, sectors 0 to 33 hold the
    // MBR, the header and the entries, and the last 33 hold the backup, so the range must start at
    // 34 or later and end before the backup entries.
    if (first < 2 + entriesSectors || last >= sectors - 1 - entriesSectors || count > 128)
      return kErrorInvalidParameter;
    std::vector<uint8_t> ents(128 * 128, 0);
    for (uint32_t i = 0; i < count; i++) {
      auto e = entryAt(i);
      if (le::U32(e, 0) != 1) return kErrorInvalidParameter;
      auto d = std::span(ents).subspan(128 * i, 128);
      std::copy(e.begin() + 32, e.begin() + 48, d.begin());
      std::copy(e.begin() + 48, e.begin() + 64, d.begin() + 16);
      int64_t a = le::I64(e, 8) / S, len = le::I64(e, 16) / S;
      le::Put64(d, 32, static_cast<uint64_t>(a));
      // GPT stores the last sector and not the length: 2048 sectors from 2048 end at 4095.
      le::Put64(d, 40, static_cast<uint64_t>(a + len - 1));
      le::Put64(d, 48, le::U64(e, 64));
      std::copy(e.begin() + 72, e.begin() + 144, d.begin() + 56);
    }
    uint32_t entsCrc = static_cast<uint32_t>(::crc32(0, ents.data(), static_cast<uInt>(ents.size())));
    // Both headers describe the same partitions. They differ in their own position, in the
    // position of the other one and in where their copy of the entries starts, and so each needs
    // its own checksum.
    auto header = [&](int64_t self, int64_t alt, int64_t entriesLba) {
      std::vector<uint8_t> h(S, 0);
      std::memcpy(h.data(), "EFI PART", 8);
      le::Put32(h, 8, 0x00010000);
      le::Put32(h, 12, 92);
      le::Put64(h, 24, static_cast<uint64_t>(self));
      le::Put64(h, 32, static_cast<uint64_t>(alt));
      le::Put64(h, 40, static_cast<uint64_t>(first));
      le::Put64(h, 48, static_cast<uint64_t>(last));
      std::copy(in.begin() + 8, in.begin() + 24, h.begin() + 56);
      le::Put64(h, 72, static_cast<uint64_t>(entriesLba));
      le::Put32(h, 80, 128);
      le::Put32(h, 84, 128);
      le::Put32(h, 88, entsCrc);
      // The checksum covers the 92 header bytes with its own field still 0, so it must be computed
      // after all the other fields are filled.
      le::Put32(h, 16, static_cast<uint32_t>(::crc32(0, h.data(), 92)));
      return h;
    };
    // The protective entry covers the whole disk after sector 0, or as much as its 32-bit count
    // can express.
    uint32_t pmbrCount = static_cast<uint32_t>(std::min<int64_t>(sectors - 1, 0xFFFFFFFF));
    putMbrEntry(mbr, 0, 0xEE, false, 1, pmbrCount);
    le::Put32(mbr, 440, 0);
    // The backup mirrors the primary at the other end, with its entries in front of its header. On
    // 2097152 sectors of 512 bytes the header goes to sector 2097151 and the entries start at
    // 2097119.
    auto primary = header(1, sectors - 1, 2);
    auto backup = header(sectors - 1, 1, sectors - 1 - entriesSectors);
    bool ok = pwriteAll(o.fd, mbr.data(), mbr.size(), 0) && pwriteAll(o.fd, primary.data(), primary.size(), S) &&
              pwriteAll(o.fd, ents.data(), ents.size(), 2 * S) &&
              pwriteAll(o.fd, ents.data(), ents.size(), (sectors - 1 - entriesSectors) * S) &&
              pwriteAll(o.fd, backup.data(), backup.size(), (sectors - 1) * S);
    return ok ? 0 : fromPosix(errno);
  }
  // An MBR layout comes in groups of four, as readLayout produces them, so any other count cannot
  // be placed.
  if (style != 0 || count % 4 != 0 || count == 0) return kErrorInvalidParameter;
  // Group one is the master boot record; each further group of four is an
  // extended boot record: its logical drive and the link to the next one.
  le::Put32(mbr, 440, le::U32(in, 8));
  int64_t extStart = -1;
  for (int i = 0; i < 4; i++) {
    auto e = entryAt(i);
    if (le::U32(e, 0) != 0) return kErrorInvalidParameter;
    uint8_t type = e[32];
    int64_t a = le::I64(e, 8) / S, len = le::I64(e, 16) / S;
    if (type == 0 || len == 0) continue;
    // The first extended partition is where the first extended boot record goes, and the links of
    // the whole chain count from it.
    if ((type == 0x05 || type == 0x0F) && extStart < 0) extStart = a;
    putMbrEntry(mbr, i, type, e[33] != 0, static_cast<uint32_t>(a), static_cast<uint32_t>(len));
  }
  if (!pwriteAll(o.fd, mbr.data(), mbr.size(), 0)) return fromPosix(errno);
  int64_t ebr = extStart;
  for (uint32_t g = 1; g < count / 4; g++) {
    // A further group needs a place to be written to: the extended partition for the first one,
    // the link in the group before for the others.
    if (ebr < 0) return kErrorInvalidParameter;
    std::vector<uint8_t> sec(S, 0);
    sec[510] = 0x55;
    sec[511] = 0xAA;
    int64_t next = -1;
    int slot = 0;
    for (uint32_t k = 0; k < 4; k++) {
      auto e = entryAt(4 * g + k);
      uint8_t type = e[32];
      int64_t a = le::I64(e, 8) / S, len = le::I64(e, 16) / S;
      if (type == 0 || len == 0) continue;
      if (type == 0x05 || type == 0x0F) {
        // The link's absolute start is where the next group's record will be written.
        next = a;
        // The reverse of readLayout: the link is stored relative to the extended partition, the
        // logical drive relative to its own record. With these at 2048 and 10240, a link to 22528
        // is stored as 20480 and a drive at 12288 as 2048.
        putMbrEntry(sec, 1, type, false, static_cast<uint32_t>(a - extStart), static_cast<uint32_t>(len));
      } else if (slot == 0) {
        putMbrEntry(sec, 0, type, e[33] != 0, static_cast<uint32_t>(a - ebr), static_cast<uint32_t>(len));
        slot = 1;
      } else {
        // An extended boot record has room for one logical drive, so a second one in the group is
        // refused.
        return kErrorInvalidParameter;
      }
    }
    if (!pwriteAll(o.fd, sec.data(), sec.size(), ebr * S)) return fromPosix(errno);
    ebr = next;
  }
  return 0;
}

uint32_t ntfsData(Obj& o, std::span<uint8_t> out, uint32_t& returned) {
  // A volume of another file system gets a different code from one that carries the NTFS mark but
  // cannot be mounted.
  if (!isNtfs(o.fd, o.base)) return kErrorInvalidParameter;
  auto m = NtfsMount::Open(o.fd, o.base, o.length);
  if (!m) return kErrorUnrecognizedVolume;
  ntfs_volume* v = m->Vol();
  uint8_t boot[512];
  if (!preadAll(o.fd, boot, sizeof boot, o.base)) return kErrorInvalidFunction;
  std::vector<uint8_t> d(128, 0);
  // The serial number and the sector count come straight from the boot sector; the fields after
  // them come from the mounted volume.
  le::Put64(d, 0, le::U64(std::span<const uint8_t>(boot, 512), 0x48));
  le::Put64(d, 8, le::U64(std::span<const uint8_t>(boot, 512), 0x28));
  le::Put64(d, 16, static_cast<uint64_t>(v->nr_clusters));
  le::Put64(d, 24, static_cast<uint64_t>(std::max<s64>(v->free_clusters, 0)));
  le::Put32(d, 40, v->sector_size);
  le::Put32(d, 44, v->cluster_size);
  le::Put32(d, 48, v->mft_record_size);
  // Clusters per file record, or 0 when a record is smaller than a cluster: 1024-byte records give
  // 2 with 512-byte clusters and 0 with 4096-byte ones.
  le::Put32(d, 52, v->mft_record_size >= v->cluster_size ? v->mft_record_size / v->cluster_size : 0);
  le::Put64(d, 56, static_cast<uint64_t>(v->mft_na->initialized_size));
  le::Put64(d, 64, static_cast<uint64_t>(v->mft_lcn));
  le::Put64(d, 72, static_cast<uint64_t>(v->mftmirr_lcn));
  le::Put64(d, 80, static_cast<uint64_t>(v->mft_zone_start));
  le::Put64(d, 88, static_cast<uint64_t>(v->mft_zone_end));
  le::Put32(d, 96, 32);  // NTFS_EXTENDED_VOLUME_DATA: ByteCount, version 3.1
  le::Put16(d, 100, v->major_ver);
  le::Put16(d, 102, v->minor_ver);
  // A buffer of 128 bytes or more also gets the extended part with the NTFS version; one of 96 to
  // 127 bytes gets the basic structure alone.
  size_t n = out.size() >= 128 ? 128 : 96;
  if (out.size() < 96) return kErrorInsufficientBuffer;
  std::copy(d.begin(), d.begin() + static_cast<ptrdiff_t>(n), out.begin());
  returned = static_cast<uint32_t>(n);
  return 0;
}

uint32_t volumeBitmap(Obj& o, std::span<const uint8_t> in, std::span<uint8_t> out, uint32_t& returned) {
  if (in.size() < 8) return kErrorInvalidParameter;
  if (out.size() < 16) return kErrorInsufficientBuffer;
  if (!isNtfs(o.fd, o.base)) return kErrorInvalidFunction;
  auto m = NtfsMount::Open(o.fd, o.base, o.length);
  if (!m) return kErrorUnrecognizedVolume;
  ntfs_volume* v = m->Vol();
  // Rounded down to a multiple of 8 so that the answer starts on a whole bitmap byte: a start of
  // 13 becomes 8. The caller must go by the start returned, not by the one it sent.
  int64_t start = le::I64(in, 0) & ~int64_t{7};
  if (start < 0 || start >= v->nr_clusters) return kErrorInvalidParameter;
  // Counts the clusters from the start to the end of the volume, even when the buffer takes fewer.
  // 92 clusters need 12 bytes.
  int64_t clusters = v->nr_clusters - start;
  int64_t want = (clusters + 7) / 8;
  int64_t room = static_cast<int64_t>(out.size()) - 16;
  int64_t n = std::min(want, room);
  le::Put64(out, 0, static_cast<uint64_t>(start));
  le::Put64(out, 8, static_cast<uint64_t>(clusters));
  // Bytes that the read below does not fill stay zero instead of holding what was in the caller's
  // buffer.
  std::fill(out.begin() + 16, out.begin() + 16 + n, 0);
  s64 k = ntfs_attr_pread(v->lcnbmp_na, start / 8, n, out.data() + 16);
  if (k < 0) return kErrorInvalidFunction;
  returned = static_cast<uint32_t>(16 + n);
  // More data means the bitmap goes on: the caller asks again from the returned start plus eight
  // clusters for each bitmap byte received.
  return n < want ? kErrorMoreData : 0;
}

uint32_t retrievalPointers(Obj& o, std::span<const uint8_t> in, std::span<uint8_t> out, uint32_t& returned) {
  if (in.size() < 8) return kErrorInvalidParameter;
  // Room for the 16-byte header and at least one extent, so a successful call always brings the
  // caller forward.
  if (out.size() < 32) return kErrorInsufficientBuffer;
  auto m = NtfsMount::Open(o.fd, o.base, o.length);
  if (!m) return kErrorInvalidFunction;
  ntfs_inode* ni = ntfs_pathname_to_inode(m->Vol(), nullptr, o.inner.c_str());
  if (!ni) return kErrorFileNotFound;
  // The owners are destroyed in reverse order: the attribute, then the inode, then the mount. The
  // library needs that order, so the declarations must not be swapped.
  std::unique_ptr<ntfs_inode, int (*)(ntfs_inode*)> inode(ni, ntfs_inode_close);
  ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
  // No unnamed data stream, as with a folder, and data kept inside the file record both mean that
  // no clusters can be listed. Both answer end of file.
  if (!na) return kErrorHandleEOF;
  std::unique_ptr<ntfs_attr, void (*)(ntfs_attr*)> attr(na, ntfs_attr_close);
  if (!NAttrNonResident(na)) return kErrorHandleEOF;
  if (ntfs_attr_map_whole_runlist(na) != 0) return kErrorInvalidFunction;
  struct Run {
    int64_t vcn, lcn, len;
  };
  std::vector<Run> runs;
  for (runlist_element* rl = na->rl; rl && rl->length > 0; rl++) {
    // Holes stay in the list with their cluster number of -1, the value Windows also gives for
    // them. Lower values are the library's own marks and end the list.
    if (rl->lcn < LCN_HOLE) break;
    runs.push_back({rl->vcn, rl->lcn, rl->length});
  }
  int64_t vcn = le::I64(in, 0);
  // Skips the runs that end at or before the VCN asked for. With runs 0 to 9 and 10 to 19, VCN 12
  // selects the second, and VCN 20 lies past the end.
  size_t i = 0;
  while (i < runs.size() && runs[i].vcn + runs[i].len <= vcn) i++;
  if (i == runs.size()) return kErrorHandleEOF;
  // Whole 16-byte extents after the header: a 64-byte buffer takes 3.
  size_t room = (out.size() - 16) / 16;
  size_t n = std::min(room, runs.size() - i);
  le::Put32(out, 0, static_cast<uint32_t>(n));
  le::Put64(out, 8, static_cast<uint64_t>(std::max(vcn, runs[i].vcn)));
  for (size_t k = 0; k < n; k++) {
    const Run& r = runs[i + k];
    // An extent names the VCN where the next one begins instead of its own length.
    le::Put64(out, 16 + 16 * k, static_cast<uint64_t>(r.vcn + r.len));
    le::Put64(out, 24 + 16 * k, static_cast<uint64_t>(r.lcn));
  }
  returned = static_cast<uint32_t>(16 + 16 * n);
  return i + n < runs.size() ? kErrorMoreData : 0;
}

uint32_t queryJournal(Obj& o, std::span<uint8_t> out, uint32_t& returned) {
  if (o.vol.journal.empty() || !base::PathExists(o.vol.journal)) return kErrorJournalNotActive;
  auto c = journalfile::Read(o.vol.journal);
  if (!c) return kErrorJournalNotActive;
  std::vector<uint8_t> d(56, 0);
  le::Put64(d, 0, c->header.id);
  le::Put64(d, 8, static_cast<uint64_t>(c->header.firstUsn));
  le::Put64(d, 16, static_cast<uint64_t>(c->NextUsn()));
  le::Put64(d, 24, static_cast<uint64_t>(c->header.firstUsn));
  le::Put64(d, 32, 0x7FFFFFFFFFFF0000ULL);
  // A journal file that states no maximum size is reported with 32 MiB.
  le::Put64(d, 40, c->header.maxSize ? c->header.maxSize : 32u << 20);
  le::Put64(d, 48, 8u << 20);
  return put(out, d, returned);
}

uint32_t readJournal(Obj& o, std::span<const uint8_t> in, std::span<uint8_t> out, uint32_t& returned) {
  if (in.size() < 40) return kErrorInvalidParameter;
  if (o.vol.journal.empty() || !base::PathExists(o.vol.journal)) return kErrorJournalNotActive;
  auto c = journalfile::Read(o.vol.journal);
  if (!c) return kErrorJournalNotActive;
  int64_t start = le::I64(in, 0);
  // Positions are valid for one journal only. A different ID means the caller's position comes
  // from another journal and cannot be used here.
  if (le::U64(in, 32) != c->header.id) return kErrorInvalidParameter;
  if (out.size() < 8) return kErrorInsufficientBuffer;
  // The records before firstUsn are gone, and the caller is told so instead of being given a later
  // start without notice.
  if (start < c->header.firstUsn) return kErrorJournalEntryDeleted;
  int64_t next = c->NextUsn();
  size_t at = 0;  // first record at or after start
  const auto& r = c->records;
  // A record's USN is baseUsn plus its byte position. With base 1000 and records of 80 bytes, a
  // start of 1100 skips the records at 1000 and 1080 and stops at byte 160, USN 1160. The walk
  // goes by record lengths, since a start may fall between two records.
  while (at + 60 <= r.size() && c->header.baseUsn + static_cast<int64_t>(at) < start) {
    uint32_t len = le::U32(r, at);
    // 60 bytes is the fixed part of a version 2 record, so a smaller length cannot be stepped over
    // reliably.
    if (len < 60 || at + len > r.size()) break;
    at += len;
  }
  size_t end = at, room = out.size() - 8;
  while (end < r.size()) {
    uint32_t len = end + 4 <= r.size() ? le::U32(r, end) : 0;
    if (len < 60 || end + len > r.size()) {
      // A damaged stretch goes out as it is stored.
      end = std::min(r.size(), at + room);
      break;
    }
    // Only whole records go out; the one that does not fit begins the next answer.
    if (end + len - at > room) break;
    end += len;
  }
  // When not even the first record fits, an empty success would look like the end of the journal,
  // so the buffer is called too small.
  if (end == at && at < r.size()) return kErrorInsufficientBuffer;
  int64_t nextOut = end < r.size() ? c->header.baseUsn + static_cast<int64_t>(end) : next;
  // The first eight bytes tell the caller where to read next. The maximum keeps that position from
  // falling behind the one it asked for, and when no records are left the answer is these eight
  // bytes alone.
  le::Put64(out, 0, static_cast<uint64_t>(std::max(nextOut, start)));
  std::copy(r.begin() + static_cast<ptrdiff_t>(at), r.begin() + static_cast<ptrdiff_t>(end), out.begin() + 8);
  returned = static_cast<uint32_t>(8 + end - at);
  return 0;
}

uint32_t storageProperty(Obj& o, std::span<const uint8_t> in, std::span<uint8_t> out, uint32_t& returned) {
  if (in.size() < 8) return kErrorInvalidParameter;
  uint32_t id = le::U32(in, 0);
  const auto& spec = o.disk.spec;
  if (id == 6) {
    std::vector<uint8_t> d(28, 0);
    le::Put32(d, 0, 28);
    le::Put32(d, 4, 28);
    le::Put32(d, 8, 64);
    // The description's own value, so 0 is passed on for a device that reports no sector size. The
    // 512 that sectorOf puts in its place is for the layer's own counting.
    le::Put32(d, 16, static_cast<uint32_t>(std::max(spec.logicalSector, 0)));
    // Without a physical size the logical one is reported: 512 and 0 give 512 for both.
    le::Put32(d, 20, static_cast<uint32_t>(std::max(spec.physicalSector ? spec.physicalSector : spec.logicalSector, 0)));
    size_t n = std::min(d.size(), out.size());
    std::copy(d.begin(), d.begin() + static_cast<ptrdiff_t>(n), out.begin());
    returned = static_cast<uint32_t>(n);
    // A cut answer is a success from 8 bytes on, because those bytes hold the full size and the
    // caller can ask again with a larger buffer.
    return n < 8 ? kErrorInsufficientBuffer : 0;
  }
  if (id != 0) return kErrorNotSupported;
  // STORAGE_DEVICE_DESCRIPTOR with its strings after the 40-byte header.
  std::vector<uint8_t> d(40, 0);
  // Appends a text with its closing zero and returns its offset in the descriptor, where 0 stands
  // for a text that is absent. With no vendor, the model "DISK" lands at 40 and takes five bytes,
  // so the revision starts at 45.
  auto addText = [&](const std::string& s) -> uint32_t {
    if (s.empty()) return 0;
    uint32_t at = static_cast<uint32_t>(d.size());
    d.insert(d.end(), s.begin(), s.end());
    d.push_back(0);
    return at;
  };
  uint32_t vendor = addText("");
  uint32_t product = addText(spec.model);
  uint32_t rev = addText("1.0");
  uint32_t serial = addText(spec.serial);
  le::Put32(d, 0, 1);
  // Written after the texts are added, so that the size covers them.
  le::Put32(d, 4, static_cast<uint32_t>(d.size()));
  // The removable-media flag; here it is set for disks on the USB bus.
  d[10] = spec.busType == kBusUSB ? 1 : 0;
  le::Put32(d, 12, vendor);
  le::Put32(d, 16, product);
  le::Put32(d, 20, rev);
  le::Put32(d, 24, serial);
  le::Put32(d, 28, static_cast<uint32_t>(spec.busType));
  size_t n = std::min(d.size(), out.size());
  std::copy(d.begin(), d.begin() + static_cast<ptrdiff_t>(n), out.begin());
  returned = static_cast<uint32_t>(n);
  return n < 8 ? kErrorInsufficientBuffer : 0;
}

std::mutex offlineMu;

}  // namespace

namespace sys {

base::Result<Handle> CreateFile(std::string_view path, uint32_t access, uint32_t flags) {
  // The handle is registered only once the opening has succeeded, so a failed call leaves no entry
  // in the table.
  QV_ASSIGN(auto obj, openPath(path, access, flags));
  return addHandle(std::move(obj));
}

void CloseHandle(Handle h) {
  // Declared outside the locked block, so that if this is the last reference the descriptor is
  // closed after handlesMu has been released.
  std::shared_ptr<Obj> o;
  {
    std::lock_guard lk(handlesMu);
    auto it = handles.find(h);
    if (it == handles.end()) return;
    o = std::move(it->second);
    handles.erase(it);
    // Closing the handle that holds a volume lock also gives up the lock, so a caller that ends
    // early does not leave the volume locked.
    if (o->locked) lockedVolumes.erase(upper(o->vol.guidPath));
  }
}

// Routes a request by its code and by the kind of object behind the handle; a kind that cannot
// serve the code gets "invalid function". The object is held by a shared reference for the whole
// call, so a CloseHandle on another thread cannot destroy it midway.
uint32_t DeviceIoControl(Handle h, uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out,
                         uint32_t& returned) {
  returned = 0;
  auto o = lookup(h);
  if (!o) return kErrorInvalidHandle;
  bool disk = o->kind == Kind::Disk;
  // Shadow copies answer the same file system and journal queries as volumes, but not the requests
  // for extents, locking or dismounting.
  bool volume = o->kind == Kind::Volume || o->kind == Kind::Shadow;
  switch (code) {
    case IOCTL_DISK_GET_LENGTH_INFO: {
      if (o->kind == Kind::File) return kErrorInvalidFunction;
      uint8_t b[8];
      le::Put64(b, 0, static_cast<uint64_t>(o->length));
      return put(out, b, returned);
    }
    case IOCTL_DISK_GET_DRIVE_GEOMETRY_EX: {
      if (!disk) return kErrorInvalidFunction;
      std::vector<uint8_t> g(32, 0);
      int64_t S = sectorOf(o->disk.spec);
      // Cylinders of 255 heads and 63 sectors, rounded down: 1 GiB at 512 bytes gives 130. The
      // product falls short of the real size, which is why the exact length follows in the last
      // field.
      le::Put64(g, 0, static_cast<uint64_t>(o->length / S / (255 * 63)));
      le::Put32(g, 8, 12);  // FixedMedia
      le::Put32(g, 12, 255);
      le::Put32(g, 16, 63);
      le::Put32(g, 20, static_cast<uint32_t>(std::max(o->disk.spec.logicalSector, 0)));
      le::Put64(g, 24, static_cast<uint64_t>(o->length));
      return put(out, g, returned);
    }
    case IOCTL_STORAGE_QUERY_PROPERTY:
      if (!disk) return kErrorInvalidFunction;
      return storageProperty(*o, in, out, returned);
    case IOCTL_DISK_GET_DRIVE_LAYOUT_EX: {
      if (!disk) return kErrorInvalidFunction;
      // Read from the image again instead of taken from o->disk, so a table written through any
      // handle since the opening is seen.
      Layout l = readLayout(o->fd, o->length, static_cast<int>(sectorOf(o->disk.spec)));
      return put(out, layoutBytes(l), returned);
    }
    case IOCTL_DISK_SET_DRIVE_LAYOUT_EX:
      if (!disk) return kErrorInvalidFunction;
      return setLayout(*o, in);
    // There is no cached table to refresh, so accepting the request is enough.
    case IOCTL_DISK_UPDATE_PROPERTIES:
      return disk ? 0 : kErrorInvalidFunction;
    case IOCTL_DISK_SET_DISK_ATTRIBUTES: {
      if (!disk) return kErrorInvalidFunction;
      if (in.size() < 40 || le::U32(in, 0) != 40) return kErrorInvalidParameter;
      std::lock_guard lk(offlineMu);
      std::string marker = o->disk.spec.image + ".offline";
      // The mask says which attributes the caller wants to change and the attribute word gives
      // their new values. Without the mask bit the offline state stays as it is. The state is a
      // marker file beside the image, so it outlives the handle and the process.
      if ((le::U64(in, 16) & 1) != 0) {
        if ((le::U64(in, 8) & 1) != 0) {
          auto s = base::WriteFileAtomic(marker, "offline\n", 0644);
          (void)s;
        } else {
          auto s = base::RemoveAll(marker);
          (void)s;
        }
      }
      return 0;
    }
    case IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS: {
      if (o->kind != Kind::Volume) return kErrorInvalidFunction;
      std::vector<uint8_t> e(32, 0);
      // One extent: a volume here lies in one piece on one disk.
      le::Put32(e, 0, 1);
      le::Put32(e, 8, static_cast<uint32_t>(o->vol.disk));
      le::Put64(e, 16, static_cast<uint64_t>(o->vol.offset));
      le::Put64(e, 24, static_cast<uint64_t>(o->vol.length));
      return put(out, e, returned);
    }
    case FSCTL_ALLOW_EXTENDED_DASD_IO:
      return o->kind == Kind::File ? kErrorInvalidFunction : 0;
    case FSCTL_LOCK_VOLUME: {
      if (o->kind != Kind::Volume) return kErrorInvalidFunction;
      if (o->vol.inUse) return kErrorAccessDenied;
      std::lock_guard lk(handlesMu);
      std::string key = upper(o->vol.guidPath);
      // Locking again through the same handle succeeds, while another handle to the same volume is
      // refused by the next check. The key is the GUID path, so it makes no difference by which
      // name the volume was opened.
      if (o->locked) return 0;
      if (lockedVolumes.count(key)) return kErrorAccessDenied;
      lockedVolumes.insert(key);
      o->locked = true;
      return 0;
    }
    case FSCTL_UNLOCK_VOLUME: {
      std::lock_guard lk(handlesMu);
      // Only the handle that took the lock can give it back.
      if (!o->locked) return kErrorNotSupported;
      lockedVolumes.erase(upper(o->vol.guidPath));
      o->locked = false;
      return 0;
    }
    case FSCTL_DISMOUNT_VOLUME:
      // NTFS is mounted anew for each request that needs it, so there is no lasting mount to drop.
      return o->kind == Kind::Volume ? 0 : kErrorInvalidFunction;
    case FSCTL_GET_NTFS_VOLUME_DATA:
      if (!volume) return kErrorInvalidFunction;
      return ntfsData(*o, out, returned);
    case FSCTL_GET_VOLUME_BITMAP:
      if (!volume) return kErrorInvalidFunction;
      return volumeBitmap(*o, in, out, returned);
    case FSCTL_GET_RETRIEVAL_POINTERS:
      if (o->kind != Kind::File) return kErrorInvalidFunction;
      return retrievalPointers(*o, in, out, returned);
    case FSCTL_QUERY_USN_JOURNAL:
      if (!volume) return kErrorInvalidFunction;
      return queryJournal(*o, out, returned);
    case FSCTL_READ_USN_JOURNAL:
      if (!volume) return kErrorInvalidFunction;
      return readJournal(*o, in, out, returned);
    default:
      return kErrorInvalidFunction;
  }
}

base::Result<size_t> ReadAt(Handle h, std::span<uint8_t> buf, int64_t offset) {
  auto o = lookup(h);
  if (!o || o->kind == Kind::File) return base::Fail(SysError(kErrorInvalidHandle));
  if (offset < 0) return base::Fail(SysError(kErrorInvalidParameter));
  // Reading at or past the end is a success with 0 bytes, and a read that crosses the end is cut
  // there. For a volume this also keeps it out of the next partition.
  if (offset >= o->length) return size_t{0};
  size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), o->length - offset));
  size_t done = 0;
  while (done < n) {
    ssize_t k = ::pread(o->fd, buf.data() + done, n - done, o->base + offset + static_cast<int64_t>(done));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return base::Fail(SysError(fromPosix(errno)));
    if (k == 0) {
      // A sparse image shorter than its disk reads as zeros.
      std::fill(buf.begin() + static_cast<ptrdiff_t>(done), buf.begin() + static_cast<ptrdiff_t>(n), 0);
      done = n;
      break;
    }
    done += static_cast<size_t>(k);
  }
  return done;
}

base::Result<size_t> WriteAt(Handle h, std::span<const uint8_t> buf, int64_t offset) {
  auto o = lookup(h);
  if (!o || o->kind == Kind::File) return base::Fail(SysError(kErrorInvalidHandle));
  if (!o->write) return base::Fail(SysError(kErrorAccessDenied));
  // Unlike a read, a write that starts at or past the end is an error. One that crosses the end is
  // cut, so callers must look at the returned count.
  if (offset < 0 || offset >= o->length) return base::Fail(SysError(kErrorInvalidParameter));
  size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), o->length - offset));
  // Waits while a shadow copy of this image is being made; other writers share the lock and do not
  // wait for each other.
  ImageLock lock(o->kind == Kind::Disk ? o->disk.spec.image : o->vol.image, false);
  if (!pwriteAll(o->fd, buf.data(), n, o->base + offset)) return base::Fail(SysError(fromPosix(errno)));
  return n;
}

base::Status Flush(Handle h) {
  auto o = lookup(h);
  if (!o) return base::Fail(SysError(kErrorInvalidHandle));
  // A handle without write access has nothing of its own to flush and succeeds.
  if (o->write && ::fsync(o->fd) != 0) return base::Fail(SysError(fromPosix(errno)));
  return base::Ok();
}

base::Result<std::vector<std::string>> Volumes() {
  QV_ASSIGN(auto st, loadState());
  std::vector<std::string> out;
  for (const auto& v : st.volumes) out.push_back(v.guidPath);
  return out;
}

base::Result<std::vector<std::string>> VolumePathNames(std::string_view guidPath, size_t maxChars) {
  QV_ASSIGN(auto st, loadState());
  const VolumeRec* v = volumeByGuid(st, guidPath);
  if (!v) return base::Fail(SysError(kErrorFileNotFound));
  // Counted as Windows fills the buffer: each path with its closing zero and one more zero at the
  // end, so the single path `C:\` needs 5 characters.
  size_t chars = 1;
  for (const auto& l : v->letters) chars += withSlash(l).size() + 1;
  if (chars > maxChars) return base::Fail(SysError(kErrorMoreData));
  std::vector<std::string> out;
  for (const auto& l : v->letters) out.push_back(withSlash(l));
  return out;
}

base::Result<VolumeInfo> VolumeInformation(std::string_view root) {
  QV_ASSIGN(auto st, loadState());
  const VolumeRec* v = volumeByMount(st, root);
  if (!v) return base::Fail(SysError(kErrorFileNotFound));
  int fd = ::open(v->image.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(SysError(fromPosix(errno)));
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* p) { ::close(*p); });
  std::vector<uint8_t> b(512);
  if (!preadAll(fd, b.data(), b.size(), v->offset)) return base::Fail(SysError(kErrorUnrecognizedVolume));
  VolumeInfo info;
  // The boot sector pads its text fields with spaces, so "NTFS" is compared after trimming.
  auto text = [&](size_t at, size_t n) { return std::string(base::TrimSpace(base::AsText(std::span(b).subspan(at, n)))); };
  if (text(3, 8) == "NTFS") {
    info.fs = "NTFS";
    // An NTFS volume that cannot be mounted is still reported as NTFS, only without the label from
    // the disk.
    if (auto m = NtfsMount::Open(fd, v->offset, v->length); m && m->Vol()->vol_name) info.label = m->Vol()->vol_name;
  } else if (text(82, 8) == "FAT32") {
    info.fs = "FAT32";
    info.label = text(71, 11);
  } else if (text(54, 8).starts_with("FAT1")) {
    info.fs = "FAT";
    info.label = text(43, 11);
  } else if (text(3, 8) == "EXFAT") {
    info.fs = "exFAT";
  } else if (std::memcmp(b.data() + 3, "ReFS", 4) == 0) {
    info.fs = "ReFS";
  } else {
    return base::Fail(SysError(kErrorUnrecognizedVolume));
  }
  if (info.label == "NO NAME") info.label.clear();
  // The description's label has the last word, also over an NTFS label or a cleared "NO NAME".
  if (!v->label.empty()) info.label = v->label;
  return info;
}

base::Result<std::string> VolumeNameForMountPoint(std::string_view mountPoint) {
  QV_ASSIGN(auto st, loadState());
  // As with the Windows call, the mount point must end in a backslash, although the lookup itself
  // would do without.
  if (mountPoint.empty() || mountPoint.back() != '\\') return base::Fail(SysError(kErrorInvalidParameter));
  const VolumeRec* v = volumeByMount(st, mountPoint);
  if (!v) return base::Fail(SysError(kErrorFileNotFound));
  return v->guidPath;
}

base::Result<std::string> VolumePathName(std::string_view path) {
  QV_ASSIGN(auto st, loadState());
  std::string pu = upper(withSlash(std::string(path)));
  std::string best;
  for (const auto& v : st.volumes) {
    std::vector<std::string> roots = v.letters;
    roots.push_back(v.guidPath);
    for (const auto& r : roots) {
      std::string rs = withSlash(r);
      // The longest root that begins the path wins, so a volume mounted in a folder comes before
      // the one that holds the folder. The result is spelled as the description spells it, not as
      // the caller did.
      if (pu.starts_with(upper(rs)) && rs.size() > best.size()) best = rs;
    }
  }
  if (!best.empty()) return best;
  // A path on a drive without a volume still gets its drive root: `X:\a\b` gives `X:\`.
  if (path.size() >= 2 && path[1] == ':') return std::string(path.substr(0, 2)) + "\\";
  return base::Fail(SysError(kErrorInvalidParameter));
}

base::Result<std::string> WindowsDirectory() {
  QV_ASSIGN(auto st, loadState());
  return st.m.windowsDir;
}

base::Result<base::Json> RegistryValue(std::string_view key, std::string_view name) {
  QV_ASSIGN(auto m, machine::Load());
  for (auto k = m.registry.begin(); k != m.registry.end(); ++k) {
    if (!base::EqualFoldAscii(k.key(), key) || !k->is_object()) continue;
    // A value that is neither a text nor a list is passed over, so it ends as file not found like
    // a missing one.
    for (auto v = k->begin(); v != k->end(); ++v)
      if (base::EqualFoldAscii(v.key(), name) && (v->is_string() || v->is_array())) return *v;
  }
  return base::Fail(SysError(kErrorFileNotFound));
}

}  // namespace sys

// ---- shadow copies ----

namespace shadow {

namespace {

// Copies a byte range, writing only the stretches that hold data, so the
// copy of a mostly empty volume stays small.
bool sparseCopy(int from, int64_t base, int64_t length, int to) {
  // Gives the copy its full length at once as one hole, so the stretches that are skipped below
  // read as zeros.
  if (::ftruncate(to, length) != 0) return false;
  std::vector<uint8_t> buf(1 << 20);
  for (int64_t at = 0; at < length;) {
    off_t data = ::lseek(from, base + at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // only a hole is left
    if (data < 0) data = base + at;         // no hole map (a block device): read it all
    // Jumps over the hole and tests the loop condition again, because the next data may lie beyond
    // this volume, in another partition of the same image.
    if (data > base + at) {
      at = data - base;
      continue;
    }
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), length - at));
    ssize_t k = ::pread(from, buf.data(), n, base + at);
    if (k <= 0) break;
    // Stretches of stored zeros are left as holes too; a single other byte makes the whole chunk,
    // up to 1 MiB, be written.
    bool zero = std::all_of(buf.begin(), buf.begin() + k, [](uint8_t c) { return c == 0; });
    if (!zero && !pwriteAll(to, buf.data(), static_cast<size_t>(k), at)) return false;
    at += k;
  }
  return ::fsync(to) == 0;
}

// One more than the highest number in use. Make calls it while holding the folder's lock file, so
// two processes cannot arrive at the same number.
int nextDeviceNumber(const std::string& dir) {
  int n = 0;
  for (const auto& s : listShadows(dir)) n = std::max(n, s.device);
  return n + 1;
}

}  // namespace

// Copies all the volumes as one set: either every copy is made or the files of the set are removed
// again. The results are in the order of `volumes`, which callers use to match them with their
// IDs.
base::Result<std::vector<Copy>> Make(const std::vector<std::string>& volumes, const std::vector<GUIDBytes>& ids) {
  if (ids.size() != volumes.size()) return base::Failf("win: one shadow-copy ID per volume is needed");
  QV_ASSIGN(auto st, loadState());
  QV_TRY(base::MkdirAll(st.m.shadowDir, 0700));
  // One lock file for numbering, so parallel processes never share a device number.
  int lockFd = ::open((st.m.shadowDir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) return base::Fail(base::OSError(errno, "win: shadow folder"));
  std::unique_ptr<int, void (*)(int*)> lockCloser(&lockFd, [](int* p) { ::close(*p); });
  ::flock(lockFd, LOCK_EX);

  // All names are resolved before the first copy, so an unknown volume fails the call with no copy
  // files to remove.
  std::vector<const VolumeRec*> recs;
  // A set, because two volumes may share an image and a second exclusive lock on it would wait for
  // the first forever. Its sorted order also makes parallel calls take their locks in the same
  // order, so they cannot block each other.
  std::set<std::string> images;
  for (const auto& name : volumes) {
    const VolumeRec* v = volumeByMount(st, name);
    if (!v) return base::Fail(SysError(kErrorFileNotFound).Wrap("win: shadow copy of " + name));
    recs.push_back(v);
    images.insert(v->image);
  }
  // The locks are held until the function returns, so writes through the layer stay out until the
  // last volume is copied and the set shows one moment.
  std::vector<std::unique_ptr<ImageLock>> held;
  for (const auto& img : images) held.push_back(std::make_unique<ImageLock>(img, true));

  std::vector<Copy> out;
  std::vector<std::string> made;
  auto undo = [&] {
    for (const auto& id : made) {
      auto s1 = base::RemoveAll(st.m.shadowDir + "/" + id + ".json");
      auto s2 = base::RemoveAll(st.m.shadowDir + "/" + id + ".img");
      auto s3 = base::RemoveAll(st.m.shadowDir + "/" + id + ".usn");
      (void)s1, (void)s2, (void)s3;
    }
  };
  int device = nextDeviceNumber(st.m.shadowDir);
  for (size_t i = 0; i < recs.size(); i++) {
    const VolumeRec& v = *recs[i];
    Copy c;
    c.id = ids[i];
    std::string id = guidText(c.id);
    c.volume = v.guidPath;
    c.device = shadowDevicePath(device);
    // Noted before any file is created, so that undo also removes a half-written image.
    made.push_back(id);
    std::string img = st.m.shadowDir + "/" + id + ".img";
    int from = ::open(v.image.c_str(), O_RDONLY | O_CLOEXEC);
    int to = ::open(img.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = from >= 0 && to >= 0 && sparseCopy(from, v.offset, v.length, to);
    if (from >= 0) ::close(from);
    if (to >= 0) ::close(to);
    if (!ok) {
      undo();
      return base::Fail(base::OSError(errno, "win: shadow copy of " + v.guidPath));
    }
    bool journal = false;
    if (auto jt = base::ReadFile(v.journal)) {
      if (!base::WriteFileAtomic(st.m.shadowDir + "/" + id + ".usn", *jt, 0600)) {
        undo();
        return base::Failf("win: the change journal of " + v.guidPath + " cannot be copied");
      }
      // A volume without a journal file is copied all the same, and the description records that
      // there is none.
      journal = true;
    }
    base::Json j = {{"device", device}, {"volume", v.guidPath}, {"disk", v.disk},
                    {"offset", v.offset}, {"length", v.length}, {"journal", journal}};
    // Written last, because this file is what the listing, Exists and Remove go by: a copy becomes
    // visible only when its image and journal are complete.
    if (auto s = base::WriteFileAtomic(st.m.shadowDir + "/" + id + ".json", base::JsonIndented(j), 0600); !s) {
      undo();
      return base::Fail(s.error());
    }
    out.push_back(std::move(c));
    device++;
  }
  return out;
}

base::Status Remove(const GUIDBytes& id) {
  QV_ASSIGN(auto st, loadState());
  std::string name = guidText(id);
  std::string meta = st.m.shadowDir + "/" + name + ".json";
  if (!base::PathExists(meta)) return base::Fail(SysError(kErrorFileNotFound));
  QV_TRY(base::RemoveAll(st.m.shadowDir + "/" + name + ".img"));
  QV_TRY(base::RemoveAll(st.m.shadowDir + "/" + name + ".usn"));
  // The description goes last, so a removal that fails on the way can be repeated; without it the
  // next call would find nothing to remove.
  return base::RemoveAll(meta);
}

// Also false when the machine description cannot be loaded.
bool Exists(const GUIDBytes& id) {
  auto st = loadState();
  return st && base::PathExists(st->m.shadowDir + "/" + guidText(id) + ".json");
}

}  // namespace shadow
}  // namespace quorvane::win
