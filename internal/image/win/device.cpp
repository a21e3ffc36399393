#include "internal/image/win/device.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

#include "internal/image/win/le.h"

namespace quorvane::win {

using base::Json;
using base::OrderedJson;

// ---- Device ----

void AlignedBuffer::resize(size_t size) {
  if (size > capacity_) {
    data_.reset(static_cast<uint8_t*>(::operator new[](size, std::align_val_t{kAlign})));
    capacity_ = size;
  }
  size_ = size;
}

base::Result<std::unique_ptr<Device>> OpenDevice(std::string_view path, bool write, Buffering buffering) {
  auto h = openDevice(path, write, buffering == Buffering::None ? sys::kFlagNoBuffering : 0);
  if (!h) return base::Fail(h.error().WrapAs(fmt::format("win: open {}: {}", path, h.error().Message())));
  std::unique_ptr<Device> d(new Device(std::move(*h), std::string(path)));
  if (auto r = ioctl(d->h_.Get(), IOCTL_DISK_GET_LENGTH_INFO, {}, 8); r.ok() && r.out.size() >= 8)
    d->size_ = le::I64(r.out, 0);
  (void)ioctl(d->h_.Get(), FSCTL_ALLOW_EXTENDED_DASD_IO, {}, 0);
  return d;
}

Device::~Device() = default;

base::Result<size_t> Device::ReadAt(std::span<uint8_t> buf, int64_t offset) {
  return sys::ReadAt(h_.Get(), buf, offset);
}

base::Result<size_t> Device::WriteAt(std::span<const uint8_t> buf, int64_t offset) {
  return sys::WriteAt(h_.Get(), buf, offset);
}

base::Status Device::Close() {
  h_.Reset();
  return base::Ok();
}

base::Status Device::Flush() { return sys::Flush(h_.Get()); }

base::Status Device::control(uint32_t code) {
  IoctlResult r = ioctl(h_.Get(), code, {}, 0);
  if (!r.ok()) return base::Fail(SysError(r.err));
  return base::Ok();
}

base::Status Device::Lock() { return control(FSCTL_LOCK_VOLUME); }
void Device::Unlock() { (void)control(FSCTL_UNLOCK_VOLUME); }
base::Status Device::Dismount() { return control(FSCTL_DISMOUNT_VOLUME); }
base::Status Device::UpdateProperties() { return control(IOCTL_DISK_UPDATE_PROPERTIES); }

base::Result<NTFSInfo> Device::NTFS() {
  IoctlResult r = ioctl(h_.Get(), FSCTL_GET_NTFS_VOLUME_DATA, {}, 128);
  if (!r.ok()) return base::Fail(SysError(r.err));
  if (r.out.size() < 96) return base::Failf("win: short NTFS data");
  NTFSInfo n;
  n.Serial = le::U64(r.out, 0);
  n.TotalClusters = le::I64(r.out, 16);
  n.SectorSize = static_cast<int>(le::U32(r.out, 40));
  n.ClusterSize = static_cast<int>(le::U32(r.out, 44));
  n.RecordSize = static_cast<int>(le::U32(r.out, 48));
  n.MftValidData = le::I64(r.out, 56);
  n.MftStartLcn = le::I64(r.out, 64);
  n.Mft2StartLcn = le::I64(r.out, 72);
  return n;
}

base::Result<VolumeBitmap> Device::Bitmap() {
  constexpr size_t kOut = 16 + (4u << 20);
  VolumeBitmap bm;
  int64_t start = 0;
  std::vector<uint8_t> out(kOut);
  for (;;) {
    uint8_t in[8];
    le::Put64(in, 0, static_cast<uint64_t>(start));
    uint32_t returned = 0;
    uint32_t err = sys::DeviceIoControl(h_.Get(), FSCTL_GET_VOLUME_BITMAP, in, out, returned);
    if (err != 0 && err != kErrorMoreData) return base::Fail(SysError(err));
    if (returned < 16) return base::Failf("win: short bitmap");
    if (le::I64(out, 0) != start) return base::Failf("win: bitmap out of order");
    int64_t size = le::I64(out, 8);
    bm.bits.insert(bm.bits.end(), out.begin() + 16, out.begin() + returned);
    if (err == 0) {
      bm.totalClusters = start + size;
      size_t want = static_cast<size_t>((bm.totalClusters + 7) / 8);
      if (bm.bits.size() > want) bm.bits.resize(want);
      return bm;
    }
    // More to come but no bitmap bytes in this round: it would never end.
    if (returned == 16) return base::Failf("win: short bitmap");
    start += 8 * static_cast<int64_t>(returned - 16);
  }
}

base::Status Device::SetOffline(bool offline) {
  std::vector<uint8_t> in(40, 0);
  le::Put32(in, 0, 40);
  le::Put64(in, 8, offline ? 1 : 0);
  le::Put64(in, 16, 1);
  IoctlResult r = ioctl(h_.Get(), IOCTL_DISK_SET_DISK_ATTRIBUTES, in, 0);
  if (!r.ok()) return base::Fail(SysError(r.err));
  return base::Ok();
}

// ---- layout writing ----

namespace {

constexpr size_t kHeader = 48;
constexpr size_t kEntry = 144;

void putUTF16Name(std::span<uint8_t> e, std::string_view name) {
  // UTF-8 to UTF-16, at most 36 units.
  size_t units = 0;
  for (size_t i = 0; i < name.size() && units < 36;) {
    uint32_t cp = static_cast<uint8_t>(name[i]);
    size_t n = cp < 0x80 ? 1 : cp < 0xE0 ? 2 : cp < 0xF0 ? 3 : 4;
    if (i + n > name.size()) break;
    if (n == 2) cp = (cp & 0x1F) << 6 | (name[i + 1] & 0x3F);
    if (n == 3) cp = (cp & 0x0F) << 12 | (name[i + 1] & 0x3F) << 6 | (name[i + 2] & 0x3F);
    if (n == 4) cp = (cp & 0x07) << 18 | (name[i + 1] & 0x3F) << 12 | (name[i + 2] & 0x3F) << 6 | (name[i + 3] & 0x3F);
    i += n;
    if (cp >= 0x10000) {
      if (units + 2 > 36) break;
      cp -= 0x10000;
      le::Put16(e, 72 + 2 * units++, static_cast<uint16_t>(0xD800 + (cp >> 10)));
      le::Put16(e, 72 + 2 * units++, static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      le::Put16(e, 72 + 2 * units++, static_cast<uint16_t>(cp));
    }
  }
}

void putMBR(std::span<uint8_t> e, const Partition& p, int64_t hidden) {
  le::Put64(e, 8, static_cast<uint64_t>(p.Offset));
  le::Put64(e, 16, static_cast<uint64_t>(p.Length));
  le::Put32(e, 24, static_cast<uint32_t>(p.Number));
  e[28] = 1;
  e[32] = p.MBRType;
  e[33] = p.Boot ? 1 : 0;
  e[34] = 1;
  le::Put32(e, 36, static_cast<uint32_t>(hidden));
}

void putContainer(std::span<uint8_t> e, int64_t offset, int64_t length) {
  le::Put64(e, 8, static_cast<uint64_t>(offset));
  le::Put64(e, 16, static_cast<uint64_t>(length));
  e[28] = 1;
  e[32] = 0x05;
}

// Windows reports a logical drive's hidden sectors from its own boot record,
// a primary partition's from the start of the disk.
bool isLogicalDrive(const Partition& p, int64_t sector) {
  return p.HiddenSectors != 0 && static_cast<int64_t>(p.HiddenSectors) * sector != p.Offset;
}

// An MBR holds four entries; more partitions need an extended partition
// whose boot records chain the logical drives, laid out as Windows lists
// them: the master record's four slots, then four entries per extended
// record (the logical drive and the link to the next record).
base::Result<std::vector<uint8_t>> extendedLayout(const Disk& d) {
  const int64_t S = d.LogicalSector;
  std::vector<size_t> logical, primary;
  for (size_t i = 0; i < d.Partitions.size(); i++) {
    const auto& p = d.Partitions[i];
    (isLogicalDrive(p, S) ? logical : primary).push_back(i);
  }
  auto byOffset = [&](size_t a, size_t b) { return d.Partitions[a].Offset < d.Partitions[b].Offset; };
  if (primary.size() > 3 || (logical.empty() && d.Partitions.size() > 4)) {
    std::vector<size_t> all(d.Partitions.size());
    std::iota(all.begin(), all.end(), 0);
    std::stable_sort(all.begin(), all.end(), byOffset);
    primary.assign(all.begin(), all.begin() + 3);
    logical.assign(all.begin() + 3, all.end());
    std::sort(primary.begin(), primary.end());
  }
  std::stable_sort(logical.begin(), logical.end(), byOffset);

  // Each extended record sits up to 1 MiB before its drive, after whatever ends before it.
  std::vector<int64_t> ebr(logical.size());
  for (size_t k = 0; k < logical.size(); k++) {
    const auto& p = d.Partitions[logical[k]];
    int64_t prevEnd = 0;
    for (const auto& q : d.Partitions)
      if (q.Offset < p.Offset) prevEnd = std::max(prevEnd, q.Offset + q.Length);
    int64_t gap = std::min<int64_t>(1 << 20, p.Offset - prevEnd) / S * S;
    if (gap < S) return base::Failf("win: no room for the extended boot record of partition " + std::to_string(p.Number));
    ebr[k] = p.Offset - gap;
  }
  auto endOf = [&](size_t k) { return d.Partitions[logical[k]].Offset + d.Partitions[logical[k]].Length; };

  size_t groups = 1 + logical.size();
  std::vector<uint8_t> b(kHeader + kEntry * 4 * groups, 0);
  le::Put32(b, 4, static_cast<uint32_t>(4 * groups));
  le::Put32(b, 8, d.Signature);
  auto entry = [&](size_t i) { return std::span(b).subspan(kHeader + kEntry * i, kEntry); };
  size_t slot = 0;
  for (size_t i : primary) {
    const auto& p = d.Partitions[i];
    putMBR(entry(slot++), p, p.Offset / S);
  }
  putContainer(entry(slot++), ebr[0], endOf(logical.size() - 1) - ebr[0]);
  for (; slot < 4; slot++) entry(slot)[28] = 1;
  for (size_t k = 0; k < logical.size(); k++) {
    const auto& p = d.Partitions[logical[k]];
    putMBR(entry(4 * (k + 1)), p, (p.Offset - ebr[k]) / S);
    if (k + 1 < logical.size()) putContainer(entry(4 * (k + 1) + 1), ebr[k + 1], endOf(k + 1) - ebr[k + 1]);
    for (size_t s = 1; s < 4; s++) entry(4 * (k + 1) + s)[28] = 1;
  }
  return b;
}

}  // namespace

base::Result<std::vector<uint8_t>> layoutFor(const Disk& d) {
  if (d.Style != "gpt" && d.Style != "mbr") return base::Failf("win: only MBR and GPT disks can be laid out");
  // A record without a sector size cannot be divided into sectors; Disks never makes one.
  if (d.LogicalSector <= 0) return base::Failf("win: the disk record has no sector size");
  const int64_t S = d.LogicalSector;
  if (d.Style == "mbr") {
    bool logical = std::any_of(d.Partitions.begin(), d.Partitions.end(),
                               [&](const Partition& p) { return isLogicalDrive(p, S); });
    if (logical || d.Partitions.size() > 4) return extendedLayout(d);
  }
  size_t count = d.Partitions.size();
  if (d.Style == "mbr") count = std::max<size_t>(count, 4);
  std::vector<uint8_t> b(kHeader + kEntry * count, 0);
  le::Put32(b, 4, static_cast<uint32_t>(count));
  if (d.Style == "gpt") {
    le::Put32(b, 0, 1);
    QV_ASSIGN(auto id, parseGUID(d.DiskID));
    std::copy(id.begin(), id.end(), b.begin() + 8);
    int64_t F = S == 4096 ? 6 : 34;
    int64_t L = d.Size / S - F;
    le::Put64(b, 24, static_cast<uint64_t>(F * S));
    le::Put64(b, 32, static_cast<uint64_t>((L - F + 1) * S));
    le::Put32(b, 40, 128);
  } else {
    le::Put32(b, 8, d.Signature);
  }
  for (size_t i = 0; i < count; i++) {
    auto e = std::span(b).subspan(kHeader + kEntry * i, kEntry);
    if (i >= d.Partitions.size()) {
      e[28] = 1;
      continue;
    }
    const Partition& p = d.Partitions[i];
    if (d.Style == "gpt") {
      le::Put64(e, 8, static_cast<uint64_t>(p.Offset));
      le::Put64(e, 16, static_cast<uint64_t>(p.Length));
      le::Put32(e, 24, static_cast<uint32_t>(p.Number));
      e[28] = 1;
      le::Put32(e, 0, 1);
      QV_ASSIGN(auto type, parseGUID(p.GPTType));
      QV_ASSIGN(auto id, parseGUID(p.GPTID));
      std::copy(type.begin(), type.end(), e.begin() + 32);
      std::copy(id.begin(), id.end(), e.begin() + 48);
      le::Put64(e, 64, p.Attributes);
      putUTF16Name(e, p.Name);
    } else {
      putMBR(e, p, p.Offset / S);
    }
  }
  return b;
}

base::Status Device::SetLayout(const Disk& disk) {
  QV_ASSIGN(auto layout, layoutFor(disk));
  IoctlResult r = ioctl(h_.Get(), IOCTL_DISK_SET_DRIVE_LAYOUT_EX, layout, 0);
  if (!r.ok()) return base::Fail(SysError(r.err));
  return base::Ok();
}

// ---- files, volumes ----

base::Result<std::vector<Extent>> Clusters(std::string_view path) {
  QV_ASSIGN(auto hv, sys::CreateFile(path, sys::kFileReadAttributes, sys::kFlagBackupSemantics));
  OwnedHandle h(hv);
  std::vector<Extent> out;
  int64_t vcn = 0;
  for (;;) {
    uint8_t in[8];
    le::Put64(in, 0, static_cast<uint64_t>(vcn));
    IoctlResult r = ioctl(h.Get(), FSCTL_GET_RETRIEVAL_POINTERS, in, 16 + 1024 * 16);
    if (r.err == kErrorHandleEOF) return out;
    if (!r.ok() && r.err != kErrorMoreData) return base::Fail(SysError(r.err));
    if (r.out.size() < 16) return base::Failf("win: short retrieval pointers");
    uint32_t count = le::U32(r.out, 0);
    int64_t prev = le::I64(r.out, 8);
    for (uint32_t j = 0; j < count && 32 + 16 * static_cast<size_t>(j) <= r.out.size(); j++) {
      int64_t next = le::I64(r.out, 16 + 16 * j);
      int64_t lcn = le::I64(r.out, 24 + 16 * j);
      if (lcn >= 0) out.push_back(Extent{lcn, next - prev});
      prev = next;
    }
    if (r.err != kErrorMoreData) return out;
    if (prev <= vcn) return base::Failf("win: retrieval pointers do not advance");
    vcn = prev;
  }
}

base::Result<std::function<void()>> LockVolumes(int disk) {
  QV_ASSIGN(auto vols, describeVolumes());
  auto kept = std::make_shared<std::vector<std::unique_ptr<Device>>>();
  auto release = [kept] {
    for (auto& d : *kept) {
      d->Unlock();
      (void)d->Close();
    }
    kept->clear();
  };
  for (const auto& v : vols) {
    if (v.disk != disk) continue;
    std::string path = v.vol.GUIDPath;
    if (!path.empty() && path.back() == '\\') path.pop_back();
    auto dev = OpenDevice(path, true);
    if (!dev) {
      release();
      return base::Fail(dev.error());
    }
    if (auto s = (*dev)->Lock(); !s) {
      (void)(*dev)->Close();
      release();
      return base::Fail(s.error().WrapAs(fmt::format("win: the volume {} on disk {} is in use", v.vol.GUIDPath, disk)));
    }
    (void)(*dev)->Dismount();
    kept->push_back(std::move(*dev));
  }
  return std::function<void()>(release);
}

base::Result<std::string> VolumeOfPath(std::string_view path) {
  QV_ASSIGN(auto mount, sys::VolumePathName(path));
  return sys::VolumeNameForMountPoint(mount);
}

}  // namespace quorvane::win
