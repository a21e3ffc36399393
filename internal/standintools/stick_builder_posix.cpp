// powershell.exe as the start-medium builder starts it ("-Command" with the
// script's call, or the discard of a mounted image after a cancel). It runs
// the builder's script, which it first checks to be the built-in one byte
// for byte, by carrying out the script's steps on the machine description's
// disks and printing what the script prints: the Windows kit is a folder of
// drive C:, DISM mounts and commits the WinPE image with wimlib and records
// its other steps, diskpart's commands become sfdisk and mkfs.fat on the
// stick's image, the new volume is reached through its drive letter, and
// bootsect is recorded. Every tool step is recorded in "recorded/" beside
// the machine description.
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/base/winpath.h"
#include "internal/image/win/disk.h"
#include "internal/image/win/standin/machine.h"
#include "internal/stickmedia/builder.h"
#include "internal/standintools/tools.h"
#include "internal/stickmedia/sticks.h"

namespace {

namespace fs = std::filesystem;
namespace sm = quorvane::stickmedia;
namespace wp = quorvane::base::winpath;
using quorvane::base::TrimSpace;

// Absolute paths, so the tools start without a search through PATH; a host that keeps one
// elsewhere fails at the step that needs it.
constexpr const char* kWimlib = "/usr/bin/wimlib-imagex";
constexpr const char* kSfdisk = "/usr/sbin/sfdisk";
constexpr const char* kMkfsFat = "/usr/sbin/mkfs.fat";

// A thrown message of the script: printed, and PowerShell ends with 1.
struct Thrown {
  std::string message;
};

// Turns a Windows path into its place on this machine. A path that starts with "/" is taken as
// already local, so the DISM arguments may mix both kinds. A path that cannot be mapped ends the
// script like one of its own errors.
std::string local(const std::string& path) {
  if (path.starts_with("/")) return path;
  auto l = wp::ToLocal(path);
  if (!l) throw Thrown{l.error().Message()};
  return *l;
}

// Recording is best effort: without a machine description or a writable folder the line is dropped
// and the step goes on. Files are opened for appending, so the lines of several runs add up, one
// file per tool.
void record(std::string_view tool, std::string_view line) {
  auto m = quorvane::standin::machine::Load();
  if (!m || m->file.empty()) return;
  std::string folder = m->file.substr(0, m->file.rfind('/')) + "/recorded";
  if (!quorvane::base::MkdirAll(folder)) return;
  std::ofstream f(folder + "/" + std::string(tool) + ".txt", std::ios::app);
  f << line << "\n";
}

// Flushed line by line, so that whoever reads the output through a pipe sees each step as it
// starts and not at the end.
void say(std::string_view line) {
  std::cout << line << "\n";
  std::cout.flush();
}

// code stays -1 when the process could not be run at all, and out then holds the reason. Otherwise
// out is standard output followed by standard error, so a failing tool's message is in it either
// way.
struct Ran {
  int code = -1;
  std::string out;
};
// The arguments go over as a list, with no shell between, so blanks and quotes in paths need no
// escaping.
Ran run(const std::vector<std::string>& argv) {
  quorvane::base::ProcessOptions o;
  o.in = quorvane::base::Stdio::Null;
  auto r = quorvane::base::RunProcess(argv, {}, o);
  if (!r) return {-1, r.error().Message()};
  return {r->exitCode, r->out + r->err};
}

// The words of a command text: single-quoted ones with '' for a quote,
// others up to the next blank.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == ' ') {
      i++;
      continue;
    }
    // A word is stored even when it is empty: '' as a value yields "", which keeps the name and
    // value pairs in params() in step.
    std::string w;
    if (s[i] == '\'') {
      i++;
      for (;;) {
        if (i >= s.size()) throw Thrown{"Die Zeichenfolge hat kein Abschlusszeichen: '."};
        // The doubled quote must be tested before the single one, or the first half of '' would
        // end the word. 'it''s' gives it's.
        if (s[i] == '\'' && i + 1 < s.size() && s[i + 1] == '\'') {
          w.push_back('\'');
          i += 2;
        } else if (s[i] == '\'') {
          i++;
          break;
        } else {
          w.push_back(s[i++]);
        }
      }
    } else {
      while (i < s.size() && s[i] != ' ') w.push_back(s[i++]);
    }
    out.push_back(std::move(w));
  }
  return out;
}

