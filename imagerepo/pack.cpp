/*
 * Builds pack objects in memory and reads their tables of contents back. A pack is the start
 * magic, the sealed blocks, then a footer of one 41-byte entry per block, a block count, a CRC-32
 * and the end magic. PackWriter gathers blocks and entries in step, and finish closes the pack
 * through appendEntries. In the other direction readPackEntries learns the footer's length from
 * the object's last 12 bytes and leaves the checks on the entries to decodeEntries. Writer and
 * reader share this layout, so they must change together.
 */
#include "imagerepo/pack.h"

#include <cstring>

#include "imagerepo/bigendian.h"
#include "internal/base/random.h"
#include "internal/crypto/crypto.h"

namespace quorvane::imagerepo {
namespace {
constexpr uint8_t kStartMagic[4] = {'Q', 'V', 'P', '1'};
constexpr uint8_t kEndMagic[4] = {'Q', 'V', 'P', 'E'};

}  // namespace

std::span<const uint8_t> packStartMagic() { return kStartMagic; }

PackWriter::PackWriter(size_t capacity) {
  if (capacity > 0) buf.reserve(capacity);
  buf.assign(kStartMagic, kStartMagic + 4);
}

// The offset is taken before the bytes go in, so the first block lies at 4, right behind the start
// magic. Sizes are narrowed to 32 bits without a check, so the caller has to keep the pack within
// kMaxPackSize.
void PackWriter::add(uint8_t kind, std::span<const uint8_t> sealed, const ID& id) {
  entries.push_back(PackEntry{id, kind, static_cast<uint32_t>(buf.size()), static_cast<uint32_t>(sealed.size())});
  buf.insert(buf.end(), sealed.begin(), sealed.end());
}

PackWriter::Finished PackWriter::finish() {
  appendEntries(buf, entries);
  Finished f{newName(), std::move(buf), {}};
  // Hashed from f.bytes because buf has been moved from by now; the hash covers the footer too.
  f.sha256 = Sha256(f.bytes);
  buf.assign(kStartMagic, kStartMagic + 4);
  entries.clear();
  return f;
}

void putPackEntry(uint8_t* p, const PackEntry& e) {
  std::memcpy(p, e.ID.b.data(), 32);
  p[32] = e.Kind;
  putU32(p + 33, e.Offset);
  putU32(p + 37, e.Length);
}

PackEntry getPackEntry(const uint8_t* p) {
  PackEntry e;
  std::memcpy(e.ID.b.data(), p, 32);
  e.Kind = p[32];
  e.Offset = getU32(p + 33);
  e.Length = getU32(p + 37);
  return e;
}

void appendEntries(Bytes& out, std::span<const PackEntry> entries) {
  // Kept as an index, since the resize may move the buffer.
  const size_t start = out.size();
  out.resize(start + kPackEntrySize * entries.size() + kPackFooterFixed);
  uint8_t* p = out.data() + start;
  for (const auto& e : entries) {
    putPackEntry(p, e);
    p += kPackEntrySize;
  }
  putU32(p, static_cast<uint32_t>(entries.size()));
  p += 4;
  // p stands behind the count here, so the CRC covers the entries and the count, but not the
  // blocks before start.
  putU32(p, crypto::Crc32(std::span<const uint8_t>(out.data() + start, p)));
  std::memcpy(p + 4, kEndMagic, 4);
}

Bytes encodeEntries(std::span<const PackEntry> entries) {
  Bytes out;
  appendEntries(out, entries);
  return out;
}

Result<std::vector<PackEntry>> decodeEntries(std::span<const uint8_t> footer, uint64_t footerStart) {
  if (footer.size() < kPackFooterFixed) return base::Fail(ErrDamaged);
  const uint8_t* end = footer.data() + footer.size();
  if (crypto::Crc32(footer.first(footer.size() - 8)) != getU32(end - 8)) return base::Fail(ErrDamaged);
  uint64_t n = getU32(end - 12);
  // n is 64 bits wide, so the product can't wrap, and the vector is allocated only once the count
  // fits the real length: two entries need 41 * 2 + 12 = 94 bytes.
  if (footer.size() != kPackEntrySize * n + kPackFooterFixed) return base::Fail(ErrDamaged);
  std::vector<PackEntry> out(n);
  const uint8_t* p = footer.data();
  for (auto& e : out) {
    e = getPackEntry(p);
    // The sum is taken in 64 bits, as two 32-bit fields could wrap to a small number and pass.
    // Kind isn't checked.
    if (e.Offset < 4 || !validSealedLength(e.Length) || uint64_t{e.Offset} + e.Length > footerStart) {
      return base::Fail(ErrDamaged);
    }
    p += kPackEntrySize;
  }
  return out;
}

Result<std::vector<PackEntry>> readPackEntries(Backend& b, std::string_view name, int64_t size) {
  if (size < 16) return base::Fail(ErrDamaged);
  const std::string obj = packNameOf(name);
  uint8_t tail[kPackFooterFixed];
  QV_TRY(b.ReadAt(obj, tail, size - static_cast<int64_t>(kPackFooterFixed)));
  if (std::memcmp(tail + 8, kEndMagic, 4) != 0) return base::Fail(ErrDamaged);
  const uint64_t f = kPackEntrySize * uint64_t{getU32(tail)} + kPackFooterFixed;
  // The footer must leave room for the start magic. Both limits come before the allocation,
  // because the count has not been covered by a CRC check yet.
  if (static_cast<uint64_t>(size) - 4 < f || f > static_cast<uint64_t>(kMaxPackSize)) return base::Fail(ErrDamaged);
  Bytes footer(f);
  QV_TRY(b.ReadAt(obj, footer, size - static_cast<int64_t>(f)));
  return decodeEntries(footer, static_cast<uint64_t>(size) - f);
}

std::string packNameOf(std::string_view name) {
  return fannedPath("packs", name);
}

std::string newName() { return base::RandomHex(16); }

Result<std::vector<Entry>> listPacks(Backend& b) {
  std::vector<Entry> out;
  for (int i = 0; i < 256; ++i) {
    QV_ASSIGN(auto entries, b.List(fanFolder("packs", i)));
    for (auto& e : entries) {
      // The index keeps names as raw bytes and writes them back in lower
      // case, so only a lower-case name can be found again by its index.
      if (isHex(baseName(e.Name), 32, true)) out.push_back(std::move(e));
    }
  }
  return out;
}

}  // namespace quorvane::imagerepo
