// The drives of this computer through the Windows stand-in: the machine
// description maps the drive letters, and the volumes are its disks as the
// system's layer shows them.
#include "internal/console/drives/drives.h"

#include "internal/base/winpath.h"
#include "internal/image/win/standin/machine.h"
#include "internal/image/win/sys.h"

namespace quorvane::drives {

base::Status mapDrives() { return standin::machine::MapRoots(); }

base::Result<std::string> volumeFileSystem(const std::string& root) {
  QV_ASSIGN(auto info, win::sys::VolumeInformation(root));
  return info.fs;
}

base::Result<bool> volumeFolderExists(const std::string& folder) {
  auto h = win::sys::CreateFile(folder, 0, win::sys::kFlagBackupSemantics);
  if (h) {
    win::sys::CloseHandle(*h);
    return true;
  }
  uint32_t code = win::ErrnoOf(h.error());
  if (code == win::kErrorFileNotFound || code == win::kErrorPathNotFound) return false;
  return base::Fail(h.error());
}

bool fixedDrive(const std::string& root) {
  std::string drive = base::winpath::Upper(base::winpath::VolumeName(root));
  if (drive.size() != 2 || !base::winpath::ToLocal(drive + "\\")) return false;
  auto m = standin::machine::Load();
  if (!m) return false;  // a description that cannot be read names no drive safe to write to
  constexpr int kBusUsb = 7;
  for (const auto& d : m->disks) {
    if (d.busType != kBusUsb) continue;
    for (const auto& v : d.volumes)
      for (const auto& l : v.letters)
        if (base::winpath::Upper(base::winpath::VolumeName(l)) == drive) return false;
  }
  return true;
}

}  // namespace quorvane::drives
