// A read-only virtual disk assembled from pieces, each read from its own
// reader; whatever no piece covers reads as zeros.
#pragma once

#include <memory>
#include <vector>

#include "internal/image/blockdev/device.h"

namespace quorvane::blockdev {

// One piece of a Disk: Length bytes at Offset on the disk, read from R at
// offsets from 0; without R the piece reads as zeros.
struct Extent {
  int64_t Offset = 0;
  int64_t Length = 0;
  std::shared_ptr<const ReaderAt> R;
};

class Disk final : public Device {
 public:
  int64_t Size() const override { return size_; }
  // Reads within the size; a read reaching past it fills only the bytes up
  // to it and reports no error, one at or past it gives ErrEndOfFile. A
  // piece's read error ends the read with the bytes done before that piece.
  IOResult ReadSome(std::span<uint8_t> buf, int64_t offset) const override;

  const std::vector<Extent>& Extents() const { return extents_; }

 private:
  friend std::shared_ptr<Disk> NewDisk(int64_t size, std::vector<Extent> extents);
  Disk(int64_t size, std::vector<Extent> extents) : size_(size), extents_(std::move(extents)) {}
  int64_t size_;
  std::vector<Extent> extents_;  // sorted by Offset
};

// A Disk of `size` bytes over the pieces, sorted by offset. Overlapping
// pieces and pieces past the size are not checked.
std::shared_ptr<Disk> NewDisk(int64_t size, std::vector<Extent> extents);

}  // namespace quorvane::blockdev
