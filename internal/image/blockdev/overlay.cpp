/*
 * Keeps a disk's changes in a delta file and decides for each 4 KiB unit, by one bit, whether it
 * is read from the delta or the base. OpenOverlay loads and checks the saved bitmap, WriteAt fills
 * units and sets their bits, and flushLocked saves the bitmap again. Throughout, data goes into
 * the delta before the bit or the map that points to it. Reads share mu_, while writes, flushes
 * and closing hold it alone.
 */
#include "internal/image/blockdev/overlay.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>

#include "internal/base/byteorder.h"
#include "internal/base/file.h"
#include "internal/base/fnv.h"
#include "internal/image/blockdev/files_internal.h"

namespace quorvane::blockdev {

Result<std::unique_ptr<Overlay>> OpenOverlay(std::shared_ptr<const ReaderAt> base, int64_t size,
                                             const std::string& path) {
  if (size < 0) return base::Failf("blockdev: a disk of negative size");
  if (!base) return base::Failf("blockdev: an overlay needs a base");
  QV_ASSIGN(auto data, OpenDiskFile(path));
  // Marking the delta sparse is done by OpenDiskFile where the file system
  // needs it; a failure there would only cost space.
  auto n = static_cast<size_t>(BitmapLength(size));
  // For 10000 bytes, 10000 / 4096 = 2 and (2 + 8) / 8 = 1, so one byte holds the bits of units 0
  // to 2.
  std::vector<uint8_t> bitmap(n, 0);
  std::string mapF = path + ".map";
  auto image = detail::readSmallFile(mapF, n + 8);
  if (!image) {
    (void)data->Close();
    // The read limit is exactly the expected file length, so a longer file counts as a damaged map
    // and not as a read failure.
    if (image.error().Is(base::ErrTooLarge)) return base::Fail(ErrBitmapDamaged);
    return base::Fail(image.error().Wrap("blockdev: the delta's bitmap cannot be read"));
  }
  // The inner value is empty when there is no map file; the bitmap then stays all zeros and
  // everything reads from the base.
  if (*image) {
    const base::Bytes& b = **image;
    uint64_t stored = 0;
    bool ok = b.size() == n + 8;
    if (ok) {
      stored = base::Le64(b.data() + n);
      ok = stored == base::Fnv1a(std::span<const uint8_t>(b.data(), n));
    }
    if (!ok) {
      (void)data->Close();
      return base::Fail(ErrBitmapDamaged);
    }
    std::copy_n(b.begin(), n, bitmap.begin());
  }
  return std::unique_ptr<Overlay>(new Overlay(std::move(base), size, std::move(data), std::move(bitmap), std::move(mapF)));
}

Overlay::~Overlay() {
  // An error of this last flush is lost here; a caller that needs it must call Close itself.
  if (!closed_) (void)Close();
}

IOResult Overlay::ReadSome(std::span<uint8_t> buf, int64_t offset) const {
  if (offset < 0) return {0, base::Failf("blockdev: read at a negative offset")};
  if (offset >= size_) return {0, base::Fail(ErrEndOfFile)};
  size_t total = buf.size();
  // A read across the end is cut short and still succeeds: on a 10000-byte disk, 4096 bytes at
  // 9000 deliver 1000.
  if (static_cast<uint64_t>(size_ - offset) < total) total = static_cast<size_t>(size_ - offset);
  std::shared_lock lock(mu_);
  size_t done = 0;
  while (done < total) {
    int64_t b = offset + static_cast<int64_t>(done);
    int64_t unit = b / kUnit;
    bool inDelta = isSet(unit);
    // Extends the run over neighbouring units in the same state, so each run takes one read. With
    // units 2, 3 and 7 written, a read over units 0 to 8 becomes five: 0-1, 2-3, 4-6, 7 and 8.
    int64_t end = (unit + 1) * kUnit;
    int64_t stop = offset + static_cast<int64_t>(total);
    while (end < stop && isSet(end / kUnit) == inDelta) end += kUnit;
    end = std::min(end, stop);
    std::span<uint8_t> part = buf.subspan(done, static_cast<size_t>(end - b));
    IOResult r = inDelta ? data_->ReadSome(part, b) : base_->ReadSome(part, b);
    if (!r.status) {
      if (!r.status.error().IsExactly(ErrEndOfFile)) return {done, std::move(r.status)};
      // A short delta or base: what it did not deliver reads as zeros.
      size_t got = std::min(r.n, part.size());
      std::memset(part.data() + got, 0, part.size() - got);
    }
    done += part.size();
  }
  return {done, base::Ok()};
}

// Needs mu_ held exclusively. The bit is set only after the delta has the whole unit, so a failed
// copy leaves the unit reading from the base. Where the base ends inside the unit, the rest is
// zeros.
Status Overlay::copyUnit(int64_t unit) {
  uint8_t block[kUnit] = {};
  IOResult r = base_->ReadSome(block, unit * kUnit);
  if (!OkOrEnd(r.status)) return std::move(r.status);
  if (!r.status) std::memset(block + std::min<size_t>(r.n, kUnit), 0, kUnit - std::min<size_t>(r.n, kUnit));
  QV_TRY(data_->WriteAt(block, unit * kUnit));
  set(unit);
  return base::Ok();
}

IOResult Overlay::WriteAt(std::span<const uint8_t> buf, int64_t offset) {
  if (offset < 0) return {0, base::Failf("blockdev: write at a negative offset")};
  // The first test keeps size_ - offset from going negative. A write that does not fit is refused
  // whole, not shortened.
  if (offset > size_ || static_cast<uint64_t>(size_ - offset) < buf.size()) return {0, base::Fail(ErrBeyondEnd)};
  if (buf.empty()) return {0, base::Ok()};
  std::unique_lock lock(mu_);
  if (closed_) return {0, base::Failf("blockdev: the overlay is closed")};
  int64_t end = offset + static_cast<int64_t>(buf.size());
  // 4096 bytes at offset 4000 end at 8096, so first = 0 and last = 1; both are partly covered and
  // are copied unless already held.
  int64_t first = offset / kUnit, last = (end - 1) / kUnit;
  // Only the units at the two ends can be partly covered.
  auto prepare = [&](int64_t u) -> Status {
    bool whole = offset <= u * kUnit && end >= (u + 1) * kUnit;
    if (isSet(u) || whole) return base::Ok();
    return copyUnit(u);
  };
  if (Status s = prepare(first); !s) return {0, std::move(s)};
  if (last != first) {
    if (Status s = prepare(last); !s) return {0, std::move(s)};
  }
  if (Status s = data_->WriteAt(buf, offset); !s) return {0, std::move(s)};
  for (int64_t u = first; u <= last; ++u) set(u);
  dirty_ = true;
  return {buf.size(), base::Ok()};
}

Status Overlay::flushLocked() {
  if (!dirty_) return base::Ok();
  // The data must be durable before the map names it; otherwise a crash could leave bits set for
  // units whose bytes never reached the disk.
  QV_TRY(data_->Sync());
  std::vector<uint8_t> image(bitmap_);
  uint64_t h = base::Fnv1a(bitmap_);
  base::AppendLe64(image, h);
  // Writing aside and renaming means a failed write leaves the old map in place. dirty_ is cleared
  // last, so after an error the next flush tries again.
  std::string tmp = mapF_ + ".tmp";
  QV_TRY(detail::writeSyncedFile(tmp, image));
  QV_TRY(detail::renameFile(tmp, mapF_));
  dirty_ = false;
  return base::Ok();
}

Status Overlay::Flush() {
  std::unique_lock lock(mu_);
  if (closed_) return base::Failf("blockdev: the overlay is closed");
  return flushLocked();
}

// Counts whole units: a single written byte adds 4096, and so does a last unit that the disk only
// partly fills.
int64_t Overlay::Written() const {
  std::shared_lock lock(mu_);
  int64_t bits = 0;
  for (uint8_t b : bitmap_) bits += std::popcount(b);
  return bits * kUnit;
}

Status Overlay::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return base::Ok();
  Status flushed = flushLocked();
  // The delta is closed even when the flush failed, and closed_ is set either way, so a second
  // Close returns Ok without trying again.
  Status closed = data_->Close();
  closed_ = true;
  if (!flushed) return flushed;
  return closed;
}

}  // namespace quorvane::blockdev
