// XPRESS Huffman decoder. The format's own bit reader buffers 32 bits, loads
// a 16-bit word as soon as fewer than 16 remain, and takes the length
// extension bytes from the byte position after the last word it loaded. This
// decoder buffers further ahead, so where the format's reader would stand is
// worked out from the bits still buffered: it holds 16 to 31 of them once a
// symbol is read, the rest are whole words read ahead.
#include "internal/image/ntfs/decompress.h"
#include "internal/image/ntfs/errors.h"
#include "internal/image/ntfs/huffman.h"

namespace quorvane::ntfs {
namespace {

constexpr size_t kBlockOutput = 65536;
constexpr size_t kTableBytes = 256;
using XpressCode = detail::Huffman<11, 512, 15>;

// The bits the format's reader holds when `left` are buffered: as many
// modulo 16, from 16 to 31.
int FormatBits(int left) { return 16 + (left & 15); }
// The byte position the format's reader stands at: behind the words read
// ahead of it, or one word further when fewer than 16 bits are buffered.
size_t FormatPos(const detail::WordBits& r) { return r.Pos() + 2 - 2 * static_cast<size_t>(r.Left() >> 4); }

}  // namespace

base::Status XpressHuffmanInto(std::span<const uint8_t> in, std::span<uint8_t> out) {
  const uint8_t* const src = in.data();
  const size_t end = in.size();
  uint8_t* const dst = out.data();
  const size_t n = out.size();
  size_t pos = 0;
  size_t produced = 0;
  XpressCode code;
  uint8_t lens[512];

  while (produced < n) {
    if (end - pos < kTableBytes + 4) return base::Fail(ErrXpressData);
    for (size_t k = 0; k < kTableBytes; ++k) {
      lens[2 * k] = src[pos + k] & 0x0F;
      lens[2 * k + 1] = src[pos + k] >> 4;
    }
    if (!code.Build(lens, 512)) return base::Fail(ErrXpressLengths);
    detail::WordBits r(src, end, pos + kTableBytes);

    const size_t blockEnd = n - produced > kBlockOutput ? produced + kBlockOutput : n;
    while (produced < blockEnd) {
      // 48 bits cover two symbols and offset bits (15 each): a literal is
      // followed by a second symbol without a refill.
      r.Refill();
      int sym = code.Decode(r);
      if (sym < 256) [[likely]] {
        if (sym < 0) return base::Fail(ErrXpressData);
        dst[produced++] = static_cast<uint8_t>(sym);
        if (produced == blockEnd) break;
        sym = code.Decode(r);
        if (sym < 256) {
          if (sym < 0) return base::Fail(ErrXpressData);
          dst[produced++] = static_cast<uint8_t>(sym);
          continue;
        }
      }
      sym -= 256;
      size_t length = sym & 15;
      const int offsetBits = sym >> 4;
      if (length == 15) [[unlikely]] {
        // The extension bytes follow the last word the format's reader
        // loaded; the words read ahead of it come after them.
        const int keep = FormatBits(r.Left());
        size_t at = FormatPos(r);
        if (at >= end) return base::Fail(ErrXpressData);
        length = src[at++];
        if (length == 255) {
          if (at + 2 > end) return base::Fail(ErrXpressData);
          length = detail::Le16(src + at);
          at += 2;
          if (length == 0) {
            if (at + 4 > end) return base::Fail(ErrXpressData);
            length = detail::Le32(src + at);
            at += 4;
          }
          if (length < 15) return base::Fail(ErrXpressData);
          length -= 15;
        }
        length += 15;
        r.Truncate(keep, at);
        r.Refill();
      }
      length += 3;
      const size_t offset = (size_t{1} << offsetBits) + r.Read(offsetBits);
      if (offset > produced) return base::Fail(ErrXpressData);
      if (length > n - produced) length = n - produced;
      detail::CopyMatch(dst + produced, offset, length, n - produced);
      produced += length;
    }
    // A block's bits may run past the end; the next block (if any) starts
    // where its table lies, which the check at the loop's top validates.
    pos = FormatPos(r);
    if (pos > end) pos = end;
  }
  return base::Ok();
}

base::Result<std::vector<uint8_t>> XpressHuffman(std::span<const uint8_t> in, size_t n) {
  std::vector<uint8_t> out(n);
  QV_TRY(XpressHuffmanInto(in, out));
  return out;
}

}  // namespace quorvane::ntfs
