// LZNT1: the compression of NTFS compression units, in chunks of 4096 bytes.
#include <bit>
#include <cstring>

#include "internal/image/ntfs/decompress.h"
#include "internal/image/ntfs/errors.h"
#include "internal/image/ntfs/huffman.h"

namespace quorvane::ntfs {
namespace {

constexpr size_t kChunk = 4096;

// Decodes one compressed chunk's data into dst (room for `room` bytes,
// at most one chunk); returns the bytes produced or -1 when damaged.
long DecodeChunk(const uint8_t* src, size_t size, uint8_t* dst, size_t room) {
  size_t in = 0;
  size_t p = 0;
  while (in < size && p < room) {
    const uint8_t flags = src[in++];
    for (int bit = 0; bit < 8 && in < size && p < room; ++bit) {
      if (!(flags & (1 << bit))) {
        dst[p++] = src[in++];
        continue;
      }
      if (size - in < 2 || p == 0) return -1;
      const uint16_t token = detail::Le16(src + in);
      in += 2;
      // The split between displacement and length bits depends on how far
      // into the chunk we are: 12 length bits up to 16 bytes, then one fewer
      // each time the position doubles.
      const unsigned q = static_cast<unsigned>(p - 1);
      const int b = q < 16 ? 12 : 12 - (static_cast<int>(std::bit_width(q)) - 4);
      const size_t disp = (token >> b) + 1;
      size_t len = (token & ((1u << b) - 1)) + 3;
      if (disp > p) return -1;
      if (len > room - p) len = room - p;
      detail::CopyMatch(dst + p, disp, len, room - p);
      p += len;
    }
  }
  return static_cast<long>(p);
}

}  // namespace

base::Status Lznt1Into(std::span<const uint8_t> in, std::span<uint8_t> out) {
  const size_t total = out.size();
  uint8_t* const dst = out.data();
  size_t pos = 0;
  size_t produced = 0;
  while (in.size() - pos >= 2 && produced < total) {
    const uint16_t header = detail::Le16(in.data() + pos);
    if (header == 0) break;
    const size_t length = (header & 0x0FFF) + 1;
    if (length > in.size() - pos - 2) return base::Fail(ErrDamagedCompressed);
    const uint8_t* data = in.data() + pos + 2;
    pos += 2 + length;
    const size_t room = std::min(kChunk, total - produced);
    if (!(header & 0x8000)) {
      const size_t n = std::min(length, room);
      std::memcpy(dst + produced, data, n);
      produced += n;
      continue;
    }
    const long got = DecodeChunk(data, length, dst + produced, room);
    if (got < 0) return base::Fail(ErrDamagedCompressed);
    size_t made = static_cast<size_t>(got);
    if (made < kChunk && in.size() - pos >= 1) {
      const size_t pad = std::min(kChunk, room) - made;
      std::memset(dst + produced + made, 0, pad);
      made += pad;
    }
    produced += made;
  }
  if (produced < total) std::memset(dst + produced, 0, total - produced);
  return base::Ok();
}

}  // namespace quorvane::ntfs
