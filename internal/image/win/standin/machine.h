// The machine description: what this computer's disks, volumes, registry,
// shadow-copy writers and mapped drive folders are. Read from the JSON file
// that the environment variable QUORVANE_MACHINE names (this is the only
// reader of it); without it the machine has no disks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace quorvane::standin::machine {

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
  // For tests: steps on the disk that fail with an I/O error, as a dying
  // disk fails them: "flush" (forcing writes to the medium), "layout"
  // (writing the partition table) and "flush-after-layout" (the flushes that
  // follow a partition table written through the same handle).
  std::vector<std::string> fail;

  bool fails(std::string_view step) const;
};

struct WriterSpec {
  std::string name;
  int state = 1;        // VSS_WRITER_STATE after each step
  int32_t failure = 0;  // the writer's failure HRESULT
  std::vector<std::string> paths;
};

// For tests: a change of a shadow copy after the backup has read it. Once
// one read of the copy of the volume covered the bytes' range, they are
// written into the copy, so every later read sees them.
struct ShadowChange {
  std::string volume;  // the volume GUID (text form)
  int64_t offset = 0;  // in the volume
  std::string hex;     // the new bytes
};

struct Machine {
  std::string file;  // the description's own path ("" without one)
  std::string windowsDir = "C:\\Windows";
  std::vector<DiskSpec> disks;
  base::Json registry = base::Json::object();
  std::vector<WriterSpec> writers;
  std::string shadowDir;  // where shadow copies live
  bool noVss = false;     // the computer cannot make shadow copies
  std::string firmware;   // "bios" or "uefi"; empty: the computer does not say
  // Drive letters and shares ("D:", "\\nas\share") as folders of this
  // machine, relative ones resolved against the description's folder.
  std::map<std::string, std::string> folders;
  std::vector<ShadowChange> shadowChanges;
  // For tests: a file every read of a shadow copy appends its offset and
  // length to ("" for none), so a test can tell what a backup read.
  std::string readLog;
};

// The current machine (read again on every call, so tests may change it).
[[nodiscard]] base::Result<Machine> Load();

// Fills base's drive-letter map (base::winpath::MapRoot) from the
// description's "folders"; without a description nothing is mapped.
[[nodiscard]] base::Status MapRoots();

// The change-journal file of a partition of a disk image.
std::string JournalPath(const std::string& image, int partition);

}  // namespace quorvane::standin::machine
