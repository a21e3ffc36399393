/*
 * Describes a volume's files as catalog chunks, each covering a fixed range of record numbers, and
 * finds the clusters of shadow copy storage files. buildCatalog fills the chunks while it reads
 * the MFT, and writeCatalog does so from entries already at hand. Both hand the encoded chunks to
 * a store and keep the ids it returns, in record order.
 */
#include "cmd/quorvane-plugin-image/volume_catalog.h"

#include "internal/base/casefold.h"
#include "internal/image/ntfs/catalog.h"

namespace quorvane::pluginimage {

namespace {
// Records 0 to 23 are the system files and the reserved records.
constexpr uint64_t kLastReserved = 23;
}  // namespace

// Passes over free records and extension records, whose Base names the record they belong to. The
// root has a number in the reserved range but is kept, as paths start there.
std::optional<ntfs::Info> catalogEntry(const ntfs::Record* r) {
  if (!r || !r->InUse() || r->Base != 0) return std::nullopt;
  if (r->Number <= kLastReserved && r->Number != ntfs::kRootRecord) return std::nullopt;
  return ntfs::Describe(*r);
}

base::Result<VolumeCatalog> buildCatalog(imagerepo::Writer& writer, const ntfs::ReaderAt& reader) {
  return buildCatalog([&writer](std::span<const uint8_t> plain) { return writer.PutMeta(plain); }, reader);
}

base::Result<VolumeCatalog> buildCatalog(const MetaStore& store, const ntfs::ReaderAt& reader) {
  QV_ASSIGN(auto vol, ntfs::Volume::Open(reader));
  VolumeCatalog cat;
  std::vector<ntfs::Info> chunk;
  // Encoding comes before the move, which empties the entries in chunk. An error from the store
  // ends the walk.
  auto storeChunk = [&]() -> base::Status {
    auto r = store(ntfs::EncodeCatalog(chunk));
    if (!r.status) return r.status;
    cat.ids.push_back(r.id.String());
    cat.entries.insert(cat.entries.end(), std::make_move_iterator(chunk.begin()), std::make_move_iterator(chunk.end()));
    chunk.clear();
    return base::Ok();
  };
  uint64_t bound = kCatalogChunk;
  QV_TRY(vol->ReadMFT([&](uint64_t number, const ntfs::Record* r) -> base::Status {
    // With a chunk size of C, record 2C + 1 arriving while bound is C stores two chunks, the
    // second one empty. So the id at position k always belongs to records kC up to (k + 1)C - 1.
    while (number >= bound) {
      QV_TRY(storeChunk());
      bound += kCatalogChunk;
    }
    if (auto e = catalogEntry(r)) chunk.push_back(std::move(*e));
    return base::Ok();
  }));
  // The last range is still open when the walk ends; this also gives a volume without entries one
  // chunk.
  QV_TRY(storeChunk());
  return cat;
}

base::Result<std::vector<std::string>> writeCatalog(imagerepo::Writer& writer, std::span<const ntfs::Info> entries) {
  return writeCatalog([&writer](std::span<const uint8_t> plain) { return writer.PutMeta(plain); }, entries);
}

// Expects the entries in ascending record order, or one range would be split over several chunks.
// Unlike buildCatalog it stores nothing for ranges without entries.
base::Result<std::vector<std::string>> writeCatalog(const MetaStore& store, std::span<const ntfs::Info> entries) {
  std::vector<std::string> ids;
  auto put = [&](std::span<const ntfs::Info> run) -> base::Status {
    auto r = store(ntfs::EncodeCatalog(std::vector<ntfs::Info>(run.begin(), run.end())));
    if (!r.status) return r.status;
    ids.push_back(r.id.String());
    return base::Ok();
  };
  if (entries.empty()) {
    // An empty chunk still gives an id; with no ids at all, a reader such as OpenedPoint::load
    // would take the catalog as absent.
    QV_TRY(put({}));
    return ids;
  }
  for (size_t i = 0; i < entries.size();) {
    // The first record number after this entry's range: with a chunk size of C, record C + 1 gives
    // 2C.
    uint64_t end = (entries[i].Record / kCatalogChunk + 1) * kCatalogChunk;
    size_t j = i;
    while (j < entries.size() && entries[j].Record < end) j++;
    QV_TRY(put(entries.subspan(i, j - i)));
    i = j;
  }
  return ids;
}

ExcludedFiles diffAreaClusters(const ntfs::ReaderAt& reader) {
  ExcludedFiles found;
  auto vol = ntfs::Volume::Open(reader);
  if (!vol) return found;
  // A walk error ends the search with what was found so far.
  (void)(*vol)->ReadMFT([&](uint64_t, const ntfs::Record* r) -> base::Status {
    if (!r || !r->InUse() || r->Directory()) return base::Ok();
    for (const auto& n : r->Names()) {
      if (base::FoldCase(n.Name).find(kDiffAreaMark) == std::string::npos) continue;
      for (const auto& a : r->Attributes) {
        // Resident data lies inside the record itself and has no clusters of its own.
        if (!a.NonResident) continue;
        // A negative Lcn marks a hole, which takes no clusters on the volume.
        for (const auto& run : a.Runs)
          if (run.Lcn >= 0) found.extents.push_back(win::Extent{run.Lcn, run.Length});
      }
      found.names.push_back("System Volume Information\\" + n.Name);
      // A record can have several names; stopping at the first match keeps its runs from being
      // added twice.
      break;
    }
    return base::Ok();
  });
  return found;
}

}  // namespace quorvane::pluginimage
