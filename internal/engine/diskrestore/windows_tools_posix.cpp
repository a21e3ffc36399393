// The Windows tools of the fix-ups on this machine. diskpart's few
// commands are interpreted here on the disk images of the machine layer
// (a drive letter is the partition mounted with ntfs-3g through a loop
// device, extending a file system is ntfsresize); reg.exe works on the
// hive file with the hivex tools; expand.exe is cabextract; dism.exe has no
// counterpart here, so its runs are recorded beside the machine
// description and answered as failed. Every tool is run by its full path.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/base/winpath.h"
#include "internal/engine/diskrestore/windows_tools.h"
#include "internal/image/win/standin/machine.h"

namespace quorvane::diskrestore {

namespace {

constexpr const char* kLosetup = "/usr/sbin/losetup";
constexpr const char* kNtfs3g = "/usr/bin/ntfs-3g";
constexpr const char* kFusermount = "/usr/bin/fusermount";
constexpr const char* kNtfsresize = "/usr/sbin/ntfsresize";
constexpr const char* kHivexsh = "/usr/bin/hivexsh";
constexpr const char* kHivexregedit = "/usr/bin/hivexregedit";
constexpr const char* kCabextract = "/usr/bin/cabextract";

// A local path of this machine for a Windows path; local paths pass.
// Names are found without regard to case, as Windows finds them, also on a
// volume mounted here.
base::Result<std::string> local(std::string_view path) {
  if (path.starts_with("/")) return std::string(path);
  const std::string vol = base::winpath::VolumeName(path);
  if (vol.empty()) return base::winpath::ToLocal(path);
  QV_ASSIGN(auto exact, base::winpath::ToLocal(vol + "\\"));
  std::string at = exact;
  for (const auto& e : base::winpath::Elements(path.substr(vol.size()))) {
    std::string next = at + (at.ends_with("/") ? "" : "/") + e;
    if (!base::PathExists(next)) {
      if (auto entries = base::ListFolder(at)) {
        for (const auto& f : *entries)
          if (base::AsciiLower(f.name) == base::AsciiLower(e)) {
            next = at + (at.ends_with("/") ? "" : "/") + f.name;
            break;
          }
      }
    }
    at = std::move(next);
  }
  return at;
}

ToolRun failed(std::string output, std::string why = "exit status 1") {
  return {std::move(output), base::Error::New(std::move(why))};
}

struct Ran {
  int code = -1;
  std::string out;
};
Ran runProgram(const std::vector<std::string>& argv, std::string_view input = {}) {
  auto r = toolrun::runTool(argv, {.input = input});
  if (!r.exitCode) return {-1, r.error->Message()};
  return {*r.exitCode, r.output};
}

// ---- diskpart ----

struct Mounted {
  std::string loop, dir;
};
std::mutex lettersMu;
std::map<char, Mounted> assigned;  // letters given by this process

struct Extent {
  std::string image;
  int64_t offset = 0, length = 0;
};

base::Result<Extent> partitionExtent(int disk, int partition) {
  QV_ASSIGN(auto m, standin::machine::Load());
  QV_ASSIGN(auto disks, win::Disks());
  Extent e;
  for (const auto& d : m.disks)
    if (d.number == disk) e.image = d.image;
  for (const auto& d : disks)
    if (d.Number == disk)
      for (const auto& p : d.Partitions)
        if (p.Number == partition) {
          e.offset = p.Offset;
          e.length = p.Length;
        }
  if (e.image.empty() || e.length <= 0) return base::Failf(fmt::format("there is no partition {} on disk {}", partition, disk));
  return e;
}

base::Result<std::string> attachLoop(const Extent& e) {
  Ran r = runProgram({kLosetup, "-f", "--show", "-o", std::to_string(e.offset), "--sizelimit", std::to_string(e.length),
                      e.image});
  std::string dev(base::TrimSpace(r.out));
  if (r.code != 0 || !dev.starts_with("/dev/loop")) return base::Failf("losetup: " + dev);
  return dev;
}
void detachLoop(const std::string& dev) { (void)runProgram({kLosetup, "-d", dev}); }

ToolRun diskpart(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0] != "/s") return failed("usage: diskpart /s script");
  auto path = local(args[1]);
  if (!path) return failed(path.error().Message());
  auto script = base::ReadFile(*path);
  if (!script) return failed(script.error().Message());
  std::string out = "Microsoft DiskPart\n";
  int disk = -1, partition = -1;
  char volume = 0;
  for (std::string_view line : base::Split(*script, "\n")) {
    const std::string cmd = base::AsciiLower(base::TrimSpace(line));
    if (cmd.empty()) continue;
    auto number = [&](std::string_view prefix) -> int {
      std::string_view rest = std::string_view(cmd).substr(prefix.size());
      if (rest.empty() || rest.size() > 4 || rest.find_first_not_of("0123456789") != std::string_view::npos) return -1;
      return std::stoi(std::string(rest));
    };
    auto letterOf = [&](std::string_view prefix) -> char {
      std::string_view rest = std::string_view(cmd).substr(prefix.size());
      if (rest.size() != 1 || rest[0] < 'a' || rest[0] > 'z') return 0;
      return static_cast<char>(rest[0] - 'a' + 'A');
    };
    if (cmd.starts_with("select disk ")) {
      disk = number("select disk ");
      if (disk < 0) return failed(out + "The disk you specified is not valid.\n");
      out += fmt::format("Disk {} is now the selected disk.\n", disk);
    } else if (cmd.starts_with("select partition ")) {
      partition = number("select partition ");
      if (disk < 0 || partition < 1) return failed(out + "The partition you specified is not valid.\n");
      out += fmt::format("Partition {} is now the selected partition.\n", partition);
    } else if (cmd.starts_with("select volume ")) {
      volume = letterOf("select volume ");
      std::lock_guard lock(lettersMu);
      if (!volume || !assigned.contains(volume)) return failed(out + "The volume you specified is not valid.\n");
      out += fmt::format("Volume {} is the selected volume.\n", volume);
    } else if (cmd.starts_with("assign letter=")) {
      char l = letterOf("assign letter=");
      if (!l || disk < 0 || partition < 1) return failed(out + "There is no partition selected.\n");
      auto e = partitionExtent(disk, partition);
      if (!e) return failed(out + e.error().Message() + "\n");
      std::lock_guard lock(lettersMu);
      if (assigned.contains(l)) return failed(out + "The specified drive letter is already in use.\n");
      auto dir = base::MakeTempDir(fmt::format("quorvane-letter-{}-", l));
      if (!dir) return failed(out + dir.error().Message() + "\n");
      auto loop = attachLoop(*e);
      if (!loop) {
        (void)base::RemoveEmptyDir(*dir);
        return failed(out + loop.error().Message() + "\n");
      }
      Ran m = runProgram({kNtfs3g, "-o", "nosuid,nodev", *loop, *dir});
      if (m.code != 0) {
        detachLoop(*loop);
        (void)base::RemoveEmptyDir(*dir);
        return failed(out + m.out + "Virtual Disk Service error: the volume cannot be mounted.\n");
      }
      assigned[l] = {*loop, *dir};
      base::winpath::MapRoot(std::string(1, l) + ":", *dir);
      out += "DiskPart successfully assigned the drive letter or mount point.\n";
    } else if (cmd.starts_with("remove letter=")) {
      char l = letterOf("remove letter=");
      std::lock_guard lock(lettersMu);
      auto it = assigned.find(l);
      if (!l || l != volume || it == assigned.end()) return failed(out + "The volume you specified is not valid.\n");
      Ran u = runProgram({kFusermount, "-u", it->second.dir});
      if (u.code != 0) return failed(out + u.out);
      detachLoop(it->second.loop);
      (void)base::RemoveEmptyDir(it->second.dir);
      base::winpath::UnmapRoot(std::string(1, l) + ":");
      assigned.erase(it);
      out += "DiskPart successfully removed the drive letter or mount point.\n";
    } else if (cmd == "extend filesystem") {
      if (disk < 0 || partition < 1) return failed(out + "There is no volume selected.\n");
      auto e = partitionExtent(disk, partition);
      if (!e) return failed(out + e.error().Message() + "\n");
      auto loop = attachLoop(*e);
      if (!loop) return failed(out + loop.error().Message() + "\n");
      Ran r = runProgram({kNtfsresize, "-f", "-P", *loop}, "y\n");
      detachLoop(*loop);
      if (r.code != 0) return failed(out + r.out);
      out += "DiskPart successfully extended the file system on the volume.\n";
    } else {
      return failed(out + "The command is not known here: " + cmd + "\n");
    }
  }
  return {out, std::nullopt};
}

