// The stick facilities on this machine: the disks come from the machine
// description through the disk layer, drive letters are folders that the
// description maps or, for a volume of a disk the description lists, its
// FAT file system mounted with fusefat over a loop device of the
// partition; a volume flush is a sync of the file system that holds the
// letter's folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <map>
#include <thread>

#include "internal/base/process.h"
#include "internal/base/strings.h"

#include "internal/base/clock.h"
#include "internal/base/file.h"
#include "internal/base/raii.h"
#include "internal/base/retry.h"
#include "internal/base/winpath.h"
#include "internal/image/win/disk.h"
#include "internal/image/win/standin/machine.h"
#include "internal/stickmedia/builder.h"
#include "internal/stickmedia/sticks.h"

namespace quorvane::stickmedia {

namespace {

// The names the disk listing gives the bus types.
std::string BusName(int bus) {
  static const std::map<int, std::string> kNames = {
      {1, "SCSI"}, {2, "ATAPI"}, {3, "ATA"},  {4, "1394"},  {5, "SSA"},     {6, "Fibre Channel"},
      {7, "USB"},  {8, "RAID"},  {9, "iSCSI"}, {10, "SAS"}, {11, "SATA"},  {12, "SD"},
      {13, "MMC"}, {14, "Virtual"}, {15, "File Backed Virtual"}, {16, "Storage Spaces"}, {17, "NVMe"}};
  auto it = kNames.find(bus);
  return it == kNames.end() ? "Unknown" : it->second;
}

constexpr const char* kLosetup = "/usr/sbin/losetup";
constexpr const char* kFusefat = "/usr/bin/fusefat";
constexpr const char* kFusermount = "/usr/bin/fusermount";

// The image and byte range of the volume that carries a letter.
struct Extent {
  std::string image;
  int64_t offset = 0, length = 0;
};
std::optional<Extent> extentOf(char letter) {
  auto m = standin::machine::Load();
  auto disks = win::Disks();
  if (!m || !disks) return std::nullopt;
  for (const auto& d : *disks)
    for (const auto& p : d.Partitions) {
      if (!p.Vol) continue;
      for (const auto& l : p.Vol->Letters) {
        if (l.size() != 3 || std::toupper(static_cast<unsigned char>(l[0])) != letter) continue;
        for (const auto& spec : m->disks)
          if (spec.number == d.Number) return Extent{spec.image, p.Offset, p.Length};
      }
    }
  return std::nullopt;
}

bool mountedAt(const std::string& dir) {
  struct stat a {}, b {};
  return ::stat(dir.c_str(), &a) == 0 && ::stat((dir + "/..").c_str(), &b) == 0 && a.st_dev != b.st_dev;
}

struct Mount {
  char letter = 0;
  std::string loop, dir;
  std::unique_ptr<base::Child> daemon;
};

constexpr int kUnmountTries = 10;
constexpr auto kUnmountPause = std::chrono::milliseconds(200);
constexpr auto kDaemonEnd = std::chrono::seconds(30);

std::string driveOf(const Mount& m) { return std::string(1, m.letter) + ":"; }

std::string failureText(const base::Result<base::ProcessResult>& r) {
  if (!r) return r.error().Message();
  std::string_view err = base::TrimSpace(r->err);
  return err.empty() ? "exit code " + std::to_string(r->exitCode) : std::string(err);
}

// Writes the loop device's cached blocks to the image and waits for them.
// The last close of the device would do so too, but that close need not be
// the daemon's: another process that has the device open at that moment (a
// prober, a losetup looking for a free device) takes it, and the image
// gets the blocks only after this mount has long been reported done.
base::Status flushLoop(const Mount& m) {
  int fd = ::open(m.loop.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::OSError(errno, m.loop));
  base::File f(fd, m.loop);
  if (::fsync(fd) != 0) return base::Fail(base::OSError(errno, m.loop));
  return f.Close();
}

// Detaches the loop device, removes the mount folder and forgets the letter.
base::Status release(Mount& m) {
  base::Status st = base::Ok();
  if (!m.loop.empty()) {
    auto r = base::RunProcess({kLosetup, "-d", m.loop});
    if (!r || r->exitCode != 0) st = base::Failf(m.loop + " cannot be detached: " + failureText(r));
    m.loop.clear();
  }
  if (!m.dir.empty()) (void)base::RemoveEmptyDir(m.dir);
  m.dir.clear();
  base::winpath::UnmapRoot(driveOf(m));
  return st;
}

// Lets a mounted letter go so that what was written is on the image: the
// file system is unmounted (a busy one is tried again for a while), the
// daemon writes what it holds and ends, the loop device's blocks reach the
// image, and the device is detached. A file system that stays busy is an
// error that leaves the mount as it is; the other steps' errors come after
// the mount is gone.
base::Status unmount(Mount& m) {
  const std::string drive = driveOf(m);
  std::optional<base::Error> failed;
  if (m.daemon) {
    base::ProcessOptions o;
    o.in = base::Stdio::Null;
    std::string why;
    const bool unmounted = base::Retry({kUnmountTries, kUnmountPause}, [&] {
      auto r = base::RunProcess({kFusermount, "-u", m.dir}, {}, o, std::chrono::seconds(30));
      if (r && r->exitCode == 0) return true;
      why = failureText(r);
      return false;
    });
    if (!unmounted) return base::Failf("the drive " + drive + " cannot be unmounted: " + why);
    // The daemon writes what it holds before it ends.
    auto w = m.daemon->WaitFor(kDaemonEnd);
    if (!w || !*w) {
      m.daemon->Kill();
      failed = base::Error::New("the drive " + drive + " did not finish writing in time");
    }
    auto code = m.daemon->Wait();
    if (!failed && (!code || *code != 0))
      failed = base::Error::New("the file system of the drive " + drive + " ended with " +
                                (code ? "exit code " + std::to_string(*code) : code.error().Message()));
    m.daemon.reset();
  }
  if (!m.loop.empty()) {
    if (auto st = flushLoop(m); !st && !failed) failed = st.error().Wrap("the drive " + drive + " cannot be flushed");
  }
  if (auto st = release(m); !st && !failed) failed = st.error();
  if (failed) return base::Fail(*failed);
  return base::Ok();
}

// Lets a letter go on a path that fails anyway: a busy file system is
// detached lazily and its daemon ended.
void abandon(Mount& m) {
  if (unmount(m)) return;
  if (m.daemon) {
    base::ProcessOptions o;
    o.in = base::Stdio::Null;
    (void)base::RunProcess({kFusermount, "-u", "-z", m.dir}, {}, o, std::chrono::seconds(30));
    if (auto w = m.daemon->WaitFor(kDaemonEnd); !w || !*w) m.daemon->Kill();
    (void)m.daemon->Wait();
    m.daemon.reset();
  }
  if (!m.loop.empty()) (void)flushLoop(m);
  (void)release(m);
}

std::optional<Mount> mountLetter(char letter, bool writable) {
  auto e = extentOf(letter);
  if (!e || e->length <= 0) return std::nullopt;
  Mount m;
  m.letter = letter;
  std::vector<std::string> losetup = {kLosetup, "-f", "--show", "-o", std::to_string(e->offset), "--sizelimit",
                                      std::to_string(e->length)};
  if (!writable) losetup.push_back("-r");
  losetup.push_back(e->image);
  auto r = base::RunProcess(losetup);
  std::string dev = r ? std::string(base::TrimSpace(r->out)) : "";
  if (!r || r->exitCode != 0 || !dev.starts_with("/dev/loop")) return std::nullopt;
  m.loop = dev;
  auto dir = base::MakeTempDir(std::string("quorvane-stick-") + letter + "-");
  if (!dir) {
    abandon(m);
    return std::nullopt;
  }
  m.dir = *dir;
  base::ProcessOptions o;
  o.in = base::Stdio::Null;
  o.out = base::Stdio::Null;
  o.err = base::Stdio::Null;
  std::vector<std::string> argv = {kFusefat, "-f", "-o", writable ? "rw+" : "ro"};
  argv.insert(argv.end(), {m.loop, m.dir});
  auto child = base::Child::Start(argv, o);
  if (!child) {
    abandon(m);
    return std::nullopt;
  }
  m.daemon = std::move(*child);
  for (int i = 0; i < 100 && !mountedAt(m.dir); i++) {
    if (auto w = m.daemon->WaitFor(std::chrono::milliseconds(50)); !w || *w) break;
  }
  if (!mountedAt(m.dir)) {
    m.daemon->Kill();
    (void)m.daemon->Wait();
    m.daemon.reset();
    abandon(m);
    return std::nullopt;
  }
  base::winpath::MapRoot(std::string(1, letter) + ":", m.dir);
  return m;
}

class Mounts : public LetterAccess {
 public:
  ~Mounts() override {
    for (auto& m : mounts_) abandon(m);
  }
  // Every mount is let go; the first failure is the answer, and a mount
  // that stays busy is left to the destructor.
  base::Status Close() override {
    std::optional<base::Error> first;
    std::vector<Mount> busy;
    for (auto& m : mounts_) {
      auto st = unmount(m);
      if (st) continue;
      if (!first) first = st.error();
      if (m.daemon) busy.push_back(std::move(m));
    }
    mounts_ = std::move(busy);
    if (first) return base::Fail(*first);
    return base::Ok();
  }
  std::vector<Mount> mounts_;
};

}  // namespace

std::unique_ptr<LetterAccess> ReachLetters(const std::vector<std::string>& letters, bool writable) {
  auto out = std::make_unique<Mounts>();
  for (const auto& l : letters) {
    if (l.size() < 2 || l[1] != ':' || !std::isalpha(static_cast<unsigned char>(l[0]))) continue;
    char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(l[0])));
    if (base::winpath::ToLocal(std::string(1, letter) + ":\\")) continue;  // a folder already stands for it
    if (auto m = mountLetter(letter, writable)) out->mounts_.push_back(std::move(*m));
  }
  return out;
}

