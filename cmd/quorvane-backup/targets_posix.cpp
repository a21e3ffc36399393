// Whether a folder lies on the system's own volume: the device of the
// folder (or of its nearest existing parent) against that of "/".
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "cmd/quorvane-backup/targets.h"
#include "internal/base/winpath.h"

namespace quorvane::backupcli {

bool onSystemVolume(std::string_view path) {
  auto local = base::winpath::ToLocal(path);
  if (!local) return false;
  struct stat root {};
  if (::stat("/", &root) != 0) return false;
  std::filesystem::path p = std::filesystem::path(*local).lexically_normal();
  for (;;) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return st.st_dev == root.st_dev;
    if (!p.has_relative_path()) return false;
    p = p.parent_path();
  }
}

}  // namespace quorvane::backupcli
