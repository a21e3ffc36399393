#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/console/tasks/notices.h"
#include "internal/console/tasks/tasks.h"

#include <fmt/format.h>

namespace quorvane::tasks {

base::Status appendRecordLine(const std::string& path, std::string_view line, size_t maxSize) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::OSError(errno, "tasks: record " + path));
  base::Status st = base::Ok();
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      st = base::Fail(base::OSError(errno, "tasks: record " + path));
      break;
    }
  }
  struct stat info {};
  if (st && ::fstat(fd, &info) == 0 && static_cast<size_t>(info.st_size) >= maxSize && ::ftruncate(fd, 0) != 0)
    st = base::Fail(base::OSError(errno, "tasks: record " + path));
  size_t done = 0;
  while (st && done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      st = base::Fail(base::OSError(errno, "tasks: record " + path));
      break;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);  // drops the lock
  return st;
}

bool taskSchedulerPresent() { return !base::FindProgram("schtasks").empty(); }

ToolResult runSchtasks(const std::vector<std::string>& args) {
  // The task scheduler's tool is looked up on the search path; on this
  // machine a stand-in that records its calls takes its place.
  std::string tool = base::FindProgram("schtasks");
  ToolResult r;
  if (tool.empty()) {
    r.err = base::Error(base::ErrNotExist).WrapAs("schtasks: not found");
    return r;
  }
  std::vector<std::string> argv = {tool};
  argv.insert(argv.end(), args.begin(), args.end());
  base::ProcessOptions opts;
  opts.in = base::Stdio::Null;
  opts.err = base::Stdio::Pipe;
  // The tool answers in moments; a hung one must not hold the program.
  auto p = base::RunProcess(argv, {}, opts, std::chrono::minutes(2));
  if (!p) {
    r.err = p.error();
    return r;
  }
  r.output = p->out + p->err;
  if (p->exitCode != 0) r.err = base::Failf(fmt::format("exit status {}", p->exitCode)).error();
  return r;
}

bool programFolderTrusted(const std::string& program) {
  if (program.empty()) return false;
  std::string dir = std::filesystem::path(program).parent_path().string();
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return false;
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace quorvane::tasks
