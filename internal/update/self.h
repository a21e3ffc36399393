// The running program's own file: its identity taken at start and whether
// the file on disk has since been replaced (by an update's swap), which the
// service and the desktop program ask to know when to restart themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quorvane::update {

// The identity of the running program's file, made once at start and never
// changed afterwards, so it may be asked from any task.
struct Self {
  std::string path;  // empty when the program's file could not be found
  std::chrono::system_clock::time_point mod{};
  int64_t size = 0;
};

// The path of the running program as it was when the process started.
// Taken once: after a swap the system's own answer names the old file as
// deleted, and every later start of the program must use the recorded path.
const std::string& programPath();

// The record of the running program's file (programPath()); an empty
// record when the path or the file's metadata cannot be read.
Self WatchSelf();
// The record of the file at `path`; empty when its metadata cannot be read.
Self watchFile(const std::string& path);

// Whether the file the record names now differs from it: another
// modification time or another length. An empty record and a file whose
// metadata cannot be read (the swap may leave the name missing for a
// moment) count as not replaced.
bool Replaced(const Self& self);

}  // namespace quorvane::update
