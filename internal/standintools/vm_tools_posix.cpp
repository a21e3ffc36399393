// The virtual-machine tools of this machine, as the stand-in program runs
// them under their names:
//  - vmrun.exe: "-T ws start <vmx> nogui" turns the machine file into a
//    qemu-system-x86_64 run (KVM when /dev/kvm can be opened, else TCG;
//    OVMF for "efi"; the VNC port as qemu's screen on 127.0.0.1, with the
//    file's password; a raw-device disk as the iSCSI session the initiator
//    below holds for that disk number, a flat one as its file); "list"
//    and "stop <vmx> soft|hard" as vmrun answers them.
//  - powershell.exe with a script on standard input: records it (CHAP
//    secrets blanked) and carries out the initiator's cmdlets of the
//    plugin's three scripts: attaching a target (the login and the disk's
//    serial number and size are read through libiscsi), disconnecting one,
//    and the sweep of dead loopback sessions.
//  - iscsicli.exe: "RemoveTargetPortal <address> <port>".
//  - qm and pvesh: a Proxmox VE node below QUORVANE_PROXMOX_ROOT.
// Its state (sessions, portals, running machines, recorded scripts) lives
// in the folder "quorvane-standin" below %ProgramData%.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/file.h"
#include "internal/base/fnv.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/retry.h"
#include "internal/base/strings.h"
#include "internal/base/winpath.h"
#include "internal/image/win/standin/machine.h"
#include "internal/standintools/tools.h"

namespace {

using quorvane::base::Json;
namespace base = quorvane::base;

constexpr const char* kQemu = "/usr/bin/qemu-system-x86_64";
constexpr const char* kInq = "/usr/bin/iscsi-inq";
constexpr const char* kCapacity = "/usr/bin/iscsi-readcapacity16";
// The code image is shared by the machines and opened read-only. The vars image is a template that
// vmrunStart copies into a machine's folder, because the firmware writes to it.
constexpr const char* kOvmfCode = "/usr/share/OVMF/OVMF_CODE_4M.fd";
constexpr const char* kOvmfVars = "/usr/share/OVMF/OVMF_VARS_4M.fd";
// This machine is shared: machines get at most this much memory.
constexpr int kMaxMemoryMB = 512;

// Creates the three subfolders on each call, so callers can list or write there without preparing
// anything. Mode 0700 matters because iscsi/ holds CHAP secrets and vms/ holds VNC passwords in
// plain files.
std::string stateDir() {
  std::string pd = base::winpath::LocalOf(base::GetEnv("ProgramData").value_or("/var/lib"));
  std::string d = pd + "/quorvane-standin";
  (void)base::MkdirAll(d + "/iscsi", 0700);
  (void)base::MkdirAll(d + "/vms", 0700);
  (void)base::MkdirAll(d + "/record", 0700);
  return d;
}

// Files are numbered by how many the folder already holds, so the names sort in call order: with
// two records present, the next from powershell is 00003-powershell.txt. An unreadable folder
// counts as empty and numbering starts at 1.
void record(const std::string& tool, const std::string& text) {
  std::string dir = stateDir() + "/record";
  auto entries = base::ListFolder(dir);
  size_t n = entries ? entries->size() : 0;
  (void)base::WriteFileAtomic(fmt::format("{}/{:05}-{}.txt", dir, n + 1, tool), text, 0600, false);
}

// ---- single-quoted values of the scripts ----

// The quoted value after `key` ("-NodeAddress "), '' standing for '.
std::optional<std::string> quotedAfter(std::string_view text, std::string_view key, size_t from = 0) {
  // Looks at the first occurrence of the key from `from` on; the opening quote must follow it
  // directly, so a key ending in a space has to include that space.
  size_t at = text.find(key, from);
  if (at == std::string_view::npos) return std::nullopt;
  at += key.size();
  if (at >= text.size() || text[at] != '\'') return std::nullopt;
  std::string out;
  for (size_t i = at + 1; i < text.size(); ++i) {
    // A doubled quote is PowerShell's escape for one quote inside a single-quoted string: 'it''s'
    // gives it's. A lone quote ends the value, and text that runs out before one gives nullopt,
    // not a partial value.
    if (text[i] == '\'') {
      if (i + 1 < text.size() && text[i + 1] == '\'') {
        out += '\'';
        ++i;
        continue;
      }
      return out;
    }
    out += text[i];
  }
  return std::nullopt;
}

// Reads digits directly after the first occurrence of the key and stops after six, which keeps v
// well inside int: "3260 " gives 3260, while 12345678 would give 123456. No digit at all gives
// nullopt, so a missing number differs from 0.
std::optional<int> numberAfter(std::string_view text, std::string_view key) {
  size_t at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  at += key.size();
  int v = 0, digits = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 6) v = v * 10 + (text[at++] - '0'), digits++;
  if (digits == 0) return std::nullopt;
  return v;
}

