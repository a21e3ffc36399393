// The Windows tools the fix-ups of a restored disk run (diskpart, reg,
// dism, expand), found by their bare names, and the few facilities of the
// computer they need beside them. On Windows these are the tools
// themselves; on this machine windows_tools_posix.cpp gives layers of our
// own that do the same work on the disk images of the machine layer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/engine/toolrun/tool_run.h"
#include "internal/image/win/disk.h"

namespace quorvane::diskrestore {

using toolrun::ToolRun;

struct WindowsTools {
  // Runs "diskpart.exe", "reg.exe", "dism.exe" or "expand.exe" with arguments.
  std::function<ToolRun(std::string_view exe, const std::vector<std::string>& args)> run;
  // The drive letters Windows reports as in use.
  std::function<std::vector<char>()> lettersInUse;
  // The computer's disks.
  std::function<base::Result<std::vector<win::Disk>>()> disks;
  // The system's temporary folder, as a Windows path.
  std::function<std::string()> tempDir;
  base::Clock* clock = nullptr;
};

// The tools of this computer.
WindowsTools systemTools();

// Deletes a file below a root folder (a Windows path ending in "\"); the
// path is relative to the root. Nothing outside the root is touched and no
// link is followed: a path with ".." or through a link, or that names no
// plain file, is refused. A missing file gives ErrNoSuchFile.
inline constexpr base::Sentinel ErrNoSuchFile{"the file does not exist"};
[[nodiscard]] base::Status removeBelow(std::string_view root, std::string_view relative);

// Whether a file exists at a Windows path.
bool fileExists(std::string_view windowsPath);
// A file's contents; more than `limit` bytes fail before they are read.
[[nodiscard]] base::Result<std::string> readFileAt(std::string_view windowsPath, size_t limit = SIZE_MAX);
[[nodiscard]] base::Status writeFileAt(std::string_view windowsPath, std::string_view data, int mode);
// Creates a new file of a unique name beginning with `prefix` in a folder,
// mode 0600, holding `data`; its Windows path.
[[nodiscard]] base::Result<std::string> createTempFile(std::string_view folder, std::string_view prefix,
                                                       std::string_view suffix, std::string_view data);
void removeFileAt(std::string_view windowsPath);
// The names in a folder (Windows path), sorted.
std::vector<std::string> listFolder(std::string_view windowsPath);

}  // namespace quorvane::diskrestore
