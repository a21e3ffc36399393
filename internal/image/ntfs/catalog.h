// File catalogs ("QVK1": the files of one volume in a compact binary form)
// and catalog snapshots ("QVS2", read also "QVS1": a DEFLATE-compressed
// catalog with the records' sequence numbers).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/image/ntfs/volume.h"

namespace quorvane::ntfs {

// Unsigned LEB128 varints of at most 10 bytes.
void PutUvarint(std::vector<uint8_t>& out, uint64_t v);
// Reads one varint at *pos and advances it; false when cut off or overflowing.
bool GetUvarint(std::span<const uint8_t> in, size_t* pos, uint64_t* v);

std::vector<uint8_t> EncodeCatalog(const std::vector<Info>& infos);
[[nodiscard]] base::Result<std::vector<Info>> DecodeCatalog(std::span<const uint8_t> blob);

[[nodiscard]] base::Result<std::vector<uint8_t>> EncodeSnapshot(const std::vector<Info>& infos);
[[nodiscard]] base::Result<std::vector<Info>> DecodeSnapshot(std::span<const uint8_t> snapshot);

}  // namespace quorvane::ntfs
