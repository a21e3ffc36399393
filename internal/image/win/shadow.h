// Shadow copies of this machine: a frozen copy of a volume's byte range
// (sparse), kept in the machine's shadow folder under its ID and opened
// through its shadow-device path until it is deleted.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/image/win/disk.h"

namespace quorvane::win::shadow {

struct Copy {
  GUIDBytes id{};
  std::string volume;  // the volume GUID path it copies
  std::string device;  // \\?\GLOBALROOT\Device\HarddiskVolumeShadowCopyN
};

// Copies the volumes at one instant, each under the ID given for it: every
// image involved is held against writes through this machine layer while
// the copies are made.
[[nodiscard]] base::Result<std::vector<Copy>> Make(const std::vector<std::string>& volumes,
                                                   const std::vector<GUIDBytes>& ids);
// Deletes a shadow copy; a missing one is reported as not found.
[[nodiscard]] base::Status Remove(const GUIDBytes& id);
// Whether a shadow copy with that ID is there.
bool Exists(const GUIDBytes& id);

}  // namespace quorvane::win::shadow
