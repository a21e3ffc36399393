// Byte sources and sinks of the NTFS reader: a volume is read through any
// random-access source (a shadow copy's device, a raw volume, a volume stream
// of a restore point), and file contents go to any writer.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace quorvane::ntfs {

// Random-access reads of whole ranges. A read that cannot fill the whole
// buffer is an error. Implementations must allow concurrent calls when the
// reader is to be used from several threads.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  [[nodiscard]] virtual base::Status ReadAt(std::span<uint8_t> dst, int64_t offset) const = 0;
};

// A sequential byte sink.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  [[nodiscard]] virtual base::Status Write(std::span<const uint8_t> data) = 0;
};

// A reader over bytes in memory (the caller keeps them alive).
class BytesReader final : public ReaderAt {
 public:
  explicit BytesReader(std::span<const uint8_t> data) : data_(data) {}
  base::Status ReadAt(std::span<uint8_t> dst, int64_t offset) const override;

 private:
  std::span<const uint8_t> data_;
};

// Appends every write to a growing buffer.
class BytesSink final : public ByteSink {
 public:
  base::Status Write(std::span<const uint8_t> data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return base::Ok();
  }
  std::vector<uint8_t> bytes;
};

// A read-only file or block device of this machine; positioned reads, safe
// to share between threads. Defined in file_source_posix.cpp.
[[nodiscard]] base::Result<std::unique_ptr<ReaderAt>> OpenFileSource(const std::string& path);

}  // namespace quorvane::ntfs
