/*
 * Builds a disk from sorted pieces and answers a read by walking over them, filling the gaps with
 * zeros. NewDisk sorts once, and each ReadSome relies on that order to find its pieces by binary
 * search.
 */
#include "internal/image/blockdev/disk.h"

#include <algorithm>
#include <cstring>

namespace quorvane::blockdev {

std::shared_ptr<Disk> NewDisk(int64_t size, std::vector<Extent> extents) {
  std::stable_sort(extents.begin(), extents.end(),
                   [](const Extent& a, const Extent& b) { return a.Offset < b.Offset; });
  return std::shared_ptr<Disk>(new Disk(size, std::move(extents)));
}

// Each round fills the buffer up to the end of a piece or a gap. With one piece of 20 bytes at 10
// on a disk of 100, reading 40 bytes at 5 gives 5 zeros, the 20 bytes, then 15 zeros.
IOResult Disk::ReadSome(std::span<uint8_t> buf, int64_t offset) const {
  if (offset < 0) return {0, base::Failf("blockdev: read at a negative offset")};
  if (offset >= size_) return {0, base::Fail(ErrEndOfFile)};
  size_t total = buf.size();
  if (static_cast<uint64_t>(size_ - offset) < total) total = static_cast<size_t>(size_ - offset);
  size_t done = 0;
  while (done < total) {
    int64_t b = offset + static_cast<int64_t>(done);
    size_t want = total - done;
    // The first piece whose end lies beyond b.
    auto it = std::upper_bound(extents_.begin(), extents_.end(), b,
                               [](int64_t pos, const Extent& e) { return pos < e.Offset + e.Length; });
    std::span<uint8_t> part;
    if (it != extents_.end() && it->Offset <= b) {
      part = buf.subspan(done, static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), it->Offset + it->Length - b)));
      if (!it->R) {
        std::memset(part.data(), 0, part.size());
      } else {
        IOResult r = it->R->ReadSome(part, b - it->Offset);
        if (!r.status) {
          if (!r.status.error().IsExactly(ErrEndOfFile)) return {done, std::move(r.status)};
          // A reader that ends early: what it did not deliver reads as zeros.
          size_t got = std::min(r.n, part.size());
          std::memset(part.data() + got, 0, part.size() - got);
        }
      }
    } else {
      // The gap runs to the next piece, or to the end of the disk after the last one.
      int64_t end = it != extents_.end() ? it->Offset : size_;
      part = buf.subspan(done, static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), end - b)));
      std::memset(part.data(), 0, part.size());
    }
    done += part.size();
  }
  return {done, base::Ok()};
}

}  // namespace quorvane::blockdev
