// The program's scheduled tasks. In test mode (QUORVANE_TARVO_HOME set) a
// task is a file in the data folder's `tasks` folder instead of a
// registration with the system.
#pragma once

#include <string>

namespace quorvane::backupcli {

// The folder that holds the tasks' files in test mode.
std::string tasksDir();

// Deletes every task of the program. Reports nothing: a task that does not
// exist, or cannot be removed, is no failure of the caller.
void removeTasks();

}  // namespace quorvane::backupcli
