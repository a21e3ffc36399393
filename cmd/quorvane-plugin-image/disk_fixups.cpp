/*
 * Repairs a restored disk in two separate passes. The first works on raw device offsets: it
 * compares saved and planned partitions by number and rewrites the boot sectors of moved NTFS
 * volumes. The second goes through Windows: it waits until the partitions show up, grows the file
 * system, then gives selected partitions a temporary letter, works below that root and takes the
 * letter away again. External programs, the disk list and the clock are reached through
 * WindowsTools, while files below the root are accessed directly. Errors that the helpers return
 * become log warnings in the callers, so that later steps still run.
 */
#include "cmd/quorvane-plugin-image/disk_fixups.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <regex>
#include <vector>

#include "cmd/quorvane-plugin-image/ide_merge.h"
#include "internal/base/raii.h"
#include "internal/base/strings.h"

#include "internal/base/byteorder.h"

namespace quorvane::pluginimage {

namespace {

// The size test comes first because the fixed indexes need 512 bytes. With 4096-byte sectors the
// 55 AA mark is still looked for at 510, not at the sector's end.
bool ntfsBoot(std::span<const uint8_t> s) {
  return s.size() >= 512 && std::equal(s.begin() + 3, s.begin() + 11, "NTFS    ") && s[510] == 0x55 && s[511] == 0xAA;
}

// Patches one boot sector at a device offset; false when none is there.
base::Result<bool> patchAt(DiskIO& dev, int64_t at, size_t sector, uint32_t hidden) {
  // Four bytes change, but raw disk access on Windows works in whole sectors, so the full sector
  // is read, edited and written back.
  std::vector<uint8_t> s(sector);
  auto n = dev.ReadAt(s, at);
  if (!n) return base::Fail(n.error());
  // A short read counts as "no boot sector", not as an error, and nothing is written.
  if (*n != s.size() || !ntfsBoot(s)) return false;
  base::PutLe32(s.data() + 0x1C, hidden);
  auto w = dev.WriteAt(s, at);
  if (!w) return base::Fail(w.error());
  return true;
}

}  // namespace

void patchBootRecords(DiskIO& dev, const DiskInfo& point, const LayoutPlan& plan, Output& out) {
  const int sector = plan.disk.LogicalSector > 0 ? plan.disk.LogicalSector : 512;
  for (const auto& p : plan.disk.Partitions) {
    const win::Partition* old = nullptr;
    for (const auto& q : point.disk.Partitions)
      if (q.Number == p.Number) old = &q;
    // Matching is by partition number, not by position in the list. A partition that the saved
    // disk lacks, or that kept its offset, is left alone.
    if (!old || old->Offset == p.Offset) continue;
    // The field counts the sectors in front of the volume: offset 1048576 with 512-byte sectors
    // gives 2048.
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
    // The volume's own sector count places the backup, and it must still fall inside the
    // partition. In a partition of 1000 sectors a count of 999 puts it at index 999, the last one;
    // 1000 would hit whatever follows and is refused. The buffer predates the patch, but the patch
    // does not touch these two fields.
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

// Splits at line feeds, drops carriage returns and trims each line. The rest after the last line
// feed is added too, so empty output gives one empty line; callers skip empty lines themselves.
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

// Folds A to Z only, and only in the searched text, so `what` must be given in lower case.
bool lowerContains(std::string s, std::string_view what) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s.find(what) != std::string::npos;
}

void sleepFor(WindowsTools& tools, std::chrono::milliseconds d) {
  base::Clock& clock = tools.clock ? *tools.clock : base::RealClock();
  (void)clock.Sleep(d);
}

}  // namespace

// Polls up to 30 times with a second between tries, about 29 seconds of waiting. A failed disk
// listing counts as "not there yet", and more partitions than asked for are accepted.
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

// Candidates are R to Y in ascending order. The comparison is exact, so the letters in use are
// expected in upper case.
std::vector<char> freeLetters(WindowsTools& tools) {
  std::vector<char> used = tools.lettersInUse(), out;
  for (char c = 'R'; c <= 'Y'; c++)
    if (std::find(used.begin(), used.end(), c) == used.end()) out.push_back(c);
  return out;
}

// Diskpart takes its commands from a script file, which is removed before the result is checked
// and so on both outcomes. The output is logged first too, which keeps diskpart's own explanation
// when the run fails.
base::Status runDiskpart(WindowsTools& tools, const std::string& script, Output& out) {
  auto file = createTempFile(tools.tempDir(), "quorvane-diskpart-", ".txt", script);
  if (!file) return base::Fail(file.error());
  ToolRun r = tools.run("diskpart.exe", {"/s", *file});
  for (const auto& line : outputLines(r.output)) {
    if (line.empty() || line.starts_with("Microsoft") || line.starts_with("Copyright")) continue;
    out.log("info", "diskpart: " + line);
  }
  removeFileAt(*file);
  if (r.err) return base::Failf("diskpart: " + r.err->Message());
  return base::Ok();
}

// The caller must call the returned function to take the letter away; nothing else does. It holds
// references to `tools` and `out`, so both must outlive it.
base::Result<std::pair<char, std::function<void()>>> letterFor(WindowsTools& tools, int diskNumber, int partition,
                                                               Output& out) {
  auto free = freeLetters(tools);
  if (free.empty()) return base::Failf("no free drive letter");
  const char letter = free.front();
  QV_TRY(runDiskpart(tools, fmt::format("select disk {}\r\nselect partition {}\r\nassign letter={}\r\n", diskNumber,
                                        partition, letter),
                     out));
  const std::string root = std::string(1, letter) + ":\\";
  // Windows may mount the volume a little after diskpart returns. The wait ends after 20 rounds of
  // 500 ms, and the letter is handed back even if the root has not appeared by then.
  for (int attempt = 0; attempt < 20 && !fileExists(root); attempt++) sleepFor(tools, std::chrono::milliseconds(500));
  auto remove = [&tools, &out, letter] {
    (void)runDiskpart(tools, fmt::format("select volume {}\r\nremove letter={}\r\n", letter, letter), out);
  };
  return std::pair<char, std::function<void()>>{letter, remove};
}

bool isWindows(const std::string& root) { return fileExists(root + "Windows\\System32\\config\\SYSTEM"); }

// Edits the registry of the restored Windows, not the running one: its SYSTEM hive is loaded under
// a temporary key, the control set in use is looked up, and the NTDS value is set there.
base::Status markRestoredDC(WindowsTools& tools, const std::string& root, Output& out) {
  const std::string hive = "HKLM\\QUORVANE_RESTORED";
  ToolRun load = tools.run("reg.exe", {"load", hive, root + "Windows\\System32\\config\\SYSTEM"});
  if (load.err) return base::Failf(fmt::format("{}: {}", load.err->Message(), load.output));
  // Declared after the load has succeeded, so each later return unloads the hive. A hive left
  // loaded would keep its file open on the volume.
  base::ScopeExit unload([&] { (void)tools.run("reg.exe", {"unload", hive}); });
  ToolRun q = tools.run("reg.exe", {"query", hive + "\\Select", "/v", "Current"});
  if (q.err) return base::Failf(fmt::format("{}: {}", q.err->Message(), q.output));
  static const std::regex hex("0x([0-9a-fA-F]+)");
  std::smatch m;
  if (!std::regex_search(q.output, m, hex)) return base::Failf("no current control set");
  const std::string digits = m[1].str();
  // At most three hex digits keep the conversion below within the range of int.
  if (digits.size() > 3) return base::Failf("no current control set");
  // The query prints the number in hex, while the key name carries it in decimal with three
  // digits: 0x1 leads to ControlSet001.
  const int set = std::stoi(digits, nullptr, 16);
  ToolRun add = tools.run("reg.exe", {"add", fmt::format("{}\\ControlSet{:03d}\\Services\\NTDS\\Parameters", hive, set),
                                      "/v", "Database restored from backup", "/t", "REG_DWORD", "/d", "1", "/f"});
  if (add.err) return base::Failf(fmt::format("{}: {}", add.err->Message(), add.output));
  out.log("info", "the domain controller starts as restored (non-authoritative)");
  return base::Ok();
}

// Windows notes the recovery partition by its byte offset, which goes stale when the partition
// moves. A missing or unreadable file ends the step silently.
void fixReAgent(const std::string& root, const DiskInfo& point, Output& out, const LayoutPlan& plan) {
  if (plan.unchanged) return;
  const std::string path = root + "Windows\\System32\\Recovery\\ReAgent.xml";
  auto text = readFileAt(path);
  if (!text) return;
  std::map<std::string, std::string> moved;
  for (const auto& old : point.disk.Partitions)
    for (const auto& now : plan.disk.Partitions)
      if (now.Number == old.Number && now.Offset != old.Offset) moved[std::to_string(old.Offset)] = std::to_string(now.Offset);
  static const std::regex entry(R"re((<WinreLocation [^>]*offset=")(\d+)("))re");
  std::string result;
  bool replaced = false;
  auto begin = text->cbegin();
  // The text is rebuilt in one pass, copying what lies between matches unchanged. Replacing
  // offsets one after another could change a value twice, when one partition moves to the offset
  // another one had.
  for (std::sregex_iterator it(text->begin(), text->end(), entry), end; it != end; ++it) {
    const auto& m = *it;
    result.append(begin, m[0].first);
    auto to = moved.find(m[2].str());
    if (to != moved.end()) replaced = true;
    result += m[1].str() + (to != moved.end() ? to->second : m[2].str()) + m[3].str();
    begin = m[0].second;
  }
  result.append(begin, text->cend());
  if (!replaced) return;
  if (writeFileAt(path, result, 0644)) out.log("info", "the recovery environment's entry follows its partition");
}

// Returns how many driver lines report success. The output is logged before the error check, so a
// failed run leaves its messages in the log.
base::Result<int> addDrivers(WindowsTools& tools, const std::string& root, const std::string& folder, Output& out) {
  out.log("info", "adding the drivers of " + folder + " to " + root + "Windows");
  // Without /ForceUnsigned: a driver package Windows cannot trust is not
  // slipped into the restored system behind its back.
  ToolRun r = tools.run("dism.exe", {"/Image:" + root, "/Add-Driver", "/Driver:" + folder, "/Recurse"});
  int added = 0;
  for (const auto& line : outputLines(r.output)) {
    // Lines with a percent sign are progress bars and would flood the log.
    if (line.empty() || line.find('%') != std::string::npos) continue;
    out.log("info", "dism: " + line);
    // A driver counts when its line names an .inf file and holds the English or German word for
    // success.
    if (line.find(".inf") != std::string::npos && (lowerContains(line, "success") || line.find("erfolgreich") != std::string::npos))
      added++;
  }
  if (r.err) return base::Fail(*r.err);
  return added;
}

// Takes the last word of the name as a number: a name ending in "2600" gives true, one ending in
// "19045" false. An empty name, or a last word that is not wholly a number, gives false.
bool oldWindows(std::string_view os) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto end = os.find_last_not_of(kSpace);
  if (end == std::string_view::npos) return false;
  os = os.substr(0, end + 1);
  auto sp = os.find_last_of(kSpace);
  std::string_view last = sp == std::string_view::npos ? os : os.substr(sp + 1);
  // from_chars accepts no leading plus sign.
  if (last.starts_with('+')) last.remove_prefix(1);
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(last.data(), last.data() + last.size(), n);
  if (ec != std::errc() || ptr != last.data() + last.size()) return false;
  return n < 6000;
}