std::string blankSecrets(std::string text) {
  const std::string key = "-ChapSecret '";
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    size_t start = at + key.size();
    size_t end = text.find('\'', start);
    if (end == std::string::npos) break;
    text.replace(start, end - start, "********");
  }
  return text;
}

// Tests for a listener by opening and closing a TCP connection on 127.0.0.1. sweep() takes false
// as a dead target; failing to create the socket also counts as false.
bool portAlive(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// ---- the initiator's sessions: iscsi/disk<N>.json and .secret ----

struct Session {
  // The disk number is both the file name (disk<N>) and the N of the \\.\PhysicalDriveN that a
  // disk descriptor names; vmrunStart joins the two through it. The CHAP secret is not a field
  // here, it stays in the .secret file.
  int number = 0;
  std::string iqn, user, serial;
  int port = 0;
  int64_t size = 0;
};

// The .json files alone decide which sessions exist. Files that cannot be read or are not a JSON
// object are skipped, and a missing key falls back to 0 or an empty string.
std::vector<Session> sessions() {
  std::vector<Session> out;
  std::string dir = stateDir() + "/iscsi";
  auto entries = base::ListFolder(dir);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (!e.name.starts_with("disk") || !e.name.ends_with(".json")) continue;
    auto text = base::ReadFile(dir + "/" + e.name);
    if (!text) continue;
    auto j = base::ParseJson(*text);
    if (!j || !j->is_object()) continue;
    Session s;
    s.number = j->value("number", 0);
    s.iqn = j->value("iqn", "");
    s.user = j->value("user", "");
    s.serial = j->value("serial", "");
    s.port = j->value("port", 0);
    s.size = j->value("size", int64_t{0});
    out.push_back(s);
  }
  return out;
}

// The .json goes first, so sessions() stops listing the disk before its secret disappears.
void dropSession(const Session& s) {
  std::string base = fmt::format("{}/iscsi/disk{}", stateDir(), s.number);
  (void)base::RemoveFile(base + ".json");
  (void)base::RemoveFile(base + ".secret");
}

void dropPortal(int port) { (void)base::RemoveFile(fmt::format("{}/iscsi/portal-{}", stateDir(), port)); }

// A portal is an empty-handed marker whose port is in its name: portal-3260 gives 3260, read from
// behind the seven characters of "portal-".
std::vector<int> portals() {
  std::vector<int> out;
  auto entries = base::ListFolder(stateDir() + "/iscsi");
  if (!entries) return out;
  for (const auto& e : *entries)
    if (e.name.starts_with("portal-")) out.push_back(std::atoi(e.name.c_str() + 7));
  return out;
}

// The trailing /0 is the LUN, matching lun=0 in the drive that vmrunStart builds. The secret is
// left out of the URL, since command lines can be read by other processes; libiscsi() passes it
// through the environment.
std::string url(const std::string& user, int port, const std::string& iqn) {
  return fmt::format("iscsi://{}@127.0.0.1:{}/{}/0", user, port, iqn);
}

// Runs a libiscsi tool with the CHAP secret in its environment.
std::optional<std::string> libiscsi(const std::vector<std::string>& argv, const std::string& secret) {
  // Failure to run, running past 30 seconds and a non-zero exit code all come back as nullopt, so
  // attach() cannot tell a refused login from a tool that is not installed.
  base::ProcessOptions o;
  o.env["LIBISCSI_CHAP_PASSWORD"] = secret;
  o.in = base::Stdio::Null;
  auto r = base::RunProcess(argv, {}, o, std::chrono::seconds(30));
  if (!r || r->exitCode != 0) return std::nullopt;
  return r->out;
}

// Takes the first line that holds the label with a colon somewhere after it, and returns the
// trimmed rest: "RETURNED LOGICAL BLOCK ADDRESS:2097151" gives 2097151. No match gives an empty
// string, which atoll turns into 0.
std::string afterColon(const std::string& out, std::string_view label) {
  for (const auto& l : base::Split(out, "\n")) {
    size_t at = l.find(label);
    if (at == std::string::npos) continue;
    size_t c = l.find(':', at);
    if (c != std::string::npos) return std::string(base::TrimSpace(std::string_view(l).substr(c + 1)));
  }
  return "";
}

