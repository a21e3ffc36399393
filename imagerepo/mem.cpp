/*
 * Keeps objects in a sorted map and serves the Backend calls from it. Calls that take a name clean
 * it before the lookup, walk to the root of the chain and work on the root's map under its mutex,
 * which is how sharing members see the same objects. A stored object is never overwritten: Create
 * refuses a name in use until Remove frees it.
 */
#include "imagerepo/mem.h"

#include <algorithm>
#include <cstring>

namespace quorvane::imagerepo {

// The constructor is private, so std::make_shared could not call it; this friend can.
std::shared_ptr<Mem> NewMem() { return std::shared_ptr<Mem>(new Mem()); }

std::shared_ptr<Mem> NewMemSharing(std::shared_ptr<Mem> parent) {
  auto m = std::shared_ptr<Mem>(new Mem());
  m->parent = std::move(parent);
  return m;
}

// Needs no lock, because parent is set once, before NewMemSharing hands out the new member.
Mem& Mem::root() {
  Mem* m = this;
  while (m->parent) m = m->parent.get();
  return *m;
}

TimePoint Mem::now() { return Clock ? Clock->Now() : base::RealClock().Now(); }

bool Mem::CanRemove() { return !NoRemove; }

Status Mem::Create(std::string_view name, std::span<const uint8_t> data) {
  QV_ASSIGN(std::string n, CleanName(name));
  FailAnswer fa;
  // Runs before the lock is taken, so the hook may call this Mem without a deadlock.
  if (FailCreate) fa = FailCreate(n);
  Mem& r = root();
  // The clock is asked before the lock: nothing outside runs under it.
  const TimePoint t = r.now();
  std::lock_guard lock(r.mu);
  if (fa.fail) {
    // With keep 3 and ten bytes of data the first three stay stored, and a later Create of that
    // name gets ErrFileExists. An object already there is left alone.
    if (fa.keep >= 0 && !r.files.contains(n)) {
      size_t keep = std::min(static_cast<size_t>(fa.keep), data.size());
      r.files[n] = MemFile{Bytes(data.begin(), data.begin() + keep), t};
    }
    return base::Failf("repo: simulated failure writing " + n);
  }
  auto [it, inserted] = r.files.try_emplace(n);
  if (!inserted) return base::Fail(ErrFileExists);
  it->second = MemFile{Bytes(data.begin(), data.end()), t};
  return base::Ok();
}

Result<std::vector<Entry>> Mem::List(std::string_view folder) {
  QV_ASSIGN(std::string dir, CleanName(folder));
  // The slash keeps "conf" from matching "config/a".
  std::string prefix = dir + "/";
  Mem& r = root();
  std::lock_guard lock(r.mu);
  std::vector<Entry> out;
  for (auto it = r.files.lower_bound(prefix); it != r.files.end(); ++it) {
    const std::string& k = it->first;
    // Names with the same prefix are neighbours in the sorted map, so the first other name ends
    // the search.
    if (k.compare(0, prefix.size(), prefix) != 0) break;
    if (k.find('/', prefix.size()) != std::string::npos) continue;
    out.push_back(Entry{k, static_cast<int64_t>(it->second.data.size()), it->second.mod});
  }
  return out;
}

Status Mem::ReadAt(std::string_view name, std::span<uint8_t> buf, int64_t offset) {
  QV_ASSIGN(std::string n, CleanName(name));
  Mem& r = root();
  std::lock_guard lock(r.mu);
  auto it = r.files.find(n);
  if (it == r.files.end()) return base::Fail(ErrFileNotFound);
  const Bytes& d = it->second.data;
  // Subtracting avoids an overflow of offset plus length. At offset 4 of 10 bytes, 6 can be read
  // and 7 fail; no partial read is made.
  if (offset < 0 || static_cast<uint64_t>(offset) > d.size() || buf.size() > d.size() - static_cast<size_t>(offset))
    return base::Fail(ErrFileShort);
  if (!buf.empty()) std::memcpy(buf.data(), d.data() + offset, buf.size());
  return base::Ok();
}

Result<Bytes> Mem::ReadFile(std::string_view name) {
  QV_ASSIGN(std::string n, CleanName(name));
  Mem& r = root();
  std::lock_guard lock(r.mu);
  auto it = r.files.find(n);
  if (it == r.files.end()) return base::Fail(ErrFileNotFound);
  return it->second.data;
}

Status Mem::Remove(std::string_view name) {
  if (NoRemove) return base::Fail(ErrNotPermitted);
  QV_ASSIGN(std::string n, CleanName(name));
  Mem& r = root();
  std::lock_guard lock(r.mu);
  if (r.files.erase(n) == 0) return base::Fail(ErrFileNotFound);
  return base::Ok();
}

Result<Entry> Mem::Stat(std::string_view name) {
  QV_ASSIGN(std::string n, CleanName(name));
  Mem& r = root();
  std::lock_guard lock(r.mu);
  auto it = r.files.find(n);
  if (it == r.files.end()) return base::Fail(ErrFileNotFound);
  return Entry{n, static_cast<int64_t>(it->second.data.size()), it->second.mod};
}

}  // namespace quorvane::imagerepo
