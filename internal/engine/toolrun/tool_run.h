// Running a tool of this computer: the one record of a finished run (its
// output and its error) and the runner with a time limit on an injected
// clock, which every layer of the engine that starts a tool shares.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/process.h"

namespace quorvane::toolrun {

// What a run of a tool gave: its standard output and error in one text
// (runWithTimeout keeps the first kToolOutputLimit bytes), and its error
// (none for exit code 0).
struct ToolRun {
  std::string output;
  std::optional<base::Error> error;
  std::optional<int> exitCode = std::nullopt;  // none when the program did not run to its end
};
inline constexpr size_t kToolOutputLimit = 8192;
// Runs a program, given by its full path, until it ends or the limit
// passes on `clock`; at the limit it is killed with the error "still
// running after <limit>, stopped".
ToolRun runWithTimeout(base::Clock::duration limit, const std::string& program, const std::vector<std::string>& args,
                       base::Clock& clock = base::RealClock());

// Runs a program to its end (base::RunProcess) with `input` on its standard
// input; standard error is in the output only where `opts` sends it there
// or into a pipe. The error is the failed start, or "exit status <n>".
ToolRun runTool(const std::vector<std::string>& argv, std::string_view input = {},
                const base::ProcessOptions& opts = {});

// A duration as hours, minutes and seconds with the unit letters: "1m30s".
std::string durationText(base::Clock::duration d);

}  // namespace quorvane::toolrun
