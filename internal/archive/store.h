// Store-relative file access to an opened storage target, and the small
// reader and writer interfaces it hands out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/reader_at.h"
#include "internal/base/timeutil.h"
#include "internal/base/wincode.h"

namespace quorvane::archive {

using base::Result;
using base::Status;
using base::TimePoint;

// The end of a sequential read, or a read at an offset that reached the end:
// the tree's one end-of-data sentinel (base/reader_at.h).
inline constexpr const base::Sentinel& ErrEOF = base::ErrEndOfData;
// Fewer bytes came than had to.
inline constexpr base::Sentinel ErrUnexpectedEOF{"unexpected EOF"};
// A store-relative path that names no file of the store (see SafeRel): the
// same answer on every try.
inline constexpr base::Sentinel ErrInvalidPath{"invalid path"};

// The outcome of one read or write: how many bytes moved, and the error that
// came with them. A read that fills less than its buffer always carries an
// error; a read that fills it may still carry ErrEOF.
struct IoResult {
  size_t n = 0;
  std::optional<base::Error> err;
  bool ok() const { return !err; }
};

class Reader {
 public:
  virtual ~Reader() = default;
  virtual IoResult Read(std::span<uint8_t> buf) = 0;
};

// Reads at any offset: the tree's one positional reader, so a store's file
// is handed as it is to whatever reads a base::ReaderAt. Its ReadAt is a
// thin layer over ReadSome, the store's own read, which also tells what a
// count alone cannot: a read that reaches the end is short and says so
// (ErrEOF), and a transfer cut short by a failure gives the bytes that came
// with the error (ErrUnexpectedEOF from a server that sent less than it
// said). Several tasks may read one OffsetReader at the same time.
class OffsetReader : public base::ReaderAt {
 public:
  virtual IoResult ReadSome(std::span<uint8_t> buf, int64_t offset) const = 0;
  // ReadSome in base's contract: the end with bytes before it is a count,
  // the end with none is ErrEndOfData, any other error is the error.
  Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t offset) const final {
    IoResult r = ReadSome(buf, offset);
    if (!r.err) {
      if (r.n == 0 && !buf.empty()) return base::Fail(ErrEOF);
      return r.n;
    }
    if (r.err->IsExactly(ErrEOF)) {
      if (r.n > 0 || buf.empty()) return r.n;
    }
    return base::Fail(std::move(*r.err));
  }
};

// A sequential sink of bytes; Write takes all of them or fails.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual IoResult Write(std::span<const uint8_t> data) = 0;
};

// A file opened for reading. Every store's readers also implement OffsetReader.
// Destroying one that was not closed closes it.
class ReadCloser : public Reader {
 public:
  [[nodiscard]] virtual Status Close() = 0;
};

// A new file being written. Its content is at the target only once Close
// succeeded. A writer destroyed without Close leaves nothing under its name,
// and so does Close after a failed Write (it fails too): a broken write never
// leaves a partial file that a later create of the same name would meet.
class WriteCloser : public ByteWriter {
 public:
  [[nodiscard]] virtual Status Close() = 0;
};

// The folder flag in FileInfo::Mode; the low bits are the permissions.
inline constexpr uint32_t kModeDir = 1u << 31;

// Information of one file or folder. Name is the last path element only.
struct FileInfo {
  std::string Name;
  int64_t Size = 0;
  TimePoint ModTime{};  // the storage's own clock
  bool IsDir = false;
  uint32_t Mode = 0;
};

// The information that stores without an operating-system record of their
// own hand out: folders 0755 with the folder flag, files 0644.
FileInfo MakeInfo(std::string name, int64_t size, TimePoint mod, bool dir);

// The parts of a body sent whole from one piece of memory, for the calls
// that take a file's parts; the piece must outlive the parts.
class OnePart {
 public:
  explicit OnePart(std::string_view text) : bytes_(reinterpret_cast<const uint8_t*>(text.data()), text.size()) {}
  OnePart(const OnePart&) = delete;
  OnePart& operator=(const OnePart&) = delete;
  std::span<const std::span<const uint8_t>> parts() const { return {&bytes_, 1}; }