// Pulls the values out of the script's text instead of interpreting PowerShell, so the keys must
// match the script's spelling and spacing exactly. The port may not be a variable and the other
// values must be single-quoted literals.
int attach(const std::string& script) {
  auto port = numberAfter(script, "-TargetPortalPortNumber ");
  auto iqn = quotedAfter(script, "-NodeAddress ");
  auto user = quotedAfter(script, "-ChapUsername ");
  auto secret = quotedAfter(script, "-ChapSecret ");
  auto serial = quotedAfter(script, "SerialNumber -eq ");
  if (!port || !iqn || !user || !secret || !serial) {
    std::printf("New-IscsiTargetPortal : the parameters are incomplete\n");
    return 1;
  }
  (void)base::WriteFileAtomic(fmt::format("{}/iscsi/portal-{}", stateDir(), *port), "127.0.0.1\n", 0600, false);
  const std::string u = url(*user, *port, *iqn);
  // This inquiry is also the login test: the tool has to authenticate with the CHAP secret before
  // it can read anything. "-e 1 -c 128" asks for the vital product data page 0x80, the unit serial
  // number.
  auto inq = libiscsi({kInq, "-i", "iqn.1991-05.com.microsoft:standin", "-e", "1", "-c", "128", u}, *secret);
  if (!inq) {
    std::printf("Connect-IscsiTarget : Authentication Failure\n");
    return 1;
  }
  std::string shown = afterColon(*inq, "Serial");
  // Removes one pair of square brackets around the serial, so that [ABC] compares equal to the ABC
  // in the script.
  if (shown.size() >= 2 && shown.front() == '[' && shown.back() == ']') shown = shown.substr(1, shown.size() - 2);
  auto cap = libiscsi({kCapacity, "-i", "iqn.1991-05.com.microsoft:standin", u}, *secret);
  int64_t size = 0;
  if (cap) {
    int64_t lba = std::atoll(afterColon(*cap, "RETURNED LOGICAL BLOCK ADDRESS").c_str());
    int64_t len = std::atoll(afterColon(*cap, "LOGICAL BLOCK LENGTH IN BYTES").c_str());
    // The target reports the address of its last block, not a count, hence the + 1: a last address
    // of 2097151 with 512-byte blocks gives 2097152 * 512 = 1073741824 bytes.
    size = (lba + 1) * len;
  }
  // The serial must be the one the script waits for, otherwise another disk could be handed to the
  // caller. The raw tool output is recorded first, because the printed message does not say which
  // check failed.
  if (shown != *serial || !cap) {
    record("initiator", "serial shown: " + shown + "\n" + *inq + "\n" + (cap ? *cap : std::string("no capacity")));
    std::printf("Windows did not show the disk of the target\n");
    return 1;
  }
  // One above the highest number in use, starting at 1. With disks 1 and 3 attached the next is 4,
  // so the gap is not filled; once the highest is dropped its number can come back.
  int number = 1;
  for (const auto& s : sessions()) number = std::max(number, s.number + 1);
  Json j = {{"number", number}, {"iqn", *iqn}, {"user", *user}, {"serial", shown}, {"port", *port}, {"size", size}};
  // The secret is written before the .json that makes the session visible, so a session found by
  // sessions() already has the file that qemu is pointed to.
  std::string at = fmt::format("{}/iscsi/disk{}", stateDir(), number);
  (void)base::WriteFileAtomic(at + ".secret", *secret, 0600, false);
  (void)base::WriteFileAtomic(at + ".json", j.dump(), 0600, false);
  // One line of JSON on standard output is the result the caller reads. Number is what later goes
  // into the PhysicalDrive name; Offline, ReadOnly and Bus are fixed values, not measured ones.
  Json out = {{"Number", number}, {"Size", size}, {"Offline", true}, {"ReadOnly", false}, {"Bus", "iSCSI"}, {"Serial", shown}};
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

// Drops the sessions whose target name equals the script's, then the portal marker. Finding
// nothing to drop is still success, so detaching twice does no harm.
int detach(const std::string& script) {
  auto iqn = quotedAfter(script, "TargetNodeAddress -eq ");
  auto port = numberAfter(script, "RemoveTargetPortal 127.0.0.1 ");
  for (const auto& s : sessions())
    if (iqn && s.iqn == *iqn) dropSession(s);
  if (port) dropPortal(*port);
  return 0;
}

// The script's pattern is turned into a plain prefix by cutting one trailing *. Without a pattern
// the prefix is empty and no session is dropped. Portal markers carry no target name, so the ones
// with a dead port go whatever the prefix is.
int sweep(const std::string& script) {
  auto prefix = quotedAfter(script, "TargetNodeAddress -like ");
  std::string p = prefix ? prefix->substr(0, prefix->size() - (prefix->ends_with("*") ? 1 : 0)) : "";
  for (const auto& s : sessions())
    if (!p.empty() && s.iqn.starts_with(p) && !portAlive(s.port)) dropSession(s);
  for (int port : portals())
    if (!portAlive(port)) dropPortal(port);
  return 0;
}

// The search is case-sensitive, and that keeps this apart from kDisconnect:
// "Disconnect-IscsiTarget" has a small c and so does not contain "Connect-IscsiTarget".
constexpr std::string_view kConnect = "Connect-IscsiTarget";
constexpr std::string_view kSweep = "Get-IscsiConnection";
constexpr std::string_view kDisconnect = "Disconnect-IscsiTarget";

// The first matching cmdlet decides, so the order counts: a sweep script that also disconnects
// targets must reach sweep() before the kDisconnect test sees it. A script with none of the three
// is recorded and reported as success.
int powershellMain(std::string_view text) {
  std::string script(text);
  record("powershell", blankSecrets(script));
  if (script.find(kConnect) != std::string::npos) return attach(script);
  if (script.find(kSweep) != std::string::npos) return sweep(script);
  if (script.find(kDisconnect) != std::string::npos) return detach(script);
  return 0;
}

int iscsicliMain(int argc, char** argv) {
  std::string line = "iscsicli.exe";
  for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
  record("iscsicli", line);
  // The expected form is "RemoveTargetPortal <address> <port>". The address is not looked at,
  // since portals are kept by port alone, and removing a portal that was not recorded still
  // returns 0.
  if (argc == 4 && base::AsciiLower(argv[1]) == "removetargetportal") {
    dropPortal(std::atoi(argv[3]));
    return 0;
  }
  std::printf("The target portal was not found\n");
  return 1;
}

// ---- vmrun ----

std::map<std::string, std::string> readVmx(const std::string& text) {
  std::map<std::string, std::string> kv;
  for (const auto& l : base::Split(text, "\n")) {
    size_t eq = l.find(" = \"");
    if (eq == std::string::npos) continue;
    std::string v = l.substr(eq + 4);
    size_t q = v.rfind('"');
    if (q == std::string::npos) continue;
    kv[base::AsciiLower(l.substr(0, eq))] = v.substr(0, q);
  }
  return kv;
}

// Lowercasing first makes two spellings of one Windows path the same machine. The 16 hex digits
// name the files in vms/ and go into qemu's -name, where alive() looks for them.
std::string vmId(const std::string& vmxPath) { return fmt::format("{:016x}", base::Fnv1a(base::AsciiLower(vmxPath))); }

struct Running {
  std::string vmx;
  int pid = 0;
};

// A machine's qemu process, checked by its command line, not only its pid.
bool alive(const std::string& id, int pid) {
  if (pid <= 0) return false;
  auto cmd = base::ReadFile(fmt::format("/proc/{}/cmdline", pid));
  return cmd && cmd->find("quorvane-standin-" + id) != std::string::npos;
}

// Listing also tidies up: a machine whose process is gone, or whose .json does not parse, loses
// its files here. Nothing else clears them after a stop, and a missing .pid file leaves pid at 0,
// which alive() rejects.
std::vector<Running> runningVms() {
  std::vector<Running> out;
  std::string dir = stateDir() + "/vms";
  auto entries = base::ListFolder(dir);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (!e.name.ends_with(".json")) continue;
    std::string id = e.name.substr(0, e.name.size() - 5);
    auto text = base::ReadFile(dir + "/" + e.name);
    auto j = text ? base::ParseJson(*text) : base::Result<Json>(base::Failf("unreadable"));
    int pid = 0;
    if (auto p = base::ReadFile(dir + "/" + id + ".pid")) pid = std::atoi(p->c_str());
    if (!j || !alive(id, pid)) {
      for (const char* ext : {".json", ".pid", ".mon", ".vncpw", ".chap"}) (void)base::RemoveFile(dir + "/" + id + ext);
      continue;
    }
    out.push_back({j->value("vmx", ""), pid});
  }
  return out;
}

