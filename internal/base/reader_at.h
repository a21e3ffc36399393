// The one way to read bytes at an offset: a store's file, a virtual disk, a
// raw device, an NTFS volume's source all implement ReaderAt, so any of them
// can be handed to code that reads another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/base/error.h"

namespace quorvane::base {

// The data ends: a positional read that starts at or past the end, a range
// that ReadFull could not fill, a sequential read with nothing left.
inline constexpr Sentinel ErrEndOfData{"end of data"};

// ReadAt fills buf from offset unless the data ends first and gives the
// count placed: a count below buf.size() means the data ends there. A read
// that starts at or past the end fails with ErrEndOfData, and an empty buf
// reads 0. Any other failure is an error of the source's own. ReadAt is
// const and may be called from several tasks at once.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  [[nodiscard]] virtual Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t offset) const = 0;
};

// Fills all of buf from offset or fails: a range the data ends inside is
// ErrEndOfData too. Short counts are read on, so a source may return less
// than it has.
[[nodiscard]] Status ReadFull(const ReaderAt& r, std::span<uint8_t> buf, int64_t offset);

// A reader over bytes in memory (the caller keeps them alive).
class BytesReaderAt final : public ReaderAt {
 public:
  explicit BytesReaderAt(std::span<const uint8_t> data) : data_(data) {}
  Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t offset) const override;

 private:
  std::span<const uint8_t> data_;
};

}  // namespace quorvane::base
