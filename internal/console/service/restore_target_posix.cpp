// On this machine a reparse point is a symbolic link or a mount point: an
// object on another file system than the folder that holds it.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "internal/console/service/restore_target.h"

namespace quorvane::service {

bool isReparse(std::string_view localPath) {
  std::string p(localPath);
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) return true;
  std::string parent = std::filesystem::path(p).parent_path().string();
  if (parent.empty() || parent == p) return false;
  struct stat up {};
  if (::stat(parent.c_str(), &up) != 0) return false;
  return up.st_dev != st.st_dev;
}

}  // namespace quorvane::service