// Goes to standard output, not standard error, and 255 is the exit code for every vmrun failure
// here.
int fail(const std::string& why) {
  std::printf("Error: %s\n", why.c_str());
  return 255;
}

int vmrunStart(const std::string& vmxPath) {
  std::string local = base::winpath::LocalOf(vmxPath);
  auto text = base::ReadFile(local);
  if (!text) return fail("Cannot open VM: " + vmxPath + ", The virtual machine cannot be found");
  // From here on kv[...] on a missing key yields an empty string, which the later checks treat as
  // not set; atoi then gives 0 and the clamps supply the minimum.
  auto kv = readVmx(*text);
  std::string folder = local.substr(0, local.rfind('/'));
  const std::string id = vmId(vmxPath);
  const std::string vms = stateDir() + "/vms";
  for (const auto& r : runningVms())
    if (base::AsciiLower(r.vmx) == base::AsciiLower(vmxPath)) return fail("The virtual machine is already running");

  std::string diskFile = kv.count("ide0:0.filename") ? kv["ide0:0.filename"] : kv["sata0:0.filename"];
  // Tells which controller the disk hangs on, and so which -device is added below. The lookup
  // above tests with count() before indexing, so it does not create the key this line asks about.
  bool ide = kv.count("ide0:0.filename") > 0;
  if (diskFile.empty()) return fail("The virtual machine has no disk");
  // A relative disk name is taken from the machine file's folder; further down, a relative extent
  // name is taken from the descriptor's folder, which may be another one.
  std::string descPath = diskFile.starts_with("/") ? diskFile : folder + "/" + diskFile;
  auto desc = base::ReadFile(descPath);
  if (!desc) return fail("Cannot open the disk '" + descPath + "'");
  std::string extent;
  for (const auto& l : base::Split(*desc, "\n"))
    if (l.starts_with("RW ")) extent = std::string(base::TrimSpace(l));
  // The extent's file is whatever stands between the first and last quote: RW 2048 FLAT "disk.raw"
  // 0 gives disk.raw. If the descriptor has several RW lines, the last one counts.
  size_t q1 = extent.find('"'), q2 = extent.rfind('"');
  if (q1 == std::string::npos || q2 <= q1) return fail("The disk descriptor has no extent");
  std::string target = extent.substr(q1 + 1, q2 - q1 - 1);

  // The -name value is what alive() later searches for in /proc, so both must change together.
  // With -daemonize the started process returns once qemu is set up, and -pidfile is how the
  // remaining process is found again.
  std::vector<std::string> argv = {kQemu, "-name", "quorvane-standin-" + id, "-nodefaults", "-display", "none",
                                   "-vga", "std", "-daemonize", "-pidfile", vms + "/" + id + ".pid",
                                   "-monitor", "unix:" + vms + "/" + id + ".mon,server=on,wait=off"};
  // Opening the device tests permission as well as presence. The descriptor is closed at once
  // because qemu opens its own; fd is kept just as the answer.
  int fd = ::open("/dev/kvm", O_RDWR | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  argv.insert(argv.end(), {"-accel", fd >= 0 ? "kvm" : "tcg"});
  // A memsize of 4096 becomes 512, and a missing one becomes 64. Processors are held to 1 or 2 in
  // the same way.
  int mem = std::clamp(std::atoi(kv["memsize"].c_str()), 64, kMaxMemoryMB);
  int cpus = std::clamp(std::atoi(kv["numvcpus"].c_str()), 1, 2);
  argv.insert(argv.end(), {"-m", std::to_string(mem), "-smp", std::to_string(cpus)});
  if (kv["firmware"] == "efi") {
    std::string vars = folder + "/nvram.fd";
    // Copied on the first start and kept afterwards, so what the firmware stored, such as boot
    // entries, survives a restart.
    if (!base::PathExists(vars)) {
      auto v = base::ReadFile(kOvmfVars);
      if (!v) return fail("The UEFI firmware is missing (install ovmf)");
      (void)base::WriteFileAtomic(vars, *v, 0600, false);
    }
    argv.insert(argv.end(), {"-drive", std::string("if=pflash,format=raw,readonly=on,file=") + kOvmfCode, "-drive",
                             "if=pflash,format=raw,file=" + vars});
  }
  std::string drive;
  if (target.starts_with("\\\\.\\PhysicalDrive")) {
    // The prefix \\.\PhysicalDrive is 17 characters long, so \\.\PhysicalDrive3 gives 3, which
    // must be the number of a session that attach() recorded.
    int n = std::atoi(target.c_str() + 17);
    std::optional<Session> s;
    for (const auto& x : sessions())
      if (x.number == n) s = x;
    if (!s) return fail(fmt::format("The physical disk {} is not present", n));
    // qemu reads the secret from its file; on the command line it would show up in /proc and in
    // the logs written below, which repeat the arguments.
    argv.insert(argv.end(), {"-object", fmt::format("secret,id=chap,file={}/iscsi/disk{}.secret", stateDir(), n)});
    drive = fmt::format("driver=iscsi,transport=tcp,portal=127.0.0.1:{},target={},lun=0,user={},password-secret=chap,"
                        "initiator-name=iqn.1991-05.com.microsoft:standin,if=none,id=d0,cache=writeback",
                        s->port, s->iqn, s->user);
  } else {
    std::string file = target.starts_with("/") ? target : descPath.substr(0, descPath.rfind('/')) + "/" + target;
    drive = "file=" + file + ",format=raw,if=none,id=d0,cache=writeback";
  }
  argv.insert(argv.end(), {"-drive", drive});
  if (ide) {
    argv.insert(argv.end(), {"-device", "ide-hd,drive=d0,bootindex=0"});
  } else {
    argv.insert(argv.end(), {"-device", "ahci,id=sata", "-device", "ide-hd,drive=d0,bus=sata.0,bootindex=0"});
  }
  if (kv["ethernet0.present"] == "TRUE") {
    argv.insert(argv.end(), {"-nic", kv["ethernet0.virtualdev"] == "vlance" ? "user,model=pcnet" : "user,model=e1000"});
  } else {
    argv.insert(argv.end(), {"-nic", "none"});
  }
  int port = std::atoi(kv["remotedisplay.vnc.port"].c_str());
  if (port < 5900 || port > 65535) return fail("The VNC port must be 5900 or above");
  std::string vnc = fmt::format("127.0.0.1:{}", port - 5900);
  if (!kv["remotedisplay.vnc.password"].empty()) {
    (void)base::WriteFileAtomic(vms + "/" + id + ".vncpw", kv["remotedisplay.vnc.password"], 0600, false);
    argv.insert(argv.end(), {"-object", "secret,id=vncpw,file=" + vms + "/" + id + ".vncpw"});
    vnc += ",password-secret=vncpw";
  }
  argv.insert(argv.end(), {"-vnc", vnc});
  (void)base::WriteFileAtomic(vms + "/" + id + ".json", Json{{"vmx", vmxPath}}.dump(), 0600, false);

  base::ProcessOptions o;
  o.in = base::Stdio::Null;
  o.dir = folder;
  auto r = base::RunProcess(argv, {}, o, std::chrono::minutes(3));
  std::string log = "qemu:";
  for (const auto& a : argv) log += " " + a;
  log += "\n";
  // Recorded before qemu's output is appended, so the record holds just the command line, while
  // vmware.log in the machine's folder holds both.
  record("qemu", log);
  if (r) log += r->out + r->err;
  (void)base::WriteFileAtomic(folder + "/vmware.log", log, 0600, false);
  // The .json was written before the launch, so a failed start has to take it back or the machine
  // would stay on file as started.
  if (!r || r->exitCode != 0) {
    (void)base::RemoveFile(vms + "/" + id + ".json");
    return fail("The virtual machine could not be started");
  }
  return 0;
}

int vmrunList() {
  auto vms = runningVms();
  std::printf("Total running VMs: %zu\n", vms.size());
  for (const auto& v : vms) std::printf("%s\n", v.vmx.c_str());
  return 0;
}

void monitor(const std::string& path, const std::string& command) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // A longer path would not fit sun_path with its closing zero byte, which comes from the zeroed
  // struct as the copy adds none.
  if (path.size() >= sizeof a.sun_path) {
    ::close(fd);
    return;
  }
  std::copy(path.begin(), path.end(), a.sun_path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string c = command + "\n";
    (void)!::write(fd, c.data(), c.size());
    // Gives qemu time to read and act on the command before the connection closes. Its reply is
    // not read, so the caller has to watch the process to learn the result.
    base::RealClock().Sleep(std::chrono::milliseconds(200));
  }
  ::close(fd);
}

