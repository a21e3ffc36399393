// Files of this machine: whole-file reads, atomic writes, folders.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quorvane::base {

// Missing files are reported with this sentinel (wrapped with the path).
inline constexpr Sentinel ErrNotExist{"file does not exist"};
inline constexpr Sentinel ErrExist{"file already exists"};
inline constexpr Sentinel ErrPermission{"permission denied"};

Result<std::string> ReadFile(const std::string& path);

// Writes a whole file atomically: a unique temporary name in the same
// folder (mode `mode`), fsync, rename over the final name, fsync of the
// folder. Several processes may write the same file at once; each reader
// sees one whole version.
Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0600);

// Makes a folder and its parents with the given mode.
Status MkdirAll(const std::string& path, unsigned mode = 0700);

bool PathExists(const std::string& path);

// A new empty folder under the system's temporary folder (or `parent`).
Result<std::string> MakeTempDir(std::string_view prefix, const std::string& parent = "");
// The system's temporary folder.
std::string TempDir();

// Removes a file or a whole tree; missing is no error.
Status RemoveAll(const std::string& path);

// Puts a finished temporary file under `dst` without ever replacing a file
// there: a hard link, else a rename that refuses to replace, else (file
// systems with neither: FAT sticks, some shares) an exclusive copy with
// `mode`, synced, removed again if it fails. The caller removes `tmp`
// afterwards (after a rename it is gone already). Gives 0 or the system's
// error number; EEXIST means the name is taken.
int PublishNoReplace(const std::string& tmp, const std::string& dst, unsigned mode);

// One entry of a folder as the file system states it.
struct FolderEntry {
  std::string name;
  int64_t size = 0;
  std::chrono::system_clock::time_point modified;
  uint32_t mode = 0;  // permission bits
  bool regular = false;
  bool dir = false;
};

// How a folder listing failed: the system's error number, and whether the
// folder itself could not be opened (a missing folder is often no error).
struct FolderError {
  int err = 0;
  bool opening = false;
};

// Lists one folder sorted by name, every entry stated (links followed when
// `followLinks`), without "." and ".." and without names that start with
// `skipPrefix` (temporaries of a writer). An entry removed while the listing
// runs is left out.
FolderError ListFolder(const std::string& path, std::string_view skipPrefix, bool followLinks,
                       std::vector<FolderEntry>& out);

// Maps the last OS error number to an Error with context (ErrNotExist,
// ErrExist and ErrPermission stay reachable).
Error OSError(int err, std::string_view context);

}  // namespace quorvane::base
