// Local temporary files of the block table: owned by the process that made
// them, deleted when done with.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "imagerepo/backend.h"
#include "internal/base/clock.h"
#include "internal/base/file.h"

namespace quorvane::imagerepo {

inline constexpr std::string_view kTempFilePrefix = "quorvane-qv-";

class TempFile {
 public:
  // A new file in `dir` whose name is the prefix and a random part.
  [[nodiscard]] static Result<std::unique_ptr<TempFile>> Create(const std::string& dir);
  // Closes and deletes the file.
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Appends at the end of what was written so far.
  [[nodiscard]] Status Append(std::span<const uint8_t> data);
  // Fills the buffer from the offset or fails; may be called from several
  // tasks at once once writing is done.
  [[nodiscard]] Status ReadAt(std::span<uint8_t> buf, uint64_t offset) const;
  uint64_t Size() const { return size_; }
  const std::string& Path() const { return path_; }

 private:
  TempFile(base::File f, std::string path) : f_(std::move(f)), path_(std::move(path)) {}
  base::File f_;
  std::string path_;
  uint64_t size_ = 0;
};

// Deletes files of `dir` named with the prefix whose modification time lies
// more than `age` back by the clock; errors are ignored.
void sweepStaleTempFiles(const std::string& dir, std::chrono::seconds age, base::Clock& clock = base::RealClock());

// The folder temporary files go to when none is given.
std::string systemTempDir();

}  // namespace quorvane::imagerepo
