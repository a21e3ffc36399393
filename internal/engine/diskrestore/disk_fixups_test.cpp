// The fix-ups with the Windows tools replaced by a script that records
// their runs: a drive letter is a folder of this machine.
#include "internal/engine/diskrestore/disk_fixups.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/base/winpath.h"
#include "internal/engine/diskrestore/ide_merge.h"
#include "internal/engine/protocol/captured_test.h"
#include "internal/image/win/standin/testmachine.h"

using namespace quorvane::protocol;
using namespace quorvane::snapsource;
using quorvane::base::OrderedJson;


namespace quorvane::diskrestore {
namespace {

namespace st = standin::testing;
// Offsets and lengths below are written as whole multiples of this, so 300 * MiB stands in a file
// as 314572800 and 1100 * MiB as 1153433600.
constexpr int64_t MiB = 1 << 20;

// Tools that run nothing: diskpart's "assign" maps the letter to the
// partition's folder, every run is recorded with the script it was given.
struct FakeTools {
  // The partition folders, the tools' temporary scripts and the tests' bait files share this one
  // folder, so a path that climbs out of a partition lands beside its neighbours.
  std::string dir = st::TempFolder("qv-fixups-");
  std::map<int, std::string> partitionFolders;
  std::vector<char> inUse = {'C', 'D'};
  // A diskpart run is kept as the text of its script, not its command line, because the script's
  // file name differs from run to run.
  std::vector<std::string> runs;
  std::map<std::string, std::string> answers;  // by tool and first argument
  // How many partitions the faked disk 1 shows; a number below the plan's makes the fix-ups see a
  // disk that is not ready.
  int partitions = 3;
  WindowsTools tools;
  base::FakeClock clock;