int vmrunStop(const std::string& vmxPath, bool hard) {
  const std::string id = vmId(vmxPath);
  // Starting from runningVms() means that a machine whose process has already ended is reported as
  // not powered on, not as stopped.
  for (const auto& r : runningVms()) {
    if (base::AsciiLower(r.vmx) != base::AsciiLower(vmxPath)) continue;
    if (!hard) {
      // A guest that ignores the power button is left to the hard stop
      // that follows.
      monitor(stateDir() + "/vms/" + id + ".mon", "system_powerdown");
      const bool stopped = base::Retry({201, std::chrono::milliseconds(100)}, [&] { return !alive(id, r.pid); });
      return stopped ? 0 : fail("The virtual machine did not stop");
    }
    // Checked again right before the signal, as the process may have ended since the listing and
    // its pid may belong to something else.
    if (alive(id, r.pid)) ::kill(r.pid, SIGKILL);
    (void)base::Retry({101, std::chrono::milliseconds(100)}, [&] { return !alive(id, r.pid); });
    return 0;
  }
  return fail("The virtual machine is not powered on: " + vmxPath);
}

int vmrunMain(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  std::string line = "vmrun";
  for (const auto& x : a) line += " " + x;
  record("vmrun", line);
  // Drops "-T" and the host type after it, so the command is a[0] with or without them. The type
  // itself is not checked.
  if (a.size() >= 2 && a[0] == "-T") a.erase(a.begin(), a.begin() + 2);
  if (a.empty()) return fail("no command");
  if (a[0] == "start" && a.size() >= 2) return vmrunStart(a[1]);
  if (a[0] == "list") return vmrunList();
  if (a[0] == "stop" && a.size() >= 2) return vmrunStop(a[1], a.size() >= 3 && a[2] == "hard");
  return fail("Unrecognized command: " + a[0]);
}

