// A Backend on a folder of the local file system.
#pragma once

#include "imagerepo/backend.h"
#include "internal/base/file.h"

namespace quorvane::imagerepo {

// Objects are files below Root (mode 0600, folders 0700). Create writes a
// hidden temporary file, forces it to the disk and links it onto the final
// name without replacing, so a reader never sees a partial object under its
// final name and of two simultaneous creates exactly one succeeds. A read
// past the end of a file is ErrFileShort, so a truncated object counts as
// short, like a missing one. No link below Root is followed, and anything
// but a regular file at an object's name counts as missing.
class Dir : public Backend {
 public:
  std::string Root;
  bool NoRemove = false;

  Dir() = default;
  explicit Dir(std::string root, bool noRemove = false) : Root(std::move(root)), NoRemove(noRemove) {}

  bool CanRemove() override;
  // Each create has a temporary of its own and folders are made race-free.
  bool ConcurrentCreates() override { return true; }
  Status Create(std::string_view name, std::span<const uint8_t> data) override;
  Result<std::vector<Entry>> List(std::string_view folder) override;
  Status ReadAt(std::string_view name, std::span<uint8_t> buf, int64_t offset) override;
  Result<Bytes> ReadFile(std::string_view name) override;
  Status Remove(std::string_view name) override;
  Result<Entry> Stat(std::string_view name) override;
  Result<int64_t> RemoveTemporaries(std::string_view folder, TimePoint before) override;

  // Names beginning with this are temporary files of Create, never objects.
  static constexpr std::string_view kTempPrefix = base::kPublishTempPrefix;
};

}  // namespace quorvane::imagerepo
