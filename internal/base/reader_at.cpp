#include "internal/base/reader_at.h"

#include <algorithm>
#include <cstring>

namespace quorvane::base {

Status ReadFull(const ReaderAt& r, std::span<uint8_t> buf, int64_t offset) {
  size_t done = 0;
  while (done < buf.size()) {
    QV_ASSIGN(size_t n, r.ReadAt(buf.subspan(done), offset + static_cast<int64_t>(done)));
    // A source that places nothing without saying the data ended would
    // loop here for ever.
    if (n == 0) return Fail(ErrEndOfData);
    done += n;
  }
  return Ok();
}

Result<size_t> BytesReaderAt::ReadAt(std::span<uint8_t> buf, int64_t offset) const {
  if (buf.empty()) return size_t{0};
  if (offset < 0 || static_cast<uint64_t>(offset) >= data_.size()) return Fail(ErrEndOfData);
  size_t n = std::min(buf.size(), data_.size() - static_cast<size_t>(offset));
  std::memcpy(buf.data(), data_.data() + offset, n);
  return n;
}

}  // namespace quorvane::base
