/*
 * Answers NTFS queries about a byte range of an open file by mounting that range read-only with
 * libntfs-3g. The library reaches the file through a table of device callbacks that shift each
 * volume offset by the range's base and refuse writes. Queries that need the file system open
 * their own NtfsMount and drop it on return, so no mount is shared between calls. The device
 * controls write little-endian Windows structures into the caller's buffer and set `returned` only
 * when they deliver data, which includes the kErrorMoreData case.
 */
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/image/win/le.h"
#include "internal/image/win/standin/files.h"
#include "internal/image/win/standin/ntfsdev.h"
#include "internal/image/win/sys.h"

// These must precede the libntfs-3g headers, which test such macros to decide what they include.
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
#include <ntfs-3g/unistr.h>
#include <ntfs-3g/volume.h>
}
// libntfs-3g defines these as macros.
#undef min
#undef max

namespace quorvane::standin::ntfsdev {

namespace le = win::le;
using namespace win;

namespace {

// The state behind one mounted device, reached through d_private. Only seek and sequential read
// use pos; positioned reads leave it alone.
struct RangeDev {
  int fd;
  int64_t base;
  int64_t length;
  int64_t pos = 0;
};

// Only sets the library's flags: the descriptor is already open and belongs to the caller, which
// is why rdClose does not close it either.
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
  if (offset >= r->length) return 0;
  // Cuts the read at the end of the volume so it cannot run into whatever follows in the image:
  // with length 1000, a read of 512 at offset 900 asks for 100 bytes.
  count = std::min<s64>(count, r->length - offset);
  ssize_t k = ::pread(r->fd, buf, static_cast<size_t>(count), r->base + offset);
  return k;
}
// Positions are not checked here; a later read fails on a negative one and returns 0 at or past
// the end.
s64 rdSeek(struct ntfs_device* dev, s64 offset, int whence) {
  auto* r = static_cast<RangeDev*>(dev->d_private);
  if (whence == SEEK_SET) r->pos = offset;
  else if (whence == SEEK_CUR) r->pos += offset;
  else r->pos = r->length + offset;
  return r->pos;
}
s64 rdRead(struct ntfs_device* dev, void* buf, s64 count) {
  auto* r = static_cast<RangeDev*>(dev->d_private);
  s64 k = rdPread(dev, buf, count, r->pos);
  if (k > 0) r->pos += k;
  return k;
}
s64 rdWrite(struct ntfs_device*, const void*, s64) {
  errno = EROFS;
  return -1;
}
s64 rdPwrite(struct ntfs_device*, const void*, s64, s64) {
  errno = EROFS;
  return -1;
}
int rdSync(struct ntfs_device*) { return 0; }
// Reports a regular file of the volume's size, not the size of the whole image.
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
// The initializer is positional, so the order must match the members of ntfs_device_operations.
struct ntfs_device_operations kRangeOps = {rdOpen, rdClose, rdSeek, rdRead, rdWrite, rdPread, rdPwrite, rdSync,
                                           rdStat, rdIoctl};

// The library's log handler is global to the process, so it is silenced once, even with several
// threads mounting.
std::once_flag ntfsLogOnce;

// Owns one read-only mount. The device keeps a pointer to range_, so the object lives on the heap
// and must stay at its address until the unmount.
class NtfsMount {
 public:
  static std::unique_ptr<NtfsMount> Open(int fd, int64_t base, int64_t length) {
    std::call_once(ntfsLogOnce, [] { ntfs_log_set_handler(ntfs_log_handler_null); });
    auto m = std::unique_ptr<NtfsMount>(new NtfsMount);
    // Must be filled before the mount, which already reads through it.
    m->range_ = RangeDev{fd, base, length};
    m->name_ = "quorvane-volume";
    struct ntfs_device* dev = ntfs_device_alloc(m->name_.c_str(), 0, &kRangeOps, &m->range_);
    if (!dev) return nullptr;
    m->vol_ = ntfs_device_mount(dev, NTFS_MNT_RDONLY);
    if (!m->vol_) {
      // After a failed mount the device still belongs to this function; after a successful one
      // ntfs_umount frees it.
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

// Compares the OEM ID, the 8 bytes at offset 3 of the boot sector, without mounting. A failed read
// counts as not NTFS.
bool isNtfs(int fd, int64_t base) {
  uint8_t b[16];
  return PreadAll(fd, b, sizeof b, base) && std::memcmp(b + 3, "NTFS    ", 8) == 0;
}

}  // namespace

bool IsNtfs(const Range& r) { return isNtfs(r.fd, r.base); }

std::optional<std::string> Label(const Range& r) {
  auto m = NtfsMount::Open(r.fd, r.base, r.length);
  if (!m) return std::nullopt;
  // A mounted volume without a label gives an empty string, distinct from nullopt for one that
  // cannot be mounted.
  return std::string(m->Vol()->vol_name ? m->Vol()->vol_name : "");
}

bool HasPath(const Range& r, const std::string& path) {
  auto m = NtfsMount::Open(r.fd, r.base, r.length);
  if (!m) return false;
  ntfs_inode* ni = ntfs_pathname_to_inode(m->Vol(), nullptr, path.c_str());
  if (!ni) return false;
  ntfs_inode_close(ni);
  return true;
}

namespace {
// What the directory walk carries along. refs[i] is the file record number of (*out)[i], so both
// must grow together.
struct ListCtx {
  std::vector<Entry>* out;
  std::vector<uint64_t> refs;
  size_t limit;
  bool full = false;
};
int listEntry(void* dirent, const ntfschar* name, const int nameLen, const int nameType, const s64, const MFT_REF mref,
              const unsigned dtType) {
  auto* c = static_cast<ListCtx*>(dirent);
  // A file with a separate short name has two index entries, such as PROGRA~1 beside Program
  // Files; names that serve as both have another type and are kept.
  if (nameType == FILE_NAME_DOS) return 0;
  if (MREF(mref) < FILE_first_user) return 0;  // the system files, ".", ".."
  char* text = nullptr;
  if (ntfs_ucstombs(name, nameLen, &text, 0) < 0 || !text) return 0;
  std::string n(text);
  free(text);
  // Needed besides the record check above: in a user folder "." refers to a user record and passes
  // that check.
  if (n == "." || n == "..") return 0;
  // Tested before adding, so a folder with exactly `limit` entries is complete and only one more
  // entry sets full.
  if (c->out->size() >= c->limit) {
    c->full = true;
    return -1;  // stops the walk
  }
  // Links and reparse points come as their own types; which of them are
  // folders only their records tell (below).
  bool unsure = dtType != NTFS_DT_DIR && dtType != NTFS_DT_REG;
  // Until the second pass in List, reparse only means that the type is still unsettled.
  c->out->push_back(Entry{std::move(n), dtType == NTFS_DT_DIR, unsure});
  c->refs.push_back(MREF(mref));
  return 0;
}
}  // namespace

uint32_t List(const Range& r, const std::string& path, size_t limit, std::vector<Entry>& out) {
  // listEntry measures the limit by the size of out, so old entries would count against it.
  out.clear();
  auto m = NtfsMount::Open(r.fd, r.base, r.length);
  if (!m) return kErrorUnrecognizedVolume;
  ntfs_inode* ni = ntfs_pathname_to_inode(m->Vol(), nullptr, path.c_str());
  if (!ni) return kErrorPathNotFound;
  // Declared after the mount and therefore destroyed before it, so the inode is closed while the
  // volume still exists.
  std::unique_ptr<ntfs_inode, int (*)(ntfs_inode*)> dir(ni, ntfs_inode_close);
  if (!(ni->mrec->flags & MFT_RECORD_IS_DIRECTORY)) return kErrorPathNotFound;
  ListCtx c{&out, {}, limit};
  s64 pos = 0;
  // Stopping the walk from the callback also makes ntfs_readdir fail; full tells that case from a
  // real error.
  if (ntfs_readdir(ni, &pos, &c, listEntry) != 0 && !c.full) return kErrorInvalidFunction;
  if (c.full) return kErrorMoreData;
  // A link's or reparse point's index entry does not say whether it is a
  // folder, nor what it is: its record does.
  for (size_t i = 0; i < out.size(); i++) {
    if (!out[i].reparse) continue;
    ntfs_inode* e = ntfs_inode_open(m->Vol(), c.refs[i]);
    // An entry whose record cannot be opened keeps its provisional values: not a folder, reparse
    // set.
    if (!e) continue;
    out[i].directory = (e->mrec->flags & MFT_RECORD_IS_DIRECTORY) != 0;
    out[i].reparse = (e->flags & FILE_ATTR_REPARSE_POINT) != 0;
    ntfs_inode_close(e);
  }
  return 0;
}

uint32_t VolumeData(const Range& o, std::span<uint8_t> out, uint32_t& returned) {
  if (!isNtfs(o.fd, o.base)) return kErrorInvalidParameter;
  auto m = NtfsMount::Open(o.fd, o.base, o.length);
  if (!m) return kErrorUnrecognizedVolume;
  ntfs_volume* v = m->Vol();
  uint8_t boot[512];
  if (!PreadAll(o.fd, boot, sizeof boot, o.base)) return kErrorInvalidFunction;
  // 96 bytes of NTFS_VOLUME_DATA_BUFFER followed by 32 of extended data. Fields not set below are
  // reported as zero.
  std::vector<uint8_t> d(128, 0);
  // The boot sector holds the volume serial number at 0x48 and the sector count at 0x28.
  le::Put64(d, 0, le::U64(std::span<const uint8_t>(boot, 512), 0x48));
  le::Put64(d, 8, le::U64(std::span<const uint8_t>(boot, 512), 0x28));
  le::Put64(d, 16, static_cast<uint64_t>(v->nr_clusters));
  le::Put64(d, 24, static_cast<uint64_t>(std::max<s64>(v->free_clusters, 0)));
  le::Put32(d, 40, v->sector_size);
  le::Put32(d, 44, v->cluster_size);
  le::Put32(d, 48, v->mft_record_size);
  // Zero when a record is smaller than a cluster: 1024-byte records give 0 with 4096-byte clusters
  // and 2 with 512-byte ones.
  le::Put32(d, 52, v->mft_record_size >= v->cluster_size ? v->mft_record_size / v->cluster_size : 0);
  le::Put64(d, 56, static_cast<uint64_t>(v->mft_na->initialized_size));
  le::Put64(d, 64, static_cast<uint64_t>(v->mft_lcn));
  le::Put64(d, 72, static_cast<uint64_t>(v->mftmirr_lcn));
  le::Put64(d, 80, static_cast<uint64_t>(v->mft_zone_start));
  le::Put64(d, 88, static_cast<uint64_t>(v->mft_zone_end));
  le::Put32(d, 96, 32);  // NTFS_EXTENDED_VOLUME_DATA: ByteCount, version 3.1
  le::Put16(d, 100, v->major_ver);
  le::Put16(d, 102, v->minor_ver);
  // The extended part is all or nothing: a 100-byte buffer gets 96 bytes.
  size_t n = out.size() >= 128 ? 128 : 96;
  if (out.size() < 96) return kErrorInsufficientBuffer;
  std::copy(d.begin(), d.begin() + static_cast<ptrdiff_t>(n), out.begin());
  returned = static_cast<uint32_t>(n);
  return 0;
}

uint32_t VolumeBitmap(const Range& o, std::span<const uint8_t> in, std::span<uint8_t> out, uint32_t& returned) {
  if (in.size() < 8) return kErrorInvalidParameter;
  if (out.size() < 16) return kErrorInsufficientBuffer;
  if (!isNtfs(o.fd, o.base)) return kErrorInvalidFunction;
  auto m = NtfsMount::Open(o.fd, o.base, o.length);
  if (!m) return kErrorUnrecognizedVolume;
  ntfs_volume* v = m->Vol();
  // Rounded down to a multiple of 8 so that the answer begins on a whole bitmap byte: a request
  // for cluster 21 starts at 16, byte 2 of the bitmap.
  int64_t start = le::I64(in, 0) & ~int64_t{7};
  if (start < 0 || start >= v->nr_clusters) return kErrorInvalidParameter;
  int64_t clusters = v->nr_clusters - start;
  int64_t want = (clusters + 7) / 8;
  int64_t room = static_cast<int64_t>(out.size()) - 16;
  int64_t n = std::min(want, room);
  le::Put64(out, 0, static_cast<uint64_t>(start));
  // Counts the clusters from start to the end of the volume, even if the buffer holds fewer bits.
  // With 1000 clusters and start 16 that is 984, or 123 bytes; a 116-byte buffer has room for 100
  // of them and the call ends with kErrorMoreData.
  le::Put64(out, 8, static_cast<uint64_t>(clusters));
  // Clears the caller's old bytes, which a short read would otherwise leave in place.
  std::fill(out.begin() + 16, out.begin() + 16 + n, 0);
  s64 k = ntfs_attr_pread(v->lcnbmp_na, start / 8, n, out.data() + 16);
  if (k < 0) return kErrorInvalidFunction;
  returned = static_cast<uint32_t>(16 + n);
  return n < want ? kErrorMoreData : 0;
}

uint32_t RetrievalPointers(const Range& o, const std::string& path, std::span<const uint8_t> in, std::span<uint8_t> out, uint32_t& returned) {
  if (in.size() < 8) return kErrorInvalidParameter;
  // The smallest useful answer is the 16-byte header plus one 16-byte extent.
  if (out.size() < 32) return kErrorInsufficientBuffer;
  auto m = NtfsMount::Open(o.fd, o.base, o.length);
  if (!m) return kErrorInvalidFunction;
  ntfs_inode* ni = ntfs_pathname_to_inode(m->Vol(), nullptr, path.c_str());
  if (!ni) return kErrorFileNotFound;
  std::unique_ptr<ntfs_inode, int (*)(ntfs_inode*)> inode(ni, ntfs_inode_close);
  ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
  // Without an unnamed data stream, as for a folder, there are no extents to report.
  if (!na) return kErrorHandleEOF;
  std::unique_ptr<ntfs_attr, void (*)(ntfs_attr*)> attr(na, ntfs_attr_close);
  // Resident data sits inside the file's MFT record and has no clusters of its own.
  if (!NAttrNonResident(na)) return kErrorHandleEOF;
  // The library loads runlists piece by piece, so the whole list is mapped before the walk below.
  if (ntfs_attr_map_whole_runlist(na) != 0) return kErrorInvalidFunction;
  struct Run {
    int64_t vcn, lcn, len;
  };
  std::vector<Run> runs;
  for (runlist_element* rl = na->rl; rl && rl->length > 0; rl++) {
    // Holes stay in the list and go out with LCN -1; lower values are the library's markers for
    // runs without a location.
    if (rl->lcn < LCN_HOLE) break;
    runs.push_back({rl->vcn, rl->lcn, rl->length});
  }
  int64_t vcn = le::I64(in, 0);
  size_t i = 0;
  while (i < runs.size() && runs[i].vcn + runs[i].len <= vcn) i++;
  // Reached when the requested VCN lies past the last run or the file has no runs.
  if (i == runs.size()) return kErrorHandleEOF;
  size_t room = (out.size() - 16) / 16;
  size_t n = std::min(room, runs.size() - i);
  le::Put32(out, 0, static_cast<uint32_t>(n));
  le::Put64(out, 8, static_cast<uint64_t>(std::max(vcn, runs[i].vcn)));
  for (size_t k = 0; k < n; k++) {
    const Run& r = runs[i + k];
    // Each pair holds the VCN just after the run, so runs of 10 and 20 clusters from VCN 0 are
    // written as 10 and 30.
    le::Put64(out, 16 + 16 * k, static_cast<uint64_t>(r.vcn + r.len));
    le::Put64(out, 24 + 16 * k, static_cast<uint64_t>(r.lcn));
  }
  returned = static_cast<uint32_t>(16 + 16 * n);
  return i + n < runs.size() ? kErrorMoreData : 0;
}

}  // namespace quorvane::standin::ntfsdev
