/*
 * Turns pack lists and bad-block lists into checksummed binary objects and back, and maintains the
 * in-memory index built from them. Loading gathers the bad lists first, then passes the remaining
 * pack entries to a table builder that fills the block table used by lookups. Later changes edit
 * Packs or Bad first and then call rebuild under the mutex, because the rewrite consults those
 * maps to decide which locations survive. Backend calls are made before the mutex is taken.
 */
#include "imagerepo/index.h"

#include <cstring>
#include <unordered_map>

#include "imagerepo/bigendian.h"
#include "internal/base/encoding.h"

namespace quorvane::imagerepo {
namespace {

// In bytes this is 16 + 8 + 32 + 4; decodeIndex reads the fields at offsets 0, 16, 24 and 56.
constexpr size_t kPackRecordFixed = 60;  // name, size, digest, entry count

Status putName(Bytes& out, std::string_view name) {
  auto raw = base::HexDecode(name);
  // The length is tested apart from the decoding because a shorter valid hex string would shift
  // every field written after it.
  if (name.size() != 32 || !raw) return base::Failf("repo: invalid pack name " + std::string(name));
  append(out, *raw);
  return base::Ok();
}

void appendChecksum(Bytes& out) {
  Hash h = Sha256(out);
  append(out, h);
}

// Magic and trailing SHA-256; the body between them on success.
Result<std::span<const uint8_t>> checkedBody(std::span<const uint8_t> data, const char* magic) {
  // 40 bytes hold just the magic (4), the count (4) and the checksum (32). Testing this first
  // keeps the comparison and the subtraction below in range.
  if (data.size() < 40 || std::memcmp(data.data(), magic, 4) != 0) return base::Fail(ErrDamaged);
  auto body = data.first(data.size() - 32);
  Hash h = Sha256(body);
  if (std::memcmp(h.data(), data.data() + body.size(), 32) != 0) return base::Fail(ErrDamaged);
  return body.subspan(4);
}

}  // namespace

Result<Bytes> encodeIndex(std::span<const PackInfo> packs) {
  // The sum is exact, so the buffer is allocated once: one pack with two 41-byte entries gives 40
  // + 60 + 82 = 182.
  size_t total = 40;
  for (const auto& p : packs) total += kPackRecordFixed + kPackEntrySize * p.Entries.size();
  Bytes out;
  out.reserve(total);
  out.insert(out.end(), {'Q', 'V', 'I', '1'});
  appendU32(out, static_cast<uint32_t>(packs.size()));
  for (const auto& p : packs) {
    QV_TRY(putName(out, p.Name));
    appendU64(out, static_cast<uint64_t>(p.Size));
    append(out, p.SHA256);
    appendU32(out, static_cast<uint32_t>(p.Entries.size()));
    size_t at = out.size();
    out.resize(at + kPackEntrySize * p.Entries.size());
    for (const auto& e : p.Entries) {
      putPackEntry(out.data() + at, e);
      at += kPackEntrySize;
    }
  }
  appendChecksum(out);
  return out;
}

Result<std::vector<PackInfo>> decodeIndex(std::span<const uint8_t> data) {
  QV_ASSIGN(auto body, checkedBody(data, "QVI1"));
  if (body.size() < 4) return base::Fail(ErrDamaged);
  const uint32_t count = getU32(body.data());
  body = body.subspan(4);
  std::vector<PackInfo> out;
  for (uint32_t i = 0; i < count; ++i) {
    if (body.size() < kPackRecordFixed) return base::Fail(ErrDamaged);
    PackInfo p;
    p.Name = base::HexEncode(body.first(16));
    p.Size = static_cast<int64_t>(getU64(body.data() + 16));
    std::memcpy(p.SHA256.data(), body.data() + 24, 32);
    const uint64_t n = getU32(body.data() + 56);
    body = body.subspan(kPackRecordFixed);
    // Dividing the bytes left, before resizing, rejects a count the object cannot hold without
    // allocating for it. With 81 bytes left and 41 per entry, 81 / 41 = 1, so a count of 2 is
    // damage.
    if (body.size() / kPackEntrySize < n) return base::Fail(ErrDamaged);
    p.Entries.resize(n);
    for (auto& e : p.Entries) {
      e = getPackEntry(body.data());
      if (!validSealedLength(e.Length)) return base::Fail(ErrDamaged);
      body = body.subspan(kPackEntrySize);
    }
    out.push_back(std::move(p));
  }
  // Bytes left over after the last counted pack mean that count and content disagree.
  if (!body.empty()) return base::Fail(ErrDamaged);
  return out;
}

Result<Bytes> encodeBad(std::span<const BadBlock> bad) {
  Bytes out;
  out.reserve(40 + 48 * bad.size());
  out.insert(out.end(), {'Q', 'V', 'D', '1'});
  appendU32(out, static_cast<uint32_t>(bad.size()));
  for (const auto& b : bad) {
    QV_TRY(putName(out, b.Pack));
    append(out, b.ID.b);
  }
  appendChecksum(out);
  return out;
}

Result<std::vector<BadBlock>> decodeBad(std::span<const uint8_t> data) {
  QV_ASSIGN(auto body, checkedBody(data, "QVD1"));
  if (body.size() < 4) return base::Fail(ErrDamaged);
  const uint64_t count = getU32(body.data());
  body = body.subspan(4);
  // A record is 16 name bytes plus a 32-byte ID. The count is 64 bits wide so the product cannot
  // wrap; in 32 bits, 89478486 * 48 would come out as 32.
  if (body.size() != 48 * count) return base::Fail(ErrDamaged);
  std::vector<BadBlock> out(count);
  for (auto& b : out) {
    b.Pack = base::HexEncode(body.first(16));
    std::memcpy(b.ID.b.data(), body.data() + 16, 32);
    body = body.subspan(48);
  }
  return out;
}

bool Index::isBad(const std::string& pack, const ID& id) const {
  if (Bad.empty()) return false;
  auto it = Bad.find(pack);
  return it != Bad.end() && it->second.contains(id);
}

// The caller must hold mu and must already have changed Packs or Bad, since the predicate keeps a
// location only if its pack is known and the block is not marked bad there.
Status Index::rebuild() {
  return blocks.rewrite([this](const std::string& pack, const ID& id) {
    return Packs.contains(pack) && !isBad(pack, id);
  });
}

std::optional<Loc> Index::Lookup(const ID& id) {
  std::lock_guard lock(mu);
  return blocks.lookup(id);
}

size_t Index::Len() {
  std::lock_guard lock(mu);
  return blocks.len();
}

void Index::forget(const std::string& pack) {
  std::lock_guard lock(mu);
  Packs.erase(pack);
  // Knowing no block is safer than pointing into a pack that is gone.
  if (!rebuild()) blocks.close();
}

Status Index::DropMissing(Backend& b) {
  QV_ASSIGN(auto listed, listPacks(b));
  std::unordered_map<std::string, int64_t> sizes;
  sizes.reserve(listed.size());
  for (const auto& e : listed) sizes.emplace(std::string(baseName(e.Name)), e.Size);
  std::lock_guard lock(mu);
  bool dropped = false;
  for (auto it = Packs.begin(); it != Packs.end();) {
    auto s = sizes.find(it->first);
    // A pack whose size differs is treated like a missing one, because the recorded offsets
    // describe a file of the recorded size.
    if (s == sizes.end() || s->second != it->second.Size) {
      it = Packs.erase(it);
      dropped = true;
    } else {
      ++it;
    }
  }
  // One rewrite serves all dropped packs. If it fails, the table is closed, so lookups miss
  // instead of naming a dropped pack, and the call still succeeds.
  if (dropped && !rebuild()) blocks.close();
  return base::Ok();
}

void Index::add(PackInfo info) {
  std::lock_guard lock(mu);
  for (const auto& e : info.Entries) {
    // A failed merge leaves the entry in the overflow map, where lookups
    // still find it; the next insertion tries the merge again.
    (void)blocks.insert(info.Name, e.Offset, e.Length, e.Kind, e.ID);
  }
  // Cleared only after the loop, which needs the entries to fill the table.
  if (lean) info.Entries.clear();
  std::string name = info.Name;
  Packs.insert_or_assign(std::move(name), std::move(info));
}

Status Index::reload(Backend& b) {
  TableLimits limits;
  {
    std::lock_guard lock(mu);
    limits = blocks.limits();
  }
  // Loaded without holding mu, so lookups continue on the old table meanwhile. A failed load
  // returns here and leaves the index as it was.
  QV_ASSIGN(std::unique_ptr<Index> fresh, loadIndex(b, lean, std::move(limits)));
  std::lock_guard lock(mu);
  blocks.swap(fresh->blocks);
  Packs.swap(fresh->Packs);
  Files.swap(fresh->Files);
  Broken.swap(fresh->Broken);
  Bad.swap(fresh->Bad);
  // After the swaps, fresh owns the old table, so this closes that one and not the new one.
  fresh->blocks.close();
  return base::Ok();
}

void Index::Close() {
  std::lock_guard lock(mu);
  blocks.close();
}

Result<std::unique_ptr<Index>> loadIndex(Backend& b, bool lean, TableLimits limits) {
  auto idx = std::make_unique<Index>(std::move(limits));
  idx->lean = lean;

  // Bad lists must be complete before any index object is read, because isBad filters entries on
  // their way into the builder.
  QV_ASSIGN(auto badObjects, b.List("bad"));
  for (const auto& e : badObjects) {
    auto data = readCapped(b, e, kMaxBadObject);
    if (!data) {
      if (data.error().Is(ErrFileNotFound) || data.error().Is(ErrDamaged)) continue;
      return base::Fail(data.error());
    }
    auto list = decodeBad(*data);
    if (!list) continue;  // a damaged list counts as no list
    for (auto& bb : *list) idx->Bad[bb.Pack].insert(bb.ID);
  }

  QV_ASSIGN(auto objects, b.List("index"));
  TableBuilder builder(idx->blocks);
  for (const auto& e : objects) {
    if (!isHex(baseName(e.Name), 32)) continue;
    auto data = readCapped(b, e, kMaxIndexObject);
    if (!data) {
      // An object may vanish between the listing and the read; that is not damage, so it does not
      // go into Broken.
      if (data.error().Is(ErrFileNotFound)) continue;
      if (data.error().Is(ErrDamaged)) {
        idx->Broken.push_back(e);
        continue;
      }
      return base::Fail(data.error());
    }
    auto packs = decodeIndex(*data);
    if (!packs) {
      idx->Broken.push_back(e);
      continue;
    }
    auto& files = idx->Files[e.Name];
    for (auto& p : *packs) {
      files.push_back(p.Name);
      // Files has already recorded the name, so it still shows each object that lists the pack,
      // even when this copy of its entries is ignored.
      if (idx->Packs.contains(p.Name)) continue;  // the first object that names a pack decides
      const uint32_t no = builder.packNumber(p.Name);
      for (const auto& pe : p.Entries) {
        if (!idx->isBad(p.Name, pe.ID)) builder.add(no, pe.Offset, pe.Length, pe.Kind, pe.ID);
      }
      if (lean) {
        p.Entries.clear();
        // clear alone would keep the vector's capacity, and with it the memory lean mode is meant
        // to save.
        p.Entries.shrink_to_fit();
      }
      std::string name = p.Name;
      idx->Packs.emplace(std::move(name), std::move(p));
    }
  }
  if (auto s = builder.finish(); !s) {
    idx->blocks.close();
    return base::Fail(s.error());
  }
  return idx;
}

Status MarkBad(Backend& b, Index& idx, std::span<const ID> ids) {
  std::vector<BadBlock> found;
  for (const auto& id : ids) {
    if (auto loc = idx.Lookup(id)) found.push_back(BadBlock{loc->Pack, id});
  }
  if (found.empty()) return base::Ok();
  QV_ASSIGN(Bytes data, encodeBad(found));
  // If the write fails, the function returns before Bad or the table changes, so memory never
  // hides a block that storage does not list as bad.
  QV_TRY(b.Create("bad/" + newName(), data));
  // Taken only now because Lookup above locks the same non-recursive mutex.
  std::lock_guard lock(idx.mu);
  for (const auto& bb : found) idx.Bad[bb.Pack].insert(bb.ID);
  return idx.rebuild();
}

}  // namespace quorvane::imagerepo
