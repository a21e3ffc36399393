// Pack objects: sealed blocks back to back, with their own table of
// contents in a footer checked by CRC-32.
#pragma once

#include <string>
#include <vector>

#include "imagerepo/backend.h"
#include "imagerepo/keys.h"

namespace quorvane::imagerepo {

inline constexpr size_t kPackEntrySize = 41;
inline constexpr size_t kPackFooterFixed = 12;  // count, CRC, end magic
// No pack is ever larger, footer included.
inline constexpr int64_t kMaxPackSize = int64_t{1} << 30;

struct PackEntry {
  imagerepo::ID ID;
  uint8_t Kind = 0;
  uint32_t Offset = 0;
  uint32_t Length = 0;
  bool operator==(const PackEntry&) const = default;
};

// A pack being built in memory by one writer.
class PackWriter {
 public:
  // `capacity` reserves the buffer once for the expected pack size.
  explicit PackWriter(size_t capacity = 0);

  void add(uint8_t kind, std::span<const uint8_t> sealed, const ID& id);
  // The size the pack would have if finished now.
  size_t size() const { return buf.size() + kPackEntrySize * entries.size() + kPackFooterFixed; }

  struct Finished {
    std::string name;
    Bytes bytes;
    Hash sha256;
  };
  // Appends the footer and hands out the pack; the writer is empty afterwards.
  Finished finish();

  Bytes buf;
  std::vector<PackEntry> entries;
};

inline PackWriter newPackWriter(size_t capacity = 0) { return PackWriter(capacity); }

// The four bytes every pack starts with.
std::span<const uint8_t> packStartMagic();

// One 41-byte entry: ID, kind, offset, length.
void putPackEntry(uint8_t* p, const PackEntry& e);
PackEntry getPackEntry(const uint8_t* p);

Bytes encodeEntries(std::span<const PackEntry> entries);
// Appends the footer of these entries to `out`.
void appendEntries(Bytes& out, std::span<const PackEntry> entries);
// Any failed check: ErrDamaged.
[[nodiscard]] Result<std::vector<PackEntry>> decodeEntries(std::span<const uint8_t> footer, uint64_t footerStart);
// The footer's entries, read with two ranged reads.
[[nodiscard]] Result<std::vector<PackEntry>> readPackEntries(Backend& b, std::string_view name, int64_t size);

// "packs/" + first two digits + "/" + name.
std::string packNameOf(std::string_view name);
// 32 lower-case hex digits from 16 secure random bytes.
std::string newName();
// Every pack object under packs/00 to packs/ff whose base name is 32
// lower-case hexadecimal digits.
[[nodiscard]] Result<std::vector<Entry>> listPacks(Backend& b);

}  // namespace quorvane::imagerepo