 private:
  std::span<const uint8_t> bytes_;
};

// Store-relative access to an opened target. Every rel is a path with "/"
// ("\" counts as "/") that each operation checks with SafeRel first,
// returning its error unchanged. Missing files and folders give errors for
// which IsNotFound is true.
class Store {
 public:
  virtual ~Store() = default;

  // Releases the store's connection.
  [[nodiscard]] virtual Status Close() = 0;
  // Whether writers of new files from several tasks at once, in one folder
  // or in several, each land whole under their own name, and MkdirAll of
  // one folder from several tasks at once succeeds for all. A store says yes
  // only once that is shown for it; the others see their creates in turn.
  virtual bool ConcurrentCreates() const { return false; }
  // A writer for a new file; never overwrites. Stores that write when the
  // writer closes report an existing file there, with base::ErrExist. The
  // parent folder must exist where the store has real folders.
  [[nodiscard]] virtual Result<std::unique_ptr<WriteCloser>> Create(std::string_view rel) = 0;
  // A new file made of the parts, one after the other, as Create, writing
  // them and Close would: base::ErrExist when a file is there already, and
  // nothing under the name when it fails. Stores that send a file whole
  // send the parts from the caller's memory instead of gathering them.
  [[nodiscard]] virtual Status CreateWhole(std::string_view rel, std::span<const std::span<const uint8_t>> parts);
  // True when rel passes SafeRel and Stat of it succeeds; any failure is false.
  virtual bool Exists(std::string_view rel) = 0;
  // Every entry of that one folder level, folders flagged.
  [[nodiscard]] virtual Result<std::vector<FileInfo>> List(std::string_view rel) = 0;
  // Makes the folder and its missing parents; an existing folder is no error.
  [[nodiscard]] virtual Status MkdirAll(std::string_view rel) = 0;
  // A reader that also reads at offsets (OffsetReader).
  [[nodiscard]] virtual Result<std::unique_ptr<ReadCloser>> Open(std::string_view rel) = 0;
  // Removes one file.
  [[nodiscard]] virtual Status Remove(std::string_view rel) = 0;
  // Removes one empty folder.
  [[nodiscard]] virtual Status RemoveEmptyDir(std::string_view rel) = 0;
  [[nodiscard]] virtual Result<FileInfo> Stat(std::string_view rel) = 0;
  // Removes from the folder rel the hidden temporaries of creates that
  // never finished, last changed before `before` (the storage's clock); the
  // count removed. A store whose creates leave none keeps this default.
  [[nodiscard]] virtual Result<int64_t> RemoveTemporaries(std::string_view rel, TimePoint before) {
    (void)rel;
    (void)before;
    return int64_t{0};
  }
};

// The store-relative path in its clean form: "\" read as "/", repeated "/"
// folded, "." dropped, no leading "/". The store root itself and any path
// holding ".." (also inside a name) fail with ErrInvalidPath, shown as
// "invalid path " + rel.
[[nodiscard]] Result<std::string> SafeRel(std::string_view rel);

// The Windows error code an error carries as detail, and the names of the
// codes: the base library's, for mapping failures to target problems.
using base::SystemCode;
namespace wincode = base::wincode;

// True when err is, or wraps, base::ErrNotExist, or carries a system code
// that means a missing file (file not found, path not found, bad network path).
bool IsNotFound(const base::Error& err);

// Most entries one folder listing of a remote store takes: a server that
// sends more is refused instead of filling the memory.
inline constexpr size_t kMaxListEntries = 1'000'000;
// Most bytes of an answer that is no ranged read (a listing page, a status
// or error text) taken from a server.
inline constexpr size_t kMaxAnswerBytes = 64u << 20;
// The error of a listing past kMaxListEntries.
base::Error TooManyEntries(std::string_view where);

// Reads r to its end.
[[nodiscard]] Result<base::Bytes> ReadAll(Reader& r);

// Writes all of data, or fails with the writer's error.
[[nodiscard]] Status WriteAll(ByteWriter& w, std::span<const uint8_t> data);

}  // namespace quorvane::archive
