// Canonical Huffman decoding and the bit reader shared by the XPRESS and LZX
// decoders: both read codes most significant bit first from 16-bit
// little-endian words. Codes up to kTableBits long are resolved by one table
// lookup; longer (rare) codes by a short canonical search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "internal/base/byteorder.h"

namespace quorvane::ntfs::detail {

using base::Le16;
using base::Le32;
using base::Le64;

// Bits from 16-bit little-endian words, most significant first, in a 64-bit
// buffer whose top `left` bits are the next ones; words past the input read
// as 0. Positions are kept as indexes so that running past the end stays
// well defined.
class WordBits {
 public:
  WordBits(const uint8_t* src, size_t size, size_t pos) : src_(src), size_(size), pos_(pos) {}

  // Tops the buffer up to at least 48 bits.
  void Refill() {
    if (pos_ + 8 <= size_) [[likely]] {
      // Four words at once, put into stream order (first word on top). The
      // bits below the whole words taken are exact too: a later refill ORs
      // the same bits in again, and Truncate clears them.
      uint64_t v = Le64(src_ + pos_);
      v = (v << 32) | (v >> 32);
      v = ((v & 0x0000FFFF0000FFFFull) << 16) | ((v >> 16) & 0x0000FFFF0000FFFFull);
      buf_ |= v >> left_;
      const int words = (63 - left_) >> 4;
      pos_ += 2 * static_cast<size_t>(words);
      left_ += 16 * words;
      return;
    }
    // Near the end: word by word. Inline, as a call would take the
    // reader's address and keep it out of registers.
    while (left_ <= 48) {
      const uint64_t w = pos_ + 2 <= size_ ? Le16(src_ + pos_) : 0;
      pos_ += 2;
      buf_ |= w << (48 - left_);
      left_ += 16;
    }
  }
  uint64_t Bits() const { return buf_; }
  int Left() const { return left_; }
  // The next n bits, 1 <= n <= 32.
  uint32_t Peek(int n) const { return static_cast<uint32_t>(buf_ >> (64 - n)); }
  void Consume(int n) {
    buf_ <<= n;
    left_ -= n;
  }
  // At most 32 bits, which must be buffered.
  uint32_t Read(int n) {
    if (n == 0) return 0;
    const uint32_t v = Peek(n);
    Consume(n);
    return v;
  }
  uint32_t ReadBits(int n) {
    Refill();
    return Read(n);
  }
  // The byte position of the next word not yet buffered.
  size_t Pos() const { return pos_; }
  // Keeps only the next `bits` bits (a multiple of 16 fewer than buffered,
  // plus the partial word) and goes on reading words from `pos`.
  void Truncate(int bits, size_t pos) {
    buf_ = bits ? buf_ & (~uint64_t{0} << (64 - bits)) : 0;
    left_ = bits;
    pos_ = pos;
  }
  void Restart(size_t pos) { Truncate(0, pos); }

 private:
  const uint8_t* src_;
  size_t size_;
  size_t pos_;
  uint64_t buf_ = 0;
  int left_ = 0;
};

template <int kTableBits, int kMaxSymbols, int kMaxLen>
class Huffman {
  static_assert(kTableBits < 16 && kTableBits <= kMaxLen && kMaxLen <= 16 && kMaxSymbols <= 2048);

