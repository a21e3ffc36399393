// Whole transfers on the image files and block devices of the machine, and
// the Windows error code of a failed one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "internal/image/win/standin/partitions.h"

namespace quorvane::standin {

// Move all n bytes at an offset across short transfers; false on an error
// or the end of the file.
bool PreadAll(int fd, void* buf, size_t n, int64_t off);
bool PwriteAll(int fd, const void* buf, size_t n, int64_t off);
// The size of an image file or block device (0 when it cannot be told).
int64_t FdSize(int fd);
// The Windows error code of the last failed call of this thread.
uint32_t LastError();
// Reads of a file's bytes from `base` on, for the partition-table code.
ReadBytes ReaderOf(int fd, int64_t base = 0);

}  // namespace quorvane::standin
