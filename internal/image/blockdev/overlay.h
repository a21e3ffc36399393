// The copy-on-write overlay: a writable disk over a read-only one. Writes
// go to a sparse delta file that holds each written 4 KiB unit at its own
// offset; which units it holds is a bitmap, saved beside the delta (the
// delta's path with ".map" appended) as the bitmap bytes followed by their
// FNV-1a 64-bit hash, little-endian. The base is never written.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/image/blockdev/device.h"

namespace quorvane::blockdev {

inline constexpr int64_t kUnit = 4096;

inline constexpr base::Sentinel ErrBitmapDamaged{"blockdev: the delta's bitmap is damaged"};

// Bytes of the bitmap of a disk of `size` bytes: one bit for each unit from
// 0 to size / 4096, both included.
constexpr int64_t BitmapLength(int64_t size) { return (size / kUnit + 8) / 8; }

class Overlay final : public Writable {
 public:
  ~Overlay() override;
  Overlay(const Overlay&) = delete;
  Overlay& operator=(const Overlay&) = delete;

  int64_t Size() const override { return size_; }
  // Written units from the delta, the rest from the base, split only where
  // the units' state changes. Past the size as a Disk: the end of the disk.
  IOResult ReadSome(std::span<uint8_t> buf, int64_t offset) const override;
  // Copies a partly written unit at either end from the base first, so
  // that each unit lies in the delta whole.
  IOResult WriteAt(std::span<const uint8_t> buf, int64_t offset) override;
  // Makes the delta durable, then replaces the map file whole; nothing
  // when no write came since the last save.
  [[nodiscard]] Status Flush() override;
  // Bytes in units the delta holds.
  int64_t Written() const;
  // Flushes and closes the delta; the flush's error first, else the close's.
  [[nodiscard]] Status Close();

  const std::string& MapPath() const { return mapF_; }

 private:
  friend Result<std::unique_ptr<Overlay>> OpenOverlay(std::shared_ptr<const ReaderAt> base, int64_t size,
                                                      const std::string& path);
  Overlay(std::shared_ptr<const ReaderAt> base, int64_t size, std::unique_ptr<DiskFile> data,
          std::vector<uint8_t> bitmap, std::string mapF)
      : base_(std::move(base)), size_(size), data_(std::move(data)), bitmap_(std::move(bitmap)),
        mapF_(std::move(mapF)) {}
  bool isSet(int64_t unit) const { return (bitmap_[static_cast<size_t>(unit / 8)] >> (unit % 8)) & 1; }
  void set(int64_t unit) { bitmap_[static_cast<size_t>(unit / 8)] |= static_cast<uint8_t>(1u << (unit % 8)); }
  Status copyUnit(int64_t unit);
  Status flushLocked();

  std::shared_ptr<const ReaderAt> base_;
  int64_t size_;
  std::unique_ptr<DiskFile> data_;
  std::vector<uint8_t> bitmap_;
  std::string mapF_;
  mutable std::shared_mutex mu_;
  bool dirty_ = false;
  bool closed_ = false;
};

// Opens (or starts) the delta at `path` over `base` for a disk of `size`
// bytes; every opening of one delta must give the same size. A missing map
// file starts an empty bitmap; a map file that cannot be read, has the
// wrong length or the wrong hash is an error, because reading it as empty
// would hide the machine's writes.
[[nodiscard]] Result<std::unique_ptr<Overlay>> OpenOverlay(std::shared_ptr<const ReaderAt> base, int64_t size,
                                                           const std::string& path);

}  // namespace quorvane::blockdev
