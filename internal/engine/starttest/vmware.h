// What the plugin knows of VMware Workstation: where vmrun lies, whether
// machines can run here, the texts of a machine file (.vmx) and of a disk
// descriptor (.vmdk), and starting, listing and stopping through vmrun.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/engine/protocol/protocol.h"

namespace quorvane::starttest {

using protocol::Output;

// The settings of one machine.
struct WsVM {
  std::string displayName;
  bool uefi = false;
  bool legacy = false;
  std::string network;
  int vncPort = 0;
  std::string diskFile = "disk.vmdk";
  // The screen's password (VNC authentication); none when empty.
  std::string vncPassword;
};

std::string vmrunPath();
std::string vmx(const WsVM& vm);
std::string vmdkDescriptor(const std::string& createType, const std::string& extent, bool ide);
std::string rawVMDK(int disk, int64_t size, bool ide);
std::string flatVMDK(const std::string& dataFile, int64_t size, bool ide);

// Starts the machine (vmrun start ... nogui) within 4 minutes; with an
// output, a heartbeat of phase "boot" runs meanwhile.
[[nodiscard]] base::Status startWS(const std::string& vmrun, const std::string& vmxPath, Output* out);
bool wsRunning(const std::string& vmrun, const std::string& vmxPath);
// Soft stop within `soft` (none when zero), then hard, then waits.
void stopWS(const std::string& vmrun, const std::string& vmxPath, std::chrono::seconds soft);
std::string vmwareLogTail(const std::string& folder);

// The screen password a machine file names, empty when none.
std::string vncPasswordOf(const std::string& vmxText);

}  // namespace quorvane::starttest