// -1 marks a number that was not given; params() rejects it. An empty string stands for a
// parameter left out or passed as ''.
struct Params {
  int disk = -1;
  std::string serial, recovery, work, plugin, server, drivers, vhdx;
  int64_t size = -1;
};

Params params(const std::vector<std::string>& w) {
  Params p;
  // w[0] is the script's path, so the pairs begin at 1. A name given twice keeps its last value,
  // and an unknown name is an error.
  for (size_t i = 1; i + 1 < w.size(); i += 2) {
    const std::string &name = w[i], &v = w[i + 1];
    auto number = [&]() -> int64_t {
      // Digits alone, so no sign gets through, and at most 18 of them: the largest,
      // 999999999999999999, still fits into int64_t, so stoll cannot overflow.
      if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos)
        throw Thrown{"Der Parameter " + name + " kann nicht gebunden werden."};
      return std::stoll(v);
    };
    if (name == "-UsbDisk") p.disk = static_cast<int>(number());
    else if (name == "-UsbSize") p.size = number();
    else if (name == "-UsbSerial") p.serial = v;
    else if (name == "-Recovery") p.recovery = v;
    else if (name == "-Work") p.work = v;
    else if (name == "-ImagePlugin") p.plugin = v;
    else if (name == "-Server") p.server = v;
    else if (name == "-Drivers") p.drivers = v;
    else if (name == "-TestVhdx") p.vhdx = v;
    else throw Thrown{"Es wurde kein Parameter gefunden, der dem Parameternamen \"" + name.substr(1) + "\" entspricht."};
  }
  // Disk, size, recovery program and work folder are required. A size of 0 passes here but is
  // refused by assertUsbTarget().
  if (p.disk < 0 || p.size < 0 || p.recovery.empty() || p.work.empty())
    throw Thrown{"Fehlende Argumente für die Pflichtparameter."};
  return p;
}

// Get-Disk -Number and its checks, as the script's stick lock makes them.
sm::Disk assertUsbTarget(const Params& p) {
  // The disks are listed anew on each call. build() relies on that: it calls this once before the
  // long image work and once more right before the stick is erased.
  auto disks = sm::ListDisks();
  if (!disks) throw Thrown{disks.error().Message()};
  const sm::Disk* disk = nullptr;
  for (const auto& d : *disks)
    if (d.Number == p.disk) disk = &d;
  if (!disk) throw Thrown{fmt::format("Datenträger {} gibt es nicht.", p.disk)};
  // With -TestVhdx the USB rule is replaced, not dropped: the disk must be a file-backed one and
  // its location must be the named file, compared without regard to case.
  if (!p.vhdx.empty()) {
    if (disk->BusType != "File Backed Virtual" || !quorvane::base::EqualFoldAscii(disk->Location, p.vhdx))
      throw Thrown{fmt::format("Datenträger {} ist nicht die Test-Platte {} (BusType {}, {}).", p.disk, p.vhdx,
                               disk->BusType, disk->Location)};
  } else if (disk->BusType != "USB") {
    throw Thrown{fmt::format("Datenträger {} hängt nicht am USB (BusType {}); geschrieben wird nur auf USB-Sticks.",
                             p.disk, disk->BusType)};
  }
  if (disk->IsBoot || disk->IsSystem) throw Thrown{fmt::format("Datenträger {} trägt das laufende Windows.", p.disk)};
  if (disk->Size > sm::kMaxStickSize)
    throw Thrown{fmt::format("Datenträger {} ist größer als 1 TB; das ist kein Stick.", p.disk)};
  // The size must match to the byte. Together with the serial number it tells whether the disk
  // number still means the stick that was chosen, as numbers can be given out again after
  // replugging.
  if (p.size <= 0 || disk->Size != p.size)
    throw Thrown{fmt::format("Datenträger {} hat {} Bytes, erwartet {}: Ist es noch derselbe Stick?", p.disk,
                             disk->Size, p.size)};
  // Both sides are trimmed, since serial numbers are often padded with blanks. If no serial was
  // passed, only a disk with a blank one matches.
  std::string serial(TrimSpace(disk->SerialNumber)), want(TrimSpace(p.serial));
  if (!quorvane::base::EqualFoldAscii(serial, want))
    throw Thrown{fmt::format("Datenträger {} hat die Seriennummer '{}', erwartet '{}'.", p.disk, serial, want)};
  // Returned as a copy, because the pointer leads into the list that ends with this function.
  return *disk;
}

