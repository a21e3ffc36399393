// The device interfaces of virtual disks: a readable disk (Device) and a
// writable one (Writable), which the disk of pieces, the copy-on-write
// overlay, the mirror and the iSCSI target share; and DiskFile, the local
// file under an overlay's delta or a mirror's copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "internal/base/error.h"
#include "internal/base/reader_at.h"

namespace quorvane::blockdev {

using base::Result;
using base::Status;

// The end of a disk or of a piece's reader, as ReadSome reports it: the
// tree's one end-of-data sentinel (base/reader_at.h).
inline constexpr const base::Sentinel& ErrEndOfFile = base::ErrEndOfData;
// A write that reaches past the end of a disk.
inline constexpr base::Sentinel ErrBeyondEnd{"blockdev: write beyond the end of the disk"};

// The outcome of one positional read or write: the bytes done and the error
// that stopped it.
struct IOResult {
  size_t n = 0;
  Status status;
};

// A disk's or a piece's reads: the tree's one positional reader, so a disk
// is handed as it is to whatever reads a base::ReaderAt (the NTFS reader).
// Its ReadAt is a thin layer over ReadSome, which also tells what base's
// count cannot: the bytes placed before a failure (a disk's pieces before
// the one that failed). ReadSome is safe to call from several tasks at
// once; a read at or past the end reports ErrEndOfFile; a read that is cut
// short by the end reports the bytes it placed and ErrEndOfFile (a disk
// itself: no error).
class ReaderAt : public base::ReaderAt {
 public:
  virtual IOResult ReadSome(std::span<uint8_t> buf, int64_t offset) const = 0;
  // ReadSome in base's contract: the end with bytes before it is a count,
  // the end with none is ErrEndOfData, any other error is the error.
  Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t offset) const final {
    IOResult r = ReadSome(buf, offset);
    if (r.status) {
      if (r.n == 0 && !buf.empty()) return base::Fail(base::ErrEndOfData);
      return r.n;
    }
    if (r.status.error().IsExactly(ErrEndOfFile)) {
      if (r.n > 0) return r.n;
      if (buf.empty()) return size_t{0};
    }
    return base::Fail(std::move(r.status).error());
  }
};

// A readable virtual disk.
class Device : public ReaderAt {
 public:
  virtual int64_t Size() const = 0;
};

// A writable virtual disk. The iSCSI target serves any Device and treats one
// that is also Writable as writable.
class Writable : public Device {
 public:
  virtual IOResult WriteAt(std::span<const uint8_t> buf, int64_t offset) = 0;
  [[nodiscard]] virtual Status Flush() = 0;
};

// Whether a read's status is the end of the disk (or no error at all). Only
// the end a reader reports itself counts: one wrapped in a deeper failure
// (a damaged block's source that ran short) is that failure, never zeros.
inline bool OkOrEnd(const Status& s) { return s.has_value() || s.error().IsExactly(ErrEndOfFile); }

// A local file that holds a disk's bytes at their own offsets (an overlay's
// delta, a mirror's copy). Reads and writes at offsets may run from several
// tasks at once; a read past the end of the file ends early with
// ErrEndOfFile.
class DiskFile : public ReaderAt {
 public:
  [[nodiscard]] virtual Status WriteAt(std::span<const uint8_t> buf, int64_t offset) = 0;
  // Forces what was written to stable storage.
  [[nodiscard]] virtual Status Sync() = 0;
  // Starts putting a range already written onto the medium without waiting
  // for it, so that a later Sync finds less to do. Only a hint: its
  // failures show at the next Sync.
  virtual void StartWriteback(int64_t offset, int64_t length) {
    (void)offset;
    (void)length;
  }
  // Shortens or extends the file; an extension reads as zeros.
  [[nodiscard]] virtual Status SetLength(int64_t length) = 0;
  [[nodiscard]] virtual Result<int64_t> Length() const = 0;
  [[nodiscard]] virtual Status Close() = 0;
};

// Opens a local file for reading and writing, creating it (mode 0600) when
// missing and keeping what it holds, and marks it sparse where the file
// system needs that said. A link at the path is not followed. Defined in
// disk_file_posix.cpp.
[[nodiscard]] Result<std::unique_ptr<DiskFile>> OpenDiskFile(const std::string& path);

}  // namespace quorvane::blockdev