base::Result<std::vector<Disk>> ListDisks() {
  auto disks = win::Disks();
  if (!disks) return std::unexpected(disks.error().Wrap("the disks cannot be listed"));
  auto machine = standin::machine::Load();
  if (!machine) return std::unexpected(machine.error());
  std::map<int, std::string> images;
  for (const auto& d : machine->disks) images[d.number] = d.image;
  std::vector<Disk> out;
  for (const auto& d : *disks) {
    Disk o;
    o.Number = d.Number;
    o.BusType = BusName(d.BusType);
    o.FriendlyName = d.Model;
    o.SerialNumber = d.Serial;
    o.Size = d.Size;
    // The disk of the Windows volume is both the boot and the system disk here.
    o.IsBoot = d.System;
    o.IsSystem = d.System;
    o.Location = images[d.Number];
    for (const auto& p : d.Partitions) {
      if (!p.Vol) continue;
      for (const auto& l : p.Vol->Letters)
        if (l.size() == 3 && l[1] == ':' && l[2] == '\\') o.Letters.push_back(l.substr(0, 2));
    }
    out.push_back(std::move(o));
  }
  return out;
}

base::Status WriteSynced(const std::string& path, std::string_view data) {
  auto local = base::winpath::ToLocal(path);
  if (!local) return std::unexpected(local.error());
  int fd = ::open(local->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(base::OSError(errno, path));
  base::File f(fd, path);
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  if (auto s = f.WriteAll(bytes); !s) return s;
  if (auto s = f.Sync(); !s) return s;
  return f.Close();
}

base::Status FlushVolume(std::string_view letter) {
  if (letter.size() != 2 || letter[1] != ':') return {};
  auto local = base::winpath::ToLocal(std::string(letter) + "\\");
  if (!local) return std::unexpected(local.error());
  int fd = ::open(local->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::OSError(errno, std::string(letter)));
  base::File f(fd, std::string(letter));
  if (::syncfs(fd) != 0) return std::unexpected(base::OSError(errno, std::string(letter)));
  return f.Close();
}

}  // namespace quorvane::stickmedia

namespace quorvane::stickmedia {

// powershell.exe in the Windows folder's System32; here the folder of the
// machine's drive C: holds this machine's stand-in for it.
base::Result<std::string> PowerShellProgram() {
  QV_ASSIGN(auto windows, win::windowsDirectory());
  std::string exe = base::winpath::Join({windows, "System32", "WindowsPowerShell", "v1.0", "powershell.exe"});
  auto local = base::winpath::ToLocal(exe);
  if (!local) return base::Fail(local.error());
  if (!base::PathExists(*local)) return base::Failf(exe + " is not there");
  return *local;
}

}  // namespace quorvane::stickmedia
