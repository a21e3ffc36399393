/*
 * Stores the helpers' small files through the base file layer: whole reads, writes that replace a
 * file in one step, and lookups in which a missing file or folder is a normal result.
 */
#include "imagerepo/localfs.h"

#include "internal/base/file.h"

namespace quorvane::imagerepo {

std::string localJoin(const std::string& dir, std::string_view slashName) {
  if (dir.empty()) return std::string(slashName);
  std::string out = dir;
  if (out.back() != '/') out.push_back('/');
  out.append(slashName);
  return out;
}

base::Result<std::vector<std::string>> localFiles(const std::string& dir) {
  auto found = base::ListFolder(dir);
  std::vector<std::string> out;
  if (!found) {
    // A cache folder not made yet is simply empty; other errors are passed on.
    if (found.error().Is(base::ErrNotExist)) return out;
    return base::Fail(found.error().Wrap("open folder"));
  }
  for (auto& f : *found)
    if (f.regular) out.push_back(std::move(f.name));
  return out;
}

base::Result<base::Bytes> readLocal(const std::string& path) {
  QV_ASSIGN(base::File f, base::OpenFile(path));
  return f.ReadAll();
}

base::Status writeLocal(const std::string& path, std::span<const uint8_t> data) {
  size_t slash = path.rfind('/');
  // A bare name has no parent to make, and for "/x" the slash is at 0, where the parent is the
  // root.
  if (slash != std::string::npos && slash > 0) QV_TRY(makeLocalDir(path.substr(0, slash)));
  return base::WriteFileAtomic(path, base::AsText(data), 0600, false);
}

bool removeLocal(const std::string& path) {
  auto r = base::RemoveFile(path);
  return r || r.error().Is(base::ErrNotExist);
}

void removeLocalDirIfEmpty(const std::string& dir) { (void)base::RemoveEmptyDir(dir); }

base::Status makeLocalDir(const std::string& dir) { return base::MkdirAll(dir, 0700); }

}  // namespace quorvane::imagerepo
