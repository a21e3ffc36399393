/*
 * Turns the JSON machine description into a Machine and feeds its folders to the drive map. Load
 * finds the file through the environment, decodes it section by section and resolves relative
 * paths against the description's own folder, so a description can move together with its images.
 * Decoding errors come back as a failed result that names the file. Nothing is cached: MapRoots
 * and other callers get a fresh read on each call.
 */
#include "internal/image/win/standin/machine.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/base/winpath.h"

namespace quorvane::standin::machine {

using base::Json;

namespace {

// "/a/m.json" gives "/a", "/m.json" gives "/" and "m.json" gives ".", so the result can always be
// joined with a relative path.
std::string dirOf(const std::string& path) {
  auto k = path.rfind('/');
  if (k == std::string::npos) return ".";
  if (k == 0) return "/";
  return path.substr(0, k);
}

// An empty path stays empty instead of becoming the folder itself, so "not given" can still be
// told apart.
std::string resolve(const std::string& dir, const std::string& p) {
  if (p.empty() || p.front() == '/') return p;
  return dir + "/" + p;
}

// Takes a number as it is or a name in any letter case; the numbers are those of the Windows
// STORAGE_BUS_TYPE. Unknown names and other JSON types give 0, the unknown bus.
int busTypeOf(const Json& j) {
  if (j.is_number_integer()) return j.get<int>();
  if (!j.is_string()) return 0;
  static const std::pair<const char*, int> kNames[] = {
      {"scsi", 1}, {"atapi", 2}, {"ata", 3},    {"1394", 4},  {"ssa", 5},     {"fibre", 6},
      {"usb", 7},  {"raid", 8},  {"iscsi", 9},  {"sas", 10},  {"sata", 11},   {"sd", 12},
      {"mmc", 13}, {"virtual", 14}, {"filebackedvirtual", 15}, {"spaces", 16}, {"nvme", 17}};
  std::string s = base::AsciiLower(j.get<std::string>());
  for (auto& [n, v] : kNames)
    if (s == n) return v;
  return 0;
}

base::Status decodeVolume(const Json& j, VolumeSpec& v) {
  base::ObjectReader r(j);
  r.Get("partition", v.partition).Get("letters", v.letters).Get("guid", v.guid).Get("label", v.label);
  r.Get("in_use", v.inUse).Get("none", v.none);
  return r.Done();
}

base::Status decodeWriter(const Json& j, WriterSpec& w) {
  base::ObjectReader r(j);
  r.Get("name", w.name).Get("state", w.state).Get("paths", w.paths);
  QV_TRY(r.Done());
  // Read apart from the other fields because it may be a string or a number; any other type leaves
  // the default of 0.
  if (auto it = j.find("failure"); it != j.end()) {
    if (it->is_string()) {
      // Base 0 accepts hex with a 0x prefix. Going through an unsigned type lets an HRESULT with
      // its top bit set through: "0x800423F4" becomes -2147212300. Text that is not a number
      // throws, which Load catches.
      w.failure = static_cast<int32_t>(std::stoul(it->get<std::string>(), nullptr, 0));
    } else if (it->is_number_integer()) {
      w.failure = static_cast<int32_t>(it->get<int64_t>());
    }
  }
  return base::Ok();
}

}  // namespace

bool DiskSpec::fails(std::string_view step) const { return std::find(fail.begin(), fail.end(), step) != fail.end(); }

std::string JournalPath(const std::string& image, int partition) {
  return fmt::format("{}.p{}.usn", image, partition);
}

base::Result<Machine> Load() {
  Machine m;
  auto env = base::GetEnv("QUORVANE_MACHINE");
  // Without a description the defaults are returned at once, so shadowDir is empty here too.
  if (!env || env->empty()) return m;
  m.file = *env;
  QV_ASSIGN(auto text, base::ReadFile(m.file));
  QV_ASSIGN(auto j, base::ParseJson(text));
  auto fail = [&](const base::Error& e) { return base::Fail(e.Wrap("win: machine description " + m.file)); };
  std::string dir = dirOf(m.file);
  // Conversions of JSON values and numbers can throw; the handler below turns that into an
  // ordinary failure.
  try {
    base::ObjectReader r(j);
    r.Get("windows_dir", m.windowsDir).Get("shadow_dir", m.shadowDir).Get("no_vss", m.noVss).Get("firmware", m.firmware);
    r.Get("read_log", m.readLog);
    if (auto s = r.Done(); !s) return fail(s.error());
    std::map<std::string, std::string> folders;
    if (auto s = base::ObjectReader(j).Get("folders", folders).Done(); !s) return fail(s.error());
    for (auto& [root, folder] : folders) {
      std::filesystem::path f(folder);
      // Purely textual, so the folder need not exist: "../d" beside "/t/x/machine.json" becomes
      // "/t/d".
      m.folders[root] = (f.is_absolute() ? f : std::filesystem::path(dir) / f).lexically_normal().string();
    }
    // Here and in the array sections below, a section that is absent or of the wrong JSON type is
    // passed over and the default stays.
    if (auto it = j.find("registry"); it != j.end() && it->is_object()) m.registry = *it;
    if (auto it = j.find("disks"); it != j.end() && it->is_array()) {
      for (const auto& dj : *it) {
        DiskSpec d;
        base::ObjectReader dr(dj);
        dr.Require("number", d.number).Require("image", d.image).Get("model", d.model).Get("serial", d.serial);
        dr.Get("logical_sector", d.logicalSector).Get("physical_sector", d.physicalSector).Get("fail", d.fail);
        if (auto s = dr.Done(); !s) return fail(s.error());
        if (auto b = dj.find("bus_type"); b != dj.end()) d.busType = busTypeOf(*b);
        d.image = resolve(dir, d.image);
        if (auto vs = dj.find("volumes"); vs != dj.end() && vs->is_array()) {
          for (const auto& vj : *vs) {
            VolumeSpec v;
            if (auto s = decodeVolume(vj, v); !s) return fail(s.error());
            d.volumes.push_back(std::move(v));
          }
        }
        m.disks.push_back(std::move(d));
      }
    }
    if (auto it = j.find("shadow_changes"); it != j.end() && it->is_array()) {
      for (const auto& cj : *it) {
        ShadowChange c;
        base::ObjectReader cr(cj);
        cr.Require("volume", c.volume).Require("offset", c.offset).Require("hex", c.hex);
        if (auto s = cr.Done(); !s) return fail(s.error());
        m.shadowChanges.push_back(std::move(c));
      }
    }
    if (auto it = j.find("writers"); it != j.end() && it->is_array()) {
      for (const auto& wj : *it) {
        WriterSpec w;
        if (auto s = decodeWriter(wj, w); !s) return fail(s.error());
        m.writers.push_back(std::move(w));
      }
    }
  } catch (const std::exception& e) {
    return fail(base::Error::New(e.what()));
  }
  m.shadowDir = m.shadowDir.empty() ? dir + "/shadows" : resolve(dir, m.shadowDir);
  if (!m.readLog.empty()) m.readLog = resolve(dir, m.readLog);
  return m;
}

base::Status MapRoots() {
  QV_ASSIGN(auto m, Load());
  // Adds to the process's drive map without clearing it first.
  for (const auto& [root, folder] : m.folders) base::winpath::MapRoot(root, folder);
  return base::Ok();
}

}  // namespace quorvane::standin::machine
