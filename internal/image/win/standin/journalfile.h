// The change-journal file of a volume on this machine: a 64-byte header and
// the journal's records in the Windows USN_RECORD_V2 layout, each at the
// byte that its USN names. The machine layer answers journal queries from
// it; tests append to it as they change files on an image.
//
// Header (little-endian): "QVUSNJ1\n", journal ID (u64 at 8), first kept
// USN (i64 at 16), USN of the first stored byte (i64 at 24), largest kept
// size in bytes (u64 at 32, 0 = no limit), zeros up to 64.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quorvane::standin::journalfile {

inline constexpr size_t kHeaderSize = 64;

struct Header {
  uint64_t id = 0;
  int64_t firstUsn = 0;
  int64_t baseUsn = 0;
  uint64_t maxSize = 0;
};

struct Contents {
  Header header;
  std::vector<uint8_t> records;  // the bytes from baseUsn on
  int64_t NextUsn() const { return header.baseUsn + static_cast<int64_t>(records.size()); }
};

[[nodiscard]] base::Result<Contents> Read(const std::string& path);
[[nodiscard]] base::Status Write(const std::string& path, const Contents& c);

// Makes a new, empty journal (replacing one that is there).
[[nodiscard]] base::Status Create(const std::string& path, uint64_t id, uint64_t maxSize = 0, int64_t firstUsn = 0);

// One USN_RECORD_V2 with the given fields, padded to 8 bytes.
std::vector<uint8_t> RecordV2(int64_t usn, uint64_t fileRef, uint64_t parentRef, uint32_t reason,
                              std::u16string_view name, uint16_t majorVersion = 2);

// Appends a record; when the journal grows past its largest size, the
// oldest records are dropped (the journal wraps). Returns the record's USN.
[[nodiscard]] base::Result<int64_t> Append(const std::string& path, uint64_t fileRef, uint64_t parentRef,
                                           uint32_t reason, std::u16string_view name, uint16_t majorVersion = 2);
// Appends bytes as they are (damaged records for tests).
[[nodiscard]] base::Status AppendRaw(const std::string& path, std::span<const uint8_t> bytes);

}  // namespace quorvane::standin::journalfile
