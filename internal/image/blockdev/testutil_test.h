// Helpers of the package's tests: a disk held in memory, readers and disk
// files that fail where a test says, and a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/image/blockdev/device.h"

namespace quorvane::blockdev::testing {

// A folder removed with the object.
struct TempFolder {
  std::string path = *base::MakeTempDir("qv-blockdev-");
  ~TempFolder() { (void)base::RemoveAll(path); }
  std::string operator/(std::string_view name) const { return path + "/" + std::string(name); }
};

// Bytes in memory as a reader: reads past the end are cut short with
// ErrEndOfFile. Counts its reads; fails reads touching [failFrom, failTo).
class MemReader final : public ReaderAt {
 public:
  explicit MemReader(std::vector<uint8_t> data) : data(std::move(data)) {}
  IOResult ReadSome(std::span<uint8_t> buf, int64_t offset) const override {
    ++reads;
    if (offset < failTo && offset + static_cast<int64_t>(buf.size()) > failFrom)
      return {0, base::Failf("test: the base cannot be read")};
    if (offset >= static_cast<int64_t>(data.size())) return {0, base::Fail(ErrEndOfFile)};
    size_t n = std::min(buf.size(), data.size() - static_cast<size_t>(offset));
    std::memcpy(buf.data(), data.data() + offset, n);
    if (n < buf.size()) return {n, base::Fail(ErrEndOfFile)};
    return {n, base::Ok()};
  }
  std::vector<uint8_t> data;
  int64_t failFrom = 0, failTo = 0;
  mutable std::atomic<int> reads{0};
};

// A writable disk in memory.
class MemDisk final : public Writable {
 public:
  explicit MemDisk(std::vector<uint8_t> data) : data(std::move(data)) {}
  int64_t Size() const override { return static_cast<int64_t>(data.size()); }
  IOResult ReadSome(std::span<uint8_t> buf, int64_t offset) const override {
    std::lock_guard g(mu);
    if (offset >= Size()) return {0, base::Fail(ErrEndOfFile)};
    size_t n = std::min(buf.size(), data.size() - static_cast<size_t>(offset));
    std::memcpy(buf.data(), data.data() + offset, n);
    return {n, base::Ok()};
  }
  IOResult WriteAt(std::span<const uint8_t> buf, int64_t offset) override {
    std::lock_guard g(mu);
    if (offset + static_cast<int64_t>(buf.size()) > Size()) return {0, base::Fail(ErrBeyondEnd)};
    std::memcpy(data.data() + offset, buf.data(), buf.size());
    return {buf.size(), base::Ok()};
  }
  Status Flush() override {
    ++flushes;
    return base::Ok();
  }
  mutable std::mutex mu;
  std::vector<uint8_t> data;
  std::atomic<int> flushes{0};
};

// A disk file that forwards to a real one and fails writes touching
// [failFrom, failTo) while `failing` is set, and syncs while `failSync`.
class FaultyFile final : public DiskFile {
 public:
  explicit FaultyFile(std::unique_ptr<DiskFile> f) : f_(std::move(f)) {}
  IOResult ReadSome(std::span<uint8_t> buf, int64_t offset) const override { return f_->ReadSome(buf, offset); }
  Status WriteAt(std::span<const uint8_t> buf, int64_t offset) override {
    if (failing && offset < failTo && offset + static_cast<int64_t>(buf.size()) > failFrom)
      return base::Failf("test: the copy cannot be written");
    ++writes;
    return f_->WriteAt(buf, offset);
  }
  Status Sync() override {
    if (failSync) return base::Failf("test: the copy cannot be synced");
    ++syncs;
    return f_->Sync();
  }
  Status SetLength(int64_t length) override { return f_->SetLength(length); }
  Result<int64_t> Length() const override { return f_->Length(); }
  Status Close() override { return f_->Close(); }
  std::atomic<bool> failing{false}, failSync{false};
  int64_t failFrom = 0, failTo = INT64_MAX;
  std::atomic<int> writes{0}, syncs{0};

 private:
  std::unique_ptr<DiskFile> f_;
};

// The whole of a device.
inline std::vector<uint8_t> ReadAll(const Device& d) {
  std::vector<uint8_t> out(static_cast<size_t>(d.Size()));
  IOResult r = d.ReadSome(out, 0);
  EXPECT_TRUE(r.status) << r.status.error().Message();
  return out;
}

}  // namespace quorvane::blockdev::testing
