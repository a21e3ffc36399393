// Running a tool of this computer: the one record of a finished run (its
// output and its error) and the one runner, with an optional time limit on
// an injected clock and a cap on the output kept, which every layer of the
// engine that starts a tool shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace quorvane::toolrun {

// What a run of a tool gave: its standard output and error in one text
// (at most the options' outputLimit bytes), and its error (none for exit
// code 0).
struct ToolRun {
  std::string output;
  std::optional<base::Error> error;
  std::optional<int> exitCode = std::nullopt;  // none when the program did not run to its end
  bool timedOut = false;                       // killed at the time limit
};
// The output a run with a time limit keeps of a tool that may talk a lot.
inline constexpr size_t kToolOutputLimit = 8192;

struct RunOptions {
  // Fed to standard input, which is then closed; empty: no input at all.
  std::string_view input{};
  // Where standard error goes: after standard output in the text (After),
  // into standard output's stream in the order both were written (InOrder),
  // or nowhere (Dropped).
  enum class Errors { After, InOrder, Dropped } errors = Errors::After;
  // At the limit the tool and its children are killed, with the error
  // "still running after <limit>, stopped".
  std::optional<base::Clock::duration> timeout{};
  size_t outputLimit = SIZE_MAX;
  // Where the limit is waited; the real clock when none.
  base::Clock* clock = nullptr;
};

// Runs a program, given by its full path as argv[0], to its end or the
// time limit. The error is the failed start, the limit, or "exit status <n>".
ToolRun runTool(const std::vector<std::string>& argv, const RunOptions& opts = {});

// A duration as hours, minutes and seconds with the unit letters: "1m30s".
std::string durationText(base::Clock::duration d);

}  // namespace quorvane::toolrun
