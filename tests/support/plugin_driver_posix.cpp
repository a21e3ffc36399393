/*
 * Finds out through /proc how full a child's output pipe is and whether the child has ended. Both
 * ends of a pipe show the same link text, so the child's descriptor 1 is matched against this
 * process's own descriptors.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

#include "internal/base/file.h"
#include "tests/support/plugin_driver_internal.h"

namespace quorvane::testing::detail {
namespace {

std::string linkOf(const std::string& path) {
  char buf[256];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

std::optional<PipeFill> OutputPipeFill(int pid) {
  const std::string pipe = linkOf("/proc/" + std::to_string(pid) + "/fd/1");
  // An unreadable link comes back as an empty string and ends here too.
  if (pipe.rfind("pipe:", 0) != 0) return std::nullopt;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  std::optional<PipeFill> fill;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::stoi(e->d_name);
    if (fd == ::dirfd(dir) || linkOf("/proc/self/fd/" + std::string(e->d_name)) != pipe) continue;
    const int flags = ::fcntl(fd, F_GETFL);
    // A writing end has the same link text; only the access mode tells them apart.
    if (flags < 0 || (flags & O_ACCMODE) != O_RDONLY) continue;
    int queued = 0;
    const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
    if (::ioctl(fd, FIONREAD, &queued) != 0 || capacity <= 0) continue;
    fill = PipeFill{queued, capacity};
    break;
  }
  ::closedir(dir);
  return fill;
}

bool ChildEnded(int pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  // The state follows the name in parentheses, which may hold anything.
  const size_t close = stat->rfind(')');
  // For "7 (a) b) Z 1" the last parenthesis is the right one, and the state stands two characters
  // after it.
  return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] == 'Z' ||
         (*stat)[close + 2] == 'X';
}

}  // namespace quorvane::testing::detail
