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

// --- sub ---

void sub::strip(Entry& e) const {
  if (e.Name.starts_with(prefix_)) e.Name.erase(0, prefix_.size());
}

bool sub::CanRemove() { return b_->CanRemove(); }
Status sub::Create(std::string_view name, std::span<const uint8_t> data) { return b_->Create(full(name), data); }
Status sub::ReadAt(std::string_view name, std::span<uint8_t> buf, int64_t offset) {
  return b_->ReadAt(full(name), buf, offset);
}
Result<Bytes> sub::ReadFile(std::string_view name) { return b_->ReadFile(full(name)); }
Status sub::Remove(std::string_view name) { return b_->Remove(full(name)); }

Result<Entry> sub::Stat(std::string_view name) {
  auto e = b_->Stat(full(name));
  if (e) strip(*e);
  return e;
}

Result<std::vector<Entry>> sub::List(std::string_view folder) {
  auto es = b_->List(full(folder));
  if (es) {
    for (auto& e : *es) strip(e);
  }
  return es;
}

// --- cached ---

std::string cached::local(std::string_view name) const {
  if (!cachedName(name)) return {};
  auto clean = CleanName(name);
  if (!clean || !cachedName(*clean)) return {};
  return localJoin(dir_, *clean);
}

void cached::store(std::string_view name, std::span<const uint8_t> data) {
  std::string path = local(name);
  if (path.empty() || !intactCopy(name, data)) return;
  (void)writeLocal(path, data);
}

bool cached::CanRemove() { return b_->CanRemove(); }

Status cached::Create(std::string_view name, std::span<const uint8_t> data) {
  Status s = b_->Create(name, data);
  if (s) store(name, data);
  return s;
}

Result<Bytes> cached::ReadFile(std::string_view name) {
  std::string path = local(name);
  if (path.empty()) return b_->ReadFile(name);
  if (auto copy = readLocal(path)) {
    if (intactCopy(name, *copy)) return copy;
    // A bad copy is ours, not the storage's: drop it and ask the storage.
    removeLocal(path);
  }
  auto data = b_->ReadFile(name);
  if (data) store(name, *data);
  return data;
}

Status cached::Remove(std::string_view name) {
  Status s = b_->Remove(name);
  if (s) {
    if (std::string path = local(name); !path.empty()) removeLocal(path);
  }
  return s;
}

Result<std::vector<Entry>> cached::List(std::string_view folder) {
  auto es = b_->List(folder);
  if (!es) return es;
  auto clean = CleanName(folder);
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

Status cached::ReadAt(std::string_view name, std::span<uint8_t> buf, int64_t offset) {
  return b_->ReadAt(name, buf, offset);
}
Result<Entry> cached::Stat(std::string_view name) { return b_->Stat(name); }

}  // namespace quorvane::imagerepo
