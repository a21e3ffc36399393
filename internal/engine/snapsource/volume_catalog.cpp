/*
 * Turns a volume's MFT into catalog entries, stores them as encoded blobs, and separately looks up
 * the shadow-copy storage files by name. buildCatalog opens the volume and lets describeRecords
 * walk it; records that cannot be described alone are retried through describeMerged after the
 * walk. The entries are then sorted by record number and cut into chunks, because both the cutting
 * and the order of the IDs rest on that order. writeCatalog cuts a list its caller has already
 * chosen, and stores nothing for gaps between runs. diffAreaClusters makes its own walk and shares
 * no state with the catalog.
 */
#include "internal/engine/snapsource/volume_catalog.h"

#include <algorithm>
#include <map>

#include "internal/base/casefold.h"
#include "internal/image/ntfs/catalog.h"

namespace quorvane::snapsource {

namespace {
// Records 0 to 23 are the system files and the reserved records.
constexpr uint64_t kLastReserved = 23;
}  // namespace

std::optional<ntfs::Info> catalogEntry(const ntfs::Record* r) {
  if (!r || !r->InUse() || r->Base != 0) return std::nullopt;
  // The root folder's number lies inside the reserved range, so it needs this exception to be
  // listed at all.
  if (r->Number <= kLastReserved && r->Number != ntfs::kRootRecord) return std::nullopt;
  return ntfs::Describe(*r);
}

base::Result<VolumeCatalog> buildCatalog(imagerepo::Writer& writer, const ntfs::ReaderAt& reader) {
  return buildCatalog([&writer](std::span<const uint8_t> plain) { return writer.PutMeta(plain); }, reader);
}

std::optional<ntfs::Info> describeMerged(const ntfs::Volume& vol, uint64_t n, std::span<const uint64_t> extensions) {
  auto base = vol.Record(static_cast<int64_t>(n));
  if (!base) return std::nullopt;  // damage: the file stays out, as a record that does not parse
  std::vector<ntfs::Record> parts;
  parts.reserve(extensions.size());
  ntfs::Record merged = *base;
  for (uint64_t x : extensions) {
    auto ext = vol.Record(static_cast<int64_t>(x));
    // An extension that cannot be read, or that names another base when read again, is skipped
    // alone; the others still count.
    if (!ext || ext->Base != n) continue;
    parts.push_back(std::move(*ext));
  }
  // The extensions' values live in their own records' buffers, kept in `parts`.
  for (const auto& ext : parts) merged.Attributes.insert(merged.Attributes.end(), ext.Attributes.begin(), ext.Attributes.end());
  // Has to run while `parts` is alive, since the merged attributes point into its buffers.
  return ntfs::Describe(merged);
}

base::Status describeRecords(const ntfs::Volume& vol, const std::function<void(ntfs::Info&&)>& add,
                             uint64_t* lastWalked) {
  // Keyed by base record number. An extension may come before or after its base in the MFT, so the
  // unnamed bases can only be resolved once the whole walk is done.
  std::map<uint64_t, std::vector<uint64_t>> extensions;
  std::vector<uint64_t> unnamed;
  uint64_t last = 0;
  QV_TRY(vol.ReadMFT([&](uint64_t n, const ntfs::Record* rec) -> base::Status {
    // Counted before any filter, so free and unreadable records also raise the number that later
    // decides how many chunks there are.
    last = std::max(last, n);
    if (!rec || !rec->InUse()) return base::Ok();
    if (rec->Base != 0) {
      auto& e = extensions[rec->Base];
      // Numbers past the limit are dropped, which bounds the list even if a damaged MFT names one
      // base over and over.
      if (e.size() < kMaxExtensions) e.push_back(n);
      return base::Ok();
    }
    if (n != ntfs::kRootRecord && n <= kLastReserved) return base::Ok();
    if (auto info = catalogEntry(rec)) {
      add(std::move(*info));
    } else {
      // The checks above already passed everything else catalogEntry asks for, so what fails here
      // is a base record that could not be described by itself.
      unnamed.push_back(n);
    }
    return base::Ok();
  }));
  if (lastWalked) *lastWalked = last;
  for (uint64_t n : unnamed) {
    auto e = extensions.find(n);
    if (e == extensions.end()) continue;
    if (auto info = describeMerged(vol, n, e->second)) add(std::move(*info));
  }
  return base::Ok();
}

base::Result<VolumeCatalog> buildCatalog(const MetaStore& store, const ntfs::ReaderAt& reader) {
  QV_ASSIGN(auto vol, ntfs::Volume::Open(reader));
  VolumeCatalog cat;
  uint64_t last = 0;
  QV_TRY(describeRecords(*vol, [&](ntfs::Info&& i) { cat.entries.push_back(std::move(i)); }, &last));
  // Files named through extension records came last; the chunks go by number.
  std::stable_sort(cat.entries.begin(), cat.entries.end(),
                   [](const ntfs::Info& a, const ntfs::Info& b) { return a.Record < b.Record; });
  // A last record of 70,000 gives 70,000 / 65,536 + 1 = 2 chunks; a last record of 999 gives one.
  const uint64_t chunks = last / kCatalogChunk + 1;
  size_t at = 0;
  for (uint64_t k = 0; k < chunks; k++) {
    const uint64_t end = (k + 1) * kCatalogChunk;
    // `at` only moves forward, so each entry is visited once; this works only on sorted entries.
    size_t to = at;
    while (to < cat.entries.size() && cat.entries[to].Record < end) to++;
    auto r = store(ntfs::EncodeCatalog(std::vector<ntfs::Info>(cat.entries.begin() + static_cast<ptrdiff_t>(at),
                                                               cat.entries.begin() + static_cast<ptrdiff_t>(to))));
    if (!r.status) return base::Fail(r.status.error());
    // Position k in `ids` stands for range k, which holds because an empty range stores a blob and
    // adds its ID too.
    cat.ids.push_back(r.id.String());
    at = to;
  }
  return cat;
}

base::Result<std::vector<std::string>> writeCatalog(imagerepo::Writer& writer, std::span<const ntfs::Info> entries) {
  return writeCatalog([&writer](std::span<const uint8_t> plain) { return writer.PutMeta(plain); }, entries);
}

base::Result<std::vector<std::string>> writeCatalog(const MetaStore& store, std::span<const ntfs::Info> entries) {
  std::vector<std::string> ids;
  auto put = [&](std::span<const ntfs::Info> run) -> base::Status {
    auto r = store(ntfs::EncodeCatalog(std::vector<ntfs::Info>(run.begin(), run.end())));
    if (!r.status) return r.status;
    ids.push_back(r.id.String());
    return base::Ok();
  };
  if (entries.empty()) {
    QV_TRY(put({}));
    return ids;
  }
  for (size_t i = 0; i < entries.size();) {
    // Record 70,000 gives (1 + 1) * 65,536 = 131,072, so 70,001 joins its run. The end lies above
    // the run's first record, so every pass takes at least one entry.
    uint64_t end = (entries[i].Record / kCatalogChunk + 1) * kCatalogChunk;
    size_t j = i;
    while (j < entries.size() && entries[j].Record < end) j++;
    QV_TRY(put(entries.subspan(i, j - i)));
    i = j;
  }
  return ids;
}

namespace {

// Whether a name of the record may hold the diff-area mark: the mark has a
// "{", so a record without one among its names' UTF-16 units is passed over
// without decoding and folding every name of the volume.
bool mayHoldMark(const ntfs::Record& r) {
  for (const auto& a : r.Attributes) {
    if (a.Type != ntfs::kAttrFileName || a.NonResident || a.Value.size() < 66) continue;
    // Byte 64 holds the name's length in UTF-16 units and the name starts at byte 66. The length
    // is capped by the bytes present: a value of 70 bytes claiming 200 units is read for 2.
    const size_t chars = std::min<size_t>(a.Value[64], (a.Value.size() - 66) / 2);
    for (size_t i = 0; i < chars; i++)
      if (a.Value[66 + 2 * i] == '{' && a.Value[67 + 2 * i] == 0) return true;
  }
  return false;
}

}  // namespace

ExcludedFiles diffAreaClusters(const ntfs::ReaderAt& reader) {
  ExcludedFiles found;
  auto vol = ntfs::Volume::Open(reader);
  if (!vol) return found;
  // A walk error ends the search with what was found so far.
  (void)(*vol)->ReadMFT([&](uint64_t, const ntfs::Record* r) -> base::Status {
    if (!r || !r->InUse() || r->Directory() || !mayHoldMark(*r)) return base::Ok();
    for (const auto& n : r->Names()) {
      // Folding the case finds the mark in upper-case names too.
      if (base::FoldCase(n.Name).find(kDiffAreaMark) == std::string::npos) continue;
      for (const auto& a : r->Attributes) {
        // A resident attribute lies inside the record and has no clusters of its own, so such a
        // file adds only its name.
        if (!a.NonResident) continue;
        // Sparse runs carry a negative Lcn and occupy nothing on the disk, so they add no extent.
        for (const auto& run : a.Runs)
          if (run.Lcn >= 0) found.extents.push_back(win::Extent{run.Lcn, run.Length});
      }
      found.names.push_back("System Volume Information\\" + n.Name);
      // One matching name is enough; going on would add the same runs again for a second marked
      // name.
      break;
    }
    return base::Ok();
  });
  return found;
}

}  // namespace quorvane::snapsource
