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
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/wincode.h"

namespace quorvane::win {

// Windows error codes the package looks at, by the names its code uses;
// the numbers are the base library's one set.
inline constexpr uint32_t kErrorInvalidFunction = base::wincode::kInvalidFunction;
inline constexpr uint32_t kErrorFileNotFound = base::wincode::kFileNotFound;
inline constexpr uint32_t kErrorPathNotFound = base::wincode::kPathNotFound;
inline constexpr uint32_t kErrorAccessDenied = base::wincode::kAccessDenied;
inline constexpr uint32_t kErrorInvalidHandle = base::wincode::kInvalidHandle;
inline constexpr uint32_t kErrorSharingViolation = base::wincode::kSharingViolation;
inline constexpr uint32_t kErrorHandleEOF = base::wincode::kHandleEOF;
inline constexpr uint32_t kErrorNotSupported = base::wincode::kNotSupported;
inline constexpr uint32_t kErrorInvalidParameter = base::wincode::kInvalidParameter;
inline constexpr uint32_t kErrorInsufficientBuffer = base::wincode::kInsufficientBuffer;
inline constexpr uint32_t kErrorMoreData = base::wincode::kMoreData;
inline constexpr uint32_t kErrorUnrecognizedVolume = base::wincode::kUnrecognizedVolume;
inline constexpr uint32_t kErrorJournalDeleteInProgress = base::wincode::kJournalDeleteInProgress;
inline constexpr uint32_t kErrorJournalNotActive = base::wincode::kJournalNotActive;
inline constexpr uint32_t kErrorJournalEntryDeleted = base::wincode::kJournalEntryDeleted;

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
// FILE_FLAG_NO_BUFFERING: transfers go to the device, not through the
// system's cache; offsets, lengths and buffer addresses are whole sectors.
inline constexpr uint32_t kFlagNoBuffering = 0x20000000;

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
// GetFirmwareType: 1 for BIOS, 2 for UEFI; fails when the call is not there
// or does not succeed.
base::Result<int> FirmwareType();

// RegEnumValueW over a key: every value of the key, in the order the
// registry lists them, as RegistryValue gives them; values of other types
// are listed with a null value. ERROR_FILE_NOT_FOUND when the key is not there.
base::Result<std::vector<std::pair<std::string, base::Json>>> RegistryValues(std::string_view key);

// ExpandEnvironmentStringsW: %NAME% references replaced by the variables'
// values, names without case; an undefined reference stays as it is.
base::Result<std::string> ExpandEnvironment(std::string_view text);

// One entry of a folder as FindFirstFileW/FindNextFileW give it.
struct FolderEntry {
  std::string name;
  bool directory = false;  // FILE_ATTRIBUTE_DIRECTORY
  bool reparse = false;    // FILE_ATTRIBUTE_REPARSE_POINT (links, junctions)
};
// The entries of a folder ("C:\Windows", "\\?\GLOBALROOT\Device\...\x"),
// without "." and "..", at most `limit` of them (ERROR_MORE_DATA beyond).
base::Result<std::vector<FolderEntry>> ListFolder(std::string_view path, size_t limit);

}  // namespace sys
}  // namespace quorvane::win
