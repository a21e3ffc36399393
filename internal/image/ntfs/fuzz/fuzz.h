// Shared by the decoders' libFuzzer targets and their seed writer: how an
// input picks the output length of a decoder call.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quorvane::ntfs::fuzz {

// The output lengths the reader decodes into.
inline constexpr size_t kXpressChunks[] = {4096, 8192, 16384};  // WOF XPRESS 4K, 8K, 16K
inline constexpr size_t kLzxChunks[] = {32768};
// Compression units of 16 clusters, for clusters of 512 bytes to 64 KiB.
inline constexpr size_t kLznt1Units[] = {8192, 16384, 32768, 65536, 131072, 262144, 524288, 1048576};

// One decoder call: the output length and the compressed bytes.
struct Call {
  size_t out = 0;
  std::span<const uint8_t> in;
};

// The first byte picks sizes[b % count]; where a file's last chunk can be
// shorter (`lastChunks`) and bit 7 is set, the next two bytes give its
// length, 1 up to the size. False for an input too short to say.
inline bool Split(std::span<const uint8_t> data, std::span<const size_t> sizes, bool lastChunks, Call* call) {
  if (data.empty()) return false;
  const uint8_t pick = data[0];
  call->out = sizes[(pick & 0x7F) % sizes.size()];
  if (lastChunks && (pick & 0x80)) {
    if (data.size() < 3) return false;
    call->out = 1 + (data[1] | (data[2] << 8)) % call->out;
    call->in = data.subspan(3);
    return true;
  }
  call->in = data.subspan(1);
  return true;
}

// The bytes that Split reads as sizes[index], or as a last chunk of `last`
// bytes when last > 0.
inline std::vector<uint8_t> SplitHead(size_t index, size_t last = 0) {
  if (last == 0) return {static_cast<uint8_t>(index)};
  const size_t v = last - 1;
  return {static_cast<uint8_t>(0x80 | index), static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
}

// Runs one decoder call on the input, into an output of exactly the length
// asked for: a heap block of its own, so that a write past it is caught.
template <class Decoder>
int DecodeOnce(const uint8_t* data, size_t size, std::span<const size_t> sizes, bool lastChunks, Decoder decode) {
  Call call;
  if (!Split({data, size}, sizes, lastChunks, &call)) return 0;
  std::vector<uint8_t> out(call.out);
  (void)decode(call.in, std::span<uint8_t>(out));
  return 0;
}

}  // namespace quorvane::ntfs::fuzz