// ---- reg.exe on hive files ----

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return s;
}

std::map<std::string, std::string> loadedHives;  // upper-case name to hive file


// The hive file of a key below a loaded hive and the path inside it.
std::optional<std::pair<std::string, std::string>> hiveOf(const std::string& key) {
  std::string k = upper(key);
  if (k.starts_with("HKEY_LOCAL_MACHINE\\")) k = "HKLM\\" + k.substr(19);
  for (const auto& [name, file] : loadedHives) {
    if (k == name) return std::pair{file, std::string()};
    if (k.starts_with(name + "\\")) return std::pair{file, key.substr(key.size() - (k.size() - name.size() - 1))};
  }
  return std::nullopt;
}

// The text of a UTF-16LE registry file as UTF-8.
std::string utf8Of(const std::string& b) {
  std::string out;
  size_t i = b.size() >= 2 && b[0] == '\xFF' && b[1] == '\xFE' ? 2 : 0;
  for (; i + 1 < b.size(); i += 2) {
    uint32_t u = static_cast<unsigned char>(b[i]) | static_cast<uint32_t>(static_cast<unsigned char>(b[i + 1])) << 8;
    if (u < 0x80) {
      out.push_back(static_cast<char>(u));
    } else if (u < 0x800) {
      out.push_back(static_cast<char>(0xC0 | u >> 6));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | u >> 12));
      out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
  }
  return out;
}

