// The platform's GUID record and its text form ("{8-4-4-4-12}"), shared by
// the disk layer and the machine stand-in; header-only so that both may use
// it without linking each other.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/encoding.h"
#include "internal/base/error.h"
#include "internal/base/strings.h"
#include "internal/image/win/le.h"

namespace quorvane::win {

struct GUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  std::array<uint8_t, 8> Data4{};
  bool operator==(const GUID&) const = default;
};
using GUIDBytes = std::array<uint8_t, 16>;

// 36 upper-case characters in groups 8-4-4-4-12 of 16 stored bytes.
inline std::string guidText(std::span<const uint8_t> b) {
  return fmt::format("{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                     b[3], b[2], b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

// GUID text (braces allowed, either case) as 16 bytes in stored order.
[[nodiscard]] inline base::Result<GUIDBytes> parseGUID(std::string_view text) {
  std::string_view s = text;
  while (!s.empty() && (s.front() == '{' || s.front() == '}')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '{' || s.back() == '}')) s.remove_suffix(1);
  auto groups = base::Split(s, "-");
  static constexpr size_t kWant[5] = {8, 4, 4, 4, 12};
  bool shaped = groups.size() == 5;
  for (size_t i = 0; shaped && i < 5; i++) shaped = groups[i].size() == kWant[i];
  if (!shaped) return base::Failf("not a GUID: " + std::string(s));
  QV_ASSIGN(auto raw, base::HexDecode(base::Join(groups, "")));
  GUIDBytes b{};
  std::copy(raw.begin(), raw.end(), b.begin());
  std::reverse(b.begin(), b.begin() + 4);
  std::reverse(b.begin() + 4, b.begin() + 6);
  std::reverse(b.begin() + 6, b.begin() + 8);
  return b;
}

inline GUID guidFromBytes(std::span<const uint8_t> b) {
  GUID g;
  g.Data1 = le::U32(b, 0);
  g.Data2 = le::U16(b, 4);
  g.Data3 = le::U16(b, 6);
  std::copy(b.begin() + 8, b.begin() + 16, g.Data4.begin());
  return g;
}

inline GUIDBytes guidBytes(const GUID& g) {
  GUIDBytes b{};
  le::Put32(b, 0, g.Data1);
  le::Put16(b, 4, g.Data2);
  le::Put16(b, 6, g.Data3);
  std::copy(g.Data4.begin(), g.Data4.end(), b.begin() + 8);
  return b;
}

// GUID text to the GUID record.
[[nodiscard]] inline base::Result<GUID> ParseGUID(std::string_view text) {
  QV_ASSIGN(auto b, parseGUID(text));
  return guidFromBytes(b);
}

// "{" + text + "}".
inline std::string GUIDString(const GUID& g) { return "{" + guidText(guidBytes(g)) + "}"; }

}  // namespace quorvane::win
