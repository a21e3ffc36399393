// The image backup run's own small pieces: the paced backend, background
// mode, the Windows version and firmware of the point description, and the
// description's text.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmd/quorvane-plugin-image/partition.h"
#include "cmd/quorvane-plugin-image/protocol.h"
#include "imagerepo/backend.h"
#include "internal/archive/pace.h"
#include "internal/image/win/disk.h"
#include "internal/image/win/plan.h"
#include "internal/image/win/vss.h"

namespace quorvane::pluginimage {

// Slows down only the creation of objects, by their length.
class PacedBackend final : public imagerepo::ForwardingBackend {
 public:
  // A cancelled run stops waiting and creates nothing more.
  PacedBackend(std::shared_ptr<imagerepo::Backend> next, int64_t perSecond, std::stop_token cancel = {},
               base::Clock& clock = base::RealClock());
  base::Status Create(std::string_view name, std::span<const uint8_t> data) override;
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

// The description of an image point, built while the run goes.
struct PointDescription {
  std::vector<std::string> sources;
  int64_t sourceBytes = 0;
  std::string consistency;
  std::string content;  // "files" for a folder backup
  std::optional<base::Json> job;
  std::optional<FolderCount> files;  // the counts of a folder backup's choice
  std::string host, os, firmware, vssType;
  std::vector<win::Writer> writers;
  bool domainController = false;
  std::vector<OrderedJson> disks;
  std::string plugin;
  std::string createdHostTime;
};
OrderedJson imageInfoJson(const PointDescription& info);

// One disk of the description: its record, its raw areas (null when none)
// and its partitions' streams by number.
OrderedJson diskInfoJson(const win::Disk& disk, const std::vector<win::RawArea>& areas,
                         const std::map<int, SavedPartition>& streams);

}  // namespace quorvane::pluginimage
