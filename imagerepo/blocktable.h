// Where each block lies: sorted fixed-size records with a fan-out table,
// held in memory while few and in a temporary file when many, built by an
// external merge of sorted runs, with an overflow map for later additions.
#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "imagerepo/keys.h"
#include "imagerepo/tempfile.h"

namespace quorvane::imagerepo {

struct Loc {
  std::string Pack;
  uint32_t Offset = 0;
  uint32_t Length = 0;
  uint8_t Kind = 0;
  bool operator==(const Loc&) const = default;
};

// One 45-byte record: ID, pack number, offset, length (big-endian), kind.
struct TableRecord {
  uint8_t b[45];
  std::span<const uint8_t, 32> id() const { return std::span<const uint8_t, 32>(b, 32); }
};
static_assert(sizeof(TableRecord) == 45 && alignof(TableRecord) == 1);

// Sizes of the table; the defaults are the system's own, tests pass small
// ones to reach spilling, runs and merges with few records.
struct TableLimits {
  size_t runRecords = size_t{1} << 21;  // per run, and the most records kept in memory
  size_t extraMerge = size_t{1} << 20;  // overflow entries that trigger a merge
  int maxBits = 22;                     // most fan-out bits
  size_t tableBuffer = size_t{1} << 20;
  size_t runBuffer = size_t{256} << 10;
  std::string tempDir;  // empty: the system's temporary folder
};

class TableBuilder;

class BlockTable {
 public:
  using Filter = std::function<bool(const std::string& pack, const ID& id)>;

  explicit BlockTable(TableLimits limits = {});
  ~BlockTable();
  BlockTable(const BlockTable&) = delete;
  BlockTable& operator=(const BlockTable&) = delete;

  // A failed file read makes the lookup miss.
  std::optional<Loc> lookup(const ID& id) const;
  // Keeps the first location an ID gets; may merge the overflow map.
  [[nodiscard]] Status insert(std::string_view pack, uint32_t offset, uint32_t length, uint8_t kind, const ID& id);
  // Writes the sorted records anew with the overflow map merged in, leaving
  // out what the filter drops. On error the table stays as it was.
  [[nodiscard]] Status rewrite(const Filter& filter = nullptr);
  // Forgets every location; the pack numbering stays.
  void close();
  // Exchanges the contents (limits included) with another table.
  void swap(BlockTable& other) noexcept;
  // Distinct IDs among the sorted records plus overflow entries.
  size_t len() const { return ids_ + extra_.size(); }

  // For tests and figures.
  uint64_t records() const { return n_; }
  int bits() const { return bits_; }
  const std::vector<uint32_t>& fan() const { return fan_; }
  bool spilled() const { return file_ != nullptr; }
  size_t extraSize() const { return extra_.size(); }
  const std::vector<std::string>& packs() const { return packs_; }
  const TableLimits& limits() const { return limits_; }

 private:
  friend class TableBuilder;
  friend class RunSink;
  struct ExtraLoc {
    uint32_t pack, offset, length;
    uint8_t kind;
  };
  uint32_t packNumber(std::string_view pack);
  std::optional<TableRecord> findSorted(const ID& id) const;
  Loc locOf(const TableRecord& r) const;

  TableLimits limits_;
  std::vector<std::string> packs_;
  std::unordered_map<std::string, uint32_t> packNo_;
  std::vector<TableRecord> mem_;
  std::unique_ptr<TempFile> file_;
  uint64_t n_ = 0, ids_ = 0;
  int bits_ = 0;
  std::vector<uint32_t> fan_{0, 0};
  std::unordered_map<ID, ExtraLoc, IDHash> extra_;
};

// Collects locations while the index loads, then sorts and merges them
// into the table.
class TableBuilder {
 public:
  explicit TableBuilder(BlockTable& t) : t_(t) {}
  ~TableBuilder();
  void add(std::string_view pack, uint32_t offset, uint32_t length, uint8_t kind, const ID& id) {
    add(packNumber(pack), offset, length, kind, id);
  }
  // The same with the pack's number, for callers adding many locations of one pack.
  uint32_t packNumber(std::string_view pack) { return t_.packNumber(pack); }
  void add(uint32_t pack, uint32_t offset, uint32_t length, uint8_t kind, const ID& id);
  [[nodiscard]] Status finish();

 private:
  Status flushRun();
  struct SortedRun {
    std::unique_ptr<TempFile> file;
    uint64_t count;
  };
  BlockTable& t_;
  std::vector<TableRecord> cur_;
  std::vector<SortedRun> runs_;
  std::optional<base::Error> err_;
};

// The fan-out bits for n records: the least b up to maxBits for which
// n >> b is at most 16.
inline int fanBits(uint64_t n, int maxBits) {
  int bits = 0;
  while (bits < maxBits && (n >> bits) > 16) ++bits;
  return bits;
}

// Makes a temporary file of the table in `dir`; the first one a process
// makes in a folder sweeps leftovers older than 24 hours from it.
[[nodiscard]] Result<std::unique_ptr<TempFile>> newTableFile(const std::string& dir);

}  // namespace quorvane::imagerepo
