// The recovery code: 26 characters of Crockford's base32 (130 random bits)
// and 2 check characters from the CRC-32 of those 26, in 7 groups of 4.
#include <string>

#include "internal/base/encoding.h"
#include "internal/base/random.h"
#include "internal/crypto/crypto.h"
#include "internal/tarvo/keyfile.h"

namespace quorvane::tarvo {

namespace {
constexpr size_t kCodeChars = 26;
constexpr size_t kGroup = 4;
}  // namespace

namespace detail {

// The two check characters are the low ten bits of the CRC, upper five first: low bits 11111 00001
// pick entries 31 and 1 of kAlphabet.
std::string check(std::string_view first26) {
  uint32_t crc = crypto::Crc32(base::AsBytes(first26));
  return {kAlphabet[(crc >> 5) & 31], kAlphabet[crc & 31]};
}

base::Result<std::string> normalizeCode(std::string_view typed) {
  std::string s;
  s.reserve(typed.size());
  for (char c : typed) {
    // Folding case comes first, so that a typed 'o', 'i' or 'l' also reaches the look-alike
    // replacements below.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == '-' || c == ' ') continue;
    if (c == 'O') c = '0';
    if (c == 'I' || c == 'L') c = '1';
    s.push_back(c);
  }
  if (s.size() != kCodeChars + 2) return base::Fail(ErrCodeLength);
  for (char c : s) {
    if (kAlphabet.find(c) == std::string_view::npos) return base::Fail(ErrCodeCharacter);
  }
  std::string_view body(s.data(), kCodeChars);
  if (check(body) != std::string_view(s).substr(kCodeChars)) return base::Fail(ErrCodeCheck);
  s.resize(kCodeChars);
  return s;
}

}  // namespace detail

base::Result<std::string> NewRecoveryCode() {
  // 17 bytes are the fewest that cover 26 characters of 5 bits: 136 bits against the 130 needed,
  // where 16 bytes would give only 128.
  uint8_t raw[17];
  base::SecureRandom(raw);
  std::string chars = base::CrockfordEncode(raw).substr(0, kCodeChars);
  crypto::Wipe(raw);
  chars += detail::check(chars);
  std::string grouped;
  // The 28 characters split at 0, 4 and so on up to 24, which gives 7 groups, 6 hyphens and a text
  // of 34 characters.
  for (size_t i = 0; i < chars.size(); i += kGroup) {
    if (i > 0) grouped.push_back('-');
    grouped.append(chars, i, kGroup);
  }
  return grouped;
}

}  // namespace quorvane::tarvo
