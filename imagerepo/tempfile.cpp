/*
 * Keeps a temporary file on disk for as long as its TempFile lives, working through base::File.
 * Create hands out the owner, Append adds at the end and counts in size_, ReadAt reads at an
 * offset, and the sweep removes old files with the same prefix.
 */
#include "imagerepo/tempfile.h"

namespace quorvane::imagerepo {

Result<std::unique_ptr<TempFile>> TempFile::Create(const std::string& dir) {
  std::string path;
  auto f = base::CreateTempFile(dir, kTempFilePrefix, &path);
  if (!f) return base::Fail(f.error().Wrap("repo"));
  return std::unique_ptr<TempFile>(new TempFile(std::move(*f), std::move(path)));
}

TempFile::~TempFile() {
  // Assigning an empty File lets go of the open one first, since some systems refuse to delete an
  // open file.
  f_ = base::File();
  (void)base::RemoveFile(path_);
}

Status TempFile::Append(std::span<const uint8_t> data) {
  size_t written = 0;
  Status s = f_.WriteAll(data, &written);
  // Bytes written before a failure count too, so size_ keeps step with the file.
  size_ += written;
  if (!s) return base::Fail(s.error().Wrap("repo"));
  return base::Ok();
}

Status TempFile::ReadAt(std::span<uint8_t> buf, uint64_t offset) const {
  // A larger offset would turn negative in the cast below.
  if (offset > static_cast<uint64_t>(INT64_MAX)) return base::Fail(ErrFileShort);
  auto r = f_.ReadAt(buf, static_cast<int64_t>(offset));
  if (r) return base::Ok();
  if (r.error().Is(base::ErrShortFile)) return base::Fail(ErrFileShort);
  return base::Fail(r.error().Wrap("repo"));
}

void sweepStaleTempFiles(const std::string& dir, std::chrono::seconds age, base::Clock& clock) {
  auto found = base::ListFolder(dir);
  if (!found) return;
  const auto cutoff = clock.Now() - age;
  for (const auto& e : *found) {
    if (!e.regular || !e.name.starts_with(kTempFilePrefix)) continue;
    // Whole seconds, as the age is given.
    if (std::chrono::floor<std::chrono::seconds>(e.modified) < cutoff) (void)base::RemoveFile(dir + "/" + e.name);
  }
}

std::string systemTempDir() { return base::TempDir(); }

}  // namespace quorvane::imagerepo
