// The drives of this computer through the Windows stand-in: the machine
// description maps the drive letters, and the volumes are its disks as the
// system's layer shows them.
#include "internal/console/drives/drives.h"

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

}  // namespace quorvane::drives
