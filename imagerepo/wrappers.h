// Backends that wrap another backend, each over ForwardingBackend: a name
// prefix that puts the repository into a folder of the storage, and a local
// cache of the index and segment-ID objects, which are read whole and often
// and never change.
#pragma once

#include <memory>
#include <string>

#include "imagerepo/backend.h"

namespace quorvane::imagerepo {

// Prepends `prefix` (unchanged, "image/" with its slash) to every name and
// cuts it off the names of listed and stat'ed entries.
class PrefixBackend : public ForwardingBackend {
 public:
  PrefixBackend(std::shared_ptr<Backend> inner, std::string prefix)
      : ForwardingBackend(std::move(inner)), prefix_(std::move(prefix)) {}

  Status Create(std::string_view name, std::span<const uint8_t> data) override;
  Status CreateParts(std::string_view name, std::span<const std::span<const uint8_t>> parts) override;
  Result<std::vector<Entry>> List(std::string_view folder) override;
  Status ReadAt(std::string_view name, std::span<uint8_t> buf, int64_t offset) override;
  Result<Bytes> ReadFile(std::string_view name) override;
  Status Remove(std::string_view name) override;
  Result<Entry> Stat(std::string_view name) override;
  Result<int64_t> RemoveTemporaries(std::string_view folder, TimePoint before) override;

 private:
  std::string full(std::string_view name) const { return prefix_ + std::string(name); }
  void strip(Entry& e) const;

  std::string prefix_;
};

// Keeps local copies of objects under "index/" and "segs/" in `dir`
// (folders 0700, files 0600). A local copy is used only when it passes the
// object's own check (the SHA-256 trailer of an index object, the content
// hash that names a segment-ID object); a copy that fails is removed and the
// object read from the storage again, so a bad local copy never makes a good
// stored object look damaged. Only intact bytes are kept locally, each copy
// written under a unique temporary name and renamed into place, so two tasks
// storing the same object never mix their bytes. The cache never adds an
// error of its own.
class CachedBackend : public ForwardingBackend {
 public:
  CachedBackend(std::shared_ptr<Backend> inner, std::string dir)
      : ForwardingBackend(std::move(inner)), dir_(std::move(dir)) {}

  Status Create(std::string_view name, std::span<const uint8_t> data) override;
  // Objects it keeps are joined and go through Create; others pass on.
  Status CreateParts(std::string_view name, std::span<const std::span<const uint8_t>> parts) override;
  Result<std::vector<Entry>> List(std::string_view folder) override;
  Result<Bytes> ReadFile(std::string_view name) override;
  Status Remove(std::string_view name) override;

  // The local path of a cached name, or empty when the name is not cached.
  std::string local(std::string_view name) const;

 private:
  void store(std::string_view name, std::span<const uint8_t> data);

  std::string dir_;
};

// Whether a name's objects are kept by CachedBackend.
bool cachedName(std::string_view name);
// Whether bytes are an intact copy of the object of that name, checked with
// what the object carries itself (no key needed). Names that carry no check
// are never intact.
bool intactCopy(std::string_view name, std::span<const uint8_t> data);

}  // namespace quorvane::imagerepo
