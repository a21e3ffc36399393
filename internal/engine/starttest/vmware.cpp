/*
 * Finds vmrun, builds the texts of machine files and disk descriptors, and controls machines by
 * running vmrun as a child process. The builders only return strings, so the machine file has to
 * be on disk before startWS is given its path. Starting, listing and stopping go through one
 * helper that hands the command to toolrun::runTool, and they judge the result by its exit code,
 * error or output. No state is kept between calls: a machine is known by the path of its .vmx, and
 * whether it runs is asked of vmrun each time.
 */
#include "internal/engine/starttest/vmware.h"

#include <fmt/format.h>

#include "internal/base/clock.h"
#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/retry.h"
#include "internal/base/strings.h"
#include "internal/base/winpath.h"
#include "internal/engine/diskrestore/windows_tools.h"
#include "internal/engine/starttest/host.h"
#include "internal/engine/starttest/starttest.h"
#include "internal/engine/toolrun/tool_run.h"

using namespace quorvane::protocol;
using namespace quorvane::diskrestore;


namespace quorvane::starttest {

namespace {

// The value goes between the quotes unescaped, so a quote or line break in it would end the
// setting early; vmx strips both from the display name and the password first.
std::string line(std::string_view key, std::string_view value) { return fmt::format("{} = \"{}\"\r\n", key, value); }

std::string withoutQuotesAndBreaks(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '"' && c != '\r' && c != '\n') out += c;
  return out;
}

using base::winpath::LocalOf;

// runTool refuses a program whose path does not begin with "/", so exe is converted here, while
// the paths in args reach vmrun as given. Without a limit the call waits for as long as vmrun
// takes.
toolrun::ToolRun vmrun(const std::string& exe, std::vector<std::string> args,
                       std::optional<base::Clock::duration> limit = std::nullopt) {
  std::vector<std::string> argv = {LocalOf(exe), "-T", "ws"};
  argv.insert(argv.end(), args.begin(), args.end());
  return toolrun::runTool(argv, {.timeout = limit, .clock = &base::BootClock()});
}

}  // namespace

// The registry is asked first, then the Program Files folders; an empty result means vmrun was
// found in neither.
std::string vmrunPath() {
  for (const char* key : {"HKLM\\SOFTWARE\\WOW6432Node\\VMware, Inc.\\VMware Workstation",
                          "HKLM\\SOFTWARE\\VMware, Inc.\\VMware Workstation"}) {
    auto v = host::registryText(key, "InstallPath");
    if (v && !v->empty()) {
      std::string p = base::winpath::Join(*v, "vmrun.exe");
      // An InstallPath counts only when vmrun.exe exists under it, so an entry that outlived its
      // installation falls through to the next place.
      if (fileExists(p)) return p;
    }
  }
  for (const char* var : {"ProgramFiles(x86)", "ProgramFiles"}) {
    auto dir = base::GetEnv(var);
    if (!dir) continue;
    std::string p = base::winpath::Join({*dir, "VMware", "VMware Workstation", "vmrun.exe"});
    if (fileExists(p)) return p;
  }
  return "";
}

std::string vmx(const WsVM& vm) {
  std::string s;
  s += line(".encoding", "UTF-8");
  s += line("config.version", "8");
  s += line("virtualHW.version", "16");
  s += line("displayName", withoutQuotesAndBreaks(vm.displayName));
  // legacy is tested before uefi here, but the firmware line looks at uefi alone: with both set
  // the machine is a winxppro guest with efi firmware.
  s += line("guestOS", vm.legacy ? "winxppro" : vm.uefi ? "windows9-64" : "windows7-64");
  s += line("firmware", vm.uefi ? "efi" : "bios");
  s += line("uefi.secureBoot.enabled", "FALSE");
  s += line("memsize", vm.legacy ? "1024" : "4096");
  s += line("numvcpus", vm.legacy ? "1" : "2");
  // The disk descriptor names its adapter separately, through the ide argument of rawVMDK and
  // flatVMDK, so the caller has to keep that choice in step with this one.
  if (vm.legacy) {
    s += line("ide0:0.present", "TRUE");
    s += line("ide0:0.fileName", vm.diskFile);
  } else {
    s += line("sata0.present", "TRUE");
    s += line("sata0:0.present", "TRUE");
    s += line("sata0:0.fileName", vm.diskFile);
  }
  if (vm.network.empty() || vm.network == "none") {
    s += line("ethernet0.present", "FALSE");
  } else {
    s += line("ethernet0.present", "TRUE");
    s += line("ethernet0.virtualDev", vm.legacy ? "vlance" : "e1000");
    s += line("ethernet0.addressType", "generated");
    s += line("ethernet0.startConnected", "TRUE");
    if (vm.network.starts_with("vmnet")) {
      s += line("ethernet0.connectionType", "custom");
      // "vmnet12" loses its first five characters and becomes "VMnet12" on a custom connection; a
      // name without that prefix, such as "bridged", is itself the connection type.
      s += line("ethernet0.vnet", "VMnet" + vm.network.substr(5));
    } else {
      s += line("ethernet0.connectionType", vm.network);
    }
  }
  s += line("RemoteDisplay.vnc.enabled", "TRUE");
  s += line("RemoteDisplay.vnc.ip", "127.0.0.1");
  s += line("RemoteDisplay.vnc.port", std::to_string(vm.vncPort));
  // Anyone on this computer could otherwise watch and type into the
  // machine's screen.
  if (!vm.vncPassword.empty()) s += line("RemoteDisplay.vnc.password", withoutQuotesAndBreaks(vm.vncPassword));
  // startWS runs the machine with nogui, where a question from VMware would find nobody to answer
  // it.
  s += line("msg.autoAnswer", "TRUE");
  s += line("tools.syncTime", "FALSE");
  return s;
}

