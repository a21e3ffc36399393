/*
 * Turns bytes into hex, base32 and base64 text and back. The base32 and base64 coders collect bits
 * in an integer and take out a group whenever enough are there; both base32 variants share one
 * encoder and one decoder and differ in alphabet or character function. Decoders return an error
 * for text they refuse, never the bytes decoded so far.
 */
#include "internal/base/encoding.h"

#include <array>

namespace quorvane::base {

namespace {
constexpr char kHex[] = "0123456789abcdef";

// Gives -1 for anything that is not a hex digit, which HexDecode tests before it combines two
// digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Base32With(std::span<const uint8_t> data, const char* alphabet, bool pad) {
  std::string out;
  // Five bytes make eight characters, with a started group rounded up.
  out.reserve((data.size() + 4) / 5 * 8);
  uint64_t buffer = 0;
  int bits = 0;
  for (uint8_t b : data) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      // The mask picks the five oldest unused bits. Bits already written stay in the buffer and
      // are shifted out at the top in time, which does no harm.
      out.push_back(alphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // The last bits are filled with zeros on the right: the single byte FF gives 31, then the
  // remaining 111 becomes 11100, which is 28.
  if (bits > 0) out.push_back(alphabet[(buffer << (5 - bits)) & 31]);
  if (pad) {
    while (out.size() % 8 != 0) out.push_back('=');
  }
  return out;
}

// The value function returns 0 to 31 for a digit, -2 for a character to skip and another negative
// number for one to refuse.
Result<Bytes> Base32Values(std::string_view text, int (*value)(char)) {
  Bytes out;
  out.reserve(text.size() * 5 / 8);
  uint64_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    if (v == -2) continue;  // ignored character
    if (v < 0) return Failf("base: invalid base32 text");
    buffer = (buffer << 5) | static_cast<uint64_t>(v);
    bits += 5;
    if (bits >= 8) {
      // The cast keeps the low eight bits, so bits of earlier bytes still in the buffer drop out.
      out.push_back(static_cast<uint8_t>(buffer >> (bits - 8)));
      bits -= 8;
    }
  }
  // Leftover bits must be zero padding of the last group.
  if (bits >= 5 || (buffer & ((1u << bits) - 1)) != 0) return Failf("base: invalid base32 text");
  return out;
}

int Rfc4648Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Letters are raised to upper case first, so the look-alikes I, L and O are caught in either case.
// U is not in the alphabet and gives -1.
int CrockfordValue(char c) {
  if (c == '-') return -2;
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (c == 'I' || c == 'L') return 1;
  if (c == 'O') return 0;
  for (int i = 0; i < 32; i++) {
    if (kCrockford[i] == c) return i;
  }
  return -1;
}

const char* Base64Alphabet(Base64Kind kind) {
  // The two alphabets differ only in their last two characters.
  return (kind == Base64Kind::Url || kind == Base64Kind::UrlRaw)
             ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}
bool Base64Padded(Base64Kind kind) { return kind == Base64Kind::Std || kind == Base64Kind::Url; }
}  // namespace

std::string HexEncode(std::span<const uint8_t> data) {
  std::string out(data.size() * 2, '\0');
  for (size_t i = 0; i < data.size(); i++) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 15];
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view text) {
  // Checked first, because the loop reads two characters for each byte.
  if (text.size() % 2 != 0) return Failf("base: hex text of odd length");
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); i++) {
    int hi = HexValue(text[2 * i]);
    int lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return Failf("base: invalid hex text");
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string Base32Encode(std::span<const uint8_t> data, bool pad) {
  return Base32With(data, "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", pad);
}

Result<Bytes> Base32Decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  return Base32Values(text, Rfc4648Value);
}

std::string CrockfordEncode(std::span<const uint8_t> data) { return Base32With(data, kCrockford, false); }

Result<Bytes> CrockfordDecode(std::string_view text) { return Base32Values(text, CrockfordValue); }

std::string Base64Encode(std::span<const uint8_t> data, Base64Kind kind) {
  const char* a = Base64Alphabet(kind);
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 because size() - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
    out.push_back(a[v >> 18]);
    out.push_back(a[(v >> 12) & 63]);
    out.push_back(a[(v >> 6) & 63]);
    out.push_back(a[v & 63]);
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // One or two bytes are left, and the missing ones count as zero. The single byte 4D gives the
    // values 19 and 16, so TQ, and == in the padded kinds.
    uint32_t v = uint32_t(data[i]) << 16 | (rest == 2 ? uint32_t(data[i + 1]) << 8 : 0);
    out.push_back(a[v >> 18]);
    out.push_back(a[(v >> 12) & 63]);
    if (rest == 2) out.push_back(a[(v >> 6) & 63]);
    if (Base64Padded(kind)) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

Result<Bytes> Base64Decode(std::string_view text, Base64Kind kind) {
  std::array<int, 256> table;
  // Every character outside the alphabet stays at -1. That includes '=', so the raw kinds refuse
  // padding.
  table.fill(-1);
  const char* a = Base64Alphabet(kind);
  for (int i = 0; i < 64; i++) table[static_cast<uint8_t>(a[i])] = i;
  if (Base64Padded(kind)) {
    // The length is tested with the padding still on; padded text comes in whole groups of four.
    if (text.size() % 4 != 0) return Failf("base: invalid base64 text");
    size_t pads = 0;
    // At most two are removed. A third '=' stays in the text and fails the table lookup below.
    while (pads < 2 && !text.empty() && text.back() == '=') {
      text.remove_suffix(1);
      pads++;
    }
  }
  // A single leftover character carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return Failf("base: invalid base64 text");
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v = table[static_cast<uint8_t>(c)];
    if (v < 0) return Failf("base: invalid base64 text");
    buffer = (buffer << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      out.push_back(static_cast<uint8_t>(buffer >> (bits - 8)));
      bits -= 8;
    }
  }
  // The unused low bits must be zero, so that one byte string has only one accepted text in each
  // kind: TQ== decodes to 4D, while TR== leaves 0001 and is refused.
  if ((buffer & ((1u << bits) - 1)) != 0) return Failf("base: invalid base64 text");
  return out;
}

}  // namespace quorvane::base
