#include "cmd/quorvane-backup/tasks.h"

#include <filesystem>

#include "cmd/quorvane-backup/config.h"
#include "internal/base/file.h"
#include "internal/base/process.h"

namespace quorvane::backupcli {

namespace {
bool testMode() { return base::GetEnv("QUORVANE_TARVO_HOME").has_value(); }
}  // namespace

std::string tasksDir() { return (std::filesystem::path(baseDir()) / "tasks").string(); }

void removeTasks() {
  // Outside test mode this platform has no task scheduler to register with,
  // so no task of the program can exist there.
  if (!testMode()) return;
  // A link named `tasks` is removed itself, never what it points to.
  (void)base::RemoveAll(tasksDir());
}

}  // namespace quorvane::backupcli
