/*
 * Folds and compares UTF-8 text one code point at a time. nextRune decodes and moves the index on,
 * fold looks the value up in the shared table, and putRune encodes it again. Stray bytes travel
 * through the same path as values above the Unicode range, so no input is refused.
 */
#include "internal/base/casefold.h"

#include <algorithm>
#include <cstdint>

#include "internal/base/strings.h"

namespace quorvane::base {

namespace casefold {
// Rows of code point and folded code point. They must be sorted by the first column, because fold
// searches them by halving.
extern const uint32_t kTable[][2];
extern const size_t kTableSize;
}  // namespace casefold

namespace {
// Next code point of a UTF-8 text; a byte that starts no valid sequence
// stands for itself above the Unicode range, so it only equals itself.
uint32_t nextRune(std::string_view s, size_t& i) {
  // The caller guarantees that i is inside the text. Every path moves i on by at least one, so the
  // callers' loops end. Example: C3 9C gives 3 << 6 | 0x1C, which is 0xDC.
  auto b = static_cast<unsigned char>(s[i]);
  // The bounds check comes first, so a sequence cut off at the end of the text is never read past
  // it.
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b < 0x80) {
    i += 1;
    return b;
  }
  // C0 and C1 are left out, since they could only encode ASCII in an overlong form.
  if (b >= 0xC2 && b < 0xE0 && cont(1)) {
    uint32_t r = (static_cast<uint32_t>(b & 0x1F) << 6) | at(1);
    i += 2;
    return r;
  }
  if (b >= 0xE0 && b < 0xF0 && cont(1) && cont(2)) {
    uint32_t r = (static_cast<uint32_t>(b & 0x0F) << 12) | (at(1) << 6) | at(2);
    // Refuses overlong forms and surrogates. They fall through to the end, where only the first
    // byte is consumed as a stray.
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) {
      i += 3;
      return r;
    }
  }
  if (b >= 0xF0 && b < 0xF5 && cont(1) && cont(2) && cont(3)) {
    uint32_t r = (static_cast<uint32_t>(b & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
    if (r >= 0x10000 && r <= 0x10FFFF) {
      i += 4;
      return r;
    }
  }
  i += 1;
  return 0x110000 + b;
}

uint32_t fold(uint32_t r) {
  const auto* end = casefold::kTable + casefold::kTableSize;
  const auto* it = std::lower_bound(casefold::kTable, end, r, [](const uint32_t* e, uint32_t v) { return e[0] < v; });
  // A code point without a row folds to itself.
  return it != end && (*it)[0] == r ? (*it)[1] : r;
}
void putRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r <= 0x10FFFF) {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(r - 0x110000));  // a stray byte, kept
  }
}
}  // namespace

std::string FoldCase(std::string_view s) {
  std::string out;
  // Only an estimate, as folding can change the length: the Kelvin sign takes three bytes and its
  // k one.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // ASCII needs no table.
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(AsciiLower(static_cast<char>(b)));
      ++i;
      continue;
    }
    putRune(out, fold(nextRune(s, i)));
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, k = 0;
  while (i < a.size() && k < b.size()) {
    if (fold(nextRune(a, i)) != fold(nextRune(b, k))) return false;
  }
  // Both texts must be used up, otherwise one is merely a prefix of the other. Byte lengths are
  // not compared first because equal texts may differ in them.
  return i == a.size() && k == b.size();
}

}  // namespace quorvane::base
