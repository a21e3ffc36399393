/*
 * Gives backends and their callers a default multi-part create, whole reads under a size cap, and
 * name cleaning. The read by name asks Stat for the size and then goes through the read by
 * listing, so the same two checks guard both.
 */
#include "imagerepo/backend.h"

#include "internal/base/relpath.h"

namespace quorvane::imagerepo {

base::Error ErrPruneStopped::AsError() const {
  return base::Error::New("repo: prune stopped: " + Reason).WithDetail(*this);
}

Status Backend::CreateParts(std::string_view name, std::span<const std::span<const uint8_t>> parts) {
  if (parts.size() == 1) return Create(name, parts[0]);
  Bytes joined;
  size_t n = 0;
  for (auto p : parts) n += p.size();
  joined.reserve(n);
  for (auto p : parts) joined.insert(joined.end(), p.begin(), p.end());
  return Create(name, joined);
}

Result<Bytes> readCapped(Backend& b, const Entry& listed, int64_t cap) {
  if (listed.Size < 0 || listed.Size > cap) return base::Fail(ErrDamaged);
  QV_ASSIGN(Bytes data, b.ReadFile(listed.Name));
  // The object may have grown since its size was taken, so the bytes that came back are measured
  // too.
  if (static_cast<int64_t>(data.size()) > cap) return base::Fail(ErrDamaged);
  return data;
}

Result<Bytes> readCapped(Backend& b, std::string_view name, int64_t cap) {
  QV_ASSIGN(Entry e, b.Stat(name));
  e.Name = std::string(name);
  return readCapped(b, e, cap);
}

Result<std::string> CleanName(std::string_view name) {
  auto clean = base::CleanRel(name);
  if (!clean) return base::Failf("repo: invalid name " + std::string(name));
  return std::move(*clean);
}

}  // namespace quorvane::imagerepo
