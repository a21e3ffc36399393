// The checks a plan passes before it is stored: id and kind, name,
// exclusions and retention, schedule, folders on local NTFS drives, and a
// target outside every saved folder. Each answers with a problem or none,
// and brings the plan into the form that is stored.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/console/settings/plans.h"

namespace quorvane::settings {
struct Config;
}  // namespace quorvane::settings

namespace quorvane::plans {

// What the folder checks ask of the computer's drives.
class DriveLayer {
 public:
  virtual ~DriveLayer() = default;
  // Whether the root ("C:\") is a mapped network drive.
  virtual bool remote(const std::string& root) = 0;
  // The file system's name of the root's volume; an error when the volume
  // information cannot be read (no such drive, no medium).
  virtual base::Result<std::string> fileSystem(const std::string& root) = 0;
  // Whether the folder exists; an error when that cannot be told.
  virtual base::Result<bool> exists(const std::string& folder) = 0;
};

// The drives of this computer: the mapped drive letters (each a local NTFS
// volume) and the volumes of the machine's disks. Tests put a layer of their
// own in place (nullptr restores it).
DriveLayer& drives();
void useDrives(std::unique_ptr<DriveLayer> layer);

std::optional<base::Error> checkJob(settings::BackupJob& j, const settings::Config& c);
std::optional<base::Error> checkFolder(const std::string& path, bool known);
std::optional<base::Error> targetInFolder(const std::vector<std::string>& folders, const base::OrderedJson& target);

// The command line's sentence for a plan problem; other errors unchanged.
base::Error jobProblem(const base::Error& e);
base::Status jobProblem(base::Status s);

}  // namespace quorvane::plans
