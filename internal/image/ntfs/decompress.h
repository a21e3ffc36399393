// The decompressors of compressed NTFS files: LZNT1 (NTFS compression units),
// XPRESS Huffman and LZX (chunks of files compressed by the Windows Overlay
// Filter). Each call decodes one unit or chunk on its own into an output
// whose length the caller knows.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/error.h"

namespace quorvane::ntfs {

// XPRESS Huffman (LZ77 with Huffman codes in 64 KiB blocks) into exactly
// out.size() bytes. Errors: ErrXpressData, ErrXpressLengths.
[[nodiscard]] base::Status XpressHuffmanInto(std::span<const uint8_t> in, std::span<uint8_t> out);
[[nodiscard]] base::Result<std::vector<uint8_t>> XpressHuffman(std::span<const uint8_t> in, size_t n);

// LZX as WIM archives and WOF files use it (32 KiB window, x86 call
// translation of size 12,000,000) into exactly out.size() bytes. Error: ErrLzxData.
[[nodiscard]] base::Status LzxInto(std::span<const uint8_t> in, std::span<uint8_t> out);
[[nodiscard]] base::Result<std::vector<uint8_t>> Lzx(std::span<const uint8_t> in, size_t n);

// LZNT1 of one NTFS compression unit into exactly out.size() bytes (cut or
// padded with zeros). Error: ErrDamagedCompressed.
[[nodiscard]] base::Status Lznt1Into(std::span<const uint8_t> in, std::span<uint8_t> out);

}  // namespace quorvane::ntfs
