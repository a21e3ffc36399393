/*
 * Answers small questions about files and ports with direct POSIX calls, keeping no state between
 * calls.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "cmd/quorvane-plugin-image/host.h"
#include "internal/base/file.h"

namespace quorvane::pluginimage::host {

// O_EXCL makes check and creation one step, so of two processes racing for the path one gets an
// error. The file stays after the descriptor is closed.
base::Status createExclusive(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::OSError(errno, "create " + path));
  ::close(fd);
  return base::Ok();
}

std::optional<std::chrono::seconds> modifiedAge(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return std::chrono::seconds(std::time(nullptr) - st.st_mtime);
}

bool isRealDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Tries a real bind and listen, then closes the socket, so the answer holds for that moment and
// reserves nothing.
bool portFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

}  // namespace quorvane::pluginimage::host
