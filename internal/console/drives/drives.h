// Library `drives`: the computer's drives as the console reaches them:
// the drive letters and shares of this computer made usable, the file
// system of a volume, and whether a folder on a volume is there. The one
// way the console touches the machine's disks.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace quorvane::drives {

// Makes the drive letters and shares of this computer usable where the
// program opens folders and targets; a machine without them has none.
[[nodiscard]] base::Status mapDrives();

// The file system name of the volume at a drive root ("C:\"), as the
// volume information gives it.
[[nodiscard]] base::Result<std::string> volumeFileSystem(const std::string& root);

// Whether a folder on a volume of this computer exists; a missing file or
// path is false, any other failure the error.
[[nodiscard]] base::Result<bool> volumeFolderExists(const std::string& folder);

// Whether a drive root ("C:\\") is a fixed local drive of this computer:
// one that is mapped here and no volume of a removable disk.
bool fixedDrive(const std::string& root);

}  // namespace quorvane::drives
