// The computer's disks, partitions and volumes. The records are written as they are into every image point's
// description, so their JSON form is a stored format.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/image/win/guid.h"
#include "internal/image/win/sys.h"

namespace quorvane::win {

struct Volume {
  std::string GUIDPath;              // \\?\Volume{GUID}\ with its trailing backslash
  std::vector<std::string> Letters;  // mount paths, each ending in a backslash
  std::string FS;
  std::string Label;
  bool operator==(const Volume&) const = default;
};

struct Partition {
  int Number = 0;
  int64_t Offset = 0;
  int64_t Length = 0;
  uint8_t MBRType = 0;
  bool Boot = false;
  uint32_t HiddenSectors = 0;
  std::string GPTType;
  std::string GPTID;
  uint64_t Attributes = 0;
  std::string Name;
  std::string Role;  // "winre", "msr", "esp" or empty
  std::optional<Volume> Vol;
  bool operator==(const Partition&) const = default;
};

struct Disk {
  int Number = 0;
  std::string Style;  // "mbr", "gpt" or "raw"
  uint32_t Signature = 0;
  std::string DiskID;
  int64_t Size = 0;
  int LogicalSector = 512;
  int PhysicalSector = 0;
  std::string Model;
  std::string Serial;
  int BusType = 0;
  bool System = false;
  std::vector<Partition> Partitions;
  std::string Unsupported;  // "storage space", "dynamic disk" or empty
  bool operator==(const Disk&) const = default;
};

inline constexpr int kBusUSB = 7;
inline constexpr int kBusStorageSpace = 16;

// The JSON fields of the records, in the order they are written; a key
// marked OmitEmpty is not written for a zero value, an empty text or list,
// a false flag or an absent volume.
inline auto JsonFieldsOf(const Volume*) {
  using base::FieldRule;
  using base::JsonField;
  return std::tuple{JsonField{"guidPath", &Volume::GUIDPath}, JsonField{"letters", &Volume::Letters, FieldRule::OmitEmpty},
                    JsonField{"fs", &Volume::FS, FieldRule::OmitEmpty},
                    JsonField{"label", &Volume::Label, FieldRule::OmitEmpty}};
}
inline auto JsonFieldsOf(const Partition*) {
  using base::FieldRule;
  using base::JsonField;
  using P = Partition;
  constexpr auto E = FieldRule::OmitEmpty;
  return std::tuple{JsonField{"number", &P::Number},          JsonField{"offset", &P::Offset},
                    JsonField{"length", &P::Length},          JsonField{"mbrType", &P::MBRType, E},
                    JsonField{"boot", &P::Boot, E},           JsonField{"hiddenSectors", &P::HiddenSectors, E},
                    JsonField{"gptType", &P::GPTType, E},     JsonField{"gptId", &P::GPTID, E},
                    JsonField{"attributes", &P::Attributes, E}, JsonField{"name", &P::Name, E},
                    JsonField{"role", &P::Role, E},           JsonField{"volume", &P::Vol, E}};
}
inline auto JsonFieldsOf(const Disk*) {
  using base::FieldRule;
  using base::JsonField;
  using D = Disk;
  constexpr auto E = FieldRule::OmitEmpty;
  return std::tuple{JsonField{"number", &D::Number},
                    JsonField{"style", &D::Style},
                    JsonField{"signature", &D::Signature, E},
                    JsonField{"diskId", &D::DiskID, E},
                    JsonField{"size", &D::Size},
                    JsonField{"logicalSector", &D::LogicalSector},
                    JsonField{"physicalSector", &D::PhysicalSector},
                    JsonField{"model", &D::Model, E},
                    JsonField{"serial", &D::Serial, E},
                    JsonField{"busType", &D::BusType},
                    JsonField{"system", &D::System, E},
                    JsonField{"partitions", &D::Partitions, FieldRule::NullIfEmpty},
                    JsonField{"unsupported", &D::Unsupported, E}};
}

// nlohmann's writers and the strict reader, over the field lists above.
template <class J>
void to_json(J& j, const Volume& v);
template <class J>
void to_json(J& j, const Partition& p);
template <class J>
void to_json(J& j, const Disk& d);
base::Status DecodeJson(const base::Json& j, Volume& v);
base::Status DecodeJson(const base::Json& j, Partition& p);
base::Status DecodeJson(const base::Json& j, Disk& d);

// The computer's disks in the order of their numbers. Fails only when the
// volumes cannot be enumerated or no disk at all can be read.
[[nodiscard]] base::Result<std::vector<Disk>> Disks();

// Device-control codes of the disk layer.
inline constexpr uint32_t IOCTL_DISK_GET_LENGTH_INFO = 0x7405C;
inline constexpr uint32_t IOCTL_DISK_GET_DRIVE_GEOMETRY_EX = 0x700A0;
inline constexpr uint32_t IOCTL_STORAGE_QUERY_PROPERTY = 0x2D1400;
inline constexpr uint32_t IOCTL_DISK_GET_DRIVE_LAYOUT_EX = 0x70050;
inline constexpr uint32_t IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS = 0x560000;
inline constexpr uint32_t IOCTL_DISK_UPDATE_PROPERTIES = 0x70140;
inline constexpr uint32_t IOCTL_DISK_SET_DRIVE_LAYOUT_EX = 0x7C054;
inline constexpr uint32_t IOCTL_DISK_SET_DISK_ATTRIBUTES = 0x7C0F4;
inline constexpr uint32_t FSCTL_LOCK_VOLUME = 0x90018;
inline constexpr uint32_t FSCTL_UNLOCK_VOLUME = 0x9001C;
inline constexpr uint32_t FSCTL_DISMOUNT_VOLUME = 0x90020;
inline constexpr uint32_t FSCTL_ALLOW_EXTENDED_DASD_IO = 0x90083;
inline constexpr uint32_t FSCTL_GET_NTFS_VOLUME_DATA = 0x90064;
inline constexpr uint32_t FSCTL_GET_VOLUME_BITMAP = 0x9006F;
inline constexpr uint32_t FSCTL_GET_RETRIEVAL_POINTERS = 0x90073;
inline constexpr uint32_t FSCTL_QUERY_USN_JOURNAL = 0x900F4;
inline constexpr uint32_t FSCTL_READ_USN_JOURNAL = 0x900BB;

// The largest output buffer `ioctl` grows to.
inline constexpr size_t kMaxIoctlBuffer = 64u << 20;

// An open handle that is closed when it goes out of scope.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(sys::Handle h) : h_(h) {}
  ~OwnedHandle() { Reset(); }
  OwnedHandle(OwnedHandle&& o) noexcept : h_(o.Release()) {}
  OwnedHandle& operator=(OwnedHandle&& o) noexcept {
    if (this != &o) {
      Reset();
      h_ = o.Release();
    }
    return *this;
  }
  sys::Handle Get() const { return h_; }
  sys::Handle Release() {
    sys::Handle h = h_;
    h_ = sys::kInvalidHandle;
    return h;
  }
  void Reset() {
    if (h_ != sys::kInvalidHandle) sys::CloseHandle(h_);
    h_ = sys::kInvalidHandle;
  }
  bool Valid() const { return h_ != sys::kInvalidHandle; }

