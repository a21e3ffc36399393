/*
 * Asks the file system through statvfs for the room on the volume of a local or smb target, after
 * turning its path into a local one.
 */
#include <sys/statvfs.h>

#include <cerrno>

#include "internal/base/file.h"
#include "internal/base/winpath.h"
#include "internal/console/due/space.h"

namespace quorvane::due {

base::Result<FreeBytes> freeSpace(const archive::Target& t) {
  if (t.Type != "local" && t.Type != "smb") return base::Failf("no free space for this kind of target");
  QV_ASSIGN(auto local, base::winpath::ToLocal(t.Path));
  struct statvfs st {};
  if (::statvfs(local.c_str(), &st) != 0) return base::Fail(base::OSError(errno, local));
  // f_bavail leaves out blocks reserved for root; the cast widens the count before the
  // multiplication.
  return FreeBytes{.free = static_cast<uint64_t>(st.f_bavail) * st.f_frsize,
                   .total = static_cast<uint64_t>(st.f_blocks) * st.f_frsize};
}

}  // namespace quorvane::due
