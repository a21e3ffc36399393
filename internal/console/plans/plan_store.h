// Library `plans`: the plans and their changes: the plan store, the plan
// checks, the plan commands and handlers, the placement of a target and the
// adoption of an older task.
//
// Saving and removing plans: the one way every caller changes the plans of
// config.json, after which the scheduled tasks are laid out again.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/console/engineclient/lock.h"
#include "internal/console/settings/config.h"
#include "internal/console/settings/plans.h"
#include "internal/trigger/schedule.h"

namespace quorvane::plans {

// The lock around every read-change-write of config.json, so two writers
// at once never lose either change. Waits a while for another holder.
[[nodiscard]] base::Result<std::unique_ptr<engineclient::NamedMutex>> configLock();

// The one read-change-write of config.json: under the configuration's
// lock, the file as it is now is loaded, changed and written whole; `c`
// becomes what was written. An error of `change` writes nothing.
[[nodiscard]] base::Status changeConfig(settings::Config& c,
                                        const std::function<base::Status(settings::Config&)>& change);

// Checks and stores the plan. `c` is the caller's configuration; the plan
// is put into the configuration as it stands on disk under the lock, and
// `c` becomes the changed configuration (also when only the task lay-out
// failed afterwards).
[[nodiscard]] base::Status saveJob(settings::Config& c, settings::BackupJob j);

// Takes a plan out of the configuration, with its points when asked, and
// deletes its per-plan files.
[[nodiscard]] base::Status removeJob(std::string_view id, bool withPoints);

// Lays out the tasks for the merged schedule of all plans; removes them all
// when no plan has a schedule.
[[nodiscard]] base::Status layOutAll(const settings::Config& c);
// The merged schedule: the first plan's schedule with every later plan's
// events added once; none when no plan has a schedule.
std::optional<trigger::Schedule> mergedSchedule(const settings::Config& c);

// The access level a request to save the plan in `body` needs: 3 for a body
// that does not decode and for a change of an existing plan, 2 for a new one.
int jobSaveLevel(const settings::Config& c, bool configured, std::string_view body);

// Whether a ransomware warning is open on this computer.
bool suspicionOpen();

}  // namespace quorvane::plans
