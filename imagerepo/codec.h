// Compression codecs of sealed blocks. Byte 0 (raw) is never in the table;
// 1 is DEFLATE (raw stream, level 3), 2 is Zstandard (one frame).
#pragma once

#include <cstdint>
#include <span>

#include "imagerepo/backend.h"

namespace quorvane::imagerepo {

inline constexpr uint8_t kCodecRaw = 0;
inline constexpr uint8_t kCodecDeflate = 1;
inline constexpr uint8_t kCodecZstd = 2;

class Codec {
 public:
  virtual ~Codec() = default;
  // Compresses `in` into `out` and returns the compressed length; fails when
  // the compressed form does not fit in `out`, which the sealer takes as too
  // little gain. Safe to call from many tasks at once.
  [[nodiscard]] virtual Result<size_t> compress(std::span<const uint8_t> in, std::span<uint8_t> out) const = 0;
  // Decompresses a payload that must give exactly `expected` bytes into
  // `out` (at least `expected` long); a stream giving more or fewer bytes is
  // an error.
  [[nodiscard]] virtual Status decompress(std::span<const uint8_t> payload, size_t expected,
                                          std::span<uint8_t> out) const = 0;
};

// The codec of a byte, or nullptr when this build lacks it.
const Codec* codecFor(uint8_t b);
// The byte of the codec new blocks are compressed with.
uint8_t defaultCodec();

// The table is set at program start, before any block is sealed; tests use
// these to stand for builds with other codecs.
void registerCodec(uint8_t b, const Codec* c);
void setDefaultCodec(uint8_t b);

}  // namespace quorvane::imagerepo
