// Partition tables as the stand-in reads them from a disk image and writes
// them back (MBR with extended boot records, GPT), and their binary form in
// the DRIVE_LAYOUT_INFORMATION_EX that Windows hands over. Portable: the
// bytes come and go through the callers' read and write functions.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "internal/image/win/guid.h"

namespace quorvane::standin {

// One entry of a table. MBR tables keep their groups of four (the master
// boot record, then each extended boot record) as Windows reports them.
struct Slot {
  bool gpt = false;
  int64_t offset = 0;
  int64_t length = 0;
  int number = 0;
  uint8_t type = 0;
  bool boot = false;
  uint32_t hidden = 0;
  win::GUIDBytes ptype{};
  win::GUIDBytes pid{};
  uint64_t attrs = 0;
  std::u16string name;
  bool Container() const { return !gpt && (type == 0x05 || type == 0x0F || type == 0x85); }
  bool Empty() const;
};

struct Layout {
  uint32_t style = 2;  // 0 MBR, 1 GPT, 2 raw
  uint32_t signature = 0;
  win::GUIDBytes diskId{};
  int64_t firstUsable = 0;
  int64_t usableLength = 0;
  uint32_t maxCount = 0;
  std::vector<Slot> slots;
};

// The partition type of the Microsoft reserved partition, which is no volume.
extern const win::GUIDBytes kMSRType;

// Reads all of `into` at a byte offset of the disk; false when it cannot.
using ReadBytes = std::function<bool(int64_t offset, std::span<uint8_t> into)>;
// Writes all of `bytes`; the Windows error code of a failure, 0 on success.
using WriteBytes = std::function<uint32_t(int64_t offset, std::span<const uint8_t> bytes)>;

// The table of a disk of `size` bytes counted in `sector`-byte sectors; a
// disk without a readable table is raw.
Layout ReadLayout(const ReadBytes& read, int64_t size, int sector);

// DRIVE_LAYOUT_INFORMATION_EX of a table.
std::vector<uint8_t> LayoutBytes(const Layout& l);

// Writes the table a DRIVE_LAYOUT_INFORMATION_EX describes onto a disk of
// `length` bytes. Returns the Windows error code (0 on success).
uint32_t WriteLayout(std::span<const uint8_t> in, int64_t length, int64_t sector, const ReadBytes& read,
                     const WriteBytes& write);

}  // namespace quorvane::standin