// Runs the fix-ups with the real system tools; finishWith takes them as an argument so that others
// can be put in their place.
OrderedJson finish(int diskNumber, const DiskInfo& point, const std::string& drivers, Output& out,
                   const LayoutPlan& plan, const PointDescription& info) {
  WindowsTools tools = systemTools();
  return finishWith(tools, diskNumber, point, drivers, out, plan, info);
}

// The order matters: partitions must be visible before diskpart can select them, and each letter
// is released only after the work below its root is done.
OrderedJson finishWith(WindowsTools& tools, int diskNumber, const DiskInfo& point, const std::string& drivers,
                       Output& out, const LayoutPlan& plan, const PointDescription& info) {
  OrderedJson keys = OrderedJson::object();
  if (!waitForPartitions(tools, diskNumber, plan.disk.Partitions.size())) {
    out.log("warn", "Windows does not show the partitions yet; nothing done on them");
    return keys;
  }
  // The partition already has its new length in the plan; this stretches the file system inside it
  // to match.
  if (plan.grew()) {
    auto s = runDiskpart(tools, fmt::format("select disk {}\r\nselect partition {}\r\nextend filesystem\r\n", diskNumber,
                                            plan.grownNumber),
                         out);
    if (!s) out.log("warn", "the file system could not be grown: " + s.error().Message());
  }
  // The largest NTFS partition of the saved disk is where Windows lives.
  int largestNTFS = -1;
  // Starting at -1 lets even a zero length count. Among equal lengths the first partition wins,
  // and the saved lengths decide, not the planned ones.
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
    // A letter is assigned only where there is work: files to remove, or the partition expected to
    // hold Windows.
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
          // A file that is already missing is neither counted nor warned about.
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
      // Set whenever Windows was found, even if some of the steps above ended in a warning.
      keys["windows"] = root;
    }
    letter->second();
  }
  return keys;
}

}  // namespace quorvane::pluginimage