std::string imageOf(int disk) {
  auto m = quorvane::standin::machine::Load();
  if (!m) throw Thrown{m.error().Message()};
  for (const auto& d : m->disks)
    if (d.number == disk) return d.image;
  throw Thrown{fmt::format("Datenträger {} gibt es nicht.", disk)};
}

// Empties the folder but keeps it. A folder that cannot be opened is treated as empty.
void clearFolder(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) fs::remove_all(e.path(), ec);
}

// DISM's steps: mounting and committing through wimlib, the others recorded.
void dism(const std::string& what, const std::vector<std::string>& args) {
  say("== " + what);
  std::string line = "dism.exe";
  for (const auto& a : args) line += " " + a;
  record("dism", line + " /Quiet");
  // Prints the reason below the step's heading and then throws. The caller decides the weight:
  // build() turns a failed package into a warning, while a failed mount or commit ends the run.
  auto fail = [&](const std::string& why) {
    say("Error: 87");
    say(why);
    throw Thrown{what + " ist fehlgeschlagen (Rückgabewert 87)."};
  };
  // The rest of the first argument that begins with key, as a local path: "/MountDir:" finds
  // "/w/mount" in "/MountDir:/w/mount". Empty if no argument has it.
  auto value = [&](std::string_view key) -> std::string {
    for (const auto& a : args)
      if (a.starts_with(key)) return local(a.substr(key.size()));
    return "";
  };
  // Mounting and unmounting carry their verb in args[0]. The other steps name the image first, so
  // their verb is in args[1]. A step that matches no branch, such as the time zone, ends with its
  // record.
  if (args[0] == "/Mount-Image") {
    // Image 1 is unpacked into the folder rather than mounted, so changes there reach the WIM only
    // through the capture at commit.
    Ran r = run({kWimlib, "apply", value("/ImageFile:"), "1", value("/MountDir:")});
    if (r.code != 0) fail(r.out);
  } else if (args[0] == "/Unmount-Image") {
    std::string mount = value("/MountDir:");
    if (args.back() == "/Commit") {
      // The WIM is found from the mount folder, not from an argument: /w/mount leads to
      // /w/media/sources/boot.wim. This holds only while build() keeps "mount" and "media" side by
      // side.
      std::string wim = mount + "/../media/sources/boot.wim";
      Ran r = run({kWimlib, "capture", mount, wim + ".new", "WinPE"});
      if (r.code != 0) fail(r.out);
      std::error_code ec;
      // The new image is written beside the old one and takes its place in one step, so a capture
      // that fails leaves boot.wim as it was.
      fs::rename(wim + ".new", wim, ec);
      if (ec) fail(ec.message());
    }
    // Reached by commit and discard alike. After a commit the content is already in the WIM; after
    // a discard it is simply gone.
    clearFolder(mount);
  } else if (args[1] == "/Add-Package") {
    // Packages and drivers are checked for presence and recorded; nothing of them is put into the
    // image here.
    if (!quorvane::base::PathExists(value("/PackagePath:"))) fail("The specified package is not valid.");
  } else if (args[1] == "/Add-Driver") {
    if (!fs::is_directory(value("/Driver:"))) fail("The driver package could not be found.");
  }
}

