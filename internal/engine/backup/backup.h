// The backup layer: image and folder backups of the snapshot source into a
// repository, with change detection, the file activity, the read-back
// comparison and the points' summaries. This header holds its operation.
//
// The image backup run's own small pieces: the paced backend, background
// mode, the Windows version and firmware of the point description, and the
// point's name.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "imagerepo/backend.h"
#include "internal/engine/backup/partition.h"
#include "internal/engine/protocol/protocol.h"
#include "internal/engine/repoaccess/paced_backend.h"
#include "internal/engine/snapsource/point_description.h"
#include "internal/image/win/disk.h"
#include "internal/image/win/plan.h"
#include "internal/image/win/vss.h"

namespace quorvane::backup {

using protocol::Output;
using repoaccess::PacedBackend;

using protocol::Answer;
using protocol::RawParams;

// The backup operation: whole disks from a shadow-copy set, or chosen
// folders, into a new point.
Answer backup(const RawParams&, Output&);
// The same on the given clock (the point's name, the change sample's seed).
Answer backupWith(const RawParams&, Output&, base::Clock& clock);

// The upload limit in bytes per second of a `write_mb_per_second` setting:
// 0 for none, at most 100 MiB/s.
int64_t paceOf(int64_t mbPerSecond);

// Asks for background priority of the whole process (processor and disk);
// a refusal is only an info line.
void backgroundMode(Output& out);
// The failure of the platform call, or none.
[[nodiscard]] base::Status enterBackgroundMode();

// "Windows 11 Home 22631" from the registry, "windows" when it says nothing.
std::string osVersion();
// "bios", "uefi" or "unknown".
std::string firmware();

// The computer's local time in RFC 3339 with its offset, whole seconds.
std::string localTimeText();

// The point's name: UTC date and time and a random suffix.
std::string pointName(base::TimePoint now, std::string_view suffix);

}  // namespace quorvane::backup