// Merges registry text (UTF-8) into a hive; its keys start with `prefix`.
// As reg.exe does, a key whose parents are missing gets them made first.
ToolRun mergeInto(const std::string& hive, const std::string& prefix, const std::string& text) {
  std::string full;
  std::set<std::string> made;
  for (std::string_view raw : base::Split(text, "\n")) {
    std::string_view line = raw;
    if (line.ends_with("\r")) line.remove_suffix(1);
    if (line.size() > prefix.size() + 3 && line.front() == '[' && line.back() == ']' &&
        line.substr(1).starts_with(prefix + "\\")) {
      std::string_view key = line.substr(1, line.size() - 2);
      for (size_t at = prefix.size() + 1; (at = key.find('\\', at)) != std::string_view::npos; at++) {
        std::string parent(key.substr(0, at));
        if (made.insert(upper(parent)).second) full += "[" + parent + "]\n\n";
      }
      made.insert(upper(std::string(key)));
    }
    full += std::string(line) + "\n";
  }
  auto dir = base::MakeTempDir("quorvane-reg-");
  if (!dir) return failed(dir.error().Message());
  std::string file = *dir + "/merge.reg";
  Ran r{-1, ""};
  if (base::WriteFileAtomic(file, full, 0600)) r = runProgram({kHivexregedit, "--merge", "--prefix", prefix, hive, file});
  (void)base::RemoveAll(*dir);
  if (r.code != 0) return failed(r.out);
  return {"The operation completed successfully.\n", std::nullopt};
}

