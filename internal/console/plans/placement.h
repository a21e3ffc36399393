// The placement checks of a storage target: never inside a folder that a
// cloud service synchronises, never on a disk that the plan itself saves.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/archive/target.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace quorvane::plans {

// The path component that names a synchronised folder, as it stands in the
// cleaned path; empty when there is none.
std::string inSyncedFolder(std::string_view path);
// The id of the source disk that holds the path's drive; empty when none.
std::string onSource(std::string_view path, const std::vector<std::string>& sourceIds, const base::Json& disks);
// The source disks of this computer (the plugin's check): objects with
// `id` and `letters`; never absent, possibly empty.
[[nodiscard]] base::Result<base::Json> diskList();
// The problem "target_synced" or "target_on_source", or none. `sources`
// is the plan's source list joined by ",".
std::optional<base::Error> targetChecks(std::string_view sources, const archive::Target& t);

}  // namespace quorvane::plans
