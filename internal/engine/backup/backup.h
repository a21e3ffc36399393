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

#include "internal/engine/backup/partition.h"
#include "internal/engine/snapsource/point_description.h"
#include "internal/engine/protocol/protocol.h"
#include "imagerepo/backend.h"
#include "internal/archive/pace.h"
#include "internal/image/win/disk.h"
#include "internal/image/win/plan.h"
#include "internal/image/win/vss.h"

namespace quorvane::backup {

using protocol::Output;

using protocol::Answer;
using protocol::RawParams;

// The backup operation: whole disks from a shadow-copy set, or chosen
// folders, into a new point.
Answer backup(const RawParams&, Output&);

// Slows down only the creation of objects, by their length.
class PacedBackend final : public imagerepo::ForwardingBackend {
 public:
  // A cancelled run stops waiting and creates nothing more.
  PacedBackend(std::shared_ptr<imagerepo::Backend> next, int64_t perSecond, std::stop_token cancel = {},
               base::Clock& clock = base::RealClock());
  base::Status Create(std::string_view name, std::span<const uint8_t> data) override;
  base::Status CreateParts(std::string_view name, std::span<const std::span<const uint8_t>> parts) override;
  int64_t PerSecond() const { return pace_.perSecond; }

 private:
  std::mutex mu_;
  archive::Pace pace_;
  std::stop_token cancel_;
};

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
