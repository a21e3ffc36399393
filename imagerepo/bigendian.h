// Big-endian integers, as every repository object stores them.
#pragma once

#include <cstdint>

#include "imagerepo/backend.h"

namespace quorvane::imagerepo {

inline void putU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline uint32_t getU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline void putU64(uint8_t* p, uint64_t v) {
  putU32(p, static_cast<uint32_t>(v >> 32));
  putU32(p + 4, static_cast<uint32_t>(v));
}
inline uint64_t getU64(const uint8_t* p) { return (uint64_t{getU32(p)} << 32) | getU32(p + 4); }

inline void appendU32(Bytes& b, uint32_t v) {
  uint8_t t[4];
  putU32(t, v);
  b.insert(b.end(), t, t + 4);
}
inline void appendU64(Bytes& b, uint64_t v) {
  uint8_t t[8];
  putU64(t, v);
  b.insert(b.end(), t, t + 8);
}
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

}  // namespace quorvane::imagerepo
