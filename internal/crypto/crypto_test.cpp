// The primitives against published vectors and independent tools: the
// argon2 command, openssl kdf and Python's zlib.
#include "internal/crypto/crypto.h"
#include "internal/crypto/des.h"
#include "internal/crypto/md5.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"

namespace quorvane::crypto {
namespace {

// Takes well-formed hex only, since the decoded result is dereferenced without a check.
base::Bytes Hex(std::string_view h) { return *base::HexDecode(h); }

// Runs an external tool with `input` on its standard input and returns its output without
// surrounding white space. A missing or failing tool is recorded as a test failure and gives an
// empty string. ADD_FAILURE is used since the fatal ASSERT macros work only in functions returning
// void; the calling test therefore runs on.
std::string runTool(const std::vector<std::string>& argv, std::string_view input, std::string_view package) {
  if (base::FindProgram(argv[0]).empty()) {
    ADD_FAILURE() << argv[0] << " is missing: install the Debian package " << package;
    return {};
  }
  auto r = base::RunProcess(argv, input);
  if (!r || r->exitCode != 0) {
    // `r` is false when the run itself gave an error, and then there is no stderr to show, so the
    // message comes from the error instead.
    ADD_FAILURE() << argv[0] << " failed: " << (r ? r->err : r.error().Message());
    return {};
  }
  return std::string(base::TrimSpace(r->out));
}

TEST(Hash, Sha256OfPartsIsThatOfTheirJoin) {
  base::Bytes whole(3 << 20);
  // The product alone repeats every 256 bytes. The shifted term adds 1 every 512 bytes, so
  // neighbouring stretches differ and a piece left out or taken twice would change the hash.
  for (size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  const std::span<const uint8_t> w(whole);
  // Cuts at odd places, an empty part, and no parts at all.
  std::vector<std::span<const uint8_t>> parts{w.first(1), w.subspan(1, 0), w.subspan(1, (1 << 20) + 7),
                                              w.subspan((1 << 20) + 8)};
  // The parts cover the buffer without gap or overlap: 1 byte, none, then 2^20 + 7 bytes, which
  // ends at 2^20 + 8, where the last part starts.
  EXPECT_EQ(Sha256Parts(parts), Sha256(w));
  EXPECT_EQ(Sha256Parts({}), Sha256({}));
  std::vector<std::span<const uint8_t>> abc{base::AsBytes("a"), base::AsBytes("bc")};
  // The same digest as for "abc" in one piece in the next test, so this also ties the parts form
  // to a known value and not just to Sha256.
  EXPECT_EQ(base::HexEncode(Sha256Parts(abc)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Hash, Sha256AndHmacVectors) {
  // FIPS 180-2 and RFC 4231 test cases 1 and 2.
  EXPECT_EQ(base::HexEncode(Sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(base::HexEncode(Sha256(base::AsBytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  struct V {
    base::Bytes key;
    std::string msg, mac;
  } vs[] = {
      {base::Bytes(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {base::Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
  };
  for (const auto& v : vs) {
    EXPECT_EQ(base::HexEncode(HmacSha256(v.key, {base::AsBytes(v.msg)})), v.mac);
    // Parts are concatenated, and a prepared key gives the same, again and again.
    std::string_view m = v.msg;
    // "Hi There" goes in as "Hi ", an empty part with a null pointer, and "There". The empty one
    // must be skipped without upsetting the MAC.
    EXPECT_EQ(base::HexEncode(HmacSha256(v.key, {base::AsBytes(m.substr(0, 3)), {}, base::AsBytes(m.substr(3))})),
              v.mac);
    HmacKey prepared(v.key);
    // The second round would fail if Sum used up the prepared context instead of a copy of it.
    for (int i = 0; i < 2; i++) EXPECT_EQ(base::HexEncode(prepared.Sum({base::AsBytes(v.msg)})), v.mac);
  }
}

// RFC 1321's test suite.
TEST(Hash, Md5Vectors) {
  auto hex = [](std::array<uint8_t, 16> h) { return base::HexEncode(h); };
  auto b = [](std::string_view s) { return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
  EXPECT_EQ(hex(Md5({})), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(hex(Md5({b("abc")})), "900150983cd24fb0d6963f7d28e17f72");
  // "message digest" cut in two must hash like the whole string, so Md5 joins its parts too.
  EXPECT_EQ(hex(Md5({b("message "), b("digest")})), "f96b697d7cb7938d525a2f31aaf161d0");
  EXPECT_TRUE(EqualConstantTime(b("abc"), b("abc")));
  EXPECT_FALSE(EqualConstantTime(b("abc"), b("abd")));
  // Inputs of different length compare as unequal even though one is the start of the other.
  EXPECT_FALSE(EqualConstantTime(b("abc"), b("ab")));
}

TEST(Des, PublishedVectorBlockByBlock) {
  // The textbook vector, twice in a row to show each block stands alone.
  auto key = Hex("133457799bbcdff1");
  auto data = Hex("0123456789abcdef0123456789abcdef");
  // Encrypts in place, 16 bytes as two blocks of 8. Equal input blocks give equal output blocks,
  // so the expected text is the same 8 bytes twice.
  DesEncryptEcb(std::span<const uint8_t, 8>(key.data(), 8), data);
  EXPECT_EQ(base::HexEncode(data), "85e813540f0ab40585e813540f0ab405");
}

TEST(Hkdf, Rfc5869Vectors) {
  // RFC 5869 A.1 to A.3; a 32-byte output is the first block of the OKM.
  struct V {
    // All four are hex. The second case has an 80-byte salt, longer than SHA-256's 64-byte block,
    // so HMAC hashes it first. The third has neither salt nor info and so reaches the empty-key
    // branch of newHmac.
    std::string ikm, salt, info, okm;
  } vs[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f303132333435"
       "363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
       "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f909192939495"
       "969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
       "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5"
       "e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"},
  };
  for (const auto& v : vs) {
    // The spans point into temporary buffers, which live until the end of this full expression;
    // Hkdf returns its key by value, so nothing refers to them later.
    Key32 got = Hkdf(Hex(v.salt), Hex(v.ikm), Hex(v.info));
    EXPECT_EQ(base::HexEncode(got), v.okm);
    // Prepared once, the same key for the info, and again for a second use.
    HkdfKey prepared(Hex(v.salt), Hex(v.ikm));
    EXPECT_EQ(base::HexEncode(prepared.Derive(Hex(v.info))), v.okm);
    EXPECT_EQ(base::HexEncode(prepared.Derive(Hex(v.info))), v.okm);
    // A different info on the same prepared key must still agree with the one-shot function, which
    // shows that earlier calls to Derive leave no trace.
    EXPECT_EQ(prepared.Derive(base::AsBytes("other")), Hkdf(Hex(v.salt), Hex(v.ikm), base::AsBytes("other")));
  }
}

// Checks the derivation against a separate route through OpenSSL, its own HKDF, where the code
// under test builds HKDF from HMAC calls.
TEST(Hkdf, MatchesOpensslKdf) {
  std::string ikm = "0123456789ABCDEFGHJKMNPQRS";
  base::Bytes salt = Hex("00112233445566778899aabbccddeeff");
  std::string info = "quorvane-backup recovery code";
  std::string want = runTool({"openssl", "kdf", "-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt",
                              "key:" + ikm, "-kdfopt", "hexsalt:" + base::HexEncode(salt), "-kdfopt", "info:" + info,
                              "HKDF"},
                             "", "openssl");
  // The tool prints the key as byte pairs with colons between them and in capitals, so the colons
  // go here and the case is levelled in the comparison.
  std::erase(want, ':');
  EXPECT_EQ(base::HexEncode(Hkdf(salt, base::AsBytes(ikm), base::AsBytes(info))), base::AsciiLower(want));
}

TEST(Argon2id, MatchesTheArgon2Command) {
  struct Case {
    std::string password, salt;
    // Memory is held as a power of two because the command's -m option takes the exponent: 16
    // means 65536 KiB, or 64 MiB, and 12 means 4096 KiB.
    uint32_t passes, log2KiB, lanes;
  };
  const Case cases[] = {
      {"correct horse battery", "0123456789abcdef", 1, 16, 4},
      {"p", "saltsaltsaltsalt", 2, 16, 4},
      {"pässwörd ✓", "another16bytes!!", 3, 12, 1},
  };
  for (const auto& c : cases) {
    // The password goes in through standard input and the salt as an argument. With -r the tool
    // prints just the hash in hex, so its output can be compared directly.
    std::string want = runTool({"argon2", c.salt, "-id", "-v", "13", "-t", std::to_string(c.passes), "-m",
                                std::to_string(c.log2KiB), "-p", std::to_string(c.lanes), "-l", "32", "-r"},
                               c.password, "argon2");
    // Our function takes the memory in KiB, hence the shift. The other parameters pass through
    // unchanged.
    auto got = Argon2id(base::AsBytes(c.password), base::AsBytes(c.salt), c.passes, 1u << c.log2KiB, c.lanes);
    // Fatal, because the next line dereferences the result.
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(base::HexEncode(*got), want) << "password " << c.password;
  }
}

TEST(Crc32, MatchesZlibOfPython) {
  // The empty text is among them, for which no data reaches the loop in Crc32 and the starting
  // value is returned.
  for (std::string text : {"", "a", "0123456789ABCDEFGHJKMNPQRS", "ZZZZZZZZZZZZZZZZZZZZZZZZZZ"}) {
    std::string want =
        runTool({"python3", "-c", "import sys, zlib; print(zlib.crc32(sys.stdin.buffer.read()))"}, text, "python3");
    // Python prints the checksum as an unsigned decimal number, so ours is turned into decimal
    // text as well.
    EXPECT_EQ(std::to_string(Crc32(base::AsBytes(text))), want) << "text " << text;
  }
}

TEST(Gcm, OpensWhatItSealedAndNothingTampered) {
  Key32 key{};
  key[0] = 7;
  std::string plain = "the master key, 32 bytes long...";
  auto sealed = Seal(key, base::AsBytes(plain), base::AsBytes("quorvane-backup/code"));
  ASSERT_TRUE(sealed);
  // 12 + 32 + 16 = 60 bytes here; sealing adds 28 bytes to any text.
  ASSERT_EQ(sealed->size(), kNonceSize + plain.size() + kTagSize);
  auto opened = Open(key, *sealed, base::AsBytes("quorvane-backup/code"));
  ASSERT_TRUE(opened);
  EXPECT_EQ(base::AsText(*opened), plain);
  // A fresh nonce each time.
  auto again = Seal(key, base::AsBytes(plain), base::AsBytes("quorvane-backup/code"));
  ASSERT_TRUE(again);
  // The same key, text and associated data go in twice, so only the random nonce can make the two
  // blobs differ.
  EXPECT_NE(*again, *sealed);

  // Every byte matters, the associated data and the key too.
  for (size_t i = 0; i < sealed->size(); i++) {
    base::Bytes bad = *sealed;
    // Flips one bit at a time: i from 0 to 11 hits the nonce, 12 to 43 the text and 44 to 59 the
    // tag.
    bad[i] ^= 0x01;
    auto r = Open(key, bad, base::AsBytes("quorvane-backup/code"));
    ASSERT_FALSE(r) << "byte " << i;
    EXPECT_TRUE(r.error().IsExactly(ErrOpen));
  }
  Key32 other = key;
  other[31] = 1;
  // 27 bytes is one short of nonce and tag together, the longest input that Open turns away by its
  // length alone.
  base::Bytes shortened(sealed->begin(), sealed->begin() + 27);
  struct Bad {
    const char* what;
    // A reference, so `key` and `other` have to outlive the table; both are locals of this test.
    const Key32& key;
    base::Bytes sealed;
    std::string aad;
  } bads[] = {
      {"other associated data", key, *sealed, "quorvane-backup/password"},
      {"other key", other, *sealed, "quorvane-backup/code"},
      {"shorter than nonce and tag", key, shortened, "quorvane-backup/code"},
      {"empty", key, {}, ""},
  };
  for (const auto& b : bads) {
    auto r = Open(b.key, b.sealed, base::AsBytes(b.aad));
    ASSERT_FALSE(r) << b.what;
    // Wrong key, wrong associated data and wrong length must all report the same error, so a
    // caller cannot tell them apart by it.
    EXPECT_TRUE(r.error().IsExactly(ErrOpen)) << b.what;
  }
}

TEST(Gcm, NistVectorAndSplitOpening) {
  // The AES-256-GCM test case 16 of the published GCM test vectors (60-byte text, 20 bytes of associated data).
  base::Bytes key = Hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  base::Bytes nonce = Hex("cafebabefacedbaddecaf888");
  base::Bytes plain = Hex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
      "57ba637b39");
  base::Bytes aad = Hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  std::string wantText =
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
      "bcc9f662";
  std::string wantTag = "76fc6ece0f4e1768cddf8853bb2d551b";
  // The functions take spans of fixed length, which a byte vector does not convert to by itself,
  // so the length is stated here.
  auto k = std::span<const uint8_t, 32>(key.data(), 32);
  auto n = std::span<const uint8_t, kNonceSize>(nonce.data(), kNonceSize);

  // The text given in parts, one of them the very memory it is encrypted to.
  base::Bytes buf = plain;
  std::array<uint8_t, kTagSize> tag{};
  // The parts are bytes 0 to 6 and 7 to 59 of `buf`, and each is written back to exactly where it
  // was read. The cut at 7 is not on a 16-byte block boundary, so the key stream has to go on in
  // the middle of a block.
  ASSERT_TRUE(GcmSeal(k, n, aad, {std::span<const uint8_t>(buf).first(7), std::span<const uint8_t>(buf).subspan(7)},
                      buf.data(), tag));
  EXPECT_EQ(base::HexEncode(buf), wantText);
  EXPECT_EQ(base::HexEncode(tag), wantTag);

  // Covers no head, a head that ends inside the first block, and a head that takes all 60 bytes
  // and leaves `rest` empty.
  for (size_t headLen : {size_t{0}, size_t{8}, plain.size()}) {
    base::Bytes head(headLen), rest(plain.size() - headLen);
    ASSERT_TRUE(GcmOpenSplit(k, n, aad, buf, head, rest.data(), tag)) << "head " << headLen;
    head.insert(head.end(), rest.begin(), rest.end());
    EXPECT_EQ(head, plain) << "head " << headLen;
  }
  base::Bytes tooLong(plain.size() + 1), out(plain.size());
  // A head of 61 bytes for a text of 60 is refused before the cipher is touched.
  EXPECT_TRUE(GcmOpenSplit(k, n, aad, buf, tooLong, out.data(), tag).error().IsExactly(ErrOpen));
  tag[0] ^= 1;
  // One changed tag bit is enough. The text has been decrypted into `out` by then, so the returned
  // status is what decides.
  EXPECT_TRUE(GcmOpen(k, n, aad, buf, out.data(), tag).error().IsExactly(ErrOpen));

  // The task's cipher context is reused: after a refused opening and under
  // another key in between, sealing the vector again gives it exactly.
  Key32 other{};
  other[5] = 9;
  base::Bytes scratch(plain.size());
  std::array<uint8_t, kTagSize> otherTag{};
  // The nonce stays the same and the key changes, so the context must really take the new key for
  // the text to differ.
  ASSERT_TRUE(GcmSeal(other, n, aad, {plain}, scratch.data(), otherTag));
  EXPECT_NE(base::HexEncode(scratch), wantText);
  base::Bytes again(plain.size());
  std::array<uint8_t, kTagSize> againTag{};
  ASSERT_TRUE(GcmSeal(k, n, aad, {plain}, again.data(), againTag));
  EXPECT_EQ(base::HexEncode(again), wantText);
  EXPECT_EQ(base::HexEncode(againTag), wantTag);
  base::Bytes back(plain.size());
  // Opening follows sealing on the same context, so this also checks that the direction is
  // switched along with the key.
  ASSERT_TRUE(GcmOpen(other, n, aad, scratch, back.data(), otherTag));
  EXPECT_EQ(back, plain);
  EXPECT_TRUE(GcmOpen(other, n, aad, again, back.data(), againTag).error().IsExactly(ErrOpen)) << "another key";
}

TEST(Ed25519, Rfc8032Vectors) {
  struct V {
    std::string seed, pub, msg, sig;
  } vs[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
       "24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
       "eeb00d291612bb0c00"},
  };
  for (const auto& v : vs) {
    base::Bytes seed = Hex(v.seed);
    auto priv = Ed25519FromSeed(std::span<const uint8_t, 32>(seed.data(), 32));
    // The second half of the private key must be the published public key.
    EXPECT_EQ(base::HexEncode(std::span(priv).subspan(32)), v.pub);
    base::Bytes msg = Hex(v.msg);
    auto sig = Ed25519Sign(priv, msg);
    // Ed25519 signatures are deterministic, so the signature can be compared byte for byte and not
    // just verified.
    EXPECT_EQ(base::HexEncode(sig), v.sig);
    base::Bytes pub = Hex(v.pub);
    EXPECT_TRUE(Ed25519Verify(std::span<const uint8_t, 32>(pub.data(), 32), msg, sig));
    // 63 bytes are refused for their length before OpenSSL sees them.
    EXPECT_FALSE(Ed25519Verify(std::span<const uint8_t, 32>(pub.data(), 32), msg, std::span(sig).first(63)));
    // Keeps the length at 64 and changes one bit, so this time the refusal comes from the
    // signature check itself.
    sig[5] ^= 1;
    EXPECT_FALSE(Ed25519Verify(std::span<const uint8_t, 32>(pub.data(), 32), msg, sig));
  }
}

TEST(Wipe, ZeroesEveryByte) {
  // 33 is not a multiple of a machine word, so a wipe that worked in whole words and forgot the
  // tail would leave the last byte at 0xa5.
  base::Bytes secret(33, 0xa5);
  Wipe(secret);
  EXPECT_EQ(secret, base::Bytes(33, 0));
}

}  // namespace
}  // namespace quorvane::crypto