 public:
  // Builds the decoder from code lengths (0 = unused). False for an
  // over-full code; an incomplete code is accepted.
  bool Build(const uint8_t* lens, int nsyms) {
    // A stable counting sort by length, unused symbols last. The symbols are
    // taken in four interleaved quarters, each with its own counters, so
    // that runs of equal lengths do not make one long chain of increments
    // through memory.
    constexpr int kParts = 4;
    const int q = (nsyms + kParts - 1) / kParts;
    uint16_t part[kParts][kMaxLen + 1] = {};
    for (int i = 0; i < q; ++i) {
      for (int k = 0; k < kParts; ++k) {
        const int s = k * q + i;
        if (s < nsyms) part[k][lens[s]]++;
      }
    }
    uint16_t count[kMaxLen + 1];
    for (int l = 0; l <= kMaxLen; ++l) count[l] = static_cast<uint16_t>(part[0][l] + part[1][l] + part[2][l] + part[3][l]);
    int left = 1;
    for (int l = 1; l <= kMaxLen; ++l) {
      left = (left << 1) - count[l];
      if (left < 0) return false;
    }
    uint16_t next[kParts][kMaxLen + 1];
    uint32_t code = 0;
    int index = 0;
    for (int l = 1; l <= kMaxLen + 1; ++l) {
      const int b = l <= kMaxLen ? l : 0;
      if (l <= kMaxLen) {
        code = (code + (l > 1 ? count[l - 1] : 0)) << (l > 1 ? 1 : 0);
        first_[l] = code;
        count_[l] = count[l];
        offset_[l] = static_cast<uint16_t>(index);
      }
      for (int k = 0; k < kParts; ++k) {
        next[k][b] = static_cast<uint16_t>(index);
        index += part[k][b];
      }
    }
    for (int i = 0; i < q; ++i) {
      for (int k = 0; k < kParts; ++k) {
        const int s = k * q + i;
        if (s < nsyms) sorted_[next[k][lens[s]]++] = static_cast<uint16_t>(s);
      }
    }
    // Canonical codes of up to kTableBits bits fill the table from its start
    // without gaps, in the order of sorted_; only the rest (prefixes of
    // longer codes, or unassigned entries of an incomplete code) is cleared
    // to 0, which sends the lookup to the search.
    uint16_t* t = table_;
    const uint16_t* sym = sorted_;
    for (int l = 1; l <= kTableBits; ++l) {
      const int fill = 1 << (kTableBits - l);
      for (int i = 0; i < count[l]; ++i) {
        const uint16_t e = static_cast<uint16_t>((*sym++ << 5) | l);
        if (fill >= 8) {
          uint64_t w = e * 0x0001000100010001ull;
          for (int k = 0; k < fill; k += 8) {
            std::memcpy(t + k, &w, 8);
            std::memcpy(t + k + 4, &w, 8);
          }
        } else {
          for (int k = 0; k < fill; ++k) t[k] = e;
        }
        t += fill;
      }
    }
    std::memset(t, 0, static_cast<size_t>(table_ + std::size(table_) - t) * sizeof(table_[0]));
    return true;
  }

  // Decodes and consumes the symbol at the front of `bits`, which must hold
  // at least kMaxLen bits. -1 for a code that the table does not assign.
  int Decode(WordBits& bits) const {
    uint32_t e = table_[bits.Peek(kTableBits)];
    if (!(e & 31)) [[unlikely]] {
      e = DecodeLong(bits.Peek(kMaxLen));
      if (!e) return -1;
    }
    bits.Consume(static_cast<int>(e & 31));
    return static_cast<int>(e >> 5);
  }

 private:
  // Takes the bits by value so that the reader's address does not escape
  // and it stays in registers in the callers' loops.
  [[gnu::noinline]] uint32_t DecodeLong(uint32_t peek) const {
    for (int l = kTableBits + 1; l <= kMaxLen; ++l) {
      const uint32_t c = peek >> (kMaxLen - l);
      if (c - first_[l] < count_[l]) return (static_cast<uint32_t>(sorted_[offset_[l] + (c - first_[l])]) << 5) | l;
    }
    return 0;
  }

  // sym << 5 | length; 0 for codes longer than kTableBits or unassigned.
  uint16_t table_[1 << kTableBits];
  uint32_t first_[kMaxLen + 1] = {};
  uint16_t count_[kMaxLen + 1] = {};
  uint16_t offset_[kMaxLen + 1] = {};
  uint16_t sorted_[kMaxSymbols];
};

// Copies a match of `len` bytes from `off` bytes back (off >= 1); it may
// overlap itself. `room` is the space left in the output from dst on
// (len <= room). With 16 bytes to spare, whole words are copied and may
// write past len: the bytes past it are overwritten later or lie beyond the
// output's length.
inline void CopyMatch(uint8_t* dst, size_t off, size_t len, size_t room) {
  const uint8_t* src = dst - off;
  if (len + 16 <= room) [[likely]] {
    uint8_t* const end = dst + len;
    if (off >= 16) {
      do {
        std::memcpy(dst, src, 16);
        dst += 16;
        src += 16;
      } while (dst < end);
    } else if (off >= 8) {
      do {
        std::memcpy(dst, src, 8);
        dst += 8;
        src += 8;
      } while (dst < end);
    } else if (off == 1) {
      const uint64_t w = src[0] * 0x0101010101010101ull;
      do {
        std::memcpy(dst, &w, 8);
        std::memcpy(dst + 8, &w, 8);
        dst += 16;
      } while (dst < end);
    } else {
      // Eight bytes of the repeating pattern, stored at steps of the largest
      // multiple of the distance that fits in a word.
      uint8_t pat[8];
      for (size_t i = 0; i < 8; ++i) pat[i] = src[i % off];
      const size_t step = 8 - 8 % off;
      do {
        std::memcpy(dst, pat, 8);
        dst += step;
      } while (dst < end);
    }
  } else if (off >= len) {
    std::memcpy(dst, src, len);
  } else {
    for (size_t i = 0; i < len; ++i) dst[i] = src[i];
  }
}

}  // namespace quorvane::ntfs::detail
