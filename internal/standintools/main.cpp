// quorvane-standin-tools: the tool it is started as (vmrun.exe,
// powershell.exe, iscsicli.exe, vssadmin.exe, qm, pvesh), or the one its first argument
// names when started under its own name.
#include <cstdio>
#include <string>
#include <string_view>

#include "internal/base/strings.h"
#include "internal/image/win/standin/machine.h"
#include "internal/standintools/tools.h"

namespace {

namespace st = quorvane::standintools;

std::string toolName(std::string_view path) {
  std::string name(path.substr(path.find_last_of("/\\") + 1));
  name = quorvane::base::AsciiLower(name);
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

// powershell.exe: a script on standard input ("-Command -") is the plugin's
// iSCSI initiator; a command given inline is the start-medium builder's
// unless it holds the initiator's cmdlets.
int powershell(int argc, char** argv) {
  std::string command;
  bool haveCommand = false;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string_view(argv[i]) == "-Command") command = argv[i + 1], haveCommand = true;
  if (!haveCommand && argc >= 2) command = argv[argc - 1];
  if (command == "-") {
    std::string script;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0 && script.size() < (1u << 20)) script.append(buf, n);
    return st::PowerShellIscsi(script);
  }
  if (st::IsIscsiScript(command)) return st::PowerShellIscsi(command);
  return st::PowerShellStick(command);
}

int dispatch(const std::string& name, int argc, char** argv) {
  if (name == "vmrun") return st::Vmrun(argc, argv);
  if (name == "powershell") return powershell(argc, argv);
  if (name == "iscsicli") return st::Iscsicli(argc, argv);
  if (name == "vssadmin") return st::Vssadmin(argc, argv);
  if (name == "qm") return st::Qm(argc, argv);
  if (name == "pvesh") return st::Pvesh(argc, argv);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 1) return 2;
  // The drive letters of the machine description; the stick builder maps
  // them again itself, as it cannot work without them.
  (void)quorvane::standin::machine::MapRoots();
  int code = dispatch(toolName(argv[0]), argc, argv);
  // Started under its own name: the first argument names the tool, which
  // sees it as its own name in front of the rest.
  if (code == -1 && argc >= 2) code = dispatch(toolName(argv[1]), argc - 1, argv + 1);
  if (code == -1) {
    std::fprintf(stderr, "quorvane-standin-tools: start me as vmrun.exe, powershell.exe, iscsicli.exe, vssadmin.exe, "
                         "qm or pvesh, "
                         "or name the tool as the first argument\n");
    return 2;
  }
  return code;
}
