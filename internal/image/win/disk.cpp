/*
 * Builds the records of disks, partitions and volumes from the replies of Windows control codes,
 * read at the fixed byte offsets of the system's structures. Disks lists the volumes first,
 * reduced by describeVolume to a disk number and a start offset, then has readDisk try the drive
 * numbers and joins a volume to the partition with the same number and offset. Device queries go
 * through ioctl, which owns the retry with a larger buffer. A volume or disk that cannot be read
 * is left out instead of failing the whole list, and nothing is kept between calls.
 */
#include "internal/image/win/disk.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/encoding.h"
#include "internal/base/strings.h"
#include "internal/image/win/le.h"

namespace quorvane::win {

using base::Json;
using base::OrderedJson;

// ---- JSON ----

template <class J>
void to_json(J& j, const Volume& v) {
  j = J(base::EncodeFields(v));
}
template <class J>
void to_json(J& j, const Partition& p) {
  j = J(base::EncodeFields(p));
}
template <class J>
void to_json(J& j, const Disk& d) {
  j = J(base::EncodeFields(d));
}

// The template bodies live here, so another JSON type needs its own instantiations in this place
// or its users fail to link.
template void to_json<Json>(Json&, const Volume&);
template void to_json<Json>(Json&, const Partition&);
template void to_json<Json>(Json&, const Disk&);
template void to_json<OrderedJson>(OrderedJson&, const Volume&);
template void to_json<OrderedJson>(OrderedJson&, const Partition&);
template void to_json<OrderedJson>(OrderedJson&, const Disk&);

base::Status DecodeJson(const Json& j, Volume& v) { return base::DecodeFields(j, v); }
base::Status DecodeJson(const Json& j, Partition& p) { return base::DecodeFields(j, p); }
base::Status DecodeJson(const Json& j, Disk& d) { return base::DecodeFields(j, d); }

// ---- low-level routines ----

base::Result<OwnedHandle> openDevice(std::string_view path, bool write, uint32_t flags) {
  uint32_t access = sys::kGenericRead | (write ? sys::kGenericWrite : 0);
  QV_ASSIGN(auto h, sys::CreateFile(path, access, flags));
  return OwnedHandle(h);
}

// Retries with four times the room while the reply does not fit; a layout query starting at 2352
// bytes goes on to 9408. For other codes, "more data" is returned along with the part that did
// arrive, so the caller must look at err before using out.
IoctlResult ioctl(sys::Handle h, uint32_t code, std::span<const uint8_t> in, size_t outSize) {
  for (;;) {
    std::vector<uint8_t> buf(outSize);
    uint32_t returned = 0;
    uint32_t err = sys::DeviceIoControl(h, code, in, buf, returned);
    // A size of 0 must not grow: 0 * 4 stays 0 and the loop would not end.
    bool grow = outSize >= 1 && (err == kErrorInsufficientBuffer ||
                                 (err == kErrorMoreData && code == IOCTL_DISK_GET_DRIVE_LAYOUT_EX));
    if (grow) {
      outSize *= 4;
      if (outSize > kMaxIoctlBuffer) return IoctlResult{{}, err};
      continue;
    }
    buf.resize(std::min<size_t>(returned, buf.size()));
    return IoctlResult{std::move(buf), err};
  }
}

base::Result<std::string> windowsDirectory() {
  QV_ASSIGN(auto dir, sys::WindowsDirectory());
  if (dir.empty() || dir.size() > 300) return base::Failf("win: the Windows folder cannot be found");
  return dir;
}

// ---- volumes ----

std::optional<VolumeOnDisk> describeVolume(const std::string& guidPath) {
  std::string devPath = guidPath;
  if (!devPath.empty() && devPath.back() == '\\') devPath.pop_back();
  OwnedHandle h;
  // The second try asks for no access rights, which is enough for querying a volume that may not
  // be read.
  if (auto r = openDevice(devPath, false)) {
    h = std::move(*r);
  } else if (auto r2 = sys::CreateFile(devPath, 0, 0)) {
    h = OwnedHandle(*r2);
  } else {
    return std::nullopt;
  }
  IoctlResult ext = ioctl(h.Get(), IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, {}, 104);
  h.Reset();
  // Only a volume made of one extent is kept: 8 bytes of header and 24 for the extent give 32. A
  // spanned volume has no single disk and offset to be matched by.
  if (!ext.ok() || ext.out.size() < 32 || le::U32(ext.out, 0) != 1) return std::nullopt;
  VolumeOnDisk v;
  v.vol.GUIDPath = guidPath;
  v.disk = static_cast<int>(le::U32(ext.out, 8));
  v.offset = le::I64(ext.out, 16);
  // Letters also takes folders where the volume is mounted. Names, label and file system are
  // optional; without them the volume is still returned.
  if (auto names = sys::VolumePathNames(guidPath, 1024)) {
    for (auto& n : *names)
      if (!n.empty()) v.vol.Letters.push_back(std::move(n));
  }
  if (auto info = sys::VolumeInformation(guidPath)) {
    v.vol.Label = info->label;
    v.vol.FS = info->fs;
  }
  return v;
}

base::Result<std::vector<VolumeOnDisk>> describeVolumes() {
  QV_ASSIGN(auto guids, sys::Volumes());
  std::vector<VolumeOnDisk> out;
  for (const auto& g : guids)
    if (auto v = describeVolume(g)) out.push_back(std::move(*v));
  return out;
}

namespace {

// Text at an offset of a storage descriptor, up to the first zero byte.
std::string descriptorText(std::span<const uint8_t> b, uint32_t at) {
  if (at == 0 || at >= b.size()) return {};
  size_t end = at;
  while (end < b.size() && b[end] != 0) end++;
  return std::string(base::TrimSpace(base::AsText(b.subspan(at, end - at))));
}

// One of role and unsupported is set, the other null. The GUID is compared as exact text with
// guidText's result, so a new row must be spelled the same way.
struct GptKind {
  const char* guid;
  const char* role;
  const char* unsupported;
};
constexpr GptKind kGPTKinds[] = {
    {"DE94BBA4-06D1-4D40-A16A-BFD50179D6AC", "winre", nullptr},
    {"E3C9E316-0B5C-4DB8-817D-F92DF00215AE", "msr", nullptr},
    {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "esp", nullptr},
    {"E75CAF8F-F680-4CEE-AFA3-B001E56EFC2D", nullptr, "storage space"},
    {"5808C8AA-7E8F-42E0-85D2-E1E90434CFB3", nullptr, "dynamic disk"},
    {"AF9B60A0-1431-4F62-BC68-3311714A69AD", nullptr, "dynamic disk"},
};

std::string utf16Name(std::span<const uint8_t> b) {
  std::u16string u;
  for (size_t i = 0; i + 1 < b.size(); i += 2) {
    char16_t c = static_cast<char16_t>(le::U16(b, i));
    if (c == 0) break;
    u.push_back(c);
  }
  std::string out;
  for (size_t i = 0; i < u.size(); i++) {
    uint32_t cp = u[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] < 0xE000) {
      // Example: D83D DE00 gives 10000 + F400 + 200 = 1F600 in hexadecimal.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (u[i + 1] - 0xDC00);
      i++;
    } else if (cp >= 0xD800 && cp < 0xE000) {
      // Half a pair has no UTF-8 form; U+FFFD keeps the output valid.
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | cp >> 6));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | cp >> 12));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | cp >> 18));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace

