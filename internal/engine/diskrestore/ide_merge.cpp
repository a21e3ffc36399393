#include "internal/engine/diskrestore/ide_merge.h"

#include <fmt/format.h>

#include <regex>

#include "internal/base/raii.h"
#include "internal/base/strings.h"

using namespace quorvane::protocol;


namespace quorvane::diskrestore {

namespace {

constexpr const char* kDriverFiles[] = {"atapi.sys", "intelide.sys", "pciide.sys", "pciidex.sys"};
constexpr const char* kIDEClass = "{4D36E96A-E325-11CE-BFC1-08002BE10318}";
constexpr const char* kDiskClass = "{4D36E967-E325-11CE-BFC1-08002BE10318}";
constexpr const char* kIntelIDs[] = {"1222", "1230", "7010", "7111", "7199", "7601", "84ca", "2411", "2421", "244a",
                                     "244b", "248a", "248b", "24c1", "24ca", "24cb", "24d1", "24db", "25a2", "25a3",
                                     "2651", "2652", "2653", "266f", "269e", "27c0", "27c4", "27df", "2820", "2825",
                                     "2828", "2850", "2920", "2921", "2926", "3a00", "3a06", "3a20", "3a26"};
constexpr const char* kHive = "HKLM\\QUORVANE_XP";

std::string trimmed(const std::string& s) { return std::string(base::TrimSpace(s)); }

}  // namespace

std::string utf16LE(std::string_view text) {
  std::string out = "\xFF\xFE";
  // The text is UTF-8; every code point becomes one or two UTF-16 units.
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    uint32_t cp = 0xFFFD;
    size_t n = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 6 && i + 1 < text.size()) {
      cp = (c & 0x1Fu) << 6 | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
      n = 2;
    } else if ((c >> 4) == 14 && i + 2 < text.size()) {
      cp = (c & 0x0Fu) << 12 | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6 |
           (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
      n = 3;
    } else if ((c >> 3) == 30 && i + 3 < text.size()) {
      cp = (c & 0x07u) << 18 | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 12 |
           (static_cast<unsigned char>(text[i + 2]) & 0x3Fu) << 6 | (static_cast<unsigned char>(text[i + 3]) & 0x3Fu);
      n = 4;
    }
    i += n;
    auto unit = [&out](uint32_t u) {
      out.push_back(static_cast<char>(u & 0xFF));
      out.push_back(static_cast<char>(u >> 8));
    };
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

std::string regExpandHex(std::string_view text) {
  std::string bytes = utf16LE(text).substr(2);
  bytes.append(2, '\0');
  std::string out;
  for (size_t i = 0; i < bytes.size(); i++) {
    if (i) out += ",";
    out += fmt::format("{:02x}", static_cast<unsigned char>(bytes[i]));
  }
  return out;
}

void writeMergeIDE(std::string& text, const std::string& cs) {
  auto device = [&](const std::string& name, const char* cls, const char* service) {
    text += "[" + cs + "\\Control\\CriticalDeviceDatabase\\" + name + "]\r\n";
    text += std::string("\"ClassGUID\"=\"") + cls + "\"\r\n";
    text += std::string("\"Service\"=\"") + service + "\"\r\n";
    text += "\r\n";
  };
  device("primary_ide_channel", kIDEClass, "atapi");
  device("secondary_ide_channel", kIDEClass, "atapi");
  device("*pnp0600", kIDEClass, "atapi");
  device("*azt0502", kIDEClass, "atapi");
  device("gendisk", kDiskClass, "disk");
  device("pci#cc_0101", kIDEClass, "pciide");
  for (const char* id : kIntelIDs) device(std::string("pci#ven_8086&dev_") + id, kIDEClass, "intelide");
  auto service = [&](const char* name, const char* group) {
    text += "[" + cs + "\\Services\\" + name + "]\r\n";
    text += "\"Type\"=dword:00000001\r\n";
    text += "\"Start\"=dword:00000000\r\n";
    text += "\"ErrorControl\"=dword:00000001\r\n";
    text += std::string("\"Group\"=\"") + group + "\"\r\n";
    text += "\"ImagePath\"=hex(2):" + regExpandHex(std::string("system32\\DRIVERS\\") + name + ".sys") + "\r\n";
    text += "\r\n";
  };
  service("atapi", "SCSI miniport");
  service("intelide", "System Bus Extender");
  service("pciide", "System Bus Extender");
}

base::Status expandDriver(WindowsTools& tools, const std::string& root, const std::string& file,
                          const std::string& driversFolder) {
  const std::string cabs = root + "WINDOWS\\Driver Cache\\i386\\";
  std::vector<std::string> candidates = {cabs + "driver.cab"};
  for (const auto& name : listFolder(cabs)) {
    const std::string lower = base::AsciiLower(name);
    if (lower.starts_with("sp") && lower.ends_with(".cab")) candidates.push_back(cabs + name);
  }
  std::optional<base::Error> last;
  bool any = false;
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    if (!fileExists(*it)) continue;
    any = true;
    ToolRun r = tools.run("expand.exe", {*it, "-F:" + file, driversFolder});
    if (fileExists(driversFolder + file)) return base::Ok();
    std::string why = r.error ? r.error->Message() : "the file is not in the cabinet";
    last = base::Error::New(fmt::format("{}: {}", why, trimmed(r.output)));
  }
  if (last) return base::Fail(*last);
  if (!any) return base::Failf(fmt::format("no cabinet in {}", cabs));
  return base::Ok();
}

base::Status mergeIDE(WindowsTools& tools, const std::string& root, Output& out) {
  const std::string hive = root + "WINDOWS\\system32\\config\\system";
  if (!fileExists(hive)) return base::Failf(fmt::format("no Windows XP system hive under {}", root));
  const std::string drivers = root + "WINDOWS\\system32\\drivers\\";
  for (const char* f : kDriverFiles) {
    if (fileExists(drivers + f)) continue;
    if (auto s = expandDriver(tools, root, f, drivers); !s)
      return base::Failf(fmt::format("{} is missing and cannot be taken from the cabinets: {}", f, s.error().Message()));
    out.log("info", std::string(f) + " taken from the cabinet of the restored Windows");
  }
  ToolRun load = tools.run("reg.exe", {"load", kHive, hive});
  if (load.error) return base::Failf(fmt::format("{}: {}", load.error->Message(), load.output));
  base::ScopeExit unload([&] { (void)tools.run("reg.exe", {"unload", kHive}); });

  ToolRun query = tools.run("reg.exe", {"query", kHive});
  std::vector<std::string> sets;
  static const std::regex controlSet(R"(\\(ControlSet\d{3}))", std::regex::icase);
  for (std::sregex_iterator it(query.output.begin(), query.output.end(), controlSet), end; it != end; ++it)
    sets.push_back((*it)[1].str());
  if (sets.empty()) return base::Failf("the hive has no control set");

  std::string text = "Windows Registry Editor Version 5.00\r\n\r\n";
  for (const auto& cs : sets) writeMergeIDE(text, "HKEY_LOCAL_MACHINE\\QUORVANE_XP\\" + cs);
  // A fresh private name: a file planted under a fixed name is never imported.
  auto file = createTempFile(tools.tempDir(), "quorvane-mergeide-", ".reg", utf16LE(text));
  if (!file) return base::Fail(file.error());
  base::ScopeExit removeFile([&] { removeFileAt(*file); });
  ToolRun imp = tools.run("reg.exe", {"import", *file});
  if (imp.error) return base::Failf(fmt::format("{}: {}", imp.error->Message(), imp.output));
  out.log("info", fmt::format("Windows XP knows the usual IDE controllers now ({} control sets)", sets.size()));
  return base::Ok();
}

}  // namespace quorvane::diskrestore