// diskpart's script of the stick: one FAT32 partition on a clean MBR disk.
void diskpart(const std::string& file) {
  auto text = quorvane::base::ReadFile(file);
  if (!text) throw Thrown{text.error().Message()};
  record("diskpart", "diskpart.exe /s " + file);
  // Carried from one command to the next: "select disk" sets the image that the later commands
  // write to, and "create partition" sets the size that "format" needs.
  std::string image;
  int64_t sizeMB = 0;
  for (std::string_view raw : quorvane::base::Split(*text, "\n")) {
    // The file is written with \r\n and split at \n, so the trim also takes off the \r that would
    // defeat the comparisons below.
    std::string cmd(TrimSpace(raw));
    if (cmd.empty()) continue;
    record("diskpart", "  " + cmd);
    if (cmd.starts_with("select disk ")) {
      image = imageOf(std::stoi(cmd.substr(12)));
    } else if (cmd == "clean") {
      // The partition table and the stick's first megabyte go.
      std::string zeros(1 << 20, '\0');
      // Opened for reading and writing, because opening for output alone would cut the image to
      // length zero. The wiped 1048576 bytes end exactly where the partition starts, at sector
      // 2048 of 512 bytes.
      std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
      f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
      if (!f) throw Thrown{"Fehler des Dienstes für virtuelle Datenträger: Löschen nicht möglich."};
    } else if (cmd == "convert mbr") {
    } else if (cmd.starts_with("create partition primary size=")) {
      sizeMB = std::stoll(cmd.substr(30));
      // One MB is 2048 sectors of 512 bytes, so size=1000 becomes 2048000 sectors. Type c is FAT32
      // with LBA addressing.
      std::string table = fmt::format("label: dos\nunit: sectors\n\nstart=2048, size={}, type=c\n", sizeMB * 2048);
      quorvane::base::ProcessOptions o;
      // Called directly and not through run(), which gives the tool no input: sfdisk reads the
      // table from its standard input.
      auto r = quorvane::base::RunProcess({kSfdisk, "-q", image}, table, o);
      if (!r || r->exitCode != 0) throw Thrown{"Fehler des Dienstes für virtuelle Datenträger: Die Partition passt nicht."};
    } else if (cmd == "format fs=fat32 quick label=QUORVANE") {
      // The units differ: --offset and -h count sectors, the last argument counts blocks of 1024
      // bytes, hence sizeMB * 1024. -h stores the sectors in front of the partition in the boot
      // sector, which boot code uses to find the volume on the disk.
      Ran r = run({kMkfsFat, "-F", "32", "--offset", "2048", "-h", "2048", image, std::to_string(sizeMB * 1024)});
      if (r.code != 0) throw Thrown{"Fehler des Dienstes für virtuelle Datenträger: " + r.out};
      // The label goes into the boot sector and its backup (sector 6) only:
      // the FAT driver that mounts the stick here takes a label entry of the
      // root folder for a file, which would hide the folder "quorvane".
      std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
      for (int64_t sector : {int64_t{2048}, int64_t{2048 + 6}}) {
        // The label field of a FAT32 boot sector lies at byte 71 and is 11 bytes long, filled up
        // with blanks. For sector 2048 that is byte 1048647 of the image.
        f.seekp(sector * 512 + 71);
        f.write("QUORVANE   ", 11);
      }
      if (!f) throw Thrown{"Fehler des Dienstes für virtuelle Datenträger: die Bezeichnung wird nicht geschrieben."};
    } else if (cmd == "active") {
      Ran r = run({kSfdisk, "--activate", image, "1"});
      if (r.code != 0) throw Thrown{"Fehler des Dienstes für virtuelle Datenträger: " + r.out};
    } else if (cmd == "assign") {
      // The letter is the one the machine description gives the volume.
    } else {
      // A command added to the script in build() needs a branch here, or the run stops at this
      // point.
      throw Thrown{"Der Befehl ist hier nicht bekannt: " + cmd};
    }
  }
}

// A plain copy of the bytes: the stick's file system knows no modes, so
// nothing else is carried over.
void copyFile(const fs::path& from, const fs::path& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
  // Closed before the check, because the last buffered bytes are written here and a full disk may
  // show only now.
  out.close();
  if (!in || !out) throw Thrown{fmt::format("Der Zugriff auf den Pfad \"{}\" wurde verweigert.", to.string())};
}

// Merges into a folder that already exists and overwrites files of the same name. A source folder
// that is missing makes the iterator throw, which ends the build.
void copyInto(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  for (const auto& e : fs::directory_iterator(from)) {
    fs::path dst = to / e.path().filename();
    if (e.is_directory()) copyInto(e.path(), dst);
    else copyFile(e.path(), dst);
  }
}

// Feeds the size in the closing message only, so an error while walking ends the count with what
// was summed so far instead of failing the build.
int64_t bytesBelow(const fs::path& dir) {
  int64_t sum = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec)) sum += static_cast<int64_t>(it->file_size(ec));
  }
  return sum;
}

