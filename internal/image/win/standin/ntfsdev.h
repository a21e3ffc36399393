// NTFS facts of a volume's byte range of an image file, answered by
// libntfs-3g (an NTFS reader independent of ours) mounted read-only over
// that range: the answers of the NTFS device controls in the binary form
// Windows gives.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace quorvane::standin::ntfsdev {

// The range of file `fd` that holds the volume.
struct Range {
  int fd = -1;
  int64_t base = 0;
  int64_t length = 0;
};

// Whether the range starts with an NTFS boot sector.
bool IsNtfs(const Range& r);
// The volume label; nothing when the volume cannot be mounted.
std::optional<std::string> Label(const Range& r);
// Whether a file or folder ("/a/b", "/" the root) is on the volume.
bool HasPath(const Range& r, const std::string& path);

// The device controls; each returns the Windows error code (0 on success)
// with `returned` bytes written into `out`.
uint32_t VolumeData(const Range& r, std::span<uint8_t> out, uint32_t& returned);
uint32_t VolumeBitmap(const Range& r, std::span<const uint8_t> in, std::span<uint8_t> out, uint32_t& returned);
uint32_t RetrievalPointers(const Range& r, const std::string& path, std::span<const uint8_t> in,
                           std::span<uint8_t> out, uint32_t& returned);

}  // namespace quorvane::standin::ntfsdev
