// The destination of a file restore: folders reached handle by handle from
// the root of the destination's drive without ever following a link, so a
// link placed on the way, before or during the restore, cannot send a
// write elsewhere. Files are created exclusively inside folders already
// checked. Defined in restore_target_posix.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/timeutil.h"
#include "internal/image/ntfs/source.h"

namespace quorvane::filerestore {

// A link or junction met on the way; the error's text names it.
inline constexpr base::Sentinel ErrLinkOnTheWay{"restore: a link or junction on the way"};
// The destination's file system cannot hold this (named streams, Windows
// permissions), as a FAT drive cannot.
inline constexpr base::Sentinel ErrNotHeld{"restore: the destination cannot hold this"};
// A write stopped by a cancel.
inline constexpr base::Sentinel ErrRestoreCancelled{"cancelled"};

// A target path: the root of its drive (where the walk starts, a folder of
// this machine), the elements below it, and the text that names it.
struct TargetPath {
  std::string root;                   // local folder of the drive or share root
  std::string shownRoot;              // "C:", "\\srv\share" or "" for a local path
  std::vector<std::string> elements;  // below the root
  char sep = '\\';

  // The text of the path up to element n (all when n is none).
  std::string shown(std::optional<size_t> n = std::nullopt) const;
};
// A destination text ("D:\Restore", "\\nas\share\x" or an absolute local
// path) as a target path; unmapped drives and relative paths fail.
[[nodiscard]] base::Result<TargetPath> targetOf(std::string_view windowsPath);

// An open file being written: counts its bytes and stops at a cancel.
class TargetFile : public ntfs::ByteSink {
 public:
  TargetFile(int fd, std::stop_token stop) : fd_(fd), stop_(std::move(stop)) {}
  ~TargetFile() override;
  TargetFile(const TargetFile&) = delete;
  TargetFile& operator=(const TargetFile&) = delete;
  base::Status Write(std::span<const uint8_t> data) override;
  [[nodiscard]] base::Status Close();
  int64_t written = 0;
  int fd() const { return fd_; }

 private:
  int fd_;
  std::stop_token stop_;
};

// One folder of the destination, held open.
class TargetFolder {
 public:
  ~TargetFolder();
  TargetFolder(TargetFolder&& o) noexcept : fd_(o.fd_), shown_(std::move(o.shown_)), ntfs_(o.ntfs_) { o.fd_ = -1; }
  TargetFolder(const TargetFolder&) = delete;
  TargetFolder& operator=(const TargetFolder&) = delete;
  TargetFolder& operator=(TargetFolder&& o) noexcept;

  // Walks to the folder of the first `count` elements of the path. With
  // `create` missing folders are made (mode 0755); without, a missing one
  // gives none. A link or junction on the way gives ErrLinkOnTheWay.
  [[nodiscard]] static base::Result<std::optional<TargetFolder>> reach(const TargetPath& p, size_t count, bool create);

  enum class Kind { None, File, Folder, Link, Other };
  // What is at `name` in this folder, links not followed; a folder that
  // carries a reparse point counts as a link.
  Kind probe(const std::string& name) const;

  // A new file, created only when the name is free (mode 0644).
  [[nodiscard]] base::Result<std::unique_ptr<TargetFile>> create(const std::string& name, std::stop_token stop) const;
  [[nodiscard]] base::Status remove(const std::string& name) const;
  // Puts `from` in the place of `to` in one step.
  [[nodiscard]] base::Status replace(const std::string& from, const std::string& to) const;
  // Access and modification time, links not followed.
  [[nodiscard]] base::Status setTimes(const std::string& name, base::TimePoint t) const;
  // A named stream of `name`, written by `fill`; ErrNotHeld where the
  // destination has no named streams and the stream cannot be kept.
  [[nodiscard]] base::Status writeStream(const std::string& name, const std::string& stream, int64_t size,
                                         const std::function<base::Status(ntfs::ByteSink&)>& fill,
                                         std::stop_token stop) const;
  // A self-relative security descriptor as the file's owner, group and
  // access list; ErrNotHeld where the destination has no such permissions.
  [[nodiscard]] base::Status setDescriptor(const std::string& name, std::span<const uint8_t> sd) const;
  // Whether the folder lies on an NTFS volume (named streams, descriptors).
  bool ntfs() const { return ntfs_; }

 private:
  TargetFolder(int fd, std::string shown, bool ntfs) : fd_(fd), shown_(std::move(shown)), ntfs_(ntfs) {}
  int fd_;
  std::string shown_;
  bool ntfs_;
};

}  // namespace quorvane::filerestore