 private:
  sys::Handle h_ = sys::kInvalidHandle;
};

// Opens a device for reading (and writing), sharing read and write;
// `flags` are CreateFileW's (sys::kFlagNoBuffering, say).
[[nodiscard]] base::Result<OwnedHandle> openDevice(std::string_view path, bool write, uint32_t flags = 0);

// The outcome of one device-control call: the bytes returned and the
// call's error (none on success). Partial bytes can come with ERROR_MORE_DATA.
struct IoctlResult {
  std::vector<uint8_t> out;
  uint32_t err = 0;
  bool ok() const { return err == 0; }
};
// DeviceIoControl with an output buffer that grows fourfold up to 64 MiB
// while the system says it is too small.
IoctlResult ioctl(sys::Handle h, uint32_t code, std::span<const uint8_t> in, size_t outSize);

[[nodiscard]] base::Result<std::string> windowsDirectory();

// A volume with the disk and byte offset of its only extent.
struct VolumeOnDisk {
  Volume vol;
  int disk = 0;
  int64_t offset = 0;
};
// Enumerates and describes the volumes; volumes that cannot be described
// (also those of several extents) are left out.
[[nodiscard]] base::Result<std::vector<VolumeOnDisk>> describeVolumes();
std::optional<VolumeOnDisk> describeVolume(const std::string& guidPath);
[[nodiscard]] base::Result<Disk> readDisk(int n);

}  // namespace quorvane::win
