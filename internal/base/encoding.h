// Hex, base32 (RFC 4648 and Crockford) and base64 text forms of bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quorvane::base {

using Bytes = std::vector<uint8_t>;

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Lower-case hexadecimal.
std::string HexEncode(std::span<const uint8_t> data);
// Accepts upper and lower case; fails on odd length or other characters.
Result<Bytes> HexDecode(std::string_view text);

// RFC 4648 base32, upper case, with '=' padding unless `pad` is false.
std::string Base32Encode(std::span<const uint8_t> data, bool pad = true);
// Accepts upper and lower case, with or without padding.
Result<Bytes> Base32Decode(std::string_view text);

// Crockford's base32 (0-9 A-Z without I L O U), upper case, no padding.
std::string CrockfordEncode(std::span<const uint8_t> data);
// Case-insensitive; reads I and L as 1 and O as 0; hyphens are ignored.
Result<Bytes> CrockfordDecode(std::string_view text);

enum class Base64Kind { Std, StdRaw, Url, UrlRaw };
std::string Base64Encode(std::span<const uint8_t> data, Base64Kind kind = Base64Kind::Std);
Result<Bytes> Base64Decode(std::string_view text, Base64Kind kind = Base64Kind::Std);

}  // namespace quorvane::base
