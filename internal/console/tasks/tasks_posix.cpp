#include <fcntl.h>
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
