// The folder step of saving one partition of a folder backup: the volume's
// file tree read from its shadow copy, the choice walked and placed, its
// counts joined to the run's, and the catalog of the chosen files stored.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imagerepo/writer.h"
#include "internal/base/json.h"
#include "internal/engine/backup/change_context.h"
#include "internal/engine/pipeline/pipeline.h"
#include "internal/engine/protocol/protocol.h"
#include "internal/engine/snapsource/folder_choice.h"
#include "internal/engine/snapsource/volume_catalog.h"
#include "internal/image/ntfs/source.h"
#include "internal/image/win/plan.h"

namespace quorvane::backup {

using protocol::Output;
using pipeline::BitmapAllocation;
using snapsource::FolderSelection;
using snapsource::MetaStore;

struct ChosenFolders {
  std::vector<std::string> catalog;  // block IDs of the catalog of the chosen entries
  std::shared_ptr<FolderSelection> selection;
};

// Chooses and places the context's folder choice on the plan's volume
// (read through `reader`), adding the chosen clusters to `alloc`. The error
// is a failure of the plugin ("provider_error", or a repository failure
// when the catalog cannot be stored).
[[nodiscard]] base::Result<ChosenFolders> chooseFolders(imagerepo::Writer& w, const ntfs::ReaderAt& reader,
                                                        BitmapAllocation& alloc, ChangeContext& ctx, Output& out,
                                                        const win::PartPlan& plan);
[[nodiscard]] base::Result<ChosenFolders> chooseFolders(const MetaStore& store, const ntfs::ReaderAt& reader,
                                                        BitmapAllocation& alloc, ChangeContext& ctx, Output& out,
                                                        const win::PartPlan& plan);

}  // namespace quorvane::backup
