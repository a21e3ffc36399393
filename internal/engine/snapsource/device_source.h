// A raw device of this machine as the NTFS reader's byte source.
#pragma once

#include <cstdint>
#include <span>

#include "internal/base/error.h"
#include "internal/image/ntfs/source.h"
#include "internal/image/win/device.h"

namespace quorvane::snapsource {

// Reads of any offset and length from a device that moves whole sectors.
class DeviceSource final : public ntfs::ReaderAt {
 public:
  explicit DeviceSource(win::Device& d, int sector = 512) : d_(d), sector_(sector < 512 ? 512 : sector) {}
  base::Result<size_t> ReadAt(std::span<uint8_t> dst, int64_t offset) const override;

 private:
  win::Device& d_;
  int64_t sector_;
};

}  // namespace quorvane::snapsource
