/*
 * Serves byte-exact reads by widening a request to whole sectors, reading until that range is full
 * and copying the wanted part out. An aligned request goes straight into the caller's buffer.
 * Success means that all of dst was filled.
 */
#include "internal/engine/snapsource/device_source.h"

#include <fmt/format.h>

#include <vector>

namespace quorvane::snapsource {

base::Result<size_t> DeviceSource::ReadAt(std::span<uint8_t> dst, int64_t offset) const {
  if (offset < 0) return base::Failf("win: a read before the start of the device");
  if (dst.empty()) return size_t{0};
  // With 512-byte sectors, offset 511 and length 2 give start 0 and end 1024.
  const int64_t start = offset / sector_ * sector_;
  const int64_t end = (offset + static_cast<int64_t>(dst.size()) + sector_ - 1) / sector_ * sector_;
  const bool aligned = start == offset && end == offset + static_cast<int64_t>(dst.size());
  std::vector<uint8_t> tmp;
  std::span<uint8_t> buf = dst;
  if (!aligned) {
    tmp.resize(static_cast<size_t>(end - start));
    buf = tmp;
  }
  size_t got = 0;
  while (got < buf.size()) {
    QV_ASSIGN(size_t n, d_.ReadAt(buf.subspan(got), start + static_cast<int64_t>(got)));
    if (n == 0) return base::Failf(fmt::format("win: the device ends before byte {}", start + int64_t(got)));
    got += n;
  }
  if (!aligned) std::memcpy(dst.data(), tmp.data() + (offset - start), dst.size());
  return dst.size();
}

}  // namespace quorvane::snapsource
