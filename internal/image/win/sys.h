// The operating-system seam of the package: the few Windows facilities the
// disk, device and journal code calls, in the shape Windows gives them
// (handles, device-control codes with binary buffers, Windows error codes).
// The portable code above parses the binary answers itself; on this machine
// the stand-in (standin/) answers from the disk images of the machine
// description.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace quorvane::win {

// Windows error codes the package looks at.
inline constexpr uint32_t kErrorInvalidFunction = 1;
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorPathNotFound = 3;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorSharingViolation = 32;
inline constexpr uint32_t kErrorHandleEOF = 38;
inline constexpr uint32_t kErrorNotSupported = 50;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorInsufficientBuffer = 122;
inline constexpr uint32_t kErrorMoreData = 234;
inline constexpr uint32_t kErrorUnrecognizedVolume = 1005;
inline constexpr uint32_t kErrorJournalDeleteInProgress = 1178;
inline constexpr uint32_t kErrorJournalNotActive = 1179;
inline constexpr uint32_t kErrorJournalEntryDeleted = 1181;

// The Windows error code carried by an error of a system call.
struct Errno {
  uint32_t code = 0;
};
// An error made from a Windows error code, with the system's text.
base::Error SysError(uint32_t code);
// The Windows error code of an error (0 when it carries none).
uint32_t ErrnoOf(const base::Error& err);

namespace sys {

using Handle = int64_t;
inline constexpr Handle kInvalidHandle = -1;

inline constexpr uint32_t kGenericRead = 0x80000000;
inline constexpr uint32_t kGenericWrite = 0x40000000;
inline constexpr uint32_t kFileReadAttributes = 0x80;
inline constexpr uint32_t kFlagBackupSemantics = 0x02000000;

// CreateFileW with OPEN_EXISTING and sharing read, write (and delete).
// `access` 0 asks for no access rights.
base::Result<Handle> CreateFile(std::string_view path, uint32_t access, uint32_t flags);
void CloseHandle(Handle h);

// DeviceIoControl, synchronous. Returns the Windows error code (0 on
// success); `returned` holds the bytes written into `out` either way.
uint32_t DeviceIoControl(Handle h, uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out,
                         uint32_t& returned);

// Positioned transfers on a handle; the count may be short only at the end.
base::Result<size_t> ReadAt(Handle h, std::span<uint8_t> buf, int64_t offset);
base::Result<size_t> WriteAt(Handle h, std::span<const uint8_t> buf, int64_t offset);
base::Status Flush(Handle h);

// FindFirstVolumeW/FindNextVolumeW: every volume GUID path, with its
// trailing backslash. Fails only as FindFirstVolumeW fails.
base::Result<std::vector<std::string>> Volumes();
// GetVolumePathNamesForVolumeNameW into a buffer of `maxChars` characters:
// the mount paths of a volume in the system's order.
base::Result<std::vector<std::string>> VolumePathNames(std::string_view guidPath, size_t maxChars);
struct VolumeInfo {
  std::string label;
  std::string fs;
};
// GetVolumeInformationW of a volume root (GUID path with backslash).
base::Result<VolumeInfo> VolumeInformation(std::string_view root);
// GetVolumeNameForVolumeMountPointW: the GUID path of a mount point.
base::Result<std::string> VolumeNameForMountPoint(std::string_view mountPoint);
// GetVolumePathNameW: the mount point that holds a path.
base::Result<std::string> VolumePathName(std::string_view path);
// GetWindowsDirectoryW.
base::Result<std::string> WindowsDirectory();

// RegQueryValueExW of a value under a key ("HKLM\SYSTEM\..."), names
// compared without case: a text (REG_SZ) or a list of texts (REG_MULTI_SZ)
// as JSON; ERROR_FILE_NOT_FOUND when the key or value is not there.
base::Result<base::Json> RegistryValue(std::string_view key, std::string_view name);

}  // namespace sys
}  // namespace quorvane::win
