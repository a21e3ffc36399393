#include "internal/archive/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "internal/base/relpath.h"

namespace quorvane::archive {

FileInfo MakeInfo(std::string name, int64_t size, TimePoint mod, bool dir) {
  return FileInfo{std::move(name), size, mod, dir, dir ? (kModeDir | 0755u) : 0644u};
}

Result<std::string> SafeRel(std::string_view rel) {
  // The repository's object names follow the same rule; only the text differs.
  auto clean = base::CleanRel(rel);
  if (!clean) return base::Fail(base::Error(ErrInvalidPath).WrapAs("invalid path " + std::string(rel)));
  return std::move(*clean);
}

Status Store::CreateWhole(std::string_view rel, std::span<const std::span<const uint8_t>> parts) {
  auto w = Create(rel);
  if (!w) {
    // A create refused for another reason may still have met a file.
    if (Exists(rel)) return base::Fail(base::ErrExist);
    return base::Fail(w.error());
  }
  for (auto data : parts) {
    if (auto wrote = WriteAll(**w, data); !wrote) {
      // Dropping the writer leaves nothing under the name.
      w->reset();
      return wrote;
    }
  }
  return (*w)->Close();
}

bool IsNotFound(const base::Error& err) {
  if (err.Is(base::ErrNotExist)) return true;
  if (const SystemCode* c = err.Detail<SystemCode>()) {
    return c->Code == wincode::kFileNotFound || c->Code == wincode::kPathNotFound || c->Code == wincode::kBadNetPath;
  }
  return false;
}

base::Error TooManyEntries(std::string_view where) {
  return base::Error::New(fmt::format("{}: the listing has more than {} entries", where, kMaxListEntries));
}

Result<base::Bytes> ReadAll(Reader& r) {
  // Reads land in a scratch buffer that is not zero-filled and are appended:
  // growing the result by a zeroed chunk before each read cost more than the
  // read itself for the many small objects a listing reads (manifests, index
  // files), and the last read, the one that finds the end, zeroed the most.
  base::Bytes out;
  size_t chunk = 64 * 1024;
  std::unique_ptr<uint8_t[]> scratch = std::make_unique_for_overwrite<uint8_t[]>(chunk);
  size_t scratchSize = chunk;
  int idle = 0;
  for (;;) {
    if (scratchSize < chunk) {
      scratch = std::make_unique_for_overwrite<uint8_t[]>(chunk);
      scratchSize = chunk;
    }
    IoResult res = r.Read(std::span<uint8_t>(scratch.get(), chunk));
    const size_t n = std::min(res.n, chunk);
    out.insert(out.end(), scratch.get(), scratch.get() + n);
    if (res.err) {
      if (res.err->IsExactly(ErrEOF)) return out;
      return base::Fail(*res.err);
    }
    // A reader that keeps giving nothing without an error would spin forever.
    if (n == 0 && ++idle >= 100) return base::Failf("archive: the reader makes no progress");
    if (n > 0) idle = 0;
    // Only a read that filled the buffer suggests more is coming.
    if (n == chunk && chunk < 4 * 1024 * 1024) chunk *= 2;
  }
}

Status WriteAll(ByteWriter& w, std::span<const uint8_t> data) {
  while (!data.empty()) {
    IoResult res = w.Write(data);
    if (res.err) return base::Fail(*res.err);
    if (res.n == 0) return base::Failf("archive: the writer took no bytes");
    data = data.subspan(std::min(res.n, data.size()));
  }
  return base::Ok();
}

}  // namespace quorvane::archive
