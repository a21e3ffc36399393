// Raw, byte-addressed access to disks, volumes and shadow-copy devices, the
// NTFS facts the block pipeline needs, the clusters of a file, and writing a
// partition table.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/image/win/disk.h"

namespace quorvane::win {

// The NTFS volume data of a volume; stored in a point's description.
struct NTFSInfo {
  int64_t TotalClusters = 0;
  int ClusterSize = 0;
  int SectorSize = 0;
  int RecordSize = 0;
  int64_t MftStartLcn = 0;
  int64_t Mft2StartLcn = 0;
  int64_t MftValidData = 0;
  uint64_t Serial = 0;
  bool operator==(const NTFSInfo&) const = default;
};
inline auto JsonFieldsOf(const NTFSInfo*) {
  using base::JsonField;
  using N = NTFSInfo;
  return std::tuple{JsonField{"totalClusters", &N::TotalClusters}, JsonField{"clusterSize", &N::ClusterSize},
                    JsonField{"sectorSize", &N::SectorSize},       JsonField{"recordSize", &N::RecordSize},
                    JsonField{"mftStartLcn", &N::MftStartLcn},     JsonField{"mft2StartLcn", &N::Mft2StartLcn},
                    JsonField{"mftValidData", &N::MftValidData},   JsonField{"serial", &N::Serial}};
}
template <class J>
void to_json(J& j, const NTFSInfo& n) {
  j = J(base::EncodeFields(n));
}

// One run of a file's clusters.
struct Extent {
  int64_t Lcn = 0;
  int64_t Length = 0;
  bool operator==(const Extent&) const = default;
};

// The volume bitmap, FSCTL_GET_VOLUME_BITMAP's bytes: cluster i is in use
// when bit i%8 of byte i/8 is set.
struct VolumeBitmap {
  std::vector<uint8_t> bits;
  int64_t totalClusters = 0;
};

// How a device's transfers meet the system's cache. Without buffering
// (FILE_FLAG_NO_BUFFERING) a read comes from the device itself, not from
// what the cache still holds of an earlier write; offsets, lengths and the
// buffer's address must then be whole sectors (an AlignedBuffer is).
enum class Buffering { Cached, None };

// A heap buffer whose address is aligned for transfers without buffering.
class AlignedBuffer {
 public:
  static constexpr size_t kAlign = 4096;
  AlignedBuffer() = default;
  explicit AlignedBuffer(size_t size) { resize(size); }
  // Keeps the storage when it is large enough; the contents are not kept.
  void resize(size_t size);
  std::span<uint8_t> span() { return {data_.get(), size_}; }
  size_t size() const { return size_; }

 private:
  struct Free {
    void operator()(uint8_t* p) const { ::operator delete[](p, std::align_val_t{kAlign}); }
  };
  std::unique_ptr<uint8_t[], Free> data_;
  size_t size_ = 0, capacity_ = 0;
};

// An open raw device. It keeps no file position: every transfer names its
// offset, so tasks may read at once; Close comes after the last read.
class Device {
 public:
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const std::string& Path() const { return path_; }
  int64_t Size() const { return size_; }

  // Positioned transfers of the whole buffer; reading at or past the end
  // gives end of file (a count of 0).
  [[nodiscard]] base::Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t offset);
  [[nodiscard]] base::Result<size_t> WriteAt(std::span<const uint8_t> buf, int64_t offset);
  [[nodiscard]] base::Status Close();
  [[nodiscard]] base::Status Flush();
  [[nodiscard]] base::Status Lock();
  void Unlock();
  [[nodiscard]] base::Status Dismount();
  [[nodiscard]] base::Status UpdateProperties();
  [[nodiscard]] base::Result<NTFSInfo> NTFS();
  [[nodiscard]] base::Result<VolumeBitmap> Bitmap();
  // Writes the disk's partition table; the device is a disk opened for writing.
  [[nodiscard]] base::Status SetLayout(const Disk& disk);
  [[nodiscard]] base::Status SetOffline(bool offline);

  sys::Handle Handle() const { return h_.Get(); }

 private:
  friend base::Result<std::unique_ptr<Device>> OpenDevice(std::string_view path, bool write, Buffering buffering);
  Device(OwnedHandle h, std::string path) : h_(std::move(h)), path_(std::move(path)) {}
  [[nodiscard]] base::Status control(uint32_t code);
  OwnedHandle h_;
  std::string path_;
  int64_t size_ = 0;
};

[[nodiscard]] base::Result<std::unique_ptr<Device>> OpenDevice(std::string_view path, bool write,
                                                               Buffering buffering = Buffering::Cached);

// The clusters of a file, in file order; holes are left out.
[[nodiscard]] base::Result<std::vector<Extent>> Clusters(std::string_view path);

// Locks and dismounts every volume of a disk; the release function unlocks
// and closes them. Nothing stays locked or open when it fails.
[[nodiscard]] base::Result<std::function<void()>> LockVolumes(int disk);

// The GUID path (with its backslash) of the volume that holds a path.
[[nodiscard]] base::Result<std::string> VolumeOfPath(std::string_view path);

// The DRIVE_LAYOUT_INFORMATION_EX that SetLayout sends for a disk record.
[[nodiscard]] base::Result<std::vector<uint8_t>> layoutFor(const Disk& disk);

}  // namespace quorvane::win
