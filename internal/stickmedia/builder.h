// The start-medium builder: writes the embedded PowerShell script into a
// fresh build folder, runs it against the chosen stick and turns its output
// into progress, log lines, warnings and a result. The plugin never writes
// the stick's sectors itself: the script does, after checking once more
// that the disk is still the chosen USB stick.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace quorvane::stickmedia {

struct BuildOptions {
  int disk = 0;
  std::string serial;
  int64_t size = 0;
  std::string testImage;  // only for the test disk
  std::string recovery;   // the recovery program's file
  std::string imagePlugin;
  std::string server;
  std::string drivers;
  std::string tempDir;    // where the build folder is made; empty: the system's
};

struct Events {
  std::function<void(std::string_view phase, int percent, std::string_view message)> Progress;
  std::function<void(std::string_view text)> Log;
  // A stop request cancels the build: PowerShell is stopped at once.
  std::stop_token Stop;
  // Asked every little while as well, for callers that have no token yet.
  std::function<bool()> Cancelled;
};

struct BuildResult {
  std::string Letter;  // "E:"
  int64_t SizeBytes = 0;
  std::vector<std::string> Warnings;
};

// A cancelled build, recognised by identity.
inline constexpr base::Sentinel ErrCancelled{"the operation was cancelled"};

// The last three meaningful output lines, oldest first.
class Tail {
 public:
  void Add(std::string_view line);
  const std::deque<std::string>& Lines() const { return lines_; }
  std::string Joined() const;

 private:
  std::deque<std::string> lines_;
};

// The embedded script "build-media.ps1" as written (LF line ends).
std::string_view Script();
// The script file's bytes: a UTF-8 byte-order mark, then the script with
// CR LF line ends.
std::string ScriptFile();

// A text as a PowerShell single-quoted literal.
std::string Quote(std::string_view s);
// The script's arguments.
std::vector<std::string> Args(std::string_view work, const BuildOptions& o);
// The phase and percentage of a step; an empty phase and -1 for others.
std::pair<std::string, int> Phase(std::string_view step);

// Builds the start medium.
[[nodiscard]] base::Result<BuildResult> Run(const Events& events, const BuildOptions& o);

// This computer's powershell.exe, as a path that can be started here.
[[nodiscard]] base::Result<std::string> PowerShellProgram();
// Runs a PowerShell script that stops at its first error: output and
// error together, trimmed, and the run's error.
struct PowerShellRun {
  std::string output;
  base::Status status;
};
PowerShellRun powershell(std::string_view script);

}  // namespace quorvane::stickmedia
