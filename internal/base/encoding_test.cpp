/*
 * Checks the text encodings against fixed vectors, by round trips and with input that must be
 * refused. The cases call encoders and decoders directly on literals and share no state. Decoded
 * bytes are compared through AsText or HexEncode, so a mismatch shows as text.
 */
#include "internal/base/encoding.h"

#include <gtest/gtest.h>

namespace quorvane::base {
namespace {

// Input lengths 0 to 6 reach every padding length of Base64 and Base32. For "f" (0x66) the bits
// 011001 10(0000) give 25 and 32, hence "Zg" and two pads.
TEST(Encoding, Rfc4648Vectors) {
  // RFC 4648 section 10
  struct Case {
    const char* in;
    const char* b64;
    const char* b32;
    const char* hex;
  } cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "MY======", "66"},
      {"fo", "Zm8=", "MZXQ====", "666f"},
      {"foo", "Zm9v", "MZXW6===", "666f6f"},
      {"foob", "Zm9vYg==", "MZXW6YQ=", "666f6f62"},
      {"fooba", "Zm9vYmE=", "MZXW6YTB", "666f6f6261"},
      {"foobar", "Zm9vYmFy", "MZXW6YTBOI======", "666f6f626172"},
  };
  for (auto& c : cases) {
    auto in = AsBytes(c.in);
    EXPECT_EQ(Base64Encode(in), c.b64);
    EXPECT_EQ(Base32Encode(in), c.b32);
    EXPECT_EQ(HexEncode(in), c.hex);
    EXPECT_EQ(AsText(*Base64Decode(c.b64)), c.in);
    EXPECT_EQ(AsText(*Base32Decode(c.b32)), c.in);
    EXPECT_EQ(AsText(*HexDecode(c.hex)), c.in);
  }
}

TEST(Encoding, RejectsMalformedText) {
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
  EXPECT_FALSE(Base64Decode("Zm9"));
  EXPECT_FALSE(Base64Decode("Zm9*"));
  EXPECT_FALSE(Base32Decode("MY1"));
  EXPECT_TRUE(HexDecode("ABcd"));
}

TEST(Encoding, UrlAndRawBase64) {
  // The bits split as 111110 111111 1111(00), so 62, 63 and 60. The first two are where the
  // standard and URL alphabets differ.
  uint8_t b[] = {0xfb, 0xff};
  EXPECT_EQ(Base64Encode(b, Base64Kind::Std), "+/8=");
  EXPECT_EQ(Base64Encode(b, Base64Kind::UrlRaw), "-_8");
  EXPECT_EQ(HexEncode(*Base64Decode("-_8", Base64Kind::UrlRaw)), "fbff");
}

TEST(Encoding, CrockfordRoundTripAndLenientLetters) {
  uint8_t b[] = {0x00, 0x44, 0x32, 0x14, 0xc7, 0x42};
  std::string t = CrockfordEncode(b);
  EXPECT_EQ(t.find_first_of("ILOU"), std::string::npos);
  EXPECT_EQ(HexEncode(*CrockfordDecode(t)), "00443214c742");
  std::string lower;
  for (char c : t) lower += static_cast<char>(std::tolower(c));
  EXPECT_EQ(HexEncode(*CrockfordDecode(lower)), "00443214c742");
  // O reads as 0 and I/L as 1
  EXPECT_EQ(*CrockfordDecode("O0000000"), *CrockfordDecode("00000000"));
  // Both sides read as 11000000.
  EXPECT_EQ(*CrockfordDecode("1I000000"), *CrockfordDecode("L1000000"));
  EXPECT_FALSE(CrockfordDecode("U0"));
}

}  // namespace
}  // namespace quorvane::base
