// Where a restore job may write when its caller is allowed to restore but
// the place is not the files' original one: a plain folder on a local fixed
// drive, reached through no link or junction.
#pragma once

#include <optional>
#include <string_view>

#include "internal/base/error.h"
#include "internal/tarvopipe/protocol.h"

namespace quorvane::service {

// The restore rule for a POST /api/job body: "restore_target" with the
// reason as `detail`, or none. A body that is not a restore, or one to the
// original place, passes; a job body that cannot be read is refused.
// `bySecret`: the caller reached level 3 by the secret alone; it may not
// write into the system's folders.
std::optional<tarvopipe::Problem> checkRestoreRequest(std::string_view body, bool bySecret = false);

// Whether a path is a plain folder on a local fixed drive; the error's
// text says why not.
[[nodiscard]] base::Status localFolder(std::string_view path);

// Whether the object at a local path is a link of any kind (a symbolic
// link, a junction, a mount point); false when it cannot be looked at.
bool isReparse(std::string_view localPath);

// Makes a new destination folder and its missing parents, following no
// link on the way (what localFolder accepted may not exist yet).
[[nodiscard]] base::Status makeDestination(std::string_view path);

}  // namespace quorvane::service