// ---- qm and pvesh of a recorded Proxmox VE node ----
// The node's root is QUORVANE_PROXMOX_ROOT; machines are files
// etc/pve/qemu-server/<id>.conf of "key: value" lines, imported disks
// copies under var/lib/vz/images/<id>/; every command is recorded in
// etc/pve/commands.txt.

std::string pveRoot() { return base::GetEnv("QUORVANE_PROXMOX_ROOT").value_or(""); }
std::string confPath(const std::string& id) { return pveRoot() + "/etc/pve/qemu-server/" + id + ".conf"; }

// The id becomes part of file and folder names, so digits alone are let through; a slash or dots
// could lead out of the node's folders. Nine digits at most also fit an int.
bool validId(const std::string& id) {
  if (id.empty() || id.size() > 9) return false;
  for (char c : id)
    if (c < '0' || c > '9') return false;
  return true;
}

void recordPve(int argc, char** argv) {
  std::string line;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    // Leaves the bare tool name: /usr/sbin/qm becomes qm. Without a slash find_last_of gives npos,
    // and npos + 1 wraps to 0, which keeps the whole name.
    if (i == 0) a = a.substr(a.find_last_of('/') + 1);
    line += (i ? " " : "") + a;
  }
  std::string path = pveRoot() + "/etc/pve/commands.txt";
  std::string old = base::ReadFile(path).value_or("");
  (void)base::WriteFileAtomic(path, old + line + "\n", 0600, false);
}

