// Test helper: compresses a file into WOF compressed data (chunk table and
// chunks) with wimlib's XPRESS or LZX compressor, or times wimlib's own
// decompressor on such data.
//   ntfs_wimchunk wof <xpress|lzx> <chunk size> <level> <input> <output>
//   ntfs_wimchunk bench <xpress|lzx> <chunk size> <input (WOF data)> <size> <rounds>
#include <wimlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// A file that cannot be opened gives an empty vector, not an error. The stream buffer iterators
// take the bytes as they are, with no whitespace skipped.
static std::vector<uint8_t> ReadAll(const char* path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Exit code 2 means wrong usage, 1 a failure of wimlib or of the output file, and 0 success.
int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (mode == "wof" && argc == 7) {
    const auto type = std::string(argv[2]) == "lzx" ? WIMLIB_COMPRESSION_TYPE_LZX : WIMLIB_COMPRESSION_TYPE_XPRESS;
    const size_t chunk = std::strtoul(argv[3], nullptr, 10);
    const unsigned level = static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10));
    const std::vector<uint8_t> in = ReadAll(argv[5]);
    wimlib_compressor* c = nullptr;
    if (wimlib_create_compressor(type, chunk, level, &c) != 0) return 1;
    // Rounds up, so 10000 bytes in chunks of 4096 make 3 chunks, the last one holding 1808 bytes.
    const size_t n = (in.size() + chunk - 1) / chunk;
    // Must follow the same rule as ReadWof, which derives the entry width from the plain size as
    // well.
    const size_t width = in.size() < (uint64_t{1} << 32) ? 4 : 8;
    std::vector<uint8_t> table, body, tmp(chunk);
    for (size_t i = 0; i < n; ++i) {
      const size_t len = std::min(chunk, in.size() - i * chunk);
      // The limit of len - 1 accepts a result just when it is smaller than the input. Otherwise
      // wimlib returns 0 and the chunk is stored raw, which a reader recognises by a stored size
      // equal to the plain size.
      size_t got = wimlib_compress(in.data() + i * chunk, len, tmp.data(), len - 1, c);
      if (got == 0) {
        body.insert(body.end(), in.begin() + i * chunk, in.begin() + i * chunk + len);
      } else {
        body.insert(body.end(), tmp.begin(), tmp.begin() + got);
      }
      // Each entry is the end of its chunk, counted from the start of the body. Chunks stored in
      // 100, 200 and 50 bytes give the entries 100 and 300; the last end is the end of the data
      // and gets no entry.
      if (i + 1 < n) {
        for (size_t k = 0; k < width; ++k) table.push_back(static_cast<uint8_t>(uint64_t(body.size()) >> (8 * k)));
      }
    }
    wimlib_free_compressor(c);
    std::ofstream out(argv[6], std::ios::binary);
    out.write(reinterpret_cast<const char*>(table.data()), table.size());
    out.write(reinterpret_cast<const char*>(body.data()), body.size());
    return out ? 0 : 1;
  }
  if (mode == "bench" && argc == 7) {
    const auto type = std::string(argv[2]) == "lzx" ? WIMLIB_COMPRESSION_TYPE_LZX : WIMLIB_COMPRESSION_TYPE_XPRESS;
    const size_t chunk = std::strtoul(argv[3], nullptr, 10);
    const std::vector<uint8_t> data = ReadAll(argv[4]);
    const size_t size = std::strtoull(argv[5], nullptr, 10);
    const int rounds = std::atoi(argv[6]);
    wimlib_decompressor* d = nullptr;
    if (wimlib_create_decompressor(type, chunk, &d) != 0) return 1;
    const size_t n = (size + chunk - 1) / chunk;
    const size_t width = size < (uint64_t{1} << 32) ? 4 : 8;
    auto entry = [&](size_t i) {
      uint64_t v = 0;
      for (size_t k = 0; k < width; ++k) v |= uint64_t(data[i * width + k]) << (8 * k);
      return v;
    };
    // The body follows n - 1 entries: with 3 chunks and 4-byte entries it starts at byte 8.
    const uint8_t* body = data.data() + (n - 1) * width;
    const size_t bodySize = data.size() - (n - 1) * width;
    std::vector<uint8_t> out(chunk);
    const auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r) {
      uint64_t start = 0;
      for (size_t i = 0; i < n; ++i) {
        const uint64_t end = i + 1 < n ? entry(i) : bodySize;
        const size_t len = std::min(chunk, size - i * chunk);
        // A chunk stored at its full length is raw and has nothing to decompress.
        if (end - start != len && wimlib_decompress(body + start, end - start, out.data(), len, d) != 0) return 1;
        start = end;
      }
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    wimlib_free_decompressor(d);
    // Prints millions of plain bytes per second: 10 million bytes in 20 rounds within 0.5 seconds
    // give 400.0.
    std::printf("%.1f\n", double(size) * rounds / s / 1e6);
    return 0;
  }
  std::fprintf(stderr, "usage: ntfs_wimchunk wof|bench ...\n");
  return 2;
}
