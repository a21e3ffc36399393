// The device controls of the stand-in's handles: DeviceIoControl answered
// in the binary form Windows gives.
#include <algorithm>
#include <mutex>
#include <vector>

#include "internal/base/file.h"
#include "internal/image/win/disk.h"
#include "internal/image/win/le.h"
#include "internal/image/win/standin/files.h"
#include "internal/image/win/standin/handles.h"
#include "internal/image/win/standin/journalfile.h"
#include "internal/image/win/standin/ntfsdev.h"
#include "internal/image/win/sys.h"

namespace quorvane::standin {

using namespace win;

namespace {

// Keeps two attribute requests of this process from writing and removing an offline marker at the
// same time.
std::mutex offlineMu;

// For a live volume base is its offset in the disk image; for a shadow copy it stays 0, because
// the copy has a file of its own.
ntfsdev::Range rangeOf(const Obj& o) { return {o.fd, o.base, o.length}; }

// All or nothing: a buffer one byte too short gets no data, and returned keeps the 0 that
// DeviceIoControl gave it.
uint32_t put(std::span<uint8_t> out, std::span<const uint8_t> data, uint32_t& returned) {
  if (out.size() < data.size()) return kErrorInsufficientBuffer;
  std::copy(data.begin(), data.end(), out.begin());
  returned = static_cast<uint32_t>(data.size());
  return 0;
}

// Writes the partition table that a DRIVE_LAYOUT_INFORMATION_EX describes.
uint32_t setLayout(Obj& o, std::span<const uint8_t> in) {
  if (!o.write) return kErrorAccessDenied;
  // Answered before the lock and before any write, so the table on the image stays as it was.
  if (o.disk.spec.fails("layout")) return base::wincode::kIoDevice;
  // Taken shared, as for other writes, so that a shadow copy made under the exclusive hold does
  // not catch the table half written.
  ImageLock lock(o.disk.spec.image, false);
  int fd = o.fd;
  auto write = [fd](int64_t offset, std::span<const uint8_t> bytes) -> uint32_t {
    return PwriteAll(fd, bytes.data(), bytes.size(), offset) ? 0 : LastError();
  };
  uint32_t err = WriteLayout(in, o.length, SectorOf(o.disk.spec), ReaderOf(fd), write);
  if (err == 0) o.layoutWritten = true;
  return err;
}

uint32_t queryJournal(Obj& o, std::span<uint8_t> out, uint32_t& returned) {
  // A volume without a journal file and one whose file cannot be read get the same answer: the
  // journal is not active.
  if (o.vol.journal.empty() || !base::PathExists(o.vol.journal)) return kErrorJournalNotActive;
  auto c = journalfile::Read(o.vol.journal);
  if (!c) return kErrorJournalNotActive;
  // The fields follow USN_JOURNAL_DATA: ID, first USN, next USN, lowest valid USN, highest USN,
  // maximum size and allocation delta, 8 bytes each.
  std::vector<uint8_t> d(56, 0);
  le::Put64(d, 0, c->header.id);
  le::Put64(d, 8, static_cast<uint64_t>(c->header.firstUsn));
  le::Put64(d, 16, static_cast<uint64_t>(c->NextUsn()));
  le::Put64(d, 24, static_cast<uint64_t>(c->header.firstUsn));
  le::Put64(d, 32, 0x7FFFFFFFFFFF0000ULL);
  // A stored maximum of 0 is reported as 32 MiB.
  le::Put64(d, 40, c->header.maxSize ? c->header.maxSize : 32u << 20);
  le::Put64(d, 48, 8u << 20);
  return put(out, d, returned);
}

uint32_t readJournal(Obj& o, std::span<const uint8_t> in, std::span<uint8_t> out, uint32_t& returned) {
  // Of the 40 bytes only the start USN at 0 and the journal ID at 32 are used.
  if (in.size() < 40) return kErrorInvalidParameter;
  if (o.vol.journal.empty() || !base::PathExists(o.vol.journal)) return kErrorJournalNotActive;
  auto c = journalfile::Read(o.vol.journal);
  if (!c) return kErrorJournalNotActive;
  int64_t start = le::I64(in, 0);
  // USNs mean something only within one journal, so a request that carries another journal's ID is
  // refused before its start is looked at.
  if (le::U64(in, 32) != c->header.id) return kErrorInvalidParameter;
  if (out.size() < 8) return kErrorInsufficientBuffer;
  if (start < c->header.firstUsn) return kErrorJournalEntryDeleted;
  int64_t next = c->NextUsn();
  size_t at = 0;  // first record at or after start
  const auto& r = c->records;
  // A record's USN is baseUsn plus its byte offset. With baseUsn 1000 and records of 64 and 80
  // bytes, a start of 1010 skips the first and stops at offset 64. A length below 60 ends the
  // walk, since a length of 0 would never advance it.
  while (at + 60 <= r.size() && c->header.baseUsn + static_cast<int64_t>(at) < start) {
    uint32_t len = le::U32(r, at);
    if (len < 60 || at + len > r.size()) break;
    at += len;
  }
  // The first 8 output bytes hold the USN to go on from; the records get what is left.
  size_t end = at, room = out.size() - 8;
  while (end < r.size()) {
    // Fewer than 4 bytes left count as length 0, which leads into the damaged case.
    uint32_t len = end + 4 <= r.size() ? le::U32(r, end) : 0;
    if (len < 60 || end + len > r.size()) {
      // A damaged stretch goes out as it is stored.
      end = std::min(r.size(), at + room);
      break;
    }
    // Only whole records are taken: with room for 100 bytes, records of 64 and 80 give just the
    // first, as 144 is too many.
    if (end + len - at > room) break;
    end += len;
  }
  // Records remain but none fitted. Success here would hand back the same position, and the caller
  // would ask for it again without end.
  if (end == at && at < r.size()) return kErrorInsufficientBuffer;
  int64_t nextOut = end < r.size() ? c->header.baseUsn + static_cast<int64_t>(end) : next;
  // A start past the journal's end is handed back unchanged, so the caller's position never moves
  // backwards.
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
    le::Put32(d, 16, static_cast<uint32_t>(std::max(spec.logicalSector, 0)));
    // A physical sector size of 0 takes the logical one: 512 and 0 are reported as 512 and 512.
    le::Put32(d, 20, static_cast<uint32_t>(std::max(spec.physicalSector ? spec.physicalSector : spec.logicalSector, 0)));
    // Unlike put, this cuts the answer to the buffer. From 8 bytes on it succeeds, because the
    // caller then has the full size at byte 4 and can ask again with enough room.
    size_t n = std::min(d.size(), out.size());
    std::copy(d.begin(), d.begin() + static_cast<ptrdiff_t>(n), out.begin());
    returned = static_cast<uint32_t>(n);
    return n < 8 ? kErrorInsufficientBuffer : 0;
  }
  if (id != 0) return kErrorNotSupported;
  // STORAGE_DEVICE_DESCRIPTOR with its strings after the 40-byte header.
  std::vector<uint8_t> d(40, 0);
  // Returns the text's offset from the start of the descriptor, or 0 for an absent one. A text of
  // 3 characters added at 40 takes 4 bytes with its terminator, so the next begins at 44.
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
  // The size is stored after the last addText, because each text makes the descriptor longer.
  le::Put32(d, 4, static_cast<uint32_t>(d.size()));
  // Byte 10 is the RemovableMedia flag.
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

}  // namespace

}  // namespace quorvane::standin

