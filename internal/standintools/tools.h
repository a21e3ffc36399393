// This machine's stand-ins for the Windows and hypervisor tools the programs
// start (vmrun, powershell, iscsicli, vssadmin, Proxmox VE's qm and pvesh): one
// program, quorvane-standin-tools, that acts as the tool it is started as
// (tests link or copy it under the tool's name) or as the one its first
// argument names. Each tool's entry takes its own arguments and gives the
// exit code the real tool would.
#pragma once

#include <string_view>

namespace quorvane::standintools {

// vmrun.exe: machines run by qemu.
int Vmrun(int argc, char** argv);
// iscsicli.exe: RemoveTargetPortal.
int Iscsicli(int argc, char** argv);
// vssadmin.exe: "list providers" and "list writers" from the machine
// description's writers.
int Vssadmin(int argc, char** argv);
// Proxmox VE's qm and pvesh on the node below QUORVANE_PROXMOX_ROOT.
int Qm(int argc, char** argv);
int Pvesh(int argc, char** argv);
// powershell.exe with the iSCSI initiator's cmdlets in `script`.
int PowerShellIscsi(std::string_view script);
// powershell.exe "-Command" as the start-medium builder gives it.
int PowerShellStick(std::string_view command);
// Whether `script` holds one of the initiator's cmdlets PowerShellIscsi
// carries out.
bool IsIscsiScript(std::string_view script);

}  // namespace quorvane::standintools