base::Result<Disk> readDisk(int n) {
  QV_ASSIGN(auto h, openDevice(fmt::format("\\\\.\\PhysicalDrive{}", n), false));
  Disk d;
  d.Number = n;
  // 0 marks the size as unknown until a query answers; 512 is the last resort below.
  d.LogicalSector = 0;

  if (auto r = ioctl(h.Get(), IOCTL_DISK_GET_LENGTH_INFO, {}, 8); r.ok() && r.out.size() == 8)
    d.Size = le::I64(r.out, 0);
  if (auto r = ioctl(h.Get(), IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, {}, 256); r.ok() && r.out.size() >= 24) {
    d.LogicalSector = static_cast<int>(le::U32(r.out, 20));
    d.PhysicalSector = d.LogicalSector;
  }
  {
    // Asks for the access alignment, which tells apart logical and physical sectors, such as 512
    // and 4096. A zero in the reply keeps the value from the geometry.
    uint8_t q[12] = {6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    if (auto r = ioctl(h.Get(), IOCTL_STORAGE_QUERY_PROPERTY, q, 64); r.ok() && r.out.size() >= 24) {
      if (uint32_t v = le::U32(r.out, 16)) d.LogicalSector = static_cast<int>(v);
      if (uint32_t v = le::U32(r.out, 20)) d.PhysicalSector = static_cast<int>(v);
    }
  }
  {
    // An all-zero query asks for the device descriptor; its model and serial number fields are
    // offsets into the same reply.
    uint8_t q[12] = {};
    if (auto r = ioctl(h.Get(), IOCTL_STORAGE_QUERY_PROPERTY, q, 1024); r.ok() && r.out.size() >= 32) {
      d.BusType = static_cast<int>(le::U32(r.out, 28));
      d.Model = descriptorText(r.out, le::U32(r.out, 16));
      d.Serial = descriptorText(r.out, le::U32(r.out, 24));
    }
  }
  if (d.LogicalSector == 0) d.LogicalSector = 512;

  IoctlResult lay = ioctl(h.Get(), IOCTL_DISK_GET_DRIVE_LAYOUT_EX, {}, 48 + 16 * 144);
  if (!lay.ok()) return base::Fail(SysError(lay.err));
  const auto& b = lay.out;
  if (b.size() < 48) return base::Failf("win: short drive layout");
  switch (le::U32(b, 0)) {
    case 0:
      d.Style = "mbr";
      d.Signature = le::U32(b, 8);
      break;
    case 1:
      d.Style = "gpt";
      d.DiskID = guidText(std::span(b).subspan(8, 16));
      break;
    default:
      d.Style = "raw";
  }
  uint32_t count = le::U32(b, 4);
  for (uint32_t i = 0; i < count; i++) {
    size_t at = 48 + 144 * static_cast<size_t>(i);
    // The count may exceed what was received, so reading stops after the last whole entry.
    if (at + 144 > b.size()) break;
    auto e = std::span(b).subspan(at, 144);
    Partition p;
    p.Offset = le::I64(e, 8);
    p.Length = le::I64(e, 16);
    p.Number = static_cast<int>(le::U32(e, 24));
    if (le::U32(e, 0) != 0) {
      p.GPTType = guidText(e.subspan(32, 16));
      p.GPTID = guidText(e.subspan(48, 16));
      p.Attributes = le::U64(e, 64);
      p.Name = utf16Name(e.subspan(72, 72));
      for (const auto& k : kGPTKinds) {
        if (p.GPTType != k.guid) continue;
        if (k.role) p.Role = k.role;
        if (k.unsupported) d.Unsupported = k.unsupported;
      }
    } else {
      p.MBRType = e[32];
      // Empty slots and the extended containers 05 and 0F are dropped; logical drives come as
      // entries of their own. A record therefore does not show which partitions were logical.
      if (p.MBRType == 0x00 || p.MBRType == 0x05 || p.MBRType == 0x0F || p.Length == 0) continue;
      p.Boot = e[33] != 0;
      p.HiddenSectors = le::U32(e, 36);
      if (p.MBRType == 0x42) d.Unsupported = "dynamic disk";
      if (p.MBRType == 0x27) p.Role = "winre";
    }
    if (p.Length <= 0) continue;
    d.Partitions.push_back(std::move(p));
  }
  // Comes after the loop, so it replaces a reason found in the partitions.
  if (d.BusType == kBusStorageSpace) d.Unsupported = "storage space";
  return d;
}

base::Result<std::vector<Disk>> Disks() {
  QV_ASSIGN(auto vols, describeVolumes());

  std::string systemVolume;
  // "C:\Windows" is cut to "C:\", whose volume marks the system disk. If this fails, no disk is
  // marked.
  if (auto dir = windowsDirectory(); dir && dir->size() > 2) {
    if (auto g = sys::VolumeNameForMountPoint(dir->substr(0, 3))) systemVolume = *g;
  }

  std::vector<Disk> disks;
  // Disk numbers can have gaps, so a failed number does not end the search.
  for (int n = 0; n < 64; n++) {
    auto d = readDisk(n);
    if (!d) continue;
    for (auto& p : d->Partitions) {
      for (const auto& v : vols) {
        if (v.disk != n || v.offset != p.Offset) continue;
        p.Vol = v.vol;
        if (!systemVolume.empty() && base::EqualFoldAscii(v.vol.GUIDPath, systemVolume)) d->System = true;
      }
    }
    disks.push_back(std::move(*d));
  }
  if (disks.empty()) return base::Failf("win: no disk could be read (administrator rights?)");
  return disks;
}

}  // namespace quorvane::win
