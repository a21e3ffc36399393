// LZX decoder for one WIM/WOF chunk (32 KiB window, no state between chunks).
#include <array>

#include "internal/image/ntfs/decompress.h"
#include "internal/image/ntfs/errors.h"
#include "internal/image/ntfs/huffman.h"

namespace quorvane::ntfs {
namespace {

// Thirty slots cover the 32 KiB window: the last one starts at 24576 and has 13 extra bits, so it
// ends at 32767.
constexpr int kSlots = 30;
constexpr int kMainSymbols = 256 + 8 * kSlots;  // 496
// Symbols 0 to 248 extend a header length of 7, which with the minimum of 2 gives match lengths
// from 9 to 257.
constexpr int kLengthSymbols = 249;
constexpr int kPreSymbols = 20;
constexpr int kAlignedSymbols = 8;
constexpr size_t kDefaultBlock = 32768;
constexpr int32_t kTranslationSize = 12000000;

struct SlotTables {
  std::array<uint8_t, kSlots> extra{};
  std::array<uint32_t, kSlots> base{};
};

// Each slot begins where the one before ends. Slots 0 to 3 hold one value each, slot 4 has 1 extra
// bit and covers 4 and 5, and slot 6 has 2 and covers 8 to 11.
constexpr SlotTables MakeSlots() {
  SlotTables t;
  uint32_t b = 0;
  for (int s = 0; s < kSlots; ++s) {
    t.extra[s] = static_cast<uint8_t>(s < 4 ? 0 : s / 2 - 1);
    t.base[s] = b;
    b += uint32_t{1} << t.extra[s];
  }
  return t;
}
constexpr SlotTables kSlotTables = MakeSlots();

using BitReader = detail::WordBits;

// The byte position after aligning to the next 16-bit word, always skipping
// at least one bit.
size_t AlignedBytePos(const BitReader& br) {
  // Bits fetched minus bits still buffered gives the bits used. After 20 bits the result is byte
  // 4; after exactly 32 it is byte 6, because a full word is skipped when already aligned.
  const size_t consumed = br.Pos() * 8 - static_cast<size_t>(br.Left());
  return (consumed / 16 + 1) * 2;
}

using MainCode = detail::Huffman<12, kMainSymbols, 16>;
using LengthCode = detail::Huffman<10, kLengthSymbols, 16>;
using PreCode = detail::Huffman<6, kPreSymbols, 16>;
using AlignedCode = detail::Huffman<7, kAlignedSymbols, 16>;

template <class Code>
bool DecodeSymbol(BitReader& br, const Code& code, int* sym) {
  *sym = code.Decode(br);
  return *sym >= 0;
}

// Reads lens[start, end) as delta codes through a pretree.
bool ReadLengths(BitReader& br, uint8_t* lens, int start, int end) {
  uint8_t preLens[kPreSymbols];
  br.Refill();
  for (int i = 0; i < kPreSymbols; ++i) {
    // Twelve lengths of 4 bits use up 48 bits, so the other eight need a refill.
    if (i == 12) br.Refill();
    preLens[i] = static_cast<uint8_t>(br.Read(4));
  }
  PreCode pre;
  if (!pre.Build(preLens, kPreSymbols)) return false;
  int i = start;
  while (i < end) {
    br.Refill();
    int sym = 0;
    if (!DecodeSymbol(br, pre, &sym)) return false;
    if (sym < 17) {
      // lens[i] still holds the length from the previous block, and the symbol is subtracted from
      // it modulo 17. An old length of 3 and symbol 5 give (3 + 17 - 5) % 17 = 15.
      lens[i] = static_cast<uint8_t>((lens[i] + 17 - sym) % 17);
      ++i;
      continue;
    }
    int run = 0;
    uint8_t value = 0;
    // Symbol 17 stands for 4 to 19 zeros and 18 for 20 to 51. Symbol 19 repeats one value 4 or 5
    // times, with the delta taken against the first entry of the run alone.
    if (sym == 17) {
      run = 4 + static_cast<int>(br.Read(4));
    } else if (sym == 18) {
      run = 20 + static_cast<int>(br.Read(5));
    } else {
      run = 4 + static_cast<int>(br.Read(1));
      int next = 0;
      if (!DecodeSymbol(br, pre, &next) || next > 17) return false;
      value = static_cast<uint8_t>((lens[i] + 17 - next) % 17);
    }
    // A run that reaches past end is cut there, so it can't write beyond the table.
    for (int k = 0; k < run && i < end; ++k) lens[i++] = value;
  }
  return true;
}

// Turns the operands of x86 call instructions (opcode 0xE8) from absolute targets back into
// relative ones, with positions counted from the start of the chunk. At position 100 a stored 5100
// becomes 5000. Values outside -pos to kTranslationSize - 1 stay as they are.
void UndoE8(uint8_t* data, size_t n) {
  if (n <= 10) return;
  const size_t last = n - 10;  // positions 0 .. n-11
  for (size_t p = 0; p < last;) {
    const void* hit = std::memchr(data + p, 0xE8, last - p);
    if (!hit) break;
    p = static_cast<size_t>(static_cast<const uint8_t*>(hit) - data);
    const int32_t v = static_cast<int32_t>(detail::Le32(data + p + 1));
    const int32_t pos = static_cast<int32_t>(p);
    int32_t nv = v;
    if (v < 0) {
      if (v >= -pos) nv = v + kTranslationSize;
    } else if (v < kTranslationSize) {
      nv = v - pos;
    }
    if (nv != v) {
      const uint32_t u = static_cast<uint32_t>(nv);
      data[p + 1] = static_cast<uint8_t>(u);
      data[p + 2] = static_cast<uint8_t>(u >> 8);
      data[p + 3] = static_cast<uint8_t>(u >> 16);
      data[p + 4] = static_cast<uint8_t>(u >> 24);
    }
    // Skips the opcode and its four operand bytes, so that an 0xE8 inside an operand is not taken
    // for another call.
    p += 5;
  }
}

// The two length arrays must survive from block to block, since ReadLengths codes each block's
// lengths as changes to them. They start at zero for every chunk, because LzxInto creates a new
// state.
struct LzxState {
  uint8_t mainLens[kMainSymbols] = {};
  uint8_t lengthLens[kLengthSymbols] = {};
  MainCode main;
  LengthCode length;
  AlignedCode aligned;
};

}  // namespace

// Decodes until out is full: the caller must know the exact size of the chunk. After a failure out
// may be partly written.
base::Status LzxInto(std::span<const uint8_t> in, std::span<uint8_t> out) {
  const size_t n = out.size();
  uint8_t* const dst = out.data();
  LzxState state;
  LzxState* const st = &state;
  BitReader br(in.data(), in.size(), 0);
  uint32_t r0 = 1, r1 = 1, r2 = 1;
  size_t produced = 0;
  const auto fail = [] { return base::Fail(ErrLzxData); };

  while (produced < n) {
    br.Refill();
    const int type = static_cast<int>(br.Read(3));
    size_t blockSize = br.Read(1) ? kDefaultBlock : br.Read(16);
    // A zero size, or one beyond the space left, means the rest of the output: a default block in
    // a chunk of 10000 bytes becomes 10000.
    if (blockSize == 0 || blockSize > n - produced) blockSize = n - produced;
    const size_t blockEnd = produced + blockSize;

    if (type == 3) {
      size_t pos = AlignedBytePos(br);
      // The first test makes sure that the subtraction in the second can't wrap below zero.
      if (pos + 12 > in.size() || blockSize > in.size() - pos - 12) return fail();
      r0 = detail::Le32(in.data() + pos);
      r1 = detail::Le32(in.data() + pos + 4);
      r2 = detail::Le32(in.data() + pos + 8);
      pos += 12;
      std::memcpy(dst + produced, in.data() + pos, blockSize);
      produced = blockEnd;
      // Raw data is padded to an even length, so 5 bytes move the position by 6. The bit reader
      // then starts afresh at that word.
      pos += blockSize + (blockSize & 1);
      br.Restart(pos);
      continue;
    }
    if (type != 1 && type != 2) return fail();
    const bool isAligned = type == 2;
    if (isAligned) {
      uint8_t alignedLens[kAlignedSymbols];
      for (int i = 0; i < kAlignedSymbols; ++i) alignedLens[i] = static_cast<uint8_t>(br.ReadBits(3));
      if (!st->aligned.Build(alignedLens, kAlignedSymbols)) return fail();
    }
    // The order is that of the stream: literals and match symbols each come with a pretree of
    // their own, then the length code. The chain stops at the first part that fails.
    if (!ReadLengths(br, st->mainLens, 0, 256) || !ReadLengths(br, st->mainLens, 256, kMainSymbols) ||
        !st->main.Build(st->mainLens, kMainSymbols) || !ReadLengths(br, st->lengthLens, 0, kLengthSymbols) ||
        !st->length.Build(st->lengthLens, kLengthSymbols)) {
      return fail();
    }

    // A private copy of the reader for the hot loop: its address does not
    // escape, so it stays in registers although the output writes are bytes.
    BitReader r = br;
    while (produced < blockEnd) {
      // 48 bits cover two main symbols and a length symbol (16 each): a
      // literal is followed by a second symbol without a refill.
      r.Refill();
      int sym = st->main.Decode(r);
      if (sym < 256) [[likely]] {
        if (sym < 0) return fail();
        dst[produced++] = static_cast<uint8_t>(sym);
        // At the end of the block the next bits belong to the following block's header, so no
        // second symbol may be decoded.
        if (produced == blockEnd) break;
        sym = st->main.Decode(r);
        if (sym < 256) {
          if (sym < 0) return fail();
          dst[produced++] = static_cast<uint8_t>(sym);
          continue;
        }
      }
      sym -= 256;
      // Symbol 299 gives 43 after the subtraction: the low three bits are 3, so the length is 5,
      // and the slot is 5. Slot 5 has base 6 and one extra bit, so the offset is 4 or 5.
      size_t length = sym & 7;
      const int slot = sym >> 3;
      if (length == 7) {
        const int extraLen = st->length.Decode(r);
        if (extraLen < 0) return fail();
        length += static_cast<size_t>(extraLen);
      }
      length += 2;
      uint32_t offset;
      if (slot >= 3) [[likely]] {
        r.Refill();
        const int extra = kSlotTables.extra[slot];
        uint32_t value;
        // In aligned blocks the lowest three bits of the offset come from the aligned code and
        // just the bits above them are read plainly.
        if (isAligned && extra >= 3) {
          value = r.Read(extra - 3) << 3;
          const int low = st->aligned.Decode(r);
          if (low < 0) return fail();
          value += static_cast<uint32_t>(low);
        } else {
          value = r.Read(extra);
        }
        // Slots 0 to 2 name the three recent offsets, so new ones begin at slot 3, whose base of 3
        // minus 2 gives offset 1.
        offset = kSlotTables.base[slot] + value - 2;
        r2 = r1;
        r1 = r0;
        r0 = offset;
      } else if (slot == 0) {
        offset = r0;
      } else if (slot == 1) {
        offset = r1;
        r1 = r0;
        r0 = offset;
      } else {
        // Slots 1 and 2 swap the chosen offset with r0 and leave the third one alone; they do not
        // shift the list as a new offset does.
        offset = r2;
        r2 = r0;
        r0 = offset;
      }
      if (offset == 0 || offset > produced || length > n - produced) [[unlikely]] return fail();
      detail::CopyMatch(dst + produced, offset, length, n - produced);
      produced += length;
    }
    // Hands the position back to br, from which the next block's header is read.
    br = r;
  }
  // Has to wait for the whole chunk, because matches copy the bytes as they were before this step.
  UndoE8(dst, n);
  return base::Ok();
}

base::Result<std::vector<uint8_t>> Lzx(std::span<const uint8_t> in, size_t n) {
  std::vector<uint8_t> out(n);
  QV_TRY(LzxInto(in, out));
  return out;
}

}  // namespace quorvane::ntfs
