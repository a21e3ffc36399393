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
#include "internal/base/reader_at.h"

namespace quorvane::ntfs {

// A volume is read through the tree's one positional reader. The NTFS
// reader needs each range whole, so it reads through ReadRange; sources
// used from several threads are read at once, as the contract allows.
using ReaderAt = base::ReaderAt;

// Fills dst from offset or fails: a source that ends inside the range (or
// before it) fails with ErrShortRead, shown as the NTFS reader's own text.
[[nodiscard]] base::Status ReadRange(const ReaderAt& source, std::span<uint8_t> dst, int64_t offset);

// A sequential byte sink.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  [[nodiscard]] virtual base::Status Write(std::span<const uint8_t> data) = 0;
};

// A reader over bytes in memory (the caller keeps them alive).
using BytesReader = base::BytesReaderAt;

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
