// Files of this machine: the one layer every file access goes through. An
// owned file handle with whole reads at offsets, whole writes and syncs;
// whole-file reads and atomic writes; folders, listings, publishing a
// finished file under a name without replacing one; and LocalTree, a folder
// whose files are reached without ever leaving it. Failures are Errors with
// the sentinels below and the Windows code of the failure (SystemCode).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/error.h"
#include "internal/base/wincode.h"

namespace quorvane::base {

// Missing files are reported with this sentinel (wrapped with the path).
inline constexpr Sentinel ErrNotExist{"file does not exist"};
inline constexpr Sentinel ErrExist{"file already exists"};
inline constexpr Sentinel ErrPermission{"permission denied"};
// A name that is there but is no regular file where one must be (a folder,
// a FIFO, a device, a link).
inline constexpr Sentinel ErrNotRegular{"not a regular file"};
// A link met on the way to a name inside a LocalTree, which never follows one.
inline constexpr Sentinel ErrLink{"a link is not followed"};
// The file ends before a read at an offset could fill its buffer.
inline constexpr Sentinel ErrShortFile{"the file ends before the bytes asked for"};
// A whole-file read of a file larger than its caller allows.
inline constexpr Sentinel ErrTooLarge{"the file is larger than allowed"};

// Names beginning with this are files being written by LocalTree::Create
// (and the stores on it), never objects.
inline constexpr std::string_view kPublishTempPrefix = ".qv-tmp-";

// One entry of a folder, or one file, as the file system states it (links
// not followed).
struct FolderEntry {
  std::string name;
  int64_t size = 0;
  std::chrono::system_clock::time_point modified;
  uint32_t mode = 0;  // permission bits
  bool regular = false;
  bool dir = false;
};

// An open file, closed when its owner goes. Reads at offsets may run from
// several tasks at once.
class File {
 public:
  File() = default;
  // Takes over an open handle of the operating system; `shown` names the
  // file in error texts.
  File(int handle, std::string shown) : fd_(handle), shown_(std::move(shown)) {}
  ~File();
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  // The operating system's handle, for the platform's own code.
  int Handle() const { return fd_; }
  const std::string& Shown() const { return shown_; }

  // Fills buf from offset or fails; ErrShortFile when the file ends first.
  [[nodiscard]] Status ReadAt(std::span<uint8_t> buf, int64_t offset) const;
  // Reads from offset until buf is full or the file ends; the bytes read.
  [[nodiscard]] Result<size_t> ReadUpTo(std::span<uint8_t> buf, int64_t offset) const;
  // One sequential read; 0 at the end of the file.
  [[nodiscard]] Result<size_t> Read(std::span<uint8_t> buf);
  // The whole file from its start: one buffer of the size the file has, a
  // file that grew meanwhile still read to its end. More than `limit`
  // bytes fail with ErrTooLarge before anything that large is allocated.
  [[nodiscard]] Result<Bytes> ReadAll(size_t limit = SIZE_MAX) const;
  // Writes all of data at the current position. `written` (if given) grows
  // by what was written, also when it fails.
  [[nodiscard]] Status WriteAll(std::span<const uint8_t> data, size_t* written = nullptr);
  // Forces what was written to the disk.
  [[nodiscard]] Status Sync();
  // Closes now; the close error (a file closed only by its owner's end
  // loses it).
  [[nodiscard]] Status Close();
  [[nodiscard]] Result<FolderEntry> Stat() const;

 private:
  int fd_ = -1;
  std::string shown_;
};

// Opens a file for reading (links followed: for the program's own files).
[[nodiscard]] Result<File> OpenFile(const std::string& path);
// A new file in `dir` named `prefix` and a random part, opened for writing
// and reading (mode 0600); its path in *path.
[[nodiscard]] Result<File> CreateTempFile(const std::string& dir, std::string_view prefix, std::string* path);

Result<std::string> ReadFile(const std::string& path);

// Writes a whole file atomically: a unique temporary name in the same
// folder (mode `mode`), fsync, rename over the final name, fsync of the
// folder. Several processes may write the same file at once; each reader
// sees one whole version. Without `sync` nothing is forced to the disk
// (caches whose every reader checks what it reads).
Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0600, bool sync = true);

// Makes a folder and its parents with the given mode.
Status MkdirAll(const std::string& path, unsigned mode = 0700);

bool PathExists(const std::string& path);

// A new empty folder under the system's temporary folder (or `parent`).
Result<std::string> MakeTempDir(std::string_view prefix, const std::string& parent = "");
// The system's temporary folder.
std::string TempDir();

// Removes a file or a whole tree; missing is no error.
Status RemoveAll(const std::string& path);
// Removes one file (ErrNotExist when it is not there).
Status RemoveFile(const std::string& path);
// Removes a folder when it is empty.
Status RemoveEmptyDir(const std::string& path);

// Forces a folder's entries (names just made or removed) to the disk.
Status SyncDir(const std::string& path);