ToolRun reg(const std::vector<std::string>& args) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (args.empty()) return failed("ERROR: Invalid syntax.");
  const std::string& verb = args[0];
  if (verb == "load" && args.size() == 3) {
    auto file = local(args[2]);
    if (!file || !base::PathExists(*file)) return failed("ERROR: The system was unable to find the specified registry key or value.");
    loadedHives[upper(args[1])] = *file;
    return {"The operation completed successfully.\n", std::nullopt};
  }
  if (verb == "unload" && args.size() == 2) {
    loadedHives.erase(upper(args[1]));
    return {"The operation completed successfully.\n", std::nullopt};
  }
  if (verb == "query" && (args.size() == 2 || (args.size() == 4 && args[2] == "/v"))) {
    auto h = hiveOf(args[1]);
    if (!h) return failed("ERROR: The system was unable to find the specified registry key or value.");
    std::string script = "cd \\" + h->second + "\n" + (args.size() == 2 ? "ls\n" : "lsval " + args[3] + "\n");
    Ran r = runProgram({kHivexsh, h->first}, script);
    if (r.code != 0 || r.out.find("error") != std::string::npos)
      return failed("ERROR: The system was unable to find the specified registry key or value.");
    std::string out = "\n" + args[1] + "\n";
    for (std::string_view line : base::Split(r.out, "\n")) {
      line = base::TrimSpace(line);
      if (line.empty()) continue;
      if (args.size() == 2) {
        out += args[1] + "\\" + std::string(line) + "\n";
      } else if (line.starts_with("dword:")) {
        out += "    " + args[3] + "    REG_DWORD    0x" + std::string(line.substr(6)) + "\n";
      } else if (line.size() <= 10 && line.find_first_not_of("0123456789") == std::string_view::npos) {
        // hivexsh gives a DWORD in decimal; reg.exe writes it in hex.
        out += "    " + args[3] + "    REG_DWORD    " + fmt::format("{:#x}", std::stoull(std::string(line))) + "\n";
      } else {
        out += "    " + args[3] + "    " + std::string(line) + "\n";
      }
    }
    return {out, std::nullopt};
  }
  if (verb == "add" && args.size() == 9 && args[2] == "/v" && args[4] == "/t" && args[5] == "REG_DWORD" &&
      args[6] == "/d" && args[8] == "/f") {
    auto h = hiveOf(args[1]);
    if (!h) return failed("ERROR: The system was unable to find the specified registry key or value.");
    const std::string& name = args[3];
    if (name.find_first_of("\"\\\r\n") != std::string::npos || args[7].find_first_not_of("0123456789") != std::string::npos ||
        args[7].empty() || args[7].size() > 9)
      return failed("ERROR: Invalid syntax.");
    std::string text = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\QUORVANE\\" + h->second + "]\n\"" +
                       name + "\"=dword:" + fmt::format("{:08x}", std::stoul(args[7])) + "\n";
    return mergeInto(h->first, "HKEY_LOCAL_MACHINE\\QUORVANE", text);
  }
  if (verb == "import" && args.size() == 2) {
    auto file = local(args[1]);
    if (!file) return failed(file.error().Message());
    auto bytes = base::ReadFile(*file);
    if (!bytes) return failed(bytes.error().Message());
    std::string text = utf8Of(*bytes);
    // The file names its keys under a loaded hive; find it by the first key.
    auto open = text.find("\n[");
    auto close = text.find(']', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || close == std::string::npos) return failed("ERROR: Error accessing the registry.");
    std::string firstKey = text.substr(open + 2, close - open - 2);
    std::string k = upper(firstKey);
    if (k.starts_with("HKEY_LOCAL_MACHINE\\")) k = "HKLM\\" + k.substr(19);
    for (const auto& [name, hive] : loadedHives) {
      if (k.starts_with(name + "\\")) {
        std::string prefix = "HKEY_LOCAL_MACHINE\\" + firstKey.substr(firstKey.size() - k.size() + 5, name.size() - 5);
        return mergeInto(hive, prefix, text);
      }
    }
    return failed("ERROR: Error accessing the registry.");
  }
  return failed("ERROR: Invalid syntax.");
}

// ---- expand.exe and dism.exe ----

ToolRun expand(const std::vector<std::string>& args) {
  if (args.size() != 3 || !args[1].starts_with("-F:")) return failed("usage: expand cabinet -F:file folder");
  auto cab = local(args[0]), dir = local(args[2]);
  if (!cab || !dir) return failed("the cabinet or the folder cannot be found");
  const std::string file = args[1].substr(3);
  if (file.empty() || file.find_first_of("/\\*?") != std::string::npos) return failed("not a file name: " + file);
  Ran r = runProgram({kCabextract, "-q", "-F", file, "-d", *dir, *cab});
  if (r.code != 0) return failed(r.out);
  return {r.out, std::nullopt};
}

ToolRun dism(const std::vector<std::string>& args) {
  std::string line = "dism.exe";
  for (const auto& a : args) line += " " + a;
  if (auto m = standin::machine::Load(); m && !m->file.empty()) {
    std::string folder = m->file.substr(0, m->file.rfind('/')) + "/recorded";
    if (base::MkdirAll(folder)) {
      std::ofstream f(folder + "/dism.txt", std::ios::app);
      f << line << "\n";
    }
  }
  return failed("Error: 50\nDISM cannot service an offline Windows image on this computer.\n",
                "dism cannot service an offline Windows image on this computer");
}

}  // namespace