// A vector of pairs, not a map, so that the lines keep their order when writeConf() puts them
// back. Lines split at the first ": ", so a value may contain another one; a missing file gives an
// empty list.
std::vector<std::pair<std::string, std::string>> readConf(const std::string& id) {
  std::vector<std::pair<std::string, std::string>> kv;
  auto text = base::ReadFile(confPath(id));
  if (!text) return kv;
  for (const auto& l : base::Split(*text, "\n")) {
    size_t c = l.find(": ");
    if (c != std::string::npos) kv.emplace_back(l.substr(0, c), l.substr(c + 2));
  }
  return kv;
}

void writeConf(const std::string& id, const std::vector<std::pair<std::string, std::string>>& kv) {
  std::string text;
  for (const auto& [k, v] : kv) text += k + ": " + v + "\n";
  (void)base::MkdirAll(pveRoot() + "/etc/pve/qemu-server", 0755);
  (void)base::WriteFileAtomic(confPath(id), text, 0640, false);
}

int pveshMain(int argc, char** argv) {
  recordPve(argc, argv);
  if (argc == 3 && std::string(argv[1]) == "get" && std::string(argv[2]) == "/cluster/nextid") {
    // The first number from 100 up without a .conf file: with 100 and 101 present it prints "102",
    // in quotes as a JSON string. Nothing is reserved, the id is taken once create writes its
    // file.
    int next = 100;
    while (base::PathExists(confPath(std::to_string(next)))) ++next;
    std::printf("\"%d\"\n", next);
    return 0;
  }
  std::fprintf(stderr, "no such path\n");
  return 2;
}

