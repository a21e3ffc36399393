// The primitives against independent tools: the argon2 command, openssl kdf
// and Python's zlib.
#include "internal/tarvo/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"

namespace quorvane::tarvo {
namespace {

// Runs a reference program and gives back its trimmed output. A missing or failing tool marks the
// test as failed without stopping it and yields an empty string, which then also fails the
// comparison in the caller.
std::string runTool(const std::vector<std::string>& argv, std::string_view input, std::string_view package) {
  if (base::FindProgram(argv[0]).empty()) {
    ADD_FAILURE() << argv[0] << " is missing: install the Debian package " << package;
    return {};
  }
  auto r = base::RunProcess(argv, input);
  if (!r || r->exitCode != 0) {
    ADD_FAILURE() << argv[0] << " failed: " << (r ? r->err : r.error().Message());
    return {};
  }
  return std::string(base::TrimSpace(r->out));
}

TEST(Crypto, Argon2idMatchesTheArgon2Command) {
  struct Case {
    std::string password, salt;
    uint32_t passes, log2KiB, lanes;
  };
  // Memory is held as a power of two because the command's -m takes the exponent: 16 means 1 << 16
  // = 65536 KiB, 12 means 4096 KiB. The last password adds bytes outside ASCII.
  const Case cases[] = {
      {"correct horse battery", "0123456789abcdef", 1, 16, 4},
      {"p", "saltsaltsaltsalt", 2, 16, 4},
      {"pässwörd ✓", "another16bytes!!", 3, 12, 1},
  };
  for (const auto& c : cases) {
    // The command reads the password from standard input and takes the salt as an argument; -r
    // prints the bare hex digits, so the output compares directly.
    std::string want = runTool({"argon2", c.salt, "-id", "-v", "13", "-t", std::to_string(c.passes), "-m",
                                std::to_string(c.log2KiB), "-p", std::to_string(c.lanes), "-l", "32", "-r"},
                               c.password, "argon2");
    auto got = Argon2id(base::AsBytes(c.password), base::AsBytes(c.salt), c.passes, 1u << c.log2KiB, c.lanes);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(base::HexEncode(*got), want) << "password " << c.password;
  }
}

TEST(Crypto, HkdfMatchesOpensslKdf) {
  std::string ikm = "0123456789ABCDEFGHJKMNPQRS";
  base::Bytes salt = *base::HexDecode("00112233445566778899aabbccddeeff");
  std::string info = "quorvane-backup recovery code";
  // The salt goes over as hex since it starts with a zero byte, which a program argument cannot
  // carry.
  std::string want = runTool({"openssl", "kdf", "-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt",
                              "key:" + ikm, "-kdfopt", "hexsalt:" + base::HexEncode(salt), "-kdfopt", "info:" + info,
                              "HKDF"},
                             "", "openssl");
  // openssl prints upper-case byte pairs parted by colons; both differences are evened out before
  // comparing.
  std::erase(want, ':');
  auto got = HkdfSha256(base::AsBytes(ikm), salt, base::AsBytes(info));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(base::HexEncode(*got), base::AsciiLower(want));
}

TEST(Crypto, Crc32MatchesZlibOfPython) {
  // The empty text covers the case where the loop in Crc32 never runs and the result is 0.
  for (std::string text : {"", "a", "0123456789ABCDEFGHJKMNPQRS", "ZZZZZZZZZZZZZZZZZZZZZZZZZZ"}) {
    std::string want =
        runTool({"python3", "-c", "import sys, zlib; print(zlib.crc32(sys.stdin.buffer.read()))"}, text, "python3");
    EXPECT_EQ(std::to_string(Crc32(base::AsBytes(text))), want) << "text " << text;
  }
}

TEST(Crypto, GcmOpensWhatItSealedAndNothingTampered) {
  Key32 key{};
  key[0] = 7;
  std::string plain = "the master key, 32 bytes long...";
  auto sealed = SealGcm(key, base::AsBytes(plain), base::AsBytes("quorvane-backup/code"));
  ASSERT_TRUE(sealed);
  ASSERT_EQ(sealed->size(), kNonceSize + plain.size() + kTagSize);
  auto opened = OpenGcm(key, *sealed, base::AsBytes("quorvane-backup/code"));
  ASSERT_TRUE(opened);
  EXPECT_EQ(base::AsText(*opened), plain);

  // Every byte matters, the associated data and the key too.
  for (size_t i = 0; i < sealed->size(); i++) {
    base::Bytes bad = *sealed;
    // Flips one bit in turn across all 60 bytes: 0 to 11 hit the nonce, 12 to 43 the ciphertext,
    // 44 to 59 the tag.
    bad[i] ^= 0x01;
    auto r = OpenGcm(key, bad, base::AsBytes("quorvane-backup/code"));
    ASSERT_FALSE(r) << "byte " << i;
    EXPECT_TRUE(r.error().Is(ErrGcmOpen));
  }
  EXPECT_FALSE(OpenGcm(key, *sealed, base::AsBytes("quorvane-backup/password")));
  Key32 other = key;
  other[31] = 1;
  EXPECT_FALSE(OpenGcm(other, *sealed, base::AsBytes("quorvane-backup/code")));
  // 27 bytes is one less than nonce plus tag, so this is refused by the length check before
  // decryption starts.
  base::Bytes shortened(sealed->begin(), sealed->begin() + 27);
  EXPECT_FALSE(OpenGcm(key, shortened, base::AsBytes("quorvane-backup/code")));
  EXPECT_FALSE(OpenGcm(key, {}, {}));
}

}  // namespace
}  // namespace quorvane::tarvo
