// The file catalog stored with an image point for each NTFS volume: the
// volume's files in chunks of 65,536 record numbers, each chunk one meta
// block of the point; and the volume's shadow-copy storage files found
// through its MFT.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "imagerepo/writer.h"
#include "internal/base/error.h"
#include "internal/engine/snapsource/exclusions.h"
#include "internal/image/ntfs/source.h"
#include "internal/image/ntfs/volume.h"

namespace quorvane::snapsource {

// Record numbers per catalog chunk.
inline constexpr uint64_t kCatalogChunk = 65536;

// Stores one meta block and gives its ID (a point writer's PutMeta).
using MetaStore = std::function<imagerepo::Writer::MetaResult(std::span<const uint8_t>)>;

struct VolumeCatalog {
  std::vector<std::string> ids;      // the chunks' block IDs, 64 hex digits each, in range order
  std::vector<ntfs::Info> entries;   // every entry, for the file activity of the same run
};

// Whether a record belongs in the catalog: in use, a base record, the root
// folder or numbered above the system's reserved records, and with a name.
std::optional<ntfs::Info> catalogEntry(const ntfs::Record* record);

// Every record of the volume that a file list holds, described, by the
// rule of catalogEntry. Where a base record's names moved to its extension
// records (a file with many attributes), they are taken from there, so such
// files are not lost; those come after the others. `lastWalked`, when given,
// gets the highest record number the walk met.
[[nodiscard]] base::Status describeRecords(const ntfs::Volume& vol, const std::function<void(ntfs::Info&&)>& add,
                                           uint64_t* lastWalked = nullptr);

// Extension records kept per base record by a walk, bounded as a real
// file's are.
inline constexpr size_t kMaxExtensions = 4096;

// Base record `n` described with the attributes of its extension records
// (`extensions`, found by the walk) merged in; nothing when the base cannot
// be read or still has no name. Extensions that name another base are left out.
std::optional<ntfs::Info> describeMerged(const ntfs::Volume& vol, uint64_t n, std::span<const uint64_t> extensions);

// Describes the volume's files (describeRecords) and stores the catalog
// chunk by chunk in record-number order, every range up to the last
// record's included (empty ones too). An error of opening, walking or
// storing is returned.
[[nodiscard]] base::Result<VolumeCatalog> buildCatalog(imagerepo::Writer& writer, const ntfs::ReaderAt& reader);
[[nodiscard]] base::Result<VolumeCatalog> buildCatalog(const MetaStore& store, const ntfs::ReaderAt& reader);

// Stores the catalog of a folder backup's chosen entries (sorted by record
// number): one blob per run of entries within one range of kCatalogChunk
// record numbers, one empty blob when there are none. A storing error
// returns no IDs.
[[nodiscard]] base::Result<std::vector<std::string>> writeCatalog(imagerepo::Writer& writer,
                                                                  std::span<const ntfs::Info> entries);
[[nodiscard]] base::Result<std::vector<std::string>> writeCatalog(const MetaStore& store,
                                                                  std::span<const ntfs::Info> entries);

// The extents and names ("System Volume Information\...") of the shadow-copy
// storage files, found by name in the MFT. Never fails: what cannot be read
// yields nothing more.
ExcludedFiles diffAreaClusters(const ntfs::ReaderAt& reader);

}  // namespace quorvane::snapsource
