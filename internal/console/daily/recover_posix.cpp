// The drives of the recovery dialogue on this machine: a drive is a folder
// that the machine description gives its letter; its size is that of the
// file system holding the folder. Such folders carry no volume label.
#include <sys/statvfs.h>

#include "internal/base/winpath.h"
#include "internal/console/daily/recover.h"
#include "internal/console/drives/drives.h"

namespace quorvane::daily {

std::optional<DriveInfo> driveInfo(std::string_view root) {
  auto local = base::winpath::ToLocal(root);
  if (!local) return std::nullopt;
  struct statvfs st {};
  if (::statvfs(local->c_str(), &st) != 0) return std::nullopt;
  DriveInfo d;
  d.total = static_cast<int64_t>(st.f_blocks) * static_cast<int64_t>(st.f_frsize);
  return d;
}

base::Status useDrives() { return drives::mapDrives(); }

}  // namespace quorvane::daily
