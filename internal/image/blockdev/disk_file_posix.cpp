#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/file.h"
#include "internal/image/blockdev/device.h"

namespace quorvane::blockdev {
namespace {

class PosixDiskFile final : public DiskFile {
 public:
  explicit PosixDiskFile(base::File f) : f_(std::move(f)) {}

  IOResult ReadSome(std::span<uint8_t> buf, int64_t offset) const override {
    auto n = f_.ReadUpTo(buf, offset);
    if (!n) return {0, base::Fail(n.error())};
    if (*n < buf.size()) return {*n, base::Fail(ErrEndOfFile)};
    return {*n, base::Ok()};
  }

  Status WriteAt(std::span<const uint8_t> buf, int64_t offset) override {
    if (offset < 0) return base::Fail(base::OSError(EINVAL, "write " + f_.Shown()));
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = ::pwrite(f_.Handle(), buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::OSError(errno, "write " + f_.Shown()));
      }
      if (n == 0) return base::Fail(base::OSError(EIO, "write " + f_.Shown()));
      done += static_cast<size_t>(n);
    }
    return base::Ok();
  }

  Status Sync() override { return f_.Sync(); }

  void StartWriteback(int64_t offset, int64_t length) override {
    // Without a wait flag this neither blocks on the writes nor consumes
    // their errors: Sync still reports them.
    if (offset >= 0 && length > 0)
      (void)::sync_file_range(f_.Handle(), static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
  }

  Status SetLength(int64_t length) override {
    if (length < 0) return base::Fail(base::OSError(EINVAL, "truncate " + f_.Shown()));
    for (;;) {
      if (::ftruncate(f_.Handle(), static_cast<off_t>(length)) == 0) return base::Ok();
      if (errno != EINTR) return base::Fail(base::OSError(errno, "truncate " + f_.Shown()));
    }
  }

  Result<int64_t> Length() const override {
    QV_ASSIGN(auto st, f_.Stat());
    return st.size;
  }

  Status Close() override { return f_.Close(); }

 private:
  base::File f_;
};

}  // namespace

Result<std::unique_ptr<DiskFile>> OpenDiskFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(base::OSError(errno, "open " + path));
  base::File f(fd, path);
  // Only a regular file holds a disk here; a device or FIFO at the path is
  // not what the caller made.
  QV_ASSIGN(auto st, f.Stat());
  if (!st.regular) return base::Fail(base::Error(base::ErrNotRegular).WrapAs("open " + path + ": not a regular file"));
  // Files on this platform's file systems are sparse by themselves: holes
  // stay unallocated without being asked for.
  return std::unique_ptr<DiskFile>(new PosixDiskFile(std::move(f)));
}

}  // namespace quorvane::blockdev
