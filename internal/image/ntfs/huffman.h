// Canonical Huffman decoding shared by the XPRESS and LZX decoders: both read
// codes most significant bit first. Codes up to kTableBits long are resolved
// by one table lookup; longer (rare) codes by a short canonical search.
#pragma once

#include <cstdint>
#include <cstring>
#include <iterator>

namespace quorvane::ntfs::detail {

inline uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t Le64(const uint8_t* p) { return Le32(p) | (static_cast<uint64_t>(Le32(p + 4)) << 32); }

template <int kTableBits, int kMaxSymbols, int kMaxLen>
class Huffman {
  static_assert(kTableBits < 16 && kTableBits <= kMaxLen && kMaxSymbols <= 4096);

 public:
  // Builds the decoder from code lengths (0 = unused). False for an
  // over-full code; an incomplete code is accepted.
  bool Build(const uint8_t* lens, int nsyms) {
    uint16_t count[kMaxLen + 1] = {};
    for (int s = 0; s < nsyms; ++s) count[lens[s]]++;
    count[0] = 0;
    int left = 1;
    for (int l = 1; l <= kMaxLen; ++l) {
      left = (left << 1) - count[l];
      if (left < 0) return false;
    }
    uint16_t next[kMaxLen + 2];
    uint32_t code = 0;
    int index = 0;
    for (int l = 1; l <= kMaxLen; ++l) {
      code = (code + (l > 1 ? count[l - 1] : 0)) << (l > 1 ? 1 : 0);
      first_[l] = code;
      count_[l] = count[l];
      offset_[l] = static_cast<uint16_t>(index);
      next[l] = static_cast<uint16_t>(index);
      index += count[l];
    }
    for (int s = 0; s < nsyms; ++s) {
      if (lens[s]) sorted_[next[lens[s]]++] = static_cast<uint16_t>(s);
    }
    // Canonical codes of up to kTableBits bits fill the table from its start
    // without gaps; only the rest (prefixes of longer codes, or unassigned
    // entries of an incomplete code) needs clearing.
    const uint32_t filled = first_[kTableBits] + count[kTableBits];
    std::memset(table_ + filled, 0, (std::size(table_) - filled) * sizeof(table_[0]));
    for (int l = 1; l <= kTableBits; ++l) {
      const int fill = 1 << (kTableBits - l);
      for (int i = 0; i < count[l]; ++i) {
        const uint32_t c = first_[l] + i;
        const uint16_t e = static_cast<uint16_t>(sorted_[offset_[l] + i] | (l << 12));
        uint16_t* t = table_ + (c << (kTableBits - l));
        for (int k = 0; k < fill; ++k) t[k] = e;
      }
    }
    return true;
  }

  // Decodes the symbol at the front of `peek` (the next kMaxLen bits, most
  // significant first). Returns the symbol and sets *len, or -1 for a code
  // that the table does not assign.
  int Decode(uint32_t peek, int* len) const {
    const uint16_t e = table_[peek >> (kMaxLen - kTableBits)];
    if (e >> 12) [[likely]] {
      *len = e >> 12;
      return e & 0xFFF;
    }
    return DecodeLong(peek, len);
  }

 private:
  [[gnu::noinline]] int DecodeLong(uint32_t peek, int* len) const {
    for (int l = kTableBits + 1; l <= kMaxLen; ++l) {
      const uint32_t c = peek >> (kMaxLen - l);
      if (c - first_[l] < count_[l]) {
        *len = l;
        return sorted_[offset_[l] + (c - first_[l])];
      }
    }
    return -1;
  }

  uint16_t table_[1 << kTableBits];
  uint32_t first_[kMaxLen + 1] = {};
  uint16_t count_[kMaxLen + 1] = {};
  uint16_t offset_[kMaxLen + 1] = {};
  uint16_t sorted_[kMaxSymbols];
};

// Copies a match of `len` bytes from `off` bytes back; it may overlap
// itself. `room` is the space left in the output from dst on: with 8 bytes
// to spare, whole words are copied and may write past len (the bytes past it
// are overwritten later or lie beyond the output's length).
inline void CopyMatch(uint8_t* dst, size_t off, size_t len, size_t room) {
  const uint8_t* src = dst - off;
  if (off >= 8 && len + 8 <= room) {
    for (size_t i = 0; i < len; i += 8) std::memcpy(dst + i, src + i, 8);
  } else if (off == 1) {
    std::memset(dst, src[0], len);
  } else if (off >= len) {
    std::memcpy(dst, src, len);
  } else {
    for (size_t i = 0; i < len; ++i) dst[i] = src[i];
  }
}

}  // namespace quorvane::ntfs::detail
