// What the plugin driver asks of this machine about a running child: how
// full the pipe of its standard output is, and whether it has ended.
#pragma once

#include <cstdint>
#include <optional>

namespace quorvane::testing::detail {

struct PipeFill {
  int64_t queued = 0;    // bytes written and not read yet
  int64_t capacity = 0;  // what the pipe holds before a writer waits
};

// The fill of the pipe that carries the standard output of child `pid`,
// seen from this process's reading end; empty when it is no pipe of ours.
std::optional<PipeFill> OutputPipeFill(int pid);

// Whether child `pid` has ended (a zombie not yet reaped, or gone).
bool ChildEnded(int pid);

}  // namespace quorvane::testing::detail
