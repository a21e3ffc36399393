// Background priority and local time on this machine: the process's nice
// value and its disk class stand in for Windows' background processing mode.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "internal/engine/backup/backup.h"

namespace quorvane::backup {

namespace {
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassIdle = 3;
constexpr int kIoprioClassShift = 13;
}  // namespace

base::Status enterBackgroundMode() {
  if (setpriority(PRIO_PROCESS, 0, 19) != 0) return base::Failf(std::strerror(errno));
  // No libc wrapper exists for ioprio_set; the idle class lets every other
  // disk user go first, as background mode does.
  if (syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, kIoprioClassIdle << kIoprioClassShift) != 0) {
    return base::Failf(std::strerror(errno));
  }
  return base::Ok();
}

std::string localTimeText() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 3600, off % 3600 / 60);
}

}  // namespace quorvane::backup
