#include "internal/engine/diskrestore/disk_fixups.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <vector>

#include "internal/base/raii.h"
#include "internal/base/strings.h"
#include "internal/engine/diskrestore/ide_merge.h"

#include "internal/base/byteorder.h"

using namespace quorvane::protocol;
using namespace quorvane::snapsource;
using quorvane::base::OrderedJson;


namespace quorvane::diskrestore {

namespace {

bool ntfsBoot(std::span<const uint8_t> s) {
  return s.size() >= 512 && std::equal(s.begin() + 3, s.begin() + 11, "NTFS    ") && s[510] == 0x55 && s[511] == 0xAA;
}

// Patches one boot sector at a device offset; false when none is there.
base::Result<bool> patchAt(DiskIO& dev, int64_t at, size_t sector, uint32_t hidden) {
  std::vector<uint8_t> s(sector);
  auto n = dev.ReadAt(s, at);
  if (!n) return base::Fail(n.error());
  if (*n != s.size() || !ntfsBoot(s)) return false;
  base::PutLe32(s.data() + 0x1C, hidden);
  auto w = dev.WriteAt(s, at);
  if (!w) return base::Fail(w.error());
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The digits of the first "0x" followed by hexadecimal digits, or nothing.
// Scanned by hand: the tool's output comes from the restored hive, and a
// backtracking pattern recurses once per character of a long match.
std::string firstHexNumber(std::string_view s) {
  for (size_t at = s.find("0x"); at != std::string_view::npos; at = s.find("0x", at + 1)) {
    size_t end = at + 2;
    while (end < s.size() && isHex(s[end])) end++;
    if (end > at + 2) return std::string(s.substr(at + 2, end - at - 2));
  }
  return "";
}

// ReAgent.xml is a few hundred bytes; a restored volume may hold anything.
constexpr size_t kMaxReAgentBytes = 1 << 20;

// The offset values of the WinreLocation elements, each as its place and
// length in the text: in the element's text up to its first '>', the last
// offset="digits" (the greedy match of <WinreLocation [^>]*offset="(\d+)").
// Scanned by hand and in one pass, since the file comes from the restored
// volume.
std::vector<std::pair<size_t, size_t>> winreOffsets(std::string_view text) {
  constexpr std::string_view kOpen = "<WinreLocation ", kKey = "offset=\"";
  std::vector<std::pair<size_t, size_t>> out;
  size_t pos = 0;
  for (size_t start; (start = text.find(kOpen, pos)) != std::string_view::npos;) {
    const size_t from = start + kOpen.size();
    const size_t close = std::min(text.find('>', from), text.size());
    bool found = false;
    for (size_t k = close; !found && k >= from + kKey.size();) {
      k = text.rfind(kKey, k - kKey.size());
      if (k == std::string_view::npos || k < from) break;
      const size_t digits = k + kKey.size();
      size_t end = digits;
      while (end < close && isDigit(text[end])) end++;
      if (end > digits && end < close && text[end] == '"') {
        out.emplace_back(digits, end - digits);
        pos = end + 1;
        found = true;
      }
    }
    // Without a value here, no later element opened before this '>' has one.
    if (!found) pos = close;
  }
  return out;
}

}  // namespace

void patchBootRecords(DiskIO& dev, const DiskInfo& point, const LayoutPlan& plan, Output& out) {
  const int sector = plan.disk.LogicalSector > 0 ? plan.disk.LogicalSector : 512;
  for (const auto& p : plan.disk.Partitions) {
    const win::Partition* old = nullptr;
    for (const auto& q : point.disk.Partitions)
      if (q.Number == p.Number) old = &q;
    if (!old || old->Offset == p.Offset) continue;
    const auto hidden = static_cast<uint32_t>(p.Offset / sector);
    std::vector<uint8_t> first(static_cast<size_t>(sector));
    auto n = dev.ReadAt(first, p.Offset);
    if (!n || *n != first.size() || !ntfsBoot(first)) continue;
    auto done = patchAt(dev, p.Offset, first.size(), hidden);
    if (!done) {
      out.log("warn", fmt::format("the boot sector of partition {} could not be fixed: {}", p.Number, done.error().Message()));
      continue;
    }
    // The backup copy lies in the sector after the volume's last one.
    const int64_t bps = base::Le16(first.data() + 0x0B);
    const auto total = static_cast<int64_t>(base::Le64(first.data() + 0x28));
    if (bps != sector || total <= 0 || total > p.Length / sector - 1) continue;
    auto backup = patchAt(dev, p.Offset + total * sector, first.size(), hidden);
    if (!backup) {
      out.log("warn", fmt::format("the backup boot sector of partition {} could not be fixed: {}", p.Number,
                                  backup.error().Message()));
    }
  }
}

// ---- the fix-ups ----

namespace {

std::vector<std::string> outputLines(const std::string& output) {
  std::vector<std::string> lines;
  std::string cur;
  for (char c : output) {
    if (c == '\r') continue;
    if (c == '\n') {
      lines.emplace_back(base::TrimSpace(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  lines.emplace_back(base::TrimSpace(cur));
  return lines;
}

bool lowerContains(std::string_view s, std::string_view what) {
  return base::AsciiLower(s).find(what) != std::string::npos;
}

void sleepFor(WindowsTools& tools, std::chrono::milliseconds d) {
  base::Clock& clock = tools.clock ? *tools.clock : base::RealClock();
  (void)clock.Sleep(d);
}

}  // namespace

bool waitForPartitions(WindowsTools& tools, int diskNumber, size_t count) {
  for (int attempt = 0; attempt < 30; attempt++) {
    if (auto disks = tools.disks()) {
      for (const auto& d : *disks)
        if (d.Number == diskNumber && d.Partitions.size() >= count) return true;
    }
    if (attempt < 29) sleepFor(tools, std::chrono::seconds(1));
  }
  return false;
}

std::vector<char> freeLetters(WindowsTools& tools) {
  std::vector<char> used = tools.lettersInUse(), out;
  for (char c = 'R'; c <= 'Y'; c++)
    if (std::find(used.begin(), used.end(), c) == used.end()) out.push_back(c);
  return out;
}

base::Status runDiskpart(WindowsTools& tools, const std::string& script, Output& out) {
  auto file = createTempFile(tools.tempDir(), "quorvane-diskpart-", ".txt", script);
  if (!file) return base::Fail(file.error());
  ToolRun r = tools.run("diskpart.exe", {"/s", *file});
  for (const auto& line : outputLines(r.output)) {
    if (line.empty() || line.starts_with("Microsoft") || line.starts_with("Copyright")) continue;
    out.log("info", "diskpart: " + line);
  }
  removeFileAt(*file);
  if (r.error) return base::Failf("diskpart: " + r.error->Message());
  return base::Ok();
}

base::Result<std::pair<char, std::function<void()>>> letterFor(WindowsTools& tools, int diskNumber, int partition,
                                                               Output& out) {
  auto free = freeLetters(tools);
  if (free.empty()) return base::Failf("no free drive letter");
  const char letter = free.front();
  QV_TRY(runDiskpart(tools, fmt::format("select disk {}\r\nselect partition {}\r\nassign letter={}\r\n", diskNumber,
                                        partition, letter),
                     out));
  const std::string root = std::string(1, letter) + ":\\";
  for (int attempt = 0; attempt < 20 && !fileExists(root); attempt++) sleepFor(tools, std::chrono::milliseconds(500));
  auto remove = [&tools, &out, letter] {
    (void)runDiskpart(tools, fmt::format("select volume {}\r\nremove letter={}\r\n", letter, letter), out);
  };
  return std::pair<char, std::function<void()>>{letter, remove};
}

bool isWindows(const std::string& root) { return fileExists(root + "Windows\\System32\\config\\SYSTEM"); }

base::Status markRestoredDC(WindowsTools& tools, const std::string& root, Output& out) {
  const std::string hive = "HKLM\\QUORVANE_RESTORED";
  ToolRun load = tools.run("reg.exe", {"load", hive, root + "Windows\\System32\\config\\SYSTEM"});
  if (load.error) return base::Failf(fmt::format("{}: {}", load.error->Message(), load.output));
  base::ScopeExit unload([&] { (void)tools.run("reg.exe", {"unload", hive}); });
  ToolRun q = tools.run("reg.exe", {"query", hive + "\\Select", "/v", "Current"});
  if (q.error) return base::Failf(fmt::format("{}: {}", q.error->Message(), q.output));
  const std::string digits = firstHexNumber(q.output);
  if (digits.empty() || digits.size() > 3) return base::Failf("no current control set");
  const int set = std::stoi(digits, nullptr, 16);
  ToolRun add = tools.run("reg.exe", {"add", fmt::format("{}\\ControlSet{:03d}\\Services\\NTDS\\Parameters", hive, set),
                                      "/v", "Database restored from backup", "/t", "REG_DWORD", "/d", "1", "/f"});
  if (add.error) return base::Failf(fmt::format("{}: {}", add.error->Message(), add.output));
  out.log("info", "the domain controller starts as restored (non-authoritative)");
  return base::Ok();
}

void fixReAgent(const std::string& root, const DiskInfo& point, Output& out, const LayoutPlan& plan) {
  if (plan.unchanged) return;
  const std::string path = root + "Windows\\System32\\Recovery\\ReAgent.xml";
  auto text = readFileAt(path, kMaxReAgentBytes);
  if (!text) return;
  std::map<std::string, std::string> moved;
  for (const auto& old : point.disk.Partitions)
    for (const auto& now : plan.disk.Partitions)
      if (now.Number == old.Number && now.Offset != old.Offset) moved[std::to_string(old.Offset)] = std::to_string(now.Offset);
  std::string result;
  bool replaced = false;
  size_t copied = 0;
  for (const auto& [at, length] : winreOffsets(*text)) {
    auto to = moved.find(text->substr(at, length));
    if (to == moved.end()) continue;
    result.append(*text, copied, at - copied);
    result += to->second;
    copied = at + length;
    replaced = true;
  }
  if (!replaced) return;
  result.append(*text, copied);
  if (writeFileAt(path, result, 0644)) out.log("info", "the recovery environment's entry follows its partition");
}

base::Result<int> addDrivers(WindowsTools& tools, const std::string& root, const std::string& folder, Output& out) {
  out.log("info", "adding the drivers of " + folder + " to " + root + "Windows");
  // Without /ForceUnsigned: a driver package Windows cannot trust is not
  // slipped into the restored system behind its back.
  ToolRun r = tools.run("dism.exe", {"/Image:" + root, "/Add-Driver", "/Driver:" + folder, "/Recurse"});
  int added = 0;
  for (const auto& line : outputLines(r.output)) {
    if (line.empty() || line.find('%') != std::string::npos) continue;
    out.log("info", "dism: " + line);
    if (line.find(".inf") != std::string::npos && (lowerContains(line, "success") || line.find("erfolgreich") != std::string::npos))
      added++;
  }
  if (r.error) return base::Fail(*r.error);
  return added;
}

bool oldWindows(std::string_view os) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto end = os.find_last_not_of(kSpace);
  if (end == std::string_view::npos) return false;
  os = os.substr(0, end + 1);
  auto sp = os.find_last_of(kSpace);
  std::string_view last = sp == std::string_view::npos ? os : os.substr(sp + 1);
  if (last.starts_with('+')) last.remove_prefix(1);
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(last.data(), last.data() + last.size(), n);
  if (ec != std::errc() || ptr != last.data() + last.size()) return false;
  return n < 6000;
}

OrderedJson finish(int diskNumber, const DiskInfo& point, const std::string& drivers, Output& out,
                   const LayoutPlan& plan, const PointDescription& info) {
  WindowsTools tools = systemTools();
  return finishWith(tools, diskNumber, point, drivers, out, plan, info);
}

OrderedJson finishWith(WindowsTools& tools, int diskNumber, const DiskInfo& point, const std::string& drivers,
                       Output& out, const LayoutPlan& plan, const PointDescription& info) {
  OrderedJson keys = OrderedJson::object();
  if (!waitForPartitions(tools, diskNumber, plan.disk.Partitions.size())) {
    out.log("warn", "Windows does not show the partitions yet; nothing done on them");
    return keys;
  }
  if (plan.grew()) {
    auto s = runDiskpart(tools, fmt::format("select disk {}\r\nselect partition {}\r\nextend filesystem\r\n", diskNumber,
                                            plan.grownNumber),
                         out);
    if (!s) out.log("warn", "the file system could not be grown: " + s.error().Message());
  }
  // The largest NTFS partition of the saved disk is where Windows lives.
  int largestNTFS = -1;
  int64_t largestLength = -1;
  for (const auto& p : point.disk.Partitions) {
    if (p.Vol && p.Vol->FS == "NTFS" && p.Length > largestLength) {
      largestNTFS = p.Number;
      largestLength = p.Length;
    }
  }
  for (const auto& p : plan.disk.Partitions) {
    const SavedPartition* ps = point.streamOf(p.Number);
    const bool excludes = ps && !ps->excluded.empty();
    if (!excludes && p.Number != largestNTFS) continue;
    auto letter = letterFor(tools, diskNumber, p.Number, out);
    if (!letter) {
      out.log("warn", fmt::format("partition {} gets no letter: {}", p.Number, letter.error().Message()));
      continue;
    }
    const std::string root = std::string(1, letter->first) + ":\\";
    if (excludes) {
      int removed = 0;
      for (const auto& path : ps->excluded) {
        auto s = removeBelow(root, path);
        if (s) {
          removed++;
        } else if (!s.error().Is(ErrNoSuchFile)) {
          out.log("warn", "not removed: " + path + ": " + s.error().Message());
        }
      }
      if (removed > 0) {
        out.log("info", fmt::format("removed {} files that were not saved from {}", removed, root));
        keys["removed_files"] = removed;
      }
    }
    if (isWindows(root)) {
      if (info.domainController) {
        if (auto s = markRestoredDC(tools, root, out); !s) {
          out.log("warn", "the domain controller could not be marked as restored: " + s.error().Message());
        } else {
          keys["domain_controller"] = "marked non-authoritative";
        }
      }
      fixReAgent(root, point, out, plan);
      if (oldWindows(info.os)) {
        if (auto s = mergeIDE(tools, root, out); !s) {
          out.log("warn", "Windows XP may not start on another IDE controller: " + s.error().Message());
        } else {
          keys["merge_ide"] = true;
        }
      }
      if (!drivers.empty()) {
        auto n = addDrivers(tools, root, drivers, out);
        if (!n) {
          out.log("warn", "adding drivers: " + n.error().Message());
        } else {
          keys["drivers_added"] = *n;
        }
      }
      keys["windows"] = root;
    }
    letter->second();
  }
  return keys;
}

}  // namespace quorvane::diskrestore
