// Store-relative file access of an opened storage target.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/timeutil.h"

namespace quorvane::archive {

// End of a file reached (with or without bytes); a short read that should
// have been whole is ErrUnexpectedEOF.
inline constexpr base::Sentinel ErrEOF{"EOF"};
inline constexpr base::Sentinel ErrUnexpectedEOF{"unexpected EOF"};

struct FileInfo {
  std::string name;
  int64_t size = 0;
  base::TimePoint modTime{};
  bool isDir = false;
  // Folders 0755 with the folder bit, files 0644.
  uint32_t Mode() const { return isDir ? (0x80000000u | 0755u) : 0644u; }
};

// A count of bytes read together with what ended the read, since an offset
// read may return bytes and the end of file at once.
struct ReadResult {
  size_t n = 0;
  std::optional<base::Error> err;
  bool ok() const { return !err; }
};

class StoreReader {
 public:
  virtual ~StoreReader() = default;
  virtual ReadResult Read(std::span<uint8_t> buf) = 0;
  virtual ReadResult ReadAt(std::span<uint8_t> buf, int64_t off) = 0;
  virtual base::Status Close() = 0;
};

class StoreWriter {
 public:
  virtual ~StoreWriter() = default;
  virtual base::Status Write(std::span<const uint8_t> data) = 0;
  virtual base::Status Close() = 0;
};

class Store {
 public:
  virtual ~Store() = default;
  virtual base::Status Close() = 0;
  virtual base::Result<std::unique_ptr<StoreWriter>> Create(std::string_view rel) = 0;
  virtual bool Exists(std::string_view rel) = 0;
  virtual base::Result<std::vector<FileInfo>> List(std::string_view rel) = 0;
  virtual base::Status MkdirAll(std::string_view rel) = 0;
  virtual base::Result<std::unique_ptr<StoreReader>> Open(std::string_view rel) = 0;
  virtual base::Status Remove(std::string_view rel) = 0;
  virtual base::Status RemoveEmptyDir(std::string_view rel) = 0;
  virtual base::Result<FileInfo> Stat(std::string_view rel) = 0;
};

// The clean store-relative form of rel, or "invalid path <rel>".
base::Result<std::string> SafeRel(std::string_view rel);

// A path error "<op> <path>: <cause>" that keeps the cause's sentinel.
base::Error PathError(std::string_view op, std::string_view path, const base::Error& cause);

// True when err is, or wraps, the not-exist error.
bool IsNotFound(const base::Error& err);

}  // namespace quorvane::archive
