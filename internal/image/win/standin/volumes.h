// The machine as its description and its disk images make it: the disks
// with their partition tables and the volumes on them, read again on every
// call so that tests may change the machine between calls.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/image/win/standin/machine.h"
#include "internal/image/win/standin/partitions.h"

namespace quorvane::standin {

struct VolumeRec {
  std::string guidPath;  // with trailing backslash
  int disk = 0;
  int partition = 0;
  int64_t offset = 0;
  int64_t length = 0;
  std::string image;
  std::vector<std::string> letters;
  std::string label;
  bool inUse = false;
  std::string journal;
};

struct DiskRec {
  machine::DiskSpec spec;
  Layout layout;
  int64_t size = 0;
};

struct State {
  machine::Machine m;
  std::vector<DiskRec> disks;
  std::vector<VolumeRec> volumes;
};

[[nodiscard]] base::Result<State> LoadState();

// The sector size the layer itself counts in. A description may give 0 for
// a device that reports no sector size; its tables are still in 512-byte sectors.
inline int64_t SectorOf(const machine::DiskSpec& spec) { return spec.logicalSector > 0 ? spec.logicalSector : 512; }

// The file system a volume's boot sector (its first 512 bytes) names:
// "NTFS", "FAT32", "FAT", "exFAT", "ReFS", or "" for none (a RAW volume).
std::string FileSystemOf(std::span<const uint8_t> boot);
// The label a FAT boot sector holds ("" for other file systems).
std::string FatLabelOf(std::span<const uint8_t> boot);

std::string Upper(std::string_view s);
std::string WithSlash(std::string s);
// A volume by its GUID path (with or without the backslash).
const VolumeRec* VolumeByGuid(const State& st, std::string_view path);
// A volume by one of its mount paths or its GUID path.
const VolumeRec* VolumeByMount(const State& st, std::string_view mount);

}  // namespace quorvane::standin
