// The stick facilities on this machine: the disks come from the machine
// description through the disk layer, drive letters are folders that the
// description maps, and a volume flush is a sync of the file system that
// holds the letter's folder.
#include <fcntl.h>
#include <unistd.h>

#include <map>

#include "internal/base/file.h"
#include "internal/base/raii.h"
#include "internal/base/winpath.h"
#include "internal/image/win/disk.h"
#include "internal/image/win/standin/machine.h"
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

}  // namespace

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
