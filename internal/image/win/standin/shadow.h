// Shadow copies of this machine: a frozen copy of a volume's byte range
// (sparse), kept in the machine's shadow folder under its ID and opened
// through its shadow-device path until it is deleted.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/image/win/guid.h"
#include "internal/image/win/standin/volumes.h"

namespace quorvane::standin::shadow {

struct Copy {
  win::GUIDBytes id{};
  std::string volume;  // the volume GUID path it copies
  std::string device;  // \\?\GLOBALROOT\Device\HarddiskVolumeShadowCopyN
};

// Copies the volumes at one instant, each under the ID given for it: every
// image involved is held against writes through this machine layer while
// the copies are made.
[[nodiscard]] base::Result<std::vector<Copy>> Make(const std::vector<std::string>& volumes,
                                                   const std::vector<win::GUIDBytes>& ids);
// Deletes a shadow copy; a missing one is reported as not found.
[[nodiscard]] base::Status Remove(const win::GUIDBytes& id);
// Whether a shadow copy with that ID is there.
bool Exists(const win::GUIDBytes& id);

// A shadow copy as its folder keeps it.
struct Stored {
  std::string id;  // GUID text
  int device = 0;
  VolumeRec vol;
  std::string image;    // the copy
  std::string journal;  // the journal as it was, or ""
};
// The shadow copies in a shadow folder.
std::vector<Stored> List(const std::string& dir);

std::string DevicePath(int n);

// Copies bytes [base, base+length) of a file into a new sparse file of
// `length` bytes, writing only the stretches that hold data. A read error
// fails the copy.
[[nodiscard]] base::Status CopyRange(const std::string& from, int64_t base, int64_t length, const std::string& to);

}  // namespace quorvane::standin::shadow
