// The node of Proxmox VE this program may run on: its configuration
// folder and its tools, below a root that the environment variable
// QUORVANE_PROXMOX_ROOT can move (tests put a recorded node there).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/engine/protocol/protocol.h"
#include "internal/engine/toolrun/tool_run.h"

namespace quorvane::starttest {

using protocol::Output;

// "/usr/sbin/qm" and "/usr/bin/pvesh" below the root.
std::string proxmoxTool(const std::string& name);
std::string proxmoxConfigDir();

// Runs qm with a heartbeat of phase "keep"; the output in every case.
toolrun::ToolRun qm(Output& out, const std::vector<std::string>& args);
[[nodiscard]] base::Result<std::string> bridgeOf(const std::string& network);

}  // namespace quorvane::starttest
