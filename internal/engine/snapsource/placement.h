// Folder backups, the image side: which clusters and MFT records of a
// volume a folder choice stores, the allocation the block pipeline asks for
// such a partition (shared: the chosen blocks as a whole-volume image holds
// them; private: nothing but the chosen files), the per-block choice hashes
// of the change detection, and the bytes a choice makes the run read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "internal/engine/pipeline/pipeline.h"
#include "internal/engine/snapsource/folder_choice.h"
#include "internal/image/ntfs/source.h"
#include "internal/image/ntfs/volume.h"

namespace quorvane::snapsource {

using pipeline::Allocation;
using pipeline::BitmapAllocation;
using pipeline::BlockUse;

// Fills the selection's chosen clusters (boot sector, the whole MFT, the
// system records' attributes, the kept files' and folders' attributes but
// folder indexes) and grows `keep` by the system records and the extension
// records of kept files; then sets every chosen cluster in `all` too.
// A private choice also notes which bytes of its kept records name
// other files (those are stored as zeros). The MFT's records are those the
// tree's walk noted (readTree), so the MFT is not walked again.
[[nodiscard]] base::Status place(FolderSelection& sel, const FileTree& tree, BitmapAllocation& all);

// Notes in the tree what place() needs of record n, a record in use; called
// by the tree's walk for every such record, in record order.
void notePlacement(FileTree& tree, uint64_t n, const ntfs::Record& r);

// Calls fn for every MFT record piece in the volume bytes [offset, offset +
// length): the record number and the piece's start and end relative to
// offset, in the order of the MFT's runs; pieces end at record boundaries.
void eachRecord(const FolderSelection& sel, int64_t offset, int64_t length,
                const std::function<void(uint64_t rec, int64_t start, int64_t end)>& fn);

// The choice hash of every block holding a chosen cluster (private mode
// only; empty without a selection or in shared mode).
std::map<int64_t, uint64_t> sums(const FolderSelection* sel);

// The bytes of the blocks that the chosen clusters make used.
int64_t usedBytes(const FolderSelection& sel);

// "private" or "shared"; "" without a selection.
std::string mode(const FolderSelection* sel);
// The mode a choice gives its selections.
std::string mode(const FolderChoice& choice);

// The allocation of a folder backup's partition. Both parts are only read
// once placed, so the pipeline's tasks may ask at once.
class FolderAllocation final : public Allocation {
 public:
  FolderAllocation(std::shared_ptr<const BitmapAllocation> all, std::shared_ptr<const FolderSelection> sel)
      : all_(std::move(all)), sel_(std::move(sel)) {}
  BlockUse block(int64_t i, int64_t length) const override;
  const FolderSelection& selection() const { return *sel_; }
  const BitmapAllocation& whole() const { return *all_; }

 private:
  std::shared_ptr<const BitmapAllocation> all_;
  std::shared_ptr<const FolderSelection> sel_;
};

}  // namespace quorvane::snapsource
