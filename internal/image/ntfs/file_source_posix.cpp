/*
 * Opens a path read-only and serves positioned reads from it through a ReaderAt that owns the
 * descriptor.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/file.h"
#include "internal/image/ntfs/errors.h"
#include "internal/image/ntfs/source.h"

namespace quorvane::ntfs {
namespace {

class FileSource final : public ReaderAt {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  ~FileSource() override { ::close(fd_); }
  // A copy would close the same descriptor twice.
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  base::Result<size_t> ReadAt(std::span<uint8_t> dst, int64_t offset) const override {
    // Must come first: an empty request would otherwise end with done == 0 and fail.
    if (dst.empty()) return size_t{0};
    if (offset < 0) return base::Fail(ErrShortRead);
    size_t done = 0;
    while (done < dst.size()) {
      // pread leaves the shared file position alone, so calls don't disturb each other.
      ssize_t n = ::pread(fd_, dst.data() + done, dst.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::OSError(errno, "ntfs: read"));
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    // With a 100-byte file, 64 bytes asked at offset 80 return 20; at offset 100 they fail.
    if (done == 0) return base::Fail(ErrShortRead);
    return done;
  }

 private:
  int fd_;
};

}  // namespace

base::Result<std::unique_ptr<ReaderAt>> OpenFileSource(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::OSError(errno, "ntfs: open " + path));
  return std::unique_ptr<ReaderAt>(new FileSource(fd));
}

}  // namespace quorvane::ntfs
