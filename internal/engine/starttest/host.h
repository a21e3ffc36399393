// The few facilities of this computer that the start test and the
// stand-ins need beside the portable code: exclusive lock files, ages of
// files, free TCP ports, processes, the drive mapping and the registry. Defined in host_posix.cpp.
#pragma once

#include <chrono>
#include <optional>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace quorvane::starttest::host {

// Creates a file that must not exist yet (mode 0600, no link followed).
[[nodiscard]] base::Status createExclusive(const std::string& path);
// How long ago the entry at the path was last modified; none when it
// cannot be read. Links are not followed.
std::optional<std::chrono::seconds> modifiedAge(const std::string& path);
// Whether the path is a folder itself, not a link to one.
bool isRealDir(const std::string& path);
// Whether a listener on 127.0.0.1 can be opened on the port now.
bool portFree(int port);

// Starts argv as a detached process in a session of its own, with its
// standard output and error in `logPath` (created or emptied, mode 0600)
// and `input` on its standard input; nobody waits for it.
[[nodiscard]] base::Status startDetached(const std::vector<std::string>& argv, const std::string& input,
                                         const std::string& logPath);
// Whether the process runs (not ended, not a zombie).
bool processAlive(int pid);
// Whether the process with the id is the given folder's daemon: its
// command line is this program's daemon mode for that folder.
bool isDaemonOf(int pid, const std::string& folder);
// Maps this computer's drive letters and shares to folders of this machine,
// as the program does at its start; the daemon, started on its own, does it
// through here.
[[nodiscard]] base::Status mapDriveRoots();
// This process's id.
int64_t selfPid();
// Ends the process with SIGKILL; errors are ignored.
void killPid(int pid);
// Bytes this account may still use on the volume of the path; -1 unknown.
int64_t freeBytes(const std::string& path);
// Whether the entry is a regular file itself (no link).
bool isRealFile(const std::string& path);
// A text value of this computer's registry; none when the key or the value
// is missing or holds no text.
std::optional<std::string> registryText(const std::string& key, const std::string& name);

// An exclusive lock of a folder's operations (flock on a file in it),
// held until the object goes.
class FolderLock {
 public:
  FolderLock() = default;
  ~FolderLock();
  FolderLock(FolderLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FolderLock& operator=(FolderLock&&) = delete;
  FolderLock(const FolderLock&) = delete;

 private:
  friend base::Result<FolderLock> lockFolder(const std::string& folder);
  int fd_ = -1;
};
[[nodiscard]] base::Result<FolderLock> lockFolder(const std::string& folder);

}  // namespace quorvane::starttest::host
