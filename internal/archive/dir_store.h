// The store over a local folder or network share.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/file.h"
#include "internal/archive/store.h"

namespace quorvane::archive {

// root is the target's Windows path as the record holds it ("D:\Sicherung",
// "\\nas\share\folder"); files are opened where the machine maps it. Create
// writes a hidden temporary file in the same folder, forces it to the disk
// and links it onto its name without replacing, so a file under its name is
// always complete and of two creates of one name exactly one succeeds.
// Files are made 0600 in folders 0700. No link below the root is followed
// and only regular files are opened. May be used from several tasks at
// once; its readers read at offsets concurrently.
class DirStore : public Store {
 public:
  explicit DirStore(std::string root) : root(std::move(root)) {}

  const std::string root;

  // The Windows path of a store-relative path (the root joined with the
  // SafeRel form, separators turned into "\").
  [[nodiscard]] Result<std::string> full(std::string_view rel) const;

  Status Close() override;
  // Every create writes a temporary of its own and links it on without
  // replacing; folders are made with an existing one taken as made.
  bool ConcurrentCreates() const override { return true; }
  Result<std::unique_ptr<WriteCloser>> Create(std::string_view rel) override;
  bool Exists(std::string_view rel) override;
  Result<std::vector<FileInfo>> List(std::string_view rel) override;
  Status MkdirAll(std::string_view rel) override;
  Result<std::unique_ptr<ReadCloser>> Open(std::string_view rel) override;
  Status Remove(std::string_view rel) override;
  Status RemoveEmptyDir(std::string_view rel) override;
  Result<FileInfo> Stat(std::string_view rel) override;
  Result<int64_t> RemoveTemporaries(std::string_view rel, TimePoint before) override;

  // Names beginning with this are files being written, never listed; the
  // same as the repository's own folder backend, which may share a folder.
  static constexpr std::string_view kTempPrefix = base::kPublishTempPrefix;

 private:
  // The file tree of the root, its errors naming Windows paths.
  [[nodiscard]] Result<base::LocalTree> tree(std::string_view op) const;
};

// A folder of this machine named by its own absolute path ("/srv/backup"),
// which the mapping of Windows paths passes through unchanged.
bool isMachinePath(std::string_view path);

// Makes a folder given by its Windows path with all missing parents (0700).
// The folder of a drive or share itself is never made (the medium is not
// there), nor a folder of this machine whose nearest existing parent lies
// on the system volume. Failures carry the system's code (SystemCode)
// where there is one.
[[nodiscard]] Status makeFolder(std::string_view windowsPath);

}  // namespace quorvane::archive