int qmMain(int argc, char** argv) {
  recordPve(argc, argv);
  std::vector<std::string> a(argv + 1, argv + argc);
  // Lets a test make one command fail: with the variable set to "start", qm start returns 1 and
  // changes nothing, though the call is already in commands.txt. It compares the first word, so
  // importing a disk is matched by "disk".
  if (!base::GetEnv("QUORVANE_PROXMOX_FAIL").value_or("").empty() && !a.empty() && a[0] == base::GetEnv("QUORVANE_PROXMOX_FAIL")) {
    std::fprintf(stderr, "%s failed on this node\n", a[0].c_str());
    return 1;
  }
  if (a.size() >= 2 && a[0] == "create" && validId(a[1])) {
    if (base::PathExists(confPath(a[1]))) {
      std::fprintf(stderr, "unable to create VM %s: config file already exists\n", a[1].c_str());
      return 2;
    }
    std::vector<std::pair<std::string, std::string>> kv;
    // Options come in pairs, so --name web becomes "name: web". A pair not starting with "--" is
    // skipped, as is a last word without a partner.
    for (size_t i = 2; i + 1 < a.size(); i += 2)
      if (a[i].starts_with("--")) kv.emplace_back(a[i].substr(2), a[i + 1]);
    writeConf(a[1], kv);
    return 0;
  }
  // Arguments are disk import <id> <source file> <storage>. The volume is named vm-<id>-disk-0 in
  // each case, so importing again for the same id overwrites the earlier copy.
  if (a.size() == 5 && a[0] == "disk" && a[1] == "import" && validId(a[2])) {
    if (!base::PathExists(confPath(a[2]))) return std::fprintf(stderr, "VM %s does not exist\n", a[2].c_str()), 2;
    std::string dir = pveRoot() + "/var/lib/vz/images/" + a[2];
    (void)base::MkdirAll(dir, 0755);
    std::error_code ec;
    std::string vol = "vm-" + a[2] + "-disk-0";
    if (!std::filesystem::copy_file(a[3], dir + "/" + vol + ".raw", std::filesystem::copy_options::overwrite_existing, ec)) {
      std::fprintf(stderr, "import failed: %s\n", ec.message().c_str());
      return 2;
    }
    auto kv = readConf(a[2]);
    // An imported disk starts out unattached; a later "set" with this same value is what moves it
    // to a real slot.
    kv.emplace_back("unused0", a[4] + ":" + vol);
    writeConf(a[2], kv);
    std::printf("Successfully imported disk as 'unused0:%s:%s'\n", a[4].c_str(), vol.c_str());
    return 0;
  }
  if (a.size() == 2 && a[0] == "config" && validId(a[1])) {
    if (!base::PathExists(confPath(a[1]))) return std::fprintf(stderr, "VM %s does not exist\n", a[1].c_str()), 2;
    for (const auto& [k, v] : readConf(a[1])) std::printf("%s: %s\n", k.c_str(), v.c_str());
    return 0;
  }
  if (a.size() >= 2 && a[0] == "set" && validId(a[1])) {
    auto kv = readConf(a[1]);
    for (size_t i = 2; i + 1 < a.size(); i += 2) {
      std::string k = a[i].substr(2), v = a[i + 1];
      // Replaces the old value of the key and drops the unused entry for the same volume: after an
      // import, "--sata0 local:vm-100-disk-0" removes "unused0: local:vm-100-disk-0" and adds
      // sata0. The values must be identical, so extra options behind the volume name would leave
      // the unused entry in place.
      std::erase_if(kv, [&](auto& e) { return e.first == k || (e.first.starts_with("unused") && e.second == v); });
      kv.emplace_back(k, v);
    }
    writeConf(a[1], kv);
    return 0;
  }
  if (a.size() == 2 && a[0] == "start" && validId(a[1])) {
    auto kv = readConf(a[1]);
    // No guest is run for a Proxmox machine; a status line in its .conf is the whole effect, and
    // "config" shows it.
    kv.emplace_back("status", "running");
    writeConf(a[1], kv);
    return 0;
  }
  if (a.size() >= 2 && a[0] == "destroy" && validId(a[1])) {
    (void)base::RemoveFile(confPath(a[1]));
    (void)base::RemoveAll(pveRoot() + "/var/lib/vz/images/" + a[1]);
    return 0;
  }
  std::fprintf(stderr, "400 wrong arguments\n");
  return 2;
}

}  // namespace

namespace quorvane::standintools {

int Vmrun(int argc, char** argv) { return vmrunMain(argc, argv); }
int PowerShellIscsi(std::string_view script) { return powershellMain(script); }
// Tests the same three names that powershellMain() dispatches on; a cmdlet added there has to be
// added here too, or its scripts will not be recognised as the initiator's.
bool IsIscsiScript(std::string_view script) {
  return script.find(kConnect) != std::string_view::npos || script.find(kSweep) != std::string_view::npos ||
         script.find(kDisconnect) != std::string_view::npos;
}
int Iscsicli(int argc, char** argv) { return iscsicliMain(argc, argv); }
int Qm(int argc, char** argv) { return qmMain(argc, argv); }
int Pvesh(int argc, char** argv) { return pveshMain(argc, argv); }

}  // namespace quorvane::standintools
