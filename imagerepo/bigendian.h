// Big-endian integers, as every repository object stores them, and the
// small helpers of object names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "imagerepo/backend.h"
#include "internal/base/byteorder.h"

namespace quorvane::imagerepo {

inline void putU32(uint8_t* p, uint32_t v) { base::PutBe32(p, v); }
inline uint32_t getU32(const uint8_t* p) { return base::Be32(p); }
inline void putU64(uint8_t* p, uint64_t v) { base::PutBe64(p, v); }
inline uint64_t getU64(const uint8_t* p) { return base::Be64(p); }
inline void appendU32(Bytes& b, uint32_t v) { base::AppendBe32(b, v); }
inline void appendU64(Bytes& b, uint64_t v) { base::AppendBe64(b, v); }
template <class Span>
inline void append(Bytes& b, const Span& s) {
  b.insert(b.end(), s.begin(), s.end());
}

// Whether text is exactly n hexadecimal digits; lower-case only if asked.
inline bool isHex(std::string_view s, size_t n, bool lowerOnly = false) {
  if (s.size() != n) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (!lowerOnly && c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

// The part of an object name after its last slash.
inline std::string_view baseName(std::string_view name) {
  size_t i = name.rfind('/');
  return i == std::string_view::npos ? name : name.substr(i + 1);
}

// The i-th of the 256 subfolders (0 to 255) of a fanned-out folder: "<folder>/<two digits>".
inline std::string fanFolder(std::string_view folder, int i) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(folder);
  out.push_back('/');
  out.push_back(digits[(i >> 4) & 15]);
  out.push_back(digits[i & 15]);
  return out;
}

// The place of an object in a folder fanned out by the first two digits of
// its name: "<folder>/<two digits>/<name>".
inline std::string fannedPath(std::string_view folder, std::string_view name) {
  std::string out;
  out.reserve(folder.size() + name.size() + 4);
  out.append(folder).append("/").append(name.substr(0, 2)).append("/").append(name);
  return out;
}

}  // namespace quorvane::imagerepo
