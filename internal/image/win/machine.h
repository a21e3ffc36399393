// The machine description: what this computer's disks, volumes, registry
// and shadow-copy writers are. Read from the JSON file that the environment
// variable QUORVANE_MACHINE names; without it the machine has no disks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace quorvane::win::machine {

struct VolumeSpec {
  int partition = 0;     // the partition number the disk layer gives it
  std::vector<std::string> letters;  // "C:\" and mount folders
  std::string guid;      // volume GUID (text form); made up when empty
  std::string label;     // replaces the label read from the file system
  bool inUse = false;    // an open file keeps the volume from being locked
  bool none = false;     // the partition has no volume
};

struct DiskSpec {
  int number = 0;
  std::string image;  // absolute path of the image file or block device
  std::string model;
  std::string serial;
  int busType = 0;
  int logicalSector = 512;
  int physicalSector = 0;
  std::vector<VolumeSpec> volumes;
};

struct WriterSpec {
  std::string name;
  int state = 1;        // VSS_WRITER_STATE after each step
  int32_t failure = 0;  // the writer's failure HRESULT
  std::vector<std::string> paths;
};

struct Machine {
  std::string file;  // the description's own path ("" without one)
  std::string windowsDir = "C:\\Windows";
  std::vector<DiskSpec> disks;
  base::Json registry = base::Json::object();
  std::vector<WriterSpec> writers;
  std::string shadowDir;  // where shadow copies live
  bool noVss = false;     // the computer cannot make shadow copies
};

// The current machine (read again on every call, so tests may change it).
[[nodiscard]] base::Result<Machine> Load();

// The change-journal file of a partition of a disk image.
std::string JournalPath(const std::string& image, int partition);

}  // namespace quorvane::win::machine
