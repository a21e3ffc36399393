/*
 * Walks a partition's file tree, applies the run's folder choice to it and adds the chosen files'
 * clusters to the allocation. One overload just wraps the writer's PutMeta as a store for the
 * other, which does the work. The catalog is stored last, so a failed listing or placement writes
 * none; if storing it fails, the found folders and counts have already joined the shared
 * ChangeContext.
 */
#include "internal/engine/backup/folder_backup.h"

#include "internal/engine/protocol/codes.h"
#include "internal/engine/repoaccess/repo_access.h"
#include "internal/engine/snapsource/placement.h"
#include "internal/engine/snapsource/volume_catalog.h"

using namespace quorvane::protocol;
using namespace quorvane::repoaccess;
using namespace quorvane::pipeline;
using namespace quorvane::snapsource;


namespace quorvane::backup {

base::Result<ChosenFolders> chooseFolders(imagerepo::Writer& w, const ntfs::ReaderAt& reader, BitmapAllocation& alloc,
                                          ChangeContext& ctx, Output& out, const win::PartPlan& plan) {
  return chooseFolders([&w](std::span<const uint8_t> plain) { return w.PutMeta(plain); }, reader, alloc, ctx, out,
                       plan);
}

base::Result<ChosenFolders> chooseFolders(const MetaStore& store, const ntfs::ReaderAt& reader,
                                          BitmapAllocation& alloc, ChangeContext& ctx, Output& out,
                                          const win::PartPlan& plan) {
  // "E:\" becomes "E:". A partition with no volume or no letter keeps an empty letter, and the
  // messages then begin with the colon.
  std::string letter;
  if (plan.part.Vol && !plan.part.Vol->Letters.empty()) {
    letter = plan.part.Vol->Letters.front();
    if (!letter.empty() && letter.back() == '\\') letter.pop_back();
  }
  auto read = readTree(reader);
  if (!read.status) {
    return base::Fail(base::Error::Coded(CodeProviderError,
                                         letter + ": the files cannot be listed: " + read.status.error().Message(),
                                         false));
  }
  static const win::Volume kNoVolume;
  const win::Volume& volume = plan.part.Vol ? *plan.part.Vol : kNoVolume;
  static const FolderChoice kNoChoice;
  auto sel = std::make_shared<FolderSelection>(choose(read.tree, ctx.folders ? *ctx.folders : kNoChoice, volume, letter));
  if (auto st = place(*sel, read.tree, alloc); !st) {
    return base::Fail(base::Error::Coded(CodeProviderError, letter + ": " + st.error().Message(), false));
  }
  // Found folders are gathered by name across the volumes of a run; the count beside each is not
  // used here.
  for (const auto& [folder, count] : sel->found) ctx.found.insert(folder);
  ctx.chosen.add(sel->total);
  out.log("info", describeSelection(letter, sel->total));
  auto ids = writeCatalog(store, sel->entries);
  if (!ids) return base::Fail(repoFailure(ids.error()));
  return ChosenFolders{std::move(*ids), std::move(sel)};
}

}  // namespace quorvane::backup