std::string vncPasswordOf(const std::string& text) {
  // This repeats the exact spacing and opening quote that line() writes; a change of format there
  // must be made here too, or the password is no longer found.
  const std::string key = "RemoteDisplay.vnc.password = \"";
  for (const auto& l : base::Split(text, "\n")) {
    if (l.starts_with(key)) {
      std::string v = l.substr(key.size());
      // Splitting at "\n" leaves the "\r" on the line, and cutting at the closing quote drops it.
      // A line without a closing quote counts as having no password.
      size_t q = v.find('"');
      return q == std::string::npos ? "" : v.substr(0, q);
    }
  }
  return "";
}

std::string vmdkDescriptor(const std::string& createType, const std::string& extent, bool ide) {
  std::string s;
  // The empty strings become the blank lines that set the extent apart from the header and the ddb
  // entries.
  for (const std::string& l :
       {std::string("# Disk DescriptorFile"), std::string("version=1"), std::string("encoding=\"UTF-8\""),
        std::string("CID=fffffffe"), std::string("parentCID=ffffffff"), "createType=\"" + createType + "\"",
        std::string(), extent, std::string(), fmt::format("ddb.adapterType = \"{}\"", ide ? "ide" : "lsilogic"),
        std::string("ddb.virtualHWVersion = \"16\"")})
    s += l + "\r\n";
  return s;
}

std::string rawVMDK(int disk, int64_t size, bool ide) {
  // The extent's length is counted in sectors of 512 bytes, rounded down: 1000 bytes give 1
  // sector.
  return vmdkDescriptor("fullDevice", fmt::format("RW {} FLAT \"\\\\.\\PhysicalDrive{}\" 0", size / 512, disk), ide);
}

std::string flatVMDK(const std::string& dataFile, int64_t size, bool ide) {
  return vmdkDescriptor("monolithicFlat", fmt::format("RW {} FLAT \"{}\" 0", size / 512, dataFile), ide);
}

base::Status startWS(const std::string& exe, const std::string& vmxPath, Output* out) {
  std::function<void()> stopBeat;
  if (out) stopBeat = heartbeat(*out, "boot", "VMware");
  auto r = vmrun(exe, {"start", vmxPath, "nogui"}, std::chrono::minutes(4));
  // The heartbeat is ended before the result is looked at, so that none of the returns below
  // leaves it running.
  if (stopBeat) stopBeat();
  // A run killed at the limit has no exit code either, so this has to be asked before the next
  // check.
  if (r.timedOut) return base::Failf("vmrun did not return within 4 minutes");
  if (!r.exitCode) {
    // runTool sets an error whenever it leaves the exit code empty, so the error can be
    // dereferenced here.
    return base::Failf(fmt::format("{} {}", r.error->Message(), vmwareLogTail(base::winpath::Dir(vmxPath))));
  }
  if (*r.exitCode == 0) return base::Ok();
  std::string output = std::string(base::TrimSpace(r.output));
  return base::Failf(fmt::format("exit status {} {}{}", *r.exitCode, output, vmwareLogTail(base::winpath::Dir(vmxPath))));
}

// Looks for the path in what "vmrun list" prints, ignoring ASCII case because Windows paths may
// come back in another case. A failed or nonzero run gives false too, so false means "not seen
// running".
bool wsRunning(const std::string& exe, const std::string& vmxPath) {
  auto r = vmrun(exe, {"list"});
  if (r.error) return false;
  return base::AsciiLower(r.output).find(base::AsciiLower(vmxPath)) != std::string::npos;
}

void stopWS(const std::string& exe, const std::string& vmxPath, std::chrono::seconds soft) {
  if (!wsRunning(exe, vmxPath)) return;
  // The limit ends the vmrun process, not the machine, which is why the list is asked again before
  // the hard stop. The wait after that makes up to 31 checks a second apart, and its outcome is
  // not reported.
  if (soft.count() > 0) (void)vmrun(exe, {"stop", vmxPath, "soft"}, soft);
  if (wsRunning(exe, vmxPath)) (void)vmrun(exe, {"stop", vmxPath, "hard"});
  (void)base::Retry({.attempts = 31, .pause = std::chrono::seconds(1)}, [&] { return !wsRunning(exe, vmxPath); },
                    base::BootClock());
  // vmrun lists a machine as gone a moment before its files are let go.
  (void)base::BootClock().Sleep(std::chrono::seconds(2));
}

std::string vmwareLogTail(const std::string& folder) {
  // Local folders of this machine pass as they are.
  auto text = base::ReadFile(folder.starts_with("/") ? folder + "/vmware.log" : LocalOf(base::winpath::Join(folder, "vmware.log")));
  // A missing log adds nothing, so startWS can append the result to its message unconditionally.
  if (!text) return "";
  std::string s;
  for (char c : *text)
    if (c != '\r') s += c;
  // Trimming comes before counting, so blank lines at the end do not use up places among the
  // eight.
  auto lines = base::Split(base::TrimSpace(s), "\n");
  size_t from = lines.size() > 8 ? lines.size() - 8 : 0;
  std::string joined;
  for (size_t i = from; i < lines.size(); ++i) joined += (i > from ? " / " : "") + lines[i];
  return " | vmware.log: " + joined;
}

}  // namespace quorvane::starttest