// Sets a dot wherever the digits left are a multiple of three: 1234567 becomes 1.234.567. Meant
// for numbers from 0 up, as a minus sign would count as a digit.
std::string thousands(int64_t n) {
  std::string s = std::to_string(n), out;
  for (size_t i = 0; i < s.size(); i++) {
    if (i > 0 && (s.size() - i) % 3 == 0) out.push_back('.');
    out.push_back(s[i]);
  }
  return out;
}

// Binary mode, so the \r\n in the texts reach the file unchanged. An existing file is replaced.
void writeText(const std::string& path, std::string_view text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  if (!f) throw Thrown{fmt::format("Ein Teil des Pfades \"{}\" konnte nicht gefunden werden.", path)};
}

void build(const Params& p) {
  std::string adk = wp::Join({quorvane::base::GetEnv("ProgramFiles(x86)").value_or("C:\\Program Files (x86)"),
                              "Windows Kits", "10", "Assessment and Deployment Kit"});
  std::string winpe = wp::Join(adk, "Windows Preinstallation Environment\\amd64");
  auto windows = quorvane::win::windowsDirectory();
  std::string dismExe = wp::Join(windows ? *windows : std::string("C:\\Windows"), "System32\\dism.exe");
  std::string bootsect = wp::Join(adk, "Deployment Tools\\amd64\\BCDBoot\\bootsect.exe");
  // All three kit files are looked up before anything is created, so an incomplete kit leaves no
  // trace on the disk.
  for (const auto& need : {wp::Join(winpe, "en-us\\winpe.wim"), dismExe, bootsect}) {
    auto l = wp::ToLocal(need);
    if (!l || !quorvane::base::PathExists(*l)) throw Thrown{"Fehlt: " + need};
  }
  assertUsbTarget(p);
  if (::geteuid() != 0) throw Thrown{"Das Startmedium braucht Administratorrechte: DISM hängt das WinPE-Abbild ein."};
  std::string work = local(p.work);
  // The work folder must be new, because cleanUp() deletes it with everything in it. This check
  // stands before the try block, so a refusal deletes nothing.
  if (quorvane::base::PathExists(work)) throw Thrown{"Das Arbeitsverzeichnis gibt es schon: " + p.work};
  std::string media = work + "/media", mount = work + "/mount";
  fs::create_directories(media);
  fs::create_directories(mount);

  std::vector<std::string> warnings;
  bool mounted = false;
  // Runs after success and after failure. An error while discarding is printed and not passed on,
  // so the folder is still removed and the first error stays the one reported.
  auto cleanUp = [&] {
    if (mounted) {
      try {
        dism("WinPE verwerfen", {"/Unmount-Image", "/MountDir:" + mount, "/Discard"});
      } catch (const Thrown& t) {
        say(t.message);
      }
    }
    std::error_code ec;
    fs::remove_all(work, ec);
  };
  try {
    std::string winpeLocal = local(winpe);
    if (fs::is_directory(winpeLocal + "/Media")) copyInto(winpeLocal + "/Media", media);
    fs::create_directories(media + "/sources");
    std::string wim = media + "/sources/boot.wim";
    copyFile(winpeLocal + "/en-us/winpe.wim", wim);

    dism("WinPE einhängen", {"/Mount-Image", "/ImageFile:" + wim, "/Index:1", "/MountDir:" + mount});
    // Set only once the mount step has returned and cleared only after the commit. If a step
    // between them throws, or the commit itself does, cleanUp() discards the image.
    mounted = true;
    for (const char* package : {"WinPE-WMI", "WinPE-NetFx", "WinPE-Scripting"}) {
      std::string cab = winpeLocal + "/WinPE_OCs/" + package + ".cab";
      // A package the kit does not hold is skipped without a warning. One that is there but fails
      // gives a warning and ends the loop, since the later packages build on the earlier ones.
      if (!quorvane::base::PathExists(cab)) continue;
      try {
        dism(std::string("Paket ") + package, {"/Image:" + mount, "/Add-Package", "/PackagePath:" + cab});
        std::string lang = winpeLocal + "/WinPE_OCs/en-us/" + package + "_en-us.cab";
        if (quorvane::base::PathExists(lang))
          dism(std::string("Sprache ") + package, {"/Image:" + mount, "/Add-Package", "/PackagePath:" + lang});
      } catch (const Thrown& t) {
        warnings.push_back(std::string("Paket ") + package + " fehlt auf dem Medium: " + t.message);
        break;
      }
    }
    try {
      dism("Zeitzone UTC", {"/Image:" + mount, "/Set-TimeZone:UTC"});
    } catch (const Thrown& t) {
      warnings.push_back("Zeitzone nicht gesetzt, WinPE läuft auf pazifischer Zeit: " + t.message);
    }
    if (!p.drivers.empty())
      dism("Treiber aus " + p.drivers,
           {"/Image:" + mount, "/Add-Driver", "/Driver:" + p.drivers, "/Recurse", "/ForceUnsigned"});

    // WinPE runs from drive X:, so this folder is the X:\quorvane that startnet.cmd below refers
    // to. The file names here and there must agree.
    std::string q = mount + "/quorvane";
    fs::create_directories(q);
    copyFile(local(p.recovery), q + "/quorvane-recovery.exe");
    if (!p.plugin.empty()) copyFile(local(p.plugin), q + "/quorvane-plugin-image.exe");
    if (!p.drivers.empty()) copyInto(local(p.drivers), q + "/treiber");
    if (!p.server.empty()) writeText(q + "/server.txt", p.server);
    // Turns off the network start inside wpeinit, which would hold up the start. startnet.cmd
    // starts the network itself afterwards, in a window of its own and without waiting.
    writeText(q + "/wpeinit.xml",
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
              "<unattend xmlns=\"urn:schemas-microsoft-com:unattend\">\r\n"
              "  <settings pass=\"windowsPE\">\r\n"
              "    <component name=\"Microsoft-Windows-Setup\" processorArchitecture=\"amd64\" "
              "publicKeyToken=\"31bf3856ad364e35\" language=\"neutral\" versionScope=\"nonSxS\">\r\n"
              "      <EnableNetwork>false</EnableNetwork>\r\n"
              "    </component>\r\n"
              "  </settings>\r\n"
              "</unattend>");
    fs::create_directories(mount + "/Windows/System32");
    // WinPE runs this file when it starts. The recovery program comes last, after the devices are
    // set up and the network start is under way.
    writeText(mount + "/Windows/System32/startnet.cmd",
              "@echo off\r\n"
              "echo %time% Geraete werden eingerichtet ...\r\n"
              "wpeinit -unattend:X:\\quorvane\\wpeinit.xml\r\n"
              "echo %time% Netz wird gestartet ...\r\n"
              "start \"\" /min wpeutil InitializeNetwork /NoWait\r\n"
              "echo %time% bereit\r\n"
              "title quorvane-backup Startmedium\r\n"
              "cd /d X:\\quorvane\r\n"
              "echo.\r\n"
              "echo quorvane-backup Startmedium\r\n"
              "X:\\quorvane\\quorvane-recovery.exe\r\n");
    // Whatever belongs into the image must be in the mount folder by now: the commit captures the
    // folder and then empties it.
    dism("WinPE schließen", {"/Unmount-Image", "/MountDir:" + mount, "/Commit"});
    mounted = false;

    // The second check, directly before the erasing. Preparing the image takes time in which the
    // stick may have been swapped.
    sm::Disk disk = assertUsbTarget(p);
    // Two MB stay free, the first of them for the partition table in front of sector 2048. A stick
    // of 8000000000 bytes holds 7629 whole MB and gets 7627; one of 64000000000 bytes is held at
    // 32000, below the 32 GB up to which Windows formats FAT32.
    int64_t sizeMB = std::min<int64_t>(disk.Size / (int64_t{1} << 20) - 2, 32000);
    std::string usb = work + "/usb.txt";
    // diskpart() compares these lines literally, the label included, so a change of wording has to
    // be made in both places.
    writeText(usb, fmt::format("select disk {}\r\nclean\r\nconvert mbr\r\ncreate partition primary size={}\r\n"
                               "format fs=fat32 quick label=QUORVANE\r\nactive\r\nassign\r\n",
                               p.disk, sizeMB));
    say("== Stick einrichten");
    diskpart(usb);

    std::string letter;
    // Read again now, because the volume exists only since the formatting. The first partition
    // with a letter of three characters, such as E:\, wins, and its first character is kept.
    if (auto disks = quorvane::win::Disks())
      for (const auto& d : *disks)
        if (d.Number == p.disk)
          for (const auto& part : d.Partitions)
            if (letter.empty() && part.Vol && !part.Vol->Letters.empty() && part.Vol->Letters[0].size() == 3)
              letter = part.Vol->Letters[0].substr(0, 1);
    if (letter.empty()) throw Thrown{"Der Stick hat nach dem Einrichten keinen Laufwerksbuchstaben."};

    say("== Dateien auf den Stick (" + letter + ":)");
    int64_t bytes = 0;
    {
      auto reach = sm::ReachLetters({letter + ":"}, true);
      std::string root = local(letter + ":\\");
      copyInto(media, root);
      // Counted while the volume can still be reached, before Close().
      bytes = bytesBelow(root);
      // A failed Close() counts as a failed copy, so success is not reported for files that may
      // not have arrived.
      if (auto st = reach->Close(); !st)
        throw Thrown{"Die Dateien sind nicht auf dem Stick angekommen: " + st.error().Message()};
    }
    say("== Startbereich für BIOS");
    // Recorded only; no boot code is written to the stick's image.
    record("bootsect", "bootsect.exe /nt60 " + letter + ": /mbr");
    say(fmt::format("Fertig: Stick {} ({}:, {} MB)", p.disk, letter, thousands(bytes / (int64_t{1} << 20))));
    // Warnings come after the success line, since the stick is finished despite them and the exit
    // code stays 0.
    for (const auto& w : warnings) say("WARNUNG: " + w);
  } catch (...) {
    cleanUp();
    throw;
  }
  cleanUp();
}

