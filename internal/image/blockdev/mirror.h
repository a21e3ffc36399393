// The disk mirror: copies a writable disk into a local file while the disk
// stays in use, then switches over so that every read and write goes to the
// file alone. Writes that start below the copy frontier reach both sides,
// and the file is written below the frontier only, so that what lies ahead
// of it still reads as zeros and all-zero chunks need not be copied.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <stop_token>

#include "internal/image/blockdev/device.h"

namespace quorvane::blockdev {

inline constexpr int64_t kDefaultChunk = 4 << 20;

// The error of a Copy that its stop function ended.
inline constexpr base::Sentinel ErrCopyStopped{"the copy was stopped"};
// The error of a Copy after a write to the destination failed: the copy no
// longer equals the disk below the frontier and is never switched to.
inline constexpr base::Sentinel ErrCopyFailed{"blockdev: a write to the copy failed; the copy cannot be finished"};

class Mirror final : public Writable {
 public:
  int64_t Size() const override { return size_; }
  IOResult ReadSome(std::span<uint8_t> buf, int64_t offset) const override;
  IOResult WriteAt(std::span<const uint8_t> buf, int64_t offset) override;
  [[nodiscard]] Status Flush() override;

  // Copies the rest of the disk from the frontier in chunks of `chunk`
  // bytes (below 1: 4 MiB) and switches over. `progress` is called with the
  // new frontier after each chunk; a stop request ends the copy before the
  // next chunk (ErrCopyStopped).
  [[nodiscard]] Status Copy(int64_t chunk, const std::function<void(int64_t)>& progress, std::stop_token stop);
  // The same with `stop` asked before each chunk; it forwards to the form
  // above.
  [[nodiscard]] Status Copy(int64_t chunk, const std::function<void(int64_t)>& progress = nullptr,
                            const std::function<bool()>& stop = nullptr);

  // The frontier: bytes from 0 up to it equal the disk's. A caller that
  // keeps it to resume after a crash reads it, then calls Flush, then keeps
  // the value read: everything below it is then on stable storage.
  int64_t Copied() const { return copied_.load(); }
  bool Switched() const { return switched_.load() != 0; }
  // Whether a write to the destination failed (the copy can no longer end).
  bool Failed() const { return failed_.load(); }

 private:
  friend Result<std::unique_ptr<Mirror>> NewMirror(std::shared_ptr<Writable> src, std::shared_ptr<DiskFile> dst,
                                                   int64_t resumeAt);
  Mirror(std::shared_ptr<Writable> src, std::shared_ptr<DiskFile> dst, int64_t size, int64_t copied)
      : src_(std::move(src)), dst_(std::move(dst)), size_(size), copied_(copied) {}

  static constexpr size_t kUnitOfRead = 1 << 20;
  IOResult readChunk(std::span<uint8_t> part, int64_t b) const;

  std::shared_ptr<Writable> src_;
  std::shared_ptr<DiskFile> dst_;
  int64_t size_;
  mutable std::shared_mutex mu_;
  std::atomic<int64_t> copied_;
  std::atomic<int32_t> switched_{0};
  std::atomic<bool> failed_{false};
};

// A mirror of src into dst, whose length is set to src's size. dst must read
// as zeros from `resumeAt` on (a new or emptied sparse file for 0); a
// resumed copy gives the frontier kept as Copied describes.
[[nodiscard]] Result<std::unique_ptr<Mirror>> NewMirror(std::shared_ptr<Writable> src, std::shared_ptr<DiskFile> dst,
                                                        int64_t resumeAt = 0);

}  // namespace quorvane::blockdev
