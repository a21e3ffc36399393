// The state of one backup run that the saving of its partitions and the
// folder step share, apart from both so that neither includes the other.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "imagerepo/backend.h"
#include "imagerepo/keys.h"
#include "imagerepo/point.h"
#include "imagerepo/writer.h"
#include "internal/engine/backup/change_detection.h"
#include "internal/engine/pipeline/pipeline.h"
#include "internal/engine/snapsource/folder_choice.h"
#include "internal/image/ntfs/source.h"
#include "internal/image/win/journal.h"
#include "internal/image/win/plan.h"

namespace quorvane::backup {

using pipeline::Allocation;
using snapsource::FolderChoice;
using snapsource::FolderCount;

// The state of one backup run that the saving of its partitions shares.
struct ChangeContext {
  std::map<std::string, win::Journal> journals;  // by volume GUID path, lower case
  std::string stateDir;  // the change-detection folder, or "" when nothing is kept
  int fullEvery = 7;
  std::shared_ptr<const imagerepo::KeyRing> ring;
  std::shared_ptr<imagerepo::Backend> b;
  imagerepo::Writer* w = nullptr;
  std::string device;
  std::vector<std::string> exclude;  // the run's extra exclusion patterns
  std::stop_token cancel;
  base::Clock* clock = nullptr;  // the run's clock; none is the real clock
  // The run's key set, for the block IDs of sampled blocks.
  std::shared_ptr<const imagerepo::Keys> keys;
  // The file entries of each NTFS volume by stream name, kept only when
  // there is a change-detection folder (for the file activity).
  std::map<std::string, std::vector<ntfs::Info>> catalogs;
  // The change-detection record of each stream that had one.
  std::map<std::string, Detection> detections;
  // Earlier points by name, none when one could not be opened.
  std::map<std::string, std::shared_ptr<imagerepo::Point>> points;
  // A folder backup's choice (none for a disk backup), the chosen folders
  // found on their volumes, the counts of the whole choice, and the
  // allocation each of its streams was saved with.
  std::optional<FolderChoice> folders;
  std::set<std::string> found;
  FolderCount chosen;
  std::map<std::string, std::shared_ptr<const Allocation>> allocs;

  // An earlier point of this device, opened once; none for an empty name
  // or one that cannot be opened.
  std::shared_ptr<imagerepo::Point> point(const std::string& name);
};

// The first drive letter of the partition's volume without its backslash,
// else the stream name.
std::string label(const win::PartPlan& plan);

}  // namespace quorvane::backup