  // The functions set here capture this, so a FakeTools has to stay where it was built: in a copy
  // they would still work on the first object.
  FakeTools() {
    clock.SetAutoAdvance(true);
    tools.clock = &clock;
    tools.tempDir = [this] { return dir; };
    tools.lettersInUse = [this] { return inUse; };
    // Reports a single disk with number 1, so tests pass 1 as the disk number. Its partitions are
    // default values and just their count carries meaning.
    tools.disks = [this]() -> base::Result<std::vector<win::Disk>> {
      win::Disk d;
      d.Number = 1;
      d.Partitions.resize(static_cast<size_t>(partitions));
      return std::vector<win::Disk>{d};
    };
    tools.run = [this](std::string_view exe, const std::vector<std::string>& args) -> ToolRun {
      std::string line(exe);
      for (auto& a : args) line += " " + a;
      if (exe == "diskpart.exe") {
        // The script has to be read during the run, since the caller deletes it afterwards.
        std::string script = *base::ReadFile(args[1]);
        EXPECT_TRUE(std::filesystem::path(args[1]).filename().string().starts_with("quorvane-diskpart-"));
        line = "diskpart " + script;
        auto at = script.find("assign letter=");
        // For "select partition 3" and "assign letter=T" this maps T: to the folder of partition
        // 3. The 17 and 14 are the lengths of the two search texts, and stoi stops at the carriage
        // return behind the number.
        if (at != std::string::npos) {
          int part = std::stoi(script.substr(script.find("select partition ") + 17));
          char l = script[at + 14];
          base::winpath::MapRoot(std::string(1, l) + ":", partitionFolders[part]);
          // The letter stays in the list even after a "remove letter" script, so the next
          // partition is offered a further one: S for the first, then T.
          inUse.push_back(l);
        }
        runs.push_back(line);
        // The empty second field reports a run without an error. The banner gives the caller
        // several lines to go through before the one the first test looks for in the log.
        return {"Microsoft DiskPart version 10\r\nCopyright (C) Microsoft\r\n\r\nDiskPart did it.\r\n", std::nullopt};
      }
      runs.push_back(line);
      // The key is the tool and its first argument alone. One "reg.exe query" answer therefore
      // serves any query, while the DISM key holds the drive letter and matches only if Windows
      // was given T. A run without an answer succeeds with empty output.
      auto it = answers.find(std::string(exe) + " " + (args.empty() ? "" : args[0]));
      return {it == answers.end() ? "" : it->second, std::nullopt};
    };
  }
  // Has to be called before a letter is assigned to the partition; otherwise the letter is mapped
  // to an empty path.
  std::string folder(int part) {
    std::string f = dir + "/p" + std::to_string(part);
    EXPECT_TRUE(base::MkdirAll(f));
    partitionFolders[part] = f;
    return f;
  }
};

// A failed ASSERT_TRUE leaves just this helper, so the calling test goes on without the file and
// fails at a later check.
void put(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ASSERT_TRUE(base::WriteFileAtomic(path, text, 0644));
}

// An empty fs leaves Vol unset, which gives a partition without a volume.
win::Partition part(int n, int64_t off, int64_t len, std::string fs) {
  win::Partition p;
  p.Number = n;
  p.Offset = off;
  p.Length = len;
  if (!fs.empty()) p.Vol = win::Volume{"\\\\?\\Volume{x}\\", {}, fs, ""};
  return p;
}

TEST(Fixups, GrowsGivesLettersRemovesExclusionsAndPreparesWindows) {
  FakeTools f;
  f.partitions = 4;
  // With R taken, the first letter handed out is S, which the expected scripts below rely on.
  f.inUse.push_back('R');
  std::string data = f.folder(2), win = f.folder(3);
  // Partition 2: exclusions only. One goes through a link out of the volume.
  put(data + "/cache/big.tmp", "x");
  // The link leads to the parent of the partition's folder, so "outside\victim.txt" would reach
  // victim.txt there if the removal followed links.
  std::filesystem::create_symlink(f.dir, data + "/outside");
  put(f.dir + "/victim.txt", "must stay");
  // Partition 3: Windows with a recovery entry and an exclusion.
  put(win + "/Windows/System32/config/SYSTEM", "hive");
  put(win + "/pagefile.sys", "x");
  // The first entry holds the saved offset of partition 4, which the plan moves, and must be
  // rewritten. The second holds 12345, where no partition begins, and must stay.
  put(win + "/Windows/System32/Recovery/ReAgent.xml",
      "<WindowsRE><WinreLocation path=\"\\Recovery\" id=\"0\" offset=\"" + std::to_string(300 * MiB) +
          "\" guid=\"{1}\"></WinreLocation><WinreLocation offset=\"12345\" x=\"y\"></WinreLocation></WindowsRE>");

  DiskInfo point;
  point.disk.Partitions = {part(1, MiB, 99 * MiB, "FAT32"), part(2, 100 * MiB, 100 * MiB, "NTFS"),
                           part(3, 200 * MiB, 100 * MiB, "NTFS"), part(4, 300 * MiB, 50 * MiB, "NTFS")};
  point.disk.Partitions[2].Length = 100 * MiB + 1;  // the largest NTFS partition
  // Streams are keyed by partition number, while Partitions is indexed from zero: streams[3] and
  // Partitions[2] belong to the same partition.
  point.streams[2].stream = "d0.p2";
  // Just the first name may be deleted. The second passes through the link, the third does not
  // exist, and the fourth climbs into the folder of partition 3.
  point.streams[2].excluded = {"cache\\big.tmp", "outside\\victim.txt", "gone.txt", "..\\p3\\pagefile.sys"};
  point.streams[3].stream = "d0.p3";
  point.streams[3].excluded = {"pagefile.sys"};
  // The plan is filled by hand, not by planLayout: partition 3 grows to 900 MiB and so reaches
  // from 200 to 1100 MiB, where partition 4 now begins. An oldLength above 0 is what makes grew()
  // true.
  LayoutPlan plan;
  plan.disk = point.disk;
  plan.unchanged = false;
  plan.oldLength = 100 * MiB + 1;
  plan.grownNumber = 3;
  plan.grownIndex = 2;
  plan.disk.Partitions[2].Length = 900 * MiB;
  plan.disk.Partitions[3].Offset = 1100 * MiB;
  PointDescription info;
  info.os = "Windows 10 Pro 19045";
  info.domainController = true;
  // The value 0x2 decides the key written later: ControlSet002, not the first set.
  f.answers["reg.exe query"] = "\r\nHKEY_LOCAL_MACHINE\\QUORVANE_RESTORED\\Select\r\n    Current    REG_DWORD    0x2\r\n";
  // One driver line is English and one German, and both have to be counted, so the count cannot
  // rest on the wording of either language. The closing success line must not be counted as a
  // third driver.
  f.answers["dism.exe /Image:T:\\"] =
      "Deployment Image Servicing and Management tool\r\n[==========100.0%==========]\r\n"
      "Installing 1 of 2 - C:\\drv\\a.inf: The driver package was successfully installed.\r\n"
      "Installiere 2 von 2 - C:\\drv\\b.inf: Das Treiberpaket wurde erfolgreich installiert.\r\n"
      "The operation completed successfully.\r\n";

  Captured l;
  OrderedJson keys = finishWith(f.tools, 1, point, "C:\\drv", l.out, plan, info);

  // The file system is extended before any letter is given, and by the partition's number 3, not
  // its index 2.
  EXPECT_EQ(f.runs.at(0), "diskpart select disk 1\r\nselect partition 3\r\nextend filesystem\r\n");
  EXPECT_EQ(f.runs.at(1), "diskpart select disk 1\r\nselect partition 2\r\nassign letter=S\r\n");
  // Partition 2 gives its letter back before partition 3 gets one, so at most one temporary letter
  // exists at a time.
  EXPECT_EQ(f.runs.at(2), "diskpart select volume S\r\nremove letter=S\r\n");
  EXPECT_EQ(f.runs.at(3), "diskpart select disk 1\r\nselect partition 3\r\nassign letter=T\r\n");
  // The order matters: the hive is unloaded before the letter goes, because a loaded hive keeps
  // its file in use, and DISM needs T: while it works on the image. The letter is therefore
  // removed last.
  std::vector<std::string> rest(f.runs.begin() + 4, f.runs.end());
  EXPECT_EQ(rest, (std::vector<std::string>{
                      "reg.exe load HKLM\\QUORVANE_RESTORED T:\\Windows\\System32\\config\\SYSTEM",
                      "reg.exe query HKLM\\QUORVANE_RESTORED\\Select /v Current",
                      "reg.exe add HKLM\\QUORVANE_RESTORED\\ControlSet002\\Services\\NTDS\\Parameters /v Database "
                      "restored from backup /t REG_DWORD /d 1 /f",
                      "reg.exe unload HKLM\\QUORVANE_RESTORED",
                      "dism.exe /Image:T:\\ /Add-Driver /Driver:C:\\drv /Recurse",
                      "diskpart select volume T\r\nremove letter=T\r\n",
                  }));

  EXPECT_FALSE(base::PathExists(data + "/cache/big.tmp"));
  EXPECT_TRUE(base::PathExists(f.dir + "/victim.txt")) << "no link is followed";
  EXPECT_TRUE(base::PathExists(win + "/pagefile.sys") == false);
  EXPECT_EQ(keys["removed_files"], 1) << "the Windows partition has the higher offset and wins";
  EXPECT_EQ(keys["domain_controller"], "marked non-authoritative");
  EXPECT_EQ(keys["drivers_added"], 2);
  EXPECT_EQ(keys["windows"], "T:\\");
  // Build 19045 is not below 6000, so the step for old Windows does not run and leaves no key.
  EXPECT_FALSE(keys.contains("merge_ide"));
  std::string reagent = *base::ReadFile(win + "/Windows/System32/Recovery/ReAgent.xml");
  // The search text spans the neighbouring attributes, which shows that nothing but the number
  // changed, from 314572800 to 1153433600.
  EXPECT_NE(reagent.find("path=\"\\Recovery\" id=\"0\" offset=\"" + std::to_string(1100 * MiB) + "\" guid=\"{1}\""),
            std::string::npos)
      << reagent;
  EXPECT_NE(reagent.find("offset=\"12345\" x=\"y\""), std::string::npos);
  auto info_ = l.Logs("info");
  EXPECT_NE(std::find(info_.begin(), info_.end(), "diskpart: DiskPart did it."), info_.end());
  // The count of 1 is what shows that "..\p3\pagefile.sys" was refused on S. The missing file
  // itself proves nothing, since partition 3's own list names it too.
  EXPECT_NE(std::find(info_.begin(), info_.end(), "removed 1 files that were not saved from S:\\"), info_.end());
  EXPECT_EQ(std::count_if(info_.begin(), info_.end(), [](auto& s) { return s.starts_with("dism: "); }), 4)
      << "every line but the progress bar";
  // Every temporary script is gone.
  for (auto& e : std::filesystem::directory_iterator(f.dir))
    EXPECT_FALSE(e.path().filename().string().starts_with("quorvane-diskpart-")) << e.path();
}

// What the restored volume holds decides the recovery entry's and the
// registry tool's texts: long runs inside them are read as any other, and
// a file far too large for a recovery entry is left alone.
TEST(Fixups, LongTextsFromTheRestoredVolumeAreScannedNotRecursedInto) {
  FakeTools f;
  std::string win = f.folder(3);
  // No finishWith runs here to assign a letter, so the test maps T: itself.
  base::winpath::MapRoot("T:", win);
  const std::string reagent = win + "/Windows/System32/Recovery/ReAgent.xml";
  DiskInfo point;
  point.disk.Partitions = {part(3, 200 * MiB, 100 * MiB, "NTFS"), part(4, 300 * MiB, 50 * MiB, "NTFS")};
  LayoutPlan plan;
  plan.disk = point.disk;
  plan.unchanged = false;
  plan.disk.Partitions[1].Offset = 1100 * MiB;
  const std::string old = std::to_string(300 * MiB), now = std::to_string(1100 * MiB);
  // A matcher that took a stack frame for each character could run out of stack on a run of this
  // length.
  const std::string filler(300000, 'a');
  // An empty want means that the file must keep its text unchanged.
  struct Case {
    std::string name, text, want;
  };
  // In the second case both offsets match the saved place, yet just the last one is rewritten. In
  // the third, the first element ends before an offset appears, so the x element's value must stay
  // although the number matches.
  const std::vector<Case> cases = {
      {"a long attribute before the offset",
       "<WinreLocation path=\"" + filler + "\" offset=\"" + old + "\"/>",
       "<WinreLocation path=\"" + filler + "\" offset=\"" + now + "\"/>"},
      {"the last offset of the element counts", "<WinreLocation offset=\"" + old + "\" offset=\"" + old + "\">",
       "<WinreLocation offset=\"" + old + "\" offset=\"" + now + "\">"},
      {"an offset behind the element's end does not",
       "<WinreLocation id=\"1\"><x offset=\"" + old + "\"/><WinreLocation  offset=\"" + old + "\">",
       "<WinreLocation id=\"1\"><x offset=\"" + old + "\"/><WinreLocation  offset=\"" + now + "\">"},
      {"digits without their quote", "<WinreLocation offset=\"" + old + filler + " offset=\"" + old + "\">",
       "<WinreLocation offset=\"" + old + filler + " offset=\"" + now + "\">"},
      {"many elements that never close", std::string(20000, '<') + [] {
         // Each piece has 15 characters, so 300,000 follow the row of brackets without one closing
         // bracket. Searching to the end of the text anew from each element would pass over some 3
         // billion characters.
         std::string s;
         for (int i = 0; i < 20000; i++) s += "<WinreLocation ";
         return s;
       }(), ""},
      {"a file larger than any recovery entry",
       "<WinreLocation offset=\"" + old + "\"/>" + std::string(2 << 20, ' '), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, because fixReAgent changes the file in place.
    put(reagent, c.text);
    Captured l;
    fixReAgent("T:\\", point, l.out, plan);
    const std::string want = c.want.empty() ? c.text : c.want;
    // Comparing inside EXPECT_TRUE keeps a failure from printing both texts, which run to 2 MiB;
    // the trace names the case.
    EXPECT_TRUE(*base::ReadFile(reagent) == want);
  }

  // The current control set's number from a value that runs on and on.
  f.answers["reg.exe query"] = "    Current    REG_SZ    0x" + std::string(300000, 'f') + "\r\n";
  // The faked reg.exe never opens this file, so its text need not be a hive.
  put(win + "/Windows/System32/config/SYSTEM", "hive");
  Captured l;
  auto dc = markRestoredDC(f.tools, "T:\\", l.out);
  ASSERT_FALSE(dc);
  EXPECT_EQ(dc.error().Message(), "no current control set");
  // The hive is unloaded on the error path as well; one left loaded would keep the file on the
  // restored volume in use.
  EXPECT_EQ(f.runs.back(), "reg.exe unload HKLM\\QUORVANE_RESTORED");
  // The first "0x" has no digit and "0xg" no valid one, so both are passed over. 0x1f is 31, and
  // the key name takes it in decimal with three digits: ControlSet031.
  f.answers["reg.exe query"] = "0x 0xg Current REG_DWORD 0x1f\r\n";
  ASSERT_TRUE(markRestoredDC(f.tools, "T:\\", l.out));
  EXPECT_NE(std::find(f.runs.begin(), f.runs.end(),
                      "reg.exe add HKLM\\QUORVANE_RESTORED\\ControlSet031\\Services\\NTDS\\Parameters /v Database "
                      "restored from backup /t REG_DWORD /d 1 /f"),
            f.runs.end());
  // The mapping belongs to no object of this test, so it would outlast it and point later tests of
  // the process at this folder.
  base::winpath::UnmapRoot("T:");
}

TEST(Fixups, NoPartitionsOrNoLettersOnlyWarn) {
  FakeTools f;
  // One partition is shown where the plan has two, so the wait must give up: a single warning, an
  // empty result and no tool started.
  f.partitions = 1;
  DiskInfo point;
  point.disk.Partitions = {part(1, MiB, 99 * MiB, "NTFS"), part(2, 100 * MiB, 100 * MiB, "NTFS")};
  LayoutPlan plan;
  plan.disk = point.disk;
  Captured l;
  EXPECT_EQ(finishWith(f.tools, 1, point, "", l.out, plan, {}), OrderedJson::object());
  EXPECT_EQ(l.Logs("warn"), std::vector<std::string>{"Windows does not show the partitions yet; nothing done on them"});
  EXPECT_TRUE(f.runs.empty());

  FakeTools g;
  g.partitions = 2;
  // Z and the letters before R are free in this list and still none is given: temporary letters
  // come from R to Y. Without a letter the partition is skipped with a warning and the result
  // stays empty.
  g.inUse = {'R', 'S', 'T', 'U', 'V', 'W', 'X', 'Y'};
  Captured l2;
  EXPECT_EQ(finishWith(g.tools, 1, point, "", l2.out, plan, {}), OrderedJson::object());
  EXPECT_EQ(l2.Logs("warn"), std::vector<std::string>{"partition 2 gets no letter: no free drive letter"});
}

TEST(Fixups, OldWindowsByTheLastWordOfItsName) {
  struct Case {
    std::string os;
    bool old;
  };
  // The limit itself, 6000, is no longer old, while 2600 and 3790 are. Tabs and trailing blanks
  // separate words too. A last word such as 26x0, or one too large for a 64-bit signed integer,
  // counts as not old instead of being cut to a smaller number.
  for (const auto& c : std::vector<Case>{{"Microsoft Windows XP Professional 2600", true},
                                         {"Windows 10 Pro 19045", false},
                                         {"windows", false},
                                         {"Windows Server 2003 3790", true},
                                         {"Windows Vista 6000", false},
                                         {"Windows XP\t2600", true},
                                         {"Windows XP  2600  ", true},
                                         {"Windows XP 26x0", false},
                                         {"Windows 99999999999999999999", false},
                                         {" \t", false},
                                         {"", false}}) {
    EXPECT_EQ(oldWindows(c.os), c.old) << c.os;
  }
}

TEST(MergeIDE, WritesEveryControlSetThroughTheRegistryTool) {
  FakeTools f;
  std::string root = f.folder(1);
  base::winpath::MapRoot("R:", root);
  put(root + "/WINDOWS/system32/config/system", "hive");
  for (auto d : {"atapi.sys", "intelide.sys", "pciide.sys"}) put(root + "/WINDOWS/system32/drivers/" + d, "x");
  // pciidex.sys is missing: sp2.cab first, then sp1.cab, then driver.cab.
  for (auto c : {"driver.cab", "sp1.cab", "sp2.cab"}) put(root + "/WINDOWS/Driver Cache/i386/" + c, "cab");
  std::string imported;
  // This has to be a copy: the function assigned next calls it, and through f.tools.run it would
  // call itself without end.
  auto run = f.tools.run;
  f.tools.run = [&](std::string_view exe, const std::vector<std::string>& args) -> ToolRun {
    // Just sp1.cab delivers the driver. The faked expand.exe reports no error for sp2.cab either,
    // so success can be told only by whether the file is there afterwards.
    if (exe == "expand.exe" && args[0].ends_with("sp1.cab")) put(root + "/WINDOWS/system32/drivers/pciidex.sys", "x");
    // Read while the import runs, since the registry file is deleted once it is done.
    if (exe == "reg.exe" && args[0] == "import") imported = *base::ReadFile(args[1]);
    return run(exe, args);
  };
  // Of the four keys listed, two are control sets. The hive's root and Select must be left out,
  // and the lower-case controlset002 must be found.
  f.answers["reg.exe query"] =
      "\r\nHKEY_LOCAL_MACHINE\\QUORVANE_XP\r\nHKEY_LOCAL_MACHINE\\QUORVANE_XP\\ControlSet001\r\n"
      "HKEY_LOCAL_MACHINE\\QUORVANE_XP\\controlset002\r\nHKEY_LOCAL_MACHINE\\QUORVANE_XP\\Select\r\n";
  Captured l;
  ASSERT_TRUE(mergeIDE(f.tools, "R:\\", l.out));
  std::vector<std::string> expands;
  for (auto& r : f.runs)
    if (r.starts_with("expand.exe")) expands.push_back(r);
  // Two runs and not three: once sp1.cab has brought the file, driver.cab is not opened.
  ASSERT_EQ(expands.size(), 2u);
  EXPECT_NE(expands[0].find("sp2.cab -F:pciidex.sys R:\\WINDOWS\\system32\\drivers\\"), std::string::npos) << expands[0];
  EXPECT_NE(expands[1].find("sp1.cab"), std::string::npos);
  EXPECT_EQ(f.runs.back(), "reg.exe unload HKLM\\QUORVANE_XP");
  ASSERT_GT(imported.size(), 2u);
  EXPECT_EQ(imported.substr(0, 2), "\xFF\xFE");
  // Built with the same writer as the code under test, so this checks the header, the order of the
  // sets and the kept spelling of their names. The entries themselves are checked in the next
  // test.
  std::string want = "Windows Registry Editor Version 5.00\r\n\r\n";
  writeMergeIDE(want, "HKEY_LOCAL_MACHINE\\QUORVANE_XP\\ControlSet001");
  writeMergeIDE(want, "HKEY_LOCAL_MACHINE\\QUORVANE_XP\\controlset002");
  EXPECT_EQ(imported, utf16LE(want));
  auto infos = l.Logs("info");
  EXPECT_EQ(infos.back(), "Windows XP knows the usual IDE controllers now (2 control sets)");
  EXPECT_NE(std::find(infos.begin(), infos.end(), "pciidex.sys taken from the cabinet of the restored Windows"), infos.end());
  for (auto& e : std::filesystem::directory_iterator(f.dir))
    EXPECT_FALSE(e.path().filename().string().ends_with(".reg")) << "the registry file is deleted";

  // A hive with Select alone has nothing to write to. That is an error, and the hive still has to
  // be unloaded.
  f.answers["reg.exe query"] = "HKEY_LOCAL_MACHINE\\QUORVANE_XP\\Select\r\n";
  Captured l2;
  auto r = mergeIDE(f.tools, "R:\\", l2.out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "the hive has no control set");
  EXPECT_EQ(f.runs.back(), "reg.exe unload HKLM\\QUORVANE_XP");
}

TEST(MergeIDE, RegistryTextOfOneControlSet) {
  std::string t;
  writeMergeIDE(t, "CS");
  size_t devices = 0, services = 0;
  // The at++ steps past the start of the heading just found; without it find would return the same
  // place for ever.
  for (size_t at = 0; (at = t.find("[CS\\Control\\CriticalDeviceDatabase\\", at)) != std::string::npos; at++) devices++;
  for (size_t at = 0; (at = t.find("[CS\\Services\\", at)) != std::string::npos; at++) services++;
  EXPECT_EQ(devices, 45u);
  EXPECT_EQ(services, 3u);
  EXPECT_NE(t.find("[CS\\Control\\CriticalDeviceDatabase\\pci#ven_8086&dev_3a26]\r\n"
                   "\"ClassGUID\"=\"{4D36E96A-E325-11CE-BFC1-08002BE10318}\"\r\n\"Service\"=\"intelide\"\r\n\r\n"),
            std::string::npos);
  EXPECT_NE(t.find("[CS\\Services\\atapi]\r\n\"Type\"=dword:00000001\r\n\"Start\"=dword:00000000\r\n"
                   "\"ErrorControl\"=dword:00000001\r\n\"Group\"=\"SCSI miniport\"\r\n\"ImagePath\"=hex(2):73,00,79,00,73,00,74,00"),
            std::string::npos);
  // The path has 26 characters; with the closing zero that makes 27 UTF-16 units or 54 bytes, so
  // 53 commas. The last two pairs, 00,00, are that closing zero.
  std::string hex = regExpandHex("system32\\DRIVERS\\atapi.sys");
  EXPECT_EQ(std::count(hex.begin(), hex.end(), ',') + 1, 54);
  EXPECT_TRUE(hex.starts_with("73,00,79,00,73,00,74,00"));
  EXPECT_TRUE(hex.ends_with("73,00,00,00"));
  // The two UTF-8 bytes of the second letter become the single unit E4 00 behind the byte order
  // mark. The length 6 is given because the text holds zero bytes, at which a plain literal would
  // end.
  EXPECT_EQ(utf16LE("Aä"), std::string("\xFF\xFE\x41\x00\xE4\x00", 6));
}

// The registry layer of this machine on a real hive file: every control
// set gets the entries, and the hive's other keys stay.
TEST(MergeIDE, RealHiveGetsTheKeysInEveryControlSet) {
  std::string dir = st::TempFolder("qv-hive-");
  std::string root = dir + "/xp";
  std::string hive = root + "/WINDOWS/system32/config/system";
  std::filesystem::create_directories(root + "/WINDOWS/system32/config");
  // The four drivers are in place, so no cabinet has to be unpacked and the test is about the
  // registry alone.
  for (auto d : {"atapi.sys", "intelide.sys", "pciide.sys", "pciidex.sys"}) put(root + "/WINDOWS/system32/drivers/" + d, "x");
  st::Run({"python3", std::string(QUORVANE_SOURCE_DIR) + "/internal/engine/diskrestore/testdata/make_hive.py", hive});
  // Gives the hive two control sets and a value of its own, Keep, under a service key that the
  // merge writes to as well.
  put(dir + "/base.reg",
      "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\X\\ControlSet001]\n\n"
      "[HKEY_LOCAL_MACHINE\\X\\ControlSet001\\Services]\n\n[HKEY_LOCAL_MACHINE\\X\\ControlSet001\\Services\\atapi]\n"
      "\"Keep\"=\"me\"\n\n[HKEY_LOCAL_MACHINE\\X\\ControlSet002]\n\n[HKEY_LOCAL_MACHINE\\X\\Select]\n\"Current\"=dword:00000001\n");
  st::Run({"hivexregedit", "--merge", "--prefix", "HKEY_LOCAL_MACHINE\\X", hive, dir + "/base.reg"});
  base::winpath::MapRoot("Q:", root);
  // The real runner instead of FakeTools: the registry commands act on the hive file, and the
  // checks read it back with hivexget.
  WindowsTools tools = systemTools();
  Captured l;
  auto r = mergeIDE(tools, "Q:\\", l.out);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(l.Logs("info").back(), "Windows XP knows the usual IDE controllers now (2 control sets)");
  for (std::string cs : {"ControlSet001", "ControlSet002"}) {
    SCOPED_TRACE(cs);
    auto get = [&](const std::string& key, const std::string& value) {
      return std::string(base::TrimSpace(st::Run({"hivexget", hive, "\\" + cs + "\\" + key, value})));
    };
    EXPECT_EQ(get("Control\\CriticalDeviceDatabase\\pci#ven_8086&dev_3a26", "Service"), "intelide");
    EXPECT_EQ(get("Control\\CriticalDeviceDatabase\\gendisk", "ClassGUID"), "{4D36E967-E325-11CE-BFC1-08002BE10318}");
    EXPECT_EQ(get("Services\\pciide", "Group"), "System Bus Extender");
    EXPECT_FALSE(get("Services\\atapi", "ImagePath").empty());
  }
  // The merge adds values to the existing atapi key and must not replace the key, or this value
  // would be lost.
  EXPECT_EQ(std::string(base::TrimSpace(st::Run({"hivexget", hive, "\\ControlSet001\\Services\\atapi", "Keep"}))), "me");

  // The domain controller's mark goes into the current control set.
  // Names are found without regard to case, as on Windows.
  Captured l2;
  // Select holds Current = 1 from base.reg, so the mark is expected under ControlSet001.
  auto dc = markRestoredDC(tools, "Q:\\", l2.out);
  ASSERT_TRUE(dc) << dc.error().Message();
  EXPECT_EQ(std::string(base::TrimSpace(st::Run({"hivexget", hive, "\\ControlSet001\\Services\\NTDS\\Parameters",
                                                 "Database restored from backup"}))),
            "1");
  base::winpath::UnmapRoot("Q:");
}

}  // namespace
}  // namespace quorvane::diskrestore
