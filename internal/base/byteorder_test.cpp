/*
 * Checks the byte order helpers against bytes written out by hand, so the expected results do not
 * depend on the machine's own order. The first test reads and writes fields in place, the second
 * appends them to a string and a vector.
 */
#include "internal/base/byteorder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::base {
namespace {

TEST(ByteOrder, FieldsReadAndWriteTheirBytes) {
  // Bytes 01 02 .. 08 at an odd offset, so that no access is aligned.
  uint8_t buf[9] = {0xee, 1, 2, 3, 4, 5, 6, 7, 8};
  // Stepping over the filler 0xee makes the address odd relative to the array; a read that began
  // one byte early would show the filler.
  const uint8_t* p = buf + 1;
  struct Case {
    const char* what;
    uint64_t got, want;
  } cases[] = {
      {"be16", Be16(p), 0x0102},
      {"be32", Be32(p), 0x01020304},
      {"be64", Be64(p), 0x0102030405060708},
      {"le16", Le16(p), 0x0201},
      {"le32", Le32(p), 0x04030201},
      {"le64", Le64(p), 0x0807060504030201},
      {"be32 of chars", Be32(reinterpret_cast<const char*>(p)), 0x01020304},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  uint8_t out[9] = {};
  // Both orders must give 01 to 08 in memory, so the little-endian call takes the number with its
  // bytes reversed.
  PutBe64(out + 1, 0x0102030405060708);
  EXPECT_EQ(std::vector<uint8_t>(out + 1, out + 9), std::vector<uint8_t>(p, p + 8));
  PutLe64(out + 1, 0x0807060504030201);
  EXPECT_EQ(std::vector<uint8_t>(out + 1, out + 9), std::vector<uint8_t>(p, p + 8));
  PutBe32(out, 0xa1b2c3d4);
  PutLe32(out + 4, 0xa1b2c3d4);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 8), (std::vector<uint8_t>{0xa1, 0xb2, 0xc3, 0xd4, 0xd4, 0xc3, 0xb2, 0xa1}));
  PutBe16(out, 0xfe01);
  PutLe16(out + 2, 0xfe01);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0xfe, 0x01, 0x01, 0xfe}));
  // This byte is the 08 left by PutLe64 above; the shorter writes since then end at index 7 at the
  // latest.
  EXPECT_EQ(out[8], 0x08) << "nothing written past the field";
}

TEST(ByteOrder, AppendGrowsByTheField) {
  // The x must survive, and it puts the appended fields at an odd offset. 0x41424344 is ABCD in
  // ASCII when the high byte comes first.
  std::string s = "x";
  AppendBe32(s, 0x41424344);
  AppendBe64(s, 0x3031323334353637);
  EXPECT_EQ(s, "xABCD01234567");
  std::vector<uint8_t> v;
  AppendBe32(v, 0xffffffff);
  EXPECT_EQ(v, std::vector<uint8_t>(4, 0xff));
  std::string le = "x";
  AppendLe32(le, 0x44434241);
  AppendLe64(le, 0x3736353433323130);
  EXPECT_EQ(le, "xABCD01234567");
}

}  // namespace
}  // namespace quorvane::base
