// NTFS facts of a volume's byte range of an image file, answered by
// libntfs-3g (an NTFS reader independent of ours) mounted read-only over
// that range: the answers of the NTFS device controls in the binary form
// Windows gives.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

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

// The entries of a folder of the volume ("/" the root): long names only
// (the DOS aliases of names are left out, as Windows lists them once), the
// NTFS system files of the root left out; at most `limit` entries, else
// ERROR_MORE_DATA. Returns the Windows error code.
struct Entry {
  std::string name;
  bool directory = false;
  bool reparse = false;
};
uint32_t List(const Range& r, const std::string& path, size_t limit, std::vector<Entry>& out);

// The device controls; each returns the Windows error code (0 on success)
// with `returned` bytes written into `out`.
uint32_t VolumeData(const Range& r, std::span<uint8_t> out, uint32_t& returned);
uint32_t VolumeBitmap(const Range& r, std::span<const uint8_t> in, std::span<uint8_t> out, uint32_t& returned);
uint32_t RetrievalPointers(const Range& r, const std::string& path, std::span<const uint8_t> in,
                           std::span<uint8_t> out, uint32_t& returned);

}  // namespace quorvane::standin::ntfsdev
