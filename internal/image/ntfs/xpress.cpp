// XPRESS Huffman decoder. The bit reader follows the format's own model
// exactly: 32 bits are buffered, a 16-bit word is loaded as soon as fewer than
// 16 remain, and the length extension bytes are taken from the byte position
// after the last loaded word. Buffering further ahead would misplace them.
#include "internal/image/ntfs/decompress.h"
#include "internal/image/ntfs/errors.h"
#include "internal/image/ntfs/huffman.h"

namespace quorvane::ntfs {
namespace {

constexpr size_t kBlockOutput = 65536;
constexpr size_t kTableBytes = 256;
using XpressCode = detail::Huffman<11, 512, 15>;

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

  auto word = [&](size_t at) -> uint32_t { return at + 2 <= end ? detail::Le16(src + at) : 0; };

  while (produced < n) {
    if (end - pos < kTableBytes + 4) return base::Fail(ErrXpressData);
    for (size_t k = 0; k < kTableBytes; ++k) {
      lens[2 * k] = src[pos + k] & 0x0F;
      lens[2 * k + 1] = src[pos + k] >> 4;
    }
    if (!code.Build(lens, 512)) return base::Fail(ErrXpressLengths);
    pos += kTableBytes;
    uint32_t bits = (word(pos) << 16) | word(pos + 2);
    pos += 4;
    int extra = 16;
    auto consume = [&](int count) {
      bits <<= count;
      extra -= count;
      if (extra < 0) {
        bits |= word(pos) << (-extra);
        pos += 2;
        extra += 16;
      }
    };

    const size_t blockEnd = n - produced > kBlockOutput ? produced + kBlockOutput : n;
    while (produced < blockEnd) {
      int len = 0;
      int sym = code.Decode(bits >> 17, &len);
      if (sym < 0) return base::Fail(ErrXpressData);
      consume(len);
      if (sym < 256) {
        dst[produced++] = static_cast<uint8_t>(sym);
        continue;
      }
      sym -= 256;
      size_t length = sym & 15;
      const int offsetBits = sym >> 4;
      if (length == 15) {
        if (pos >= end) return base::Fail(ErrXpressData);
        length = src[pos++];
        if (length == 255) {
          if (pos + 2 > end) return base::Fail(ErrXpressData);
          length = detail::Le16(src + pos);
          pos += 2;
          if (length == 0) {
            if (pos + 4 > end) return base::Fail(ErrXpressData);
            length = detail::Le32(src + pos);
            pos += 4;
          }
          if (length < 15) return base::Fail(ErrXpressData);
          length -= 15;
        }
        length += 15;
      }
      length += 3;
      size_t offset = size_t{1} << offsetBits;
      if (offsetBits > 0) {
        offset += bits >> (32 - offsetBits);
        consume(offsetBits);
      }
      if (offset > produced) return base::Fail(ErrXpressData);
      if (length > n - produced) length = n - produced;
      detail::CopyMatch(dst + produced, offset, length, n - produced);
      produced += length;
    }
    // A block's bits may run past the end; the next block (if any) starts
    // where its table lies, which the check at the loop's top validates.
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