// Puts a finished temporary file under `dst` without ever replacing a file
// there: a hard link, else a rename that refuses to replace, else (file
// systems with neither: FAT sticks, some shares) an exclusive copy with
// `mode`, synced, removed again if it fails. The caller removes `tmp`
// afterwards (after a rename it is gone already). ErrExist when the name is
// taken.
Status PublishNoReplace(const std::string& tmp, const std::string& dst, unsigned mode);
// Appends one line to a record file in a single write under an exclusive
// lock of the file, so lines of concurrent writers never mix or get lost; a
// file that grew to `maxSize` starts afresh. A link at the path is refused.
Status AppendRecordLine(const std::string& path, std::string_view line, size_t maxSize);

// Lists one folder sorted by name, every entry stated without following
// links, without "." and ".." and without names that start with
// `skipPrefix` (temporaries of a writer). An entry removed while the
// listing runs is left out. A missing folder fails with ErrNotExist.
Result<std::vector<FolderEntry>> ListFolder(const std::string& path, std::string_view skipPrefix = {});

// Whether a local folder lies on the volume of "/" (the system disk): the
// device of the folder, or of its nearest existing parent, against that of
// "/". False when that cannot be told.
bool OnSystemVolume(const std::string& localPath);

// Maps an OS error number to an Error with context (ErrNotExist, ErrExist
// and ErrPermission stay reachable) and the Windows code that stands for it.
Error OSError(int err, std::string_view context);

// A folder of this machine whose files are reached without leaving it:
// paths are relative with "/" (no "..", which fails), and no link below the
// root is ever followed (ErrLink), so a link planted in a target can
// neither redirect writes out of it nor show files from elsewhere. The root
// itself is found as the system finds it. Objects are opened without
// blocking, and only regular files are opened (ErrNotRegular), so a FIFO at
// an object's name cannot stall a reader. The empty rel is the root. Safe
// for several tasks at once.
class LocalTree {
 public:
  // `shown` names a rel in error texts (default: the local path).
  explicit LocalTree(std::string root, std::function<std::string(std::string_view rel)> shown = {});

  const std::string& Root() const { return root_; }
  // The local path of rel (for messages and tests).
  std::string PathOf(std::string_view rel) const;

  // A regular file for reading.
  [[nodiscard]] Result<File> Open(std::string_view rel) const;
  // The entry at rel itself (a link is stated, not followed).
  [[nodiscard]] Result<FolderEntry> Stat(std::string_view rel) const;
  // The entries of one folder, as ListFolder gives them.
  [[nodiscard]] Result<std::vector<FolderEntry>> List(std::string_view rel, std::string_view skipPrefix = {}) const;
  // Makes rel and its missing parents below the root (mode `mode`); the
  // root must exist. A file or link on the way fails.
  [[nodiscard]] Status MkdirAll(std::string_view rel, unsigned mode) const;
  // Removes a file (or a link itself); a folder fails with ErrNotRegular.
  [[nodiscard]] Status Remove(std::string_view rel) const;
  [[nodiscard]] Status RemoveEmptyDir(std::string_view rel) const;
  [[nodiscard]] Status SyncDir(std::string_view rel) const;
  // Removes the regular files of folder rel whose names begin with
  // `tmpPrefix` and that were last changed before `before`: what a writer
  // that died left unpublished. A missing folder holds none. The count
  // removed.
  [[nodiscard]] Result<int64_t> RemoveStale(std::string_view rel, std::string_view tmpPrefix,
                                            std::chrono::system_clock::time_point before) const;

  // A new file being written under a hidden temporary name (`tmpPrefix`
  // and a random part) in the folder of its final name; Commit forces it
  // to the disk and publishes it under that name without replacing. Gone
  // without Commit (or after a failed one), nothing is left behind.
  class NewFile {
   public:
    NewFile(NewFile&&) noexcept = default;
    NewFile& operator=(NewFile&&) noexcept = default;
    ~NewFile();
    [[nodiscard]] Status Write(std::span<const uint8_t> data, size_t* written = nullptr);
    // ErrExist when another writer took the name first.
    [[nodiscard]] Status Commit();

   private:
    friend class LocalTree;
    NewFile(File dir, File f, std::string tmpName, std::string dstName, std::string shown, unsigned mode)
        : dir_(std::move(dir)), f_(std::move(f)), tmpName_(std::move(tmpName)), dstName_(std::move(dstName)),
          shown_(std::move(shown)), mode_(mode) {}
    void discard();
    File dir_;  // the folder both names are in
    File f_;
    std::string tmpName_, dstName_, shown_;
    unsigned mode_ = 0600;
  };
  // Starts a new file at rel, whose folder must exist; ErrExist at once
  // when the name is taken.
  [[nodiscard]] Result<NewFile> Create(std::string_view rel, unsigned mode, std::string_view tmpPrefix) const;

 private:
  std::string shownOf(std::string_view rel) const;
  Error fail(int err, std::string_view op, std::string_view rel) const;
  std::string root_;
  std::function<std::string(std::string_view)> shown_;
};

namespace detail {
// Makes LocalTree look names up one element at a time, as on kernels
// without openat2 (so tests reach that way too).
void UseStepwiseLookup(bool on);
}  // namespace detail

}  // namespace quorvane::base
