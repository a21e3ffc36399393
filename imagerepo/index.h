// Index objects, bad-block lists and the in-memory index of the packs and
// block locations of a repository.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "imagerepo/backend.h"
#include "imagerepo/blocktable.h"
#include "imagerepo/pack.h"

namespace quorvane::imagerepo {

struct PackInfo {
  std::string Name;  // 32 lower-case hexadecimal digits
  int64_t Size = 0;
  Hash SHA256{};
  std::vector<PackEntry> Entries;  // empty in lean mode once loaded
  bool operator==(const PackInfo&) const = default;
};

struct BadBlock {
  std::string Pack;
  imagerepo::ID ID;
  bool operator==(const BadBlock&) const = default;
};

// Index objects and bad-block lists; decoding failures are ErrDamaged.
[[nodiscard]] Result<Bytes> encodeIndex(std::span<const PackInfo> packs);
[[nodiscard]] Result<std::vector<PackInfo>> decodeIndex(std::span<const uint8_t> data);
[[nodiscard]] Result<Bytes> encodeBad(std::span<const BadBlock> bad);
[[nodiscard]] Result<std::vector<BadBlock>> decodeBad(std::span<const uint8_t> data);

// Concurrency: Lookup, Has, Len, forget, add, DropMissing, Close and
// MarkBad take the index's mutex and may be called by several tasks at
// once (the pipeline's workers ask Has while the writer adds packs; the
// readers of a point forget packs they find gone). The public maps are not
// guarded: Packs, Files, Broken and Bad are read and changed by one task at
// a time, and only while no other task calls forget, add, DropMissing or
// MarkBad, which change Packs and Bad.
class Index {
 public:
  explicit Index(TableLimits limits = {}) : blocks(std::move(limits)) {}
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  // Every pack the index knows.
  std::map<std::string, PackInfo> Packs;
  // Index object name to the packs it lists, in its order.
  std::map<std::string, std::vector<std::string>> Files;
  // Index objects that were read but did not decode.
  std::vector<Entry> Broken;
  // Pack name to the IDs marked bad in it.
  std::map<std::string, std::set<imagerepo::ID>> Bad;

  std::optional<Loc> Lookup(const imagerepo::ID& id);
  bool Has(const imagerepo::ID& id) { return Lookup(id).has_value(); }
  size_t Len();
  // Forgets every pack that is gone from the storage or has another size.
  [[nodiscard]] Status DropMissing(Backend& b);
  // Forgets one pack (found missing or short while reading).
  void forget(const std::string& pack);
  // Makes a newly written or adopted pack known.
  void add(PackInfo info);
  // Replaces everything known with the index as it is on the storage now,
  // for a long reader whose picture predates a repack. Packs made known
  // with `add` since loading are not kept.
  [[nodiscard]] Status reload(Backend& b);
  // Releases the block table; afterwards every lookup misses.
  void Close();

  bool isLean() const { return lean; }

 private:
  friend Result<std::unique_ptr<Index>> loadIndex(Backend& b, bool lean, TableLimits limits);
  friend Status MarkBad(Backend& b, Index& idx, std::span<const imagerepo::ID> ids);
  bool isBad(const std::string& pack, const imagerepo::ID& id) const;
  // Rewrites the table without gone packs and bad locations (under mu).
  Status rebuild();

  BlockTable blocks;
  bool lean = false;
  std::mutex mu;
};

[[nodiscard]] Result<std::unique_ptr<Index>> loadIndex(Backend& b, bool lean, TableLimits limits = {});
// With every pack's entry list kept (prune, copy).
[[nodiscard]] inline Result<std::unique_ptr<Index>> LoadIndex(Backend& b) { return loadIndex(b, false); }
// Keeping only the block table and one PackInfo per pack.
[[nodiscard]] inline Result<std::unique_ptr<Index>> LoadIndexLean(Backend& b) { return loadIndex(b, true); }

// Records the current locations of these blocks as bad, on the storage
// first and then in the index.
[[nodiscard]] Status MarkBad(Backend& b, Index& idx, std::span<const imagerepo::ID> ids);

}  // namespace quorvane::imagerepo
