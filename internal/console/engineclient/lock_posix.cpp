#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/base/file.h"
#include "internal/console/engineclient/lock.h"
#include "internal/console/settings/config.h"

namespace quorvane::engineclient {

using settings::baseDir;

namespace {
class FlockMutex : public NamedMutex {
 public:
  explicit FlockMutex(int fd) : fd_(fd) {}
  ~FlockMutex() override { ::close(fd_); }  // closing drops the lock

 private:
  int fd_;
};
}  // namespace

// A Windows object name such as "Global\x-backup" becomes the file
// "Global-x-backup.lock" in the data folder, which every process of this
// installation shares.
std::string mutexFile(std::string_view name) {
  std::string file;
  for (char c : name) file += (c == '\\' || c == '/') ? '-' : c;
  return (std::filesystem::path(baseDir()) / (file + ".lock")).string();
}

base::Result<std::unique_ptr<NamedMutex>> takeNamedMutex(std::string_view name) {
  std::string path = mutexFile(name);
  QV_TRY(base::MkdirAll(std::filesystem::path(path).parent_path().string(), 0700));
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::OSError(errno, "engineclient: lock " + path));
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::unique_ptr<NamedMutex>(new FlockMutex(fd));
    int e = errno;
    if (e == EINTR) continue;
    ::close(fd);
    if (e == EWOULDBLOCK) return std::unique_ptr<NamedMutex>();
    return base::Fail(base::OSError(e, "engineclient: lock " + path));
  }
}

}  // namespace quorvane::engineclient
