// What the restore side can do on this computer.
#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/winpath.h"
#include "internal/engine/starttest/proxmox.h"
#include "internal/engine/starttest/starttest.h"
#include "internal/engine/starttest/vmware.h"

namespace quorvane::starttest {

namespace {
// A Windows path that exists on this computer (through the drive mapping).
bool winFileExists(const std::string& path) {
  auto local = base::winpath::ToLocal(path);
  return local && base::PathExists(*local);
}

std::string adkDir() {
  std::string pf = base::GetEnv("ProgramFiles(x86)").value_or("C:\\Program Files (x86)");
  return base::winpath::Join({pf, "Windows Kits", "10", "Assessment and Deployment Kit"});
}
}  // namespace

bool workstationReady() {
  if (vmrunPath().empty()) return false;
  auto root = base::GetEnv("SystemRoot");
  return root && winFileExists(base::winpath::Join({*root, "System32", "iscsicli.exe"}));
}

namespace {
std::string proxmoxRoot() {
  auto r = base::GetEnv("QUORVANE_PROXMOX_ROOT");
  return r && !r->empty() && r->starts_with("/") ? *r : "";
}
}  // namespace

// Proxmox installs its tools at these places; a program found on the
// search path could be anyone's.
std::string proxmoxTool(const std::string& name) {
  return proxmoxRoot() + (name == "pvesh" ? "/usr/bin/pvesh" : "/usr/sbin/" + name);
}
std::string proxmoxConfigDir() { return proxmoxRoot() + "/etc/pve"; }

bool proxmoxNode() { return base::PathExists(proxmoxConfigDir()) && !base::FindProgram(proxmoxTool("qm")).empty(); }

bool mediaSupported() {
  std::string adk = adkDir();
  return winFileExists(base::winpath::Join({adk, "Windows Preinstallation Environment", "amd64", "en-us", "winpe.wim"})) &&
         winFileExists(base::winpath::Join({adk, "Deployment Tools", "amd64", "BCDBoot", "bootsect.exe"}));
}

}  // namespace quorvane::starttest
