// Little-endian fields of the binary structures Windows hands over.
#pragma once

#include <cstdint>
#include <span>

#include "internal/base/byteorder.h"

namespace quorvane::win::le {

// The field at byte `at` of a buffer that holds it.
inline uint16_t U16(std::span<const uint8_t> b, size_t at) { return base::Le16(b.subspan(at, 2).data()); }
inline uint32_t U32(std::span<const uint8_t> b, size_t at) { return base::Le32(b.subspan(at, 4).data()); }
inline uint64_t U64(std::span<const uint8_t> b, size_t at) { return base::Le64(b.subspan(at, 8).data()); }
inline int64_t I64(std::span<const uint8_t> b, size_t at) { return static_cast<int64_t>(U64(b, at)); }

inline void Put16(std::span<uint8_t> b, size_t at, uint16_t v) { base::PutLe16(b.subspan(at, 2).data(), v); }
inline void Put32(std::span<uint8_t> b, size_t at, uint32_t v) { base::PutLe32(b.subspan(at, 4).data(), v); }
inline void Put64(std::span<uint8_t> b, size_t at, uint64_t v) { base::PutLe64(b.subspan(at, 8).data(), v); }

}  // namespace quorvane::win::le