WindowsTools systemTools() {
  WindowsTools t;
  t.run = [](std::string_view exe, const std::vector<std::string>& args) -> ToolRun {
    if (exe == "diskpart.exe") return diskpart(args);
    if (exe == "reg.exe") return reg(args);
    if (exe == "expand.exe") return expand(args);
    if (exe == "dism.exe") return dism(args);
    return failed(std::string(exe) + " is not known here");
  };
  t.lettersInUse = [] {
    std::vector<char> used;
    auto add = [&used](std::string_view root) {
      if (root.size() >= 2 && root[1] == ':') used.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(root[0]))));
    };
    if (auto m = standin::machine::Load()) {
      for (const auto& [root, folder] : m->folders) add(root);
      for (const auto& d : m->disks)
        for (const auto& v : d.volumes)
          for (const auto& l : v.letters) add(l);
    }
    std::lock_guard lock(lettersMu);
    for (const auto& [l, mnt] : assigned) used.push_back(l);
    return used;
  };
  t.disks = [] { return win::Disks(); };
  t.tempDir = [] { return base::TempDir(); };
  return t;
}

base::Status removeBelow(std::string_view root, std::string_view relative) {
  QV_ASSIGN(auto base, local(root));
  std::vector<std::string> parts;
  for (auto p : base::winpath::Elements(relative)) {
    if (p == ".") continue;
    if (p == ".." || p.find('/') != std::string::npos) return base::Failf("the path leaves its volume");
    parts.push_back(std::string(p));
  }
  if (parts.empty()) return base::Failf("the path names the volume itself");
  int dir = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return base::Fail(base::OSError(errno, "open " + base));
  for (size_t i = 0; i + 1 < parts.size(); i++) {
    int next = ::openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    ::close(dir);
    if (next < 0) {
      if (err == ENOENT) return base::Fail(ErrNoSuchFile);
      return base::Failf("the path goes through a link or no folder");
    }
    dir = next;
  }
  struct stat st {};
  int rc = ::fstatat(dir, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW);
  if (rc != 0) {
    int err = errno;
    ::close(dir);
    if (err == ENOENT) return base::Fail(ErrNoSuchFile);
    return base::Fail(base::OSError(err, "stat"));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(dir);
    return base::Failf("not a plain file");
  }
  rc = ::unlinkat(dir, parts.back().c_str(), 0);
  int err = errno;
  ::close(dir);
  if (rc != 0) return base::Fail(base::OSError(err, "remove"));
  return base::Ok();
}

bool fileExists(std::string_view windowsPath) {
  auto p = local(windowsPath);
  return p && base::PathExists(*p);
}

base::Result<std::string> readFileAt(std::string_view windowsPath, size_t limit) {
  QV_ASSIGN(auto p, local(windowsPath));
  QV_ASSIGN(auto f, base::OpenFile(p));
  QV_ASSIGN(auto bytes, f.ReadAll(limit));
  return std::string(bytes.begin(), bytes.end());
}

base::Status writeFileAt(std::string_view windowsPath, std::string_view data, int mode) {
  QV_ASSIGN(auto p, local(windowsPath));
  return base::WriteFileAtomic(p, data, static_cast<unsigned>(mode));
}

base::Result<std::string> createTempFile(std::string_view folder, std::string_view prefix, std::string_view suffix,
                                         std::string_view data) {
  QV_ASSIGN(auto dir, local(folder));
  std::string tmpl = dir + "/" + std::string(prefix) + "XXXXXX" + std::string(suffix);
  int fd = ::mkstemps(tmpl.data(), static_cast<int>(suffix.size()));
  if (fd < 0) return base::Fail(base::OSError(errno, "create a temporary file"));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      ::unlink(tmpl.c_str());
      return base::Fail(base::OSError(err, "write " + tmpl));
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return tmpl;
}

void removeFileAt(std::string_view windowsPath) {
  if (auto p = local(windowsPath)) (void)base::RemoveFile(*p);
}

std::vector<std::string> listFolder(std::string_view windowsPath) {
  std::vector<std::string> out;
  auto p = local(windowsPath);
  if (!p) return out;
  auto entries = base::ListFolder(*p);
  if (!entries) return out;
  for (const auto& e : *entries) out.push_back(e.name);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quorvane::diskrestore
