// The generated test data of the ntfs tests, apart from the GoogleTest
// helpers so that the fuzz seed writer shares it.
#include <algorithm>
#include <iterator>
#include <string>

#include "internal/image/ntfs/testutil.h"

namespace quorvane::ntfs::testutil {

// The last word may run past n and is cut off; the 16 spare bytes cover the longest word and its
// space, so the buffer need not grow.
std::vector<uint8_t> TextData(std::mt19937& rng, size_t n) {
  static const char* words[] = {"backup", "volume", "cluster", "record", "stream", "snapshot", "\n", "  ", "0123456789"};
  std::vector<uint8_t> out;
  out.reserve(n + 16);
  while (out.size() < n) {
    const char* w = words[rng() % std::size(words)];
    out.insert(out.end(), w, w + std::char_traits<char>::length(w));
    out.push_back(' ');
  }
  out.resize(n);
  return out;
}

// Mixes random stretches of up to 64 bytes with rows of up to 81 call instructions, and cuts the
// last one at n.
std::vector<uint8_t> BinaryData(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> out;
  while (out.size() < n) {
    const size_t k = 1 + rng() % 400;
    if (rng() % 2) {
      for (size_t i = 0; i < std::min<size_t>(k, 64); ++i) out.push_back(static_cast<uint8_t>(rng()));
    } else {
      // x86 call instructions exercise the LZX call translation.
      for (size_t i = 0; i <= k / 5; ++i) {
        // The two zero bytes keep each call distance below 65536. A braced list is evaluated from
        // left to right, so the same seed gives the same bytes.
        out.insert(out.end(), {0xE8, static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), 0, 0});
      }
    }
  }
  out.resize(n);
  return out;
}

std::vector<uint8_t> RandomData(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

std::vector<Info> SampleInfos(size_t n) {
  std::vector<Info> infos;
  for (uint64_t i = 0; i < n; ++i) {
    Info e;
    // Leaves gaps between the records: 24, 1001, 1978 and so on.
    e.Record = 24 + i * 977;
    e.Parent = 5;
    e.Name = "name" + std::to_string(i);
    // The first size is -7, the second 99993.
    e.Size = static_cast<int64_t>(i) * 100000 - 7;
    // Wraps to 0 after 65535.
    e.Sequence = static_cast<uint16_t>(i);
    e.ReparseTag = i % 9 == 0 ? 0xA000000C : 0;
    infos.push_back(e);
  }
  return infos;
}

}  // namespace quorvane::ntfs::testutil
