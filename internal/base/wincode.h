// Windows error codes: the one set of names for them, and the detail an
// error carries when the operating system gave one. The program is a
// Windows program, so failures of this machine are told in these codes too
// (see SystemCodeOfOS), and callers map them to problems as on Windows.
#pragma once

#include <cstdint>
#include <optional>

namespace quorvane::base {

// The code of the operating system (its Windows error code) that an error
// carries as detail.
struct SystemCode {
  uint32_t Code = 0;
};

namespace wincode {
inline constexpr uint32_t kInvalidFunction = 1;
inline constexpr uint32_t kFileNotFound = 2;
inline constexpr uint32_t kPathNotFound = 3;
inline constexpr uint32_t kAccessDenied = 5;
inline constexpr uint32_t kInvalidHandle = 6;
inline constexpr uint32_t kWriteProtect = 19;
inline constexpr uint32_t kNotReady = 21;
inline constexpr uint32_t kSharingViolation = 32;
inline constexpr uint32_t kHandleEOF = 38;
inline constexpr uint32_t kNotSupported = 50;
inline constexpr uint32_t kBadNetPath = 53;
inline constexpr uint32_t kBadNetName = 67;
inline constexpr uint32_t kInvalidParameter = 87;
inline constexpr uint32_t kDiskFull = 112;
inline constexpr uint32_t kSemTimeout = 121;
inline constexpr uint32_t kInsufficientBuffer = 122;
inline constexpr uint32_t kBusy = 170;
inline constexpr uint32_t kAlreadyExists = 183;
inline constexpr uint32_t kFilenameExcedRange = 206;
inline constexpr uint32_t kMoreData = 234;
inline constexpr uint32_t kUnrecognizedVolume = 1005;
inline constexpr uint32_t kIoDevice = 1117;
inline constexpr uint32_t kJournalDeleteInProgress = 1178;
inline constexpr uint32_t kJournalNotActive = 1179;
inline constexpr uint32_t kJournalEntryDeleted = 1181;
inline constexpr uint32_t kConnectionRefused = 1225;
inline constexpr uint32_t kNetworkUnreachable = 1231;
inline constexpr uint32_t kHostUnreachable = 1232;
inline constexpr uint32_t kCantResolveFilename = 1921;
}  // namespace wincode

// The Windows code that stands for an error number of this machine, so a
// failure here reads as the same failure would on Windows; none for
// numbers without a counterpart.
std::optional<uint32_t> SystemCodeOfOS(int osError);

}  // namespace quorvane::base