namespace quorvane::win::sys {

using namespace standin;

uint32_t DeviceIoControl(Handle h, uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out,
                         uint32_t& returned) {
  returned = 0;
  // The shared reference keeps the object and its descriptors alive to the end of the call, even
  // if another thread closes the handle meanwhile.
  auto o = Lookup(h);
  if (!o) return kErrorInvalidHandle;
  bool disk = o->kind == Kind::Disk;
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
      int64_t S = SectorOf(o->disk.spec);
      // Cylinders of 255 heads and 63 sectors, rounded down: 1 GiB in 512-byte sectors is 2097152
      // / 16065 = 130. The exact length therefore goes out separately at byte 24.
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
      // Read from the image on each request, so a table written through another handle is seen
      // too.
      Layout l = ReadLayout(ReaderOf(o->fd), o->length, static_cast<int>(SectorOf(o->disk.spec)));
      return put(out, LayoutBytes(l), returned);
    }
    case IOCTL_DISK_SET_DRIVE_LAYOUT_EX:
      if (!disk) return kErrorInvalidFunction;
      return setLayout(*o, in);
    case IOCTL_DISK_UPDATE_PROPERTIES:
      return disk ? 0 : kErrorInvalidFunction;
    case IOCTL_DISK_SET_DISK_ATTRIBUTES: {
      if (!disk) return kErrorInvalidFunction;
      if (in.size() < 40 || le::U32(in, 0) != 40) return kErrorInvalidParameter;
      std::lock_guard lk(offlineMu);
      std::string marker = o->disk.spec.image + ".offline";
      // The mask at byte 16 says which attributes the request changes, the value at byte 8 what
      // they become. With bit 0 clear in the mask the marker file stays as it is and the call
      // still succeeds.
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
      // A volume is reported as one extent. The count is at 0, and the extent starts at 8, aligned
      // for its 64-bit fields: disk at 8, offset at 16, length at 24.
      le::Put32(e, 0, 1);
      le::Put32(e, 8, static_cast<uint32_t>(o->vol.disk));
      le::Put64(e, 16, static_cast<uint64_t>(o->vol.offset));
      le::Put64(e, 24, static_cast<uint64_t>(o->vol.length));
      return put(out, e, returned);
    }
    case FSCTL_ALLOW_EXTENDED_DASD_IO:
      return o->kind == Kind::File ? kErrorInvalidFunction : 0;
    case FSCTL_LOCK_VOLUME:
      return LockVolume(*o);
    case FSCTL_UNLOCK_VOLUME:
      return UnlockVolume(*o);
    case FSCTL_DISMOUNT_VOLUME:
      return DismountVolume(*o);
    case FSCTL_GET_NTFS_VOLUME_DATA:
      // Shadow copies pass as well, so the file-system data and bitmap can be taken from the
      // frozen copy.
      if (!volume) return kErrorInvalidFunction;
      return ntfsdev::VolumeData(rangeOf(*o), out, returned);
    case FSCTL_GET_VOLUME_BITMAP:
      if (!volume) return kErrorInvalidFunction;
      return ntfsdev::VolumeBitmap(rangeOf(*o), in, out, returned);
    case FSCTL_GET_RETRIEVAL_POINTERS:
      // The path in inner is looked up within the range of the volume or copy that holds the file.
      if (o->kind != Kind::File) return kErrorInvalidFunction;
      return ntfsdev::RetrievalPointers(rangeOf(*o), o->inner, in, out, returned);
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

}  // namespace quorvane::win::sys
