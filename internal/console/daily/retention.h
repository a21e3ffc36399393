// Retention: the points no plan's rules keep any more are deleted through
// the plugin, and the repository is pruned after them.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <memory>

#include "internal/archive/target.h"
#include "internal/base/error.h"
#include "internal/console/daily/points.h"
#include "internal/console/engineclient/lock.h"
#include "internal/console/settings/config.h"
#include "internal/lang/lang.h"

namespace quorvane::daily {

struct KeepRules {
  int64_t points = 0, days = 0, weeks = 0, months = 0;  // 0 or less: not set
};

// The names of the points the rules keep (calendar periods in local time).
std::set<std::string> toKeep(const std::vector<PointItem>& points, const KeepRules& rules);

// The points no plan keeps, plan by plan, each in the list's order. Points
// that belong to no plan of the configuration are never chosen.
std::vector<PointItem> tooOld(const std::vector<PointItem>& newestFirst, const settings::Config& c);

// Deletes the points, says how many, then prunes. Nothing to delete: no
// plugin call at all.
[[nodiscard]] base::Status deletePoints(std::string_view backupKey, const std::vector<PointItem>& points,
                                        const archive::Target& target);

// Chooses and deletes; nothing while a ransomware warning is open.
[[nodiscard]] base::Status tidy();

// The command `prune`: tidy under the backup lock.
[[nodiscard]] base::Status pruneNow(const std::vector<std::string>& args);

// The error of a backup, prune or deletion while another one runs.
inline constexpr lang::Error ErrBackupRunning{lang::N("eine Sicherung dieses Rechners läuft bereits")};
// The backup lock, or the error that says why the caller must not go on.
[[nodiscard]] base::Result<std::unique_ptr<engineclient::NamedMutex>> takeBackupLock();

}  // namespace quorvane::daily
