// Making a stand-in a machine of its own on a node of Proxmox VE: the
// stand-in is stopped, a machine fitting the point's Windows is created,
// the copied disk imported and attached, the machine started and the
// stand-in's folder removed. All of it through qm and pvesh.
#include <fmt/format.h>

#include "internal/base/clock.h"
#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/base/winpath.h"
#include "internal/engine/diskrestore/disk_fixups.h"
#include "internal/engine/protocol/codes.h"
#include "internal/engine/starttest/host.h"
#include "internal/engine/starttest/instant.h"
#include "internal/engine/starttest/instant_params.h"
#include "internal/engine/starttest/proxmox.h"
#include "internal/engine/starttest/starttest.h"

using namespace quorvane::protocol;
using namespace quorvane::diskrestore;
using quorvane::base::Json;
using quorvane::base::OrderedJson;


namespace quorvane::starttest {

namespace {

using base::winpath::LocalOf;

// ASCII only and independent of the locale; bytes of other UTF-8 characters do not count.
bool alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool validStorage(const std::string& s) {
  // The first character must be a letter or digit, so that the name cannot be read as an option of
  // qm.
  if (s.empty() || s.size() > 64 || !alnum(s[0])) return false;
  for (char c : s)
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

std::string machineName(const std::string& name, const std::string& id) {
  std::string out;
  bool run = false;
  for (char c : name) {
    if (alnum(c) || c == '.' || c == '-') {
      out += c;
      run = false;
    } else if (!run) {
      // A run of other characters becomes one hyphen: "File & Print" gives "File-Print".
      out += '-';
      run = true;
    }
  }
  if (out.empty() || out.size() > 60) return "quorvane-" + id;
  return out;
}

// The values are strings because they go into the arguments of qm unchanged; bus serves both as
// the option that attaches the disk and as the boot order.
struct Profile {
  std::string memory, cores, cpu, ostype, machine, bios, bus;
  bool efi = false;
};

// An old Windows is decided first, whatever its firmware; after that "uefi" gets OVMF with an EFI
// disk, and any other firmware value SeaBIOS. Memory is in MiB. The disks sit on IDE or SATA
// because Windows brings no VirtIO driver of its own.
Profile profileOf(const std::string& firmware, const std::string& os) {
  if (oldWindows(os)) return {"1024", "1", "kvm64,flags=+lahf_lm", "wxp", "pc", "seabios", "ide0", false};
  if (firmware == "uefi") return {"4096", "2", "host", "win11", "q35", "ovmf", "sata0", true};
  return {"4096", "2", "host", "win10", "pc", "seabios", "sata0", false};
}

}  // namespace

// An empty result is a success and means no bridge; instantKeep then leaves the card's link down.
base::Result<std::string> bridgeOf(const std::string& network) {
  if (network.empty() || network == "none") return std::string();
  if (network == "bridged") return std::string("vmbr0");
  if (network.starts_with("bridge:")) {
    std::string b = network.substr(7);
    // "bridge:vmbr1" gives "vmbr1". Linux allows 15 characters in an interface name, and a comma
    // is refused because it would start another option within --net0.
    bool ok = !b.empty() && b.size() <= 15;
    for (char c : b) ok = ok && (alnum(c) || c == '_' || c == '.' || c == '-');
    if (ok) return b;
  }
  return base::Fail(invalidParams("on this host a stand-in has the network none, bridged or bridge:<name>, not " + network));
}

toolrun::ToolRun qm(Output& out, const std::vector<std::string>& args) {
  auto stop = heartbeat(out, "keep", args.empty() ? "" : args[0]);
  std::vector<std::string> argv = {proxmoxTool("qm")};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = toolrun::runTool(argv);
  stop();
  const std::string first = args.empty() ? "" : args[0];
  // No exit code means qm did not run to its end; the message is then taken from the error that
  // runTool set.
  if (!run.exitCode) {
    run.error = base::Error::New(fmt::format("qm {}: {} ", first, run.error->Message()));
  } else if (*run.exitCode != 0) {
    // A nonzero exit status becomes an error that carries the output, so callers need to test only
    // run.error.
    run.error =
        base::Error::New(fmt::format("qm {}: exit status {} {}", first, *run.exitCode, base::TrimSpace(run.output)));
  }
  return run;
}

Answer instantKeep(const RawParams& raw, Output& out) {
  KeepParams p;
  QV_TRY(decodeParams(raw, p));
  if (!proxmoxNode()) return base::Fail(unsupported("a stand-in becomes a VM of its own only on a node of Proxmox VE"));
  if (!isInstantDir(p.dir)) return base::Fail(invalidParams("this is no folder of a stand-in"));
  const std::string storage = p.storage.empty() ? "local" : p.storage;
  if (!validStorage(storage)) {
    return base::Fail(invalidParams("the storage " + storage + " is not a storage name of Proxmox VE"));
  }
  // Everything the request decides is checked before the stand-in stops.
  QV_ASSIGN(std::string bridge, bridgeOf(p.network));
  const std::string local = LocalOf(p.dir);
  auto lock = host::lockFolder(local);
  if (!lock) return base::Fail(coded(CodeInternal, lock.error().Message()));

  auto st = readInstantStatus(p.dir);
  // The daemon keeps its complete copy as disk-flat.vmdk; a raw image under
  // the name disk.raw is taken as well.
  std::string disk = local + "/disk.raw";
  if (!host::isRealFile(disk)) disk = local + "/disk-flat.vmdk";
  if (!st || st->mirror != "done" || !host::isRealFile(disk)) {
    return base::Fail(coded(CodeNotReady, "the disk of the stand-in is not copied yet; try again once the copy is done"));
  }
  auto mtext = base::ReadFile(local + "/machine.json");
  // A file that cannot be read becomes a failed parse, so the next test covers it too. There
  // is_object comes first, because [] on a JSON value such as a string would throw; a missing key
  // reads as null and fails is_string.
  auto mj = mtext ? base::ParseJson(*mtext) : base::Result<Json>(base::Failf("missing"));
  if (!mj || !mj->is_object() || !(*mj)["firmware"].is_string() || !(*mj)["os"].is_string()) {
    return base::Fail(coded(CodeNotReady, "the machine of the stand-in is not known (machine.json)"));
  }
  const Profile prof = profileOf((*mj)["firmware"], (*mj)["os"]);

  {
    auto stop = heartbeat(out, "keep", "shutdown");
    auto s = endInstantOnWindows(p.dir, false);
    stop();
    if (!s) return base::Fail(coded(CodeProviderError, s.error().Message()));
  }

  auto next = toolrun::runTool({proxmoxTool("pvesh"), "get", "/cluster/nextid"},
                               {.errors = toolrun::RunOptions::Errors::Dropped});
  std::string id;
  if (!next.error) {
    // pvesh may print the id in quotes: "105" with its quotes becomes 105.
    std::string_view t = base::TrimSpace(next.output);
    while (!t.empty() && t.front() == '"') t.remove_prefix(1);
    while (!t.empty() && t.back() == '"') t.remove_suffix(1);
    id = std::string(t);
  }
  // The id goes into every later command: digits only.
  bool digits = !id.empty() && id.size() <= 9;
  for (char c : id) digits = digits && c >= '0' && c <= '9';
  if (!digits) return base::Fail(coded(CodeProviderError, "no free VMID"));

  std::vector<std::string> create = {"create", id, "--name", machineName(p.name, id), "--memory", prof.memory,
                                     "--cores", prof.cores, "--cpu", prof.cpu, "--vga", "std",
                                     "--tags", "quorvane;quorvane-kept", "--agent", "0",
                                     "--ostype", prof.ostype, "--machine", prof.machine, "--bios", prof.bios};
  // Size 1 makes the storage allocate a new volume for the EFI variables; no Secure Boot keys are
  // enrolled in it.
  if (prof.efi) create.insert(create.end(), {"--efidisk0", storage + ":1,efitype=4m,pre-enrolled-keys=0"});
  // Without a bridge the machine still has a card, but with its link down. Windows knows the e1000
  // without an added driver.
  create.insert(create.end(), {"--net0", bridge.empty() ? "e1000,bridge=vmbr0,link_down=1" : "e1000,bridge=" + bridge});
  // A failed create destroys nothing: the id was not reserved, so it may by now belong to another
  // VM.
  if (auto r = qm(out, create); r.error) return base::Fail(coded(CodeProviderError, r.error->Message()));

  out.send(Json{{"type", "progress"}, {"phase", "import"}});
  auto destroy = [&] { (void)qm(out, {"destroy", id, "--purge", "1"}); };
  if (auto r = qm(out, {"disk", "import", id, disk, storage}); r.error) {
    destroy();
    return base::Fail(coded(CodeProviderError, r.error->Message()));
  }
  // The import leaves the volume in the configuration as unused0. From "unused0:
  // local:105/vm-105-disk-0.raw" the loop takes "local:105/vm-105-disk-0.raw", stopping at the
  // next blank. If qm config fails, no such line is likely, and an empty volume leads to the
  // cleanup below.
  auto cfg = qm(out, {"config", id});
  std::string volume;
  for (const auto& l : base::Split(cfg.output, "\n")) {
    if (!l.starts_with("unused0:")) continue;
    std::string_view v = base::TrimSpace(std::string_view(l).substr(8));
    volume = std::string(v.substr(0, v.find_first_of(" \t")));
    break;
  }
  if (volume.empty()) {
    destroy();
    return base::Fail(coded(CodeProviderError, "the imported disk is not in the configuration of the VM"));
  }
  if (auto r = qm(out, {"set", id, "--" + prof.bus, volume, "--boot", "order=" + prof.bus}); r.error) {
    destroy();
    return base::Fail(coded(CodeProviderError, r.error->Message()));
  }
  if (auto r = qm(out, {"start", id}); r.error) return base::Fail(coded(CodeProviderError, r.error->Message()));
  bool removed = false;
  // The folder is tested once more right before it is deleted with all it holds. A failed removal
  // does not fail the operation; the answer then says removed is false.
  if (isInstantDir(p.dir)) removed = static_cast<bool>(base::RemoveAll(local));
  (void)base::BootClock().Sleep(std::chrono::seconds(1));
  return std::optional<OrderedJson>(
      OrderedJson{{"vm_path", "proxmox:" + id}, {"vmid", id}, {"storage", storage}, {"removed", removed}});
}

}  // namespace quorvane::starttest
