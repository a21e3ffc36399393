/*
 * Hands storage calls on to the backend below, changing the name on the way down and back, or
 * keeping a checked local file beside the stored object. On the cache side the storage stays the
 * authority: writes and removals go there first and its result is what the caller gets, while
 * reads try the local file first. local() decides whether a name has a file at all, and
 * intactCopy() whether bytes may be kept or served.
 */
#include "imagerepo/wrappers.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "imagerepo/localfs.h"
#include "imagerepo/refs.h"
#include "imagerepo/bigendian.h"
#include "imagerepo/index.h"

namespace quorvane::imagerepo {
bool cachedName(std::string_view name) { return name.starts_with("index/") || name.starts_with("segs/"); }

bool intactCopy(std::string_view name, std::span<const uint8_t> data) {
  // An index object carries its own SHA-256 trailer, which decoding checks.
  if (name.starts_with("index/")) return decodeIndex(data).has_value();
  if (name.starts_with("segs/")) return segIDsIntact(baseName(name), data);
  return false;
}

// --- PrefixBackend ---

void PrefixBackend::strip(Entry& e) const {
  // With prefix "image/", "image/conf/x" loses six characters and becomes "conf/x".
  if (e.Name.starts_with(prefix_)) e.Name.erase(0, prefix_.size());
}

Status PrefixBackend::Create(std::string_view name, std::span<const uint8_t> data) { return next_->Create(full(name), data); }
Status PrefixBackend::CreateParts(std::string_view name, std::span<const std::span<const uint8_t>> parts) {
  return next_->CreateParts(full(name), parts);
}
Status PrefixBackend::ReadAt(std::string_view name, std::span<uint8_t> buf, int64_t offset) {
  return next_->ReadAt(full(name), buf, offset);
}
Result<Bytes> PrefixBackend::ReadFile(std::string_view name) { return next_->ReadFile(full(name)); }
Status PrefixBackend::Remove(std::string_view name) { return next_->Remove(full(name)); }

Result<Entry> PrefixBackend::Stat(std::string_view name) {
  auto e = next_->Stat(full(name));
  if (e) strip(*e);
  return e;
}

Result<int64_t> PrefixBackend::RemoveTemporaries(std::string_view folder, TimePoint before) {
  return next_->RemoveTemporaries(full(folder), before);
}

Result<std::vector<Entry>> PrefixBackend::List(std::string_view folder) {
  auto es = next_->List(full(folder));
  if (es) {
    for (auto& e : *es) strip(e);
  }
  return es;
}

// --- CachedBackend ---

std::string CachedBackend::local(std::string_view name) const {
  if (!cachedName(name)) return {};
  auto clean = CleanName(name);
  // Tested again after cleaning, because the path is built from the cleaned name and that one too
  // must lie in a cached folder.
  if (!clean || !cachedName(*clean)) return {};
  return localJoin(dir_, *clean);
}

void CachedBackend::store(std::string_view name, std::span<const uint8_t> data) {
  std::string path = local(name);
  // A failed write is dropped below, since the caller's result must not depend on the local disk.
  if (path.empty() || !intactCopy(name, data)) return;
  (void)writeLocal(path, data);
}

Status CachedBackend::CreateParts(std::string_view name, std::span<const std::span<const uint8_t>> parts) {
  // store() checks an object as one run of bytes, so the parts have to be joined first.
  if (!local(name).empty()) return Backend::CreateParts(name, parts);
  return next_->CreateParts(name, parts);
}

Status CachedBackend::Create(std::string_view name, std::span<const uint8_t> data) {
  Status s = next_->Create(name, data);
  if (s) store(name, data);
  return s;
}

Result<Bytes> CachedBackend::ReadFile(std::string_view name) {
  std::string path = local(name);
  if (path.empty()) return next_->ReadFile(name);
  if (auto copy = readLocal(path)) {
    // An intact copy answers without the storage being asked, so it can outlive an object removed
    // elsewhere until List sweeps its folder.
    if (intactCopy(name, *copy)) return copy;
    // A bad copy is ours, not the storage's: drop it and ask the storage.
    removeLocal(path);
  }
  auto data = next_->ReadFile(name);
  if (data) store(name, *data);
  return data;
}

Status CachedBackend::Remove(std::string_view name) {
  Status s = next_->Remove(name);
  if (s) {
    if (std::string path = local(name); !path.empty()) removeLocal(path);
  }
  return s;
}

Result<std::vector<Entry>> CachedBackend::List(std::string_view folder) {
  auto es = next_->List(folder);
  // Without a listing nothing is known to be gone, so no copy is dropped.
  if (!es) return es;
  auto clean = CleanName(folder);
  // cachedName wants the slash: "index" is tested as "index/", "segs/ab" as "segs/ab/", and
  // "packs" ends here.
  if (!clean || !cachedName(*clean + "/")) return es;
  std::set<std::string, std::less<>> listed;
  for (const auto& e : *es) listed.emplace(baseName(e.Name));
  std::string localDir = localJoin(dir_, *clean);
  auto files = localFiles(localDir);
  if (!files) return es;
  for (const auto& f : *files) {
    if (!listed.contains(f)) removeLocal(localJoin(localDir, f));
  }
  return es;
}

}  // namespace quorvane::imagerepo