int carryOut(std::string_view command) {
  const std::string_view kBuild =
      "[Console]::OutputEncoding = [Text.Encoding]::UTF8; $ErrorActionPreference = 'Stop'; & ";
  const std::string_view kPlain = "$ErrorActionPreference='Stop'; ";
  if (command.starts_with(kBuild)) {
    auto w = words(command.substr(kBuild.size()));
    if (w.empty()) throw Thrown{"Es wurde kein Skript genannt."};
    auto script = quorvane::base::ReadFile(local(w[0]));
    if (!script) throw Thrown{"Die Benennung \"" + w[0] + "\" wurde nicht als Name eines Skripts erkannt."};
    // The steps are those of build(), not those in the file. A script that differs in a single
    // byte is refused, because its own steps would not be the ones carried out.
    if (*script != sm::ScriptFile()) throw Thrown{"stand-in: the script is not the builder's own"};
    build(params(w));
    return 0;
  }
  if (command.starts_with(kPlain)) {
    std::string_view rest = command.substr(kPlain.size());
    const std::string_view kDiscard = "dism.exe /Unmount-Image /MountDir:";
    if (rest.starts_with(kDiscard) && rest.ends_with(" /Discard | Out-Null")) {
      // The 20 is the length of " /Discard | Out-Null". What remains between the two fixed parts
      // is the folder, and words() takes off its quotes.
      auto w = words(rest.substr(kDiscard.size(), rest.size() - kDiscard.size() - 20));
      record("dism", "dism.exe /Unmount-Image /MountDir:" + (w.empty() ? std::string() : w[0]) + " /Discard");
      if (!w.empty() && fs::is_directory(w[0])) clearFolder(w[0]);
      return 0;
    }
  }
  throw Thrown{"stand-in: this command is not known here"};
}

}  // namespace

namespace quorvane::standintools {

int PowerShellStick(std::string_view command) {
  // Must come first: every Windows path below is resolved through these roots, so a failure here
  // ends the run.
  if (auto m = quorvane::standin::machine::MapRoots(); !m) {
    std::cerr << m.error().Message() << "\n";
    return 1;
  }
  try {
    return carryOut(command);
  } catch (const Thrown& t) {
    // Standard output is flushed before the error is written, so the message follows the steps
    // that led to it. The second handler does the same for errors of the standard library, such as
    // those thrown by the file system calls.
    std::cout.flush();
    std::cerr << t.message << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << e.what() << "\n";
    return 1;
  }
}

}  // namespace quorvane::standintools
