/*
 * Checks key derivation, block IDs, sealing and opening against three kinds of evidence:
 * derivations from the openssl tool, a Python opener, and exact sizes and errors. Most tests take
 * a key set from K, name a block with BlockID, seal it under that ID and open it again, whole or
 * after a deliberate change. The codec registry and the default codec are shared by the whole
 * process, so a test that changes them must put zstd back as the default and take its own codecs
 * out before it ends. The openssl and Python tests need those programs on the machine.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>
#include <thread>

#include "imagerepo/codec.h"
#include "imagerepo/keys.h"
#include "imagerepo/oracle_py.h"
#include "imagerepo/testutil.h"
#include "internal/base/encoding.h"
#include "internal/base/strings.h"

namespace quorvane::imagerepo {
namespace {

using testutil::Compressible;
using testutil::Random;

// Dereferences the decoded result unchecked, so it is meant for literals known to be valid hex.
Bytes Hex(std::string_view h) { return *base::HexDecode(h); }

// Exactly 32 bytes, the shortest master key that DeriveKeys accepts.
const Bytes kMaster = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

std::shared_ptr<const Keys> K(uint32_t v = 1, const Bytes& master = kMaster) { return *DeriveKeys(master, v); }

// `openssl kdf ... HKDF` is the oracle for every derived key.
std::string opensslHkdf(const Bytes& ikm, const Bytes& info) {
  // Every failure is reported here and gives an empty string, which cannot equal the 64 digits of
  // a derived key, so the caller's comparison fails too.
  std::string openssl = base::FindProgram("openssl");
  if (openssl.empty()) {
    ADD_FAILURE() << "openssl is missing: install the openssl package (tools/deps)";
    return "";
  }
  // The salt is the same for every key; what separates the keys is the info text, which the caller
  // builds from version and label.
  auto r = base::RunProcess({openssl, "kdf", "-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt",
                             "hexkey:" + base::HexEncode(ikm), "-kdfopt", "salt:moltrask-vepre/4", "-kdfopt",
                             "hexinfo:" + base::HexEncode(info), "HKDF"},
                            "", {}, std::chrono::seconds(30));
  if (!r || r->exitCode != 0) {
    ADD_FAILURE() << "openssl kdf failed";
    return "";
  }
  // Keeps only the hex digits and lowers them, so separators, line ends and upper case in the
  // tool's output do not matter when it is compared with HexEncode.
  std::string hex;
  for (char c : r->out)
    if (std::isxdigit(static_cast<unsigned char>(c))) hex.push_back(static_cast<char>(std::tolower(c)));
  return hex;
}

TEST(DeriveKeys, MatchesOpensslKdf) {
  Bytes longMaster = Random(45, 3);  // longer masters are used whole
  for (const Bytes& master : {kMaster, longMaster}) {
    // The second version has four different bytes, so a derivation that wrote the version in
    // another byte order would not match; version 1 alone would leave the order of the upper bytes
    // untested.
    for (uint32_t v : {1u, 0x01020304u}) {
      auto k = K(v, master);
      EXPECT_EQ(k->Version, v);
      // The info text is the version as four big-endian bytes followed directly by the label, with
      // no separator or terminator.
      auto info = [&](std::string_view label) {
        Bytes b{static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                static_cast<uint8_t>(v)};
        b.insert(b.end(), label.begin(), label.end());
        return b;
      };
      // Pins the layout itself: 00000001 for the version, then the seven letters of "id-data".
      if (v == 1) {
        EXPECT_EQ(base::HexEncode(info("id-data")), "0000000169642d64617461");
      }
      EXPECT_EQ(base::HexEncode(k->idData), opensslHkdf(master, info("id-data")));
      EXPECT_EQ(base::HexEncode(k->idMeta), opensslHkdf(master, info("id-meta")));
      EXPECT_EQ(base::HexEncode(k->data), opensslHkdf(master, info("data")));
      EXPECT_EQ(base::HexEncode(k->meta), opensslHkdf(master, info("meta")));
      // Only the seed half is an HKDF output; the public half is compared in PythonOracleAgrees.
      EXPECT_EQ(base::HexEncode(std::span(k->sign).first(32)), opensslHkdf(master, info("sign")));
    }
  }
}

TEST(DeriveKeys, ShortMasterFails) {
  // One byte below the minimum.
  auto r = DeriveKeys(Bytes(31, 1), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "repo: the master key needs 32 bytes");
}

TEST(DeriveKeys, PythonOracleAgrees) {
  // The "1" is the key version and has to match the default of K.
  std::string out = testutil::RunPython(testutil::kPythonOpener, {base::HexEncode(kMaster), "1", "keys"});
  ASSERT_FALSE(out.empty());
  auto j = nlohmann::json::parse(out);
  auto k = K();
  EXPECT_EQ(j["id-data"], base::HexEncode(k->idData));
  EXPECT_EQ(j["meta"], base::HexEncode(k->meta));
  EXPECT_EQ(j["pub"], base::HexEncode(k->SignPublic()));
}

TEST(BlockID, KeyedByKindAndText) {
  auto k = K();
  Bytes p = Random(1000, 1);
  ID d = k->BlockID(KindData, p), m = k->BlockID(KindMeta, p);
  EXPECT_NE(d, m);
  EXPECT_EQ(d, k->BlockID(KindData, p));
  // The ID is the plain HMAC of the bytes. The kind is not part of the message; it acts through
  // the choice of key, which is why d and m differ for the same text.
  EXPECT_EQ(base::HexEncode(d.b), base::HexEncode(HmacSha256(k->idData, {p})));
  EXPECT_EQ(m.b, HmacSha256(k->idMeta, {p}));
  EXPECT_NE(d, K(2)->BlockID(KindData, p)) << "another key version gives other IDs";

  std::string s = d.String();
  EXPECT_EQ(s.size(), 64u);
  // Parsing accepts upper case, but String gives lower case again, so an ID has one text form
  // whichever way it came in.
  std::string upper = base::AsciiUpper(s);
  auto back = ParseID(upper);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, d);
  EXPECT_EQ(back->String(), s);
  // In turn: 63 digits, 65 digits, a wrong last character at the right length, nothing at all, and
  // wrong characters at the start.
  for (std::string bad : {s.substr(1), s + "0", s.substr(1) + "g", std::string(""), "zz" + s.substr(2)}) {
    auto r = ParseID(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "repo: invalid block id " + bad);
  }
}

struct Sealed {
  Bytes sealed;
  ID id;
};
// Names and seals in one step. A failed seal is reported here and comes back as empty bytes with
// the ID still filled in.
Sealed seal(const Keys& k, uint8_t kind, const Bytes& plain) {
  ID id = k.BlockID(kind, plain);
  auto s = k.Seal(kind, plain, id);
  EXPECT_TRUE(s) << s.error().Message();
  return {s ? *s : Bytes{}, id};
}

TEST(Seal, SizesAndPadding) {
  auto k = K();
  // The payload is stored raw when the codec cannot win: random bytes.
  struct C {
    // The expected size is 18 + 16 bytes around a body of 8 header bytes plus payload, rounded up
    // to 4096. 4088 bytes fill one unit exactly (8 + 4088 = 4096, sealed 4130); 4089 need a second
    // one (sealed 8226). At 1 MiB the 8 header bytes alone cost a whole extra unit.
    size_t plain;
    size_t sealed;
  } cases[] = {{0, 4130}, {4088, 4130}, {4089, 18 + 8192 + 16}, {1 << 20, 18 + (1 << 20) + 4096 + 16}};
  for (const auto& c : cases) {
    Bytes p = Random(c.plain, c.plain);
    auto s = seal(*k, KindData, p);
    EXPECT_EQ(s.sealed.size(), c.sealed) << c.plain;
    EXPECT_EQ(s.sealed[1], kCodecRaw) << c.plain;
    auto o = k->Open(s.sealed, s.id);
    ASSERT_TRUE(o) << o.error().Message();
    EXPECT_EQ(o->Kind, KindData);
    EXPECT_TRUE(o->Plain == p);
  }
  // The limit is inclusive: kMaxBlock bytes seal and open, one more is refused. The refusal comes
  // with an ID that does not belong to the bytes, so it must rest on the length.
  Bytes big = Random(kMaxBlock, 9);
  auto s = seal(*k, KindMeta, big);
  auto o = k->Open(s.sealed, s.id);
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->Plain == big);
  big.push_back(0);
  auto tooBig = k->Seal(KindData, big, ID{});
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().Message(), "repo: block too large");
}

TEST(Seal, CompressionOnlyWhenItSavesThreePercent) {
  auto k = K();
  // Zeros compress to almost nothing; the smallest body then holds them.
  auto z = seal(*k, KindData, Bytes(1 << 20, 0));
  EXPECT_EQ(z.sealed[1], kCodecZstd);
  // One body unit, the least a sealed block can have: 18 + 4096 + 16.
  EXPECT_EQ(z.sealed.size(), 4130u);

  // A block that is 4 % compressible gains just over 3 %; one of 1 % does not.
  auto mixed = [](double zeroShare) {
    Bytes b = Random(1 << 20, 77);
    // Of 1048576 bytes, a share of 0.05 zeroes 52428 and 0.01 zeroes 10485. The rest is random and
    // does not shrink, so the saving is close to the share and falls on either side of three
    // percent.
    size_t zeros = static_cast<size_t>((1 << 20) * zeroShare);
    std::fill(b.begin(), b.begin() + zeros, 0);
    return b;
  };
  EXPECT_EQ(seal(*k, KindData, mixed(0.05)).sealed[1], kCodecZstd);
  EXPECT_EQ(seal(*k, KindData, mixed(0.01)).sealed[1], kCodecRaw);

  // The threshold itself, with a codec whose output length the test chooses.
  struct Fixed : Codec {
    size_t len;
    // Ignores the input and claims exactly len bytes, since only the length decides whether Seal
    // keeps the compressed form.
    Result<size_t> compress(std::span<const uint8_t>, std::span<uint8_t> out) const override {
      if (len > out.size()) return base::Failf("does not fit");
      std::fill(out.begin(), out.begin() + len, 0xab);
      return len;
    }
    // The blocks of this codec are never opened here, so this only completes the interface.
    Status decompress(std::span<const uint8_t>, size_t, std::span<uint8_t>) const override {
      return base::Fail(ErrDamaged);
    }
  } fixed;
  // The registry keeps a pointer to a local object, so the entry has to be removed before the test
  // returns.
  registerCodec(7, &fixed);
  setDefaultCodec(7);
  Bytes p = Random(1 << 20, 5);  // floor(1048576 * 97 / 100) = 1017118
  // The comparison is strict: 1017117 is below the limit and stays compressed, 1017118 equals it
  // and is stored raw.
  fixed.len = 1017117;
  EXPECT_EQ(seal(*k, KindData, p).sealed[1], 7);
  fixed.len = 1017118;
  EXPECT_EQ(seal(*k, KindData, p).sealed[1], kCodecRaw);
  // The default goes back first, so that it does not name a codec that is no longer registered.
  setDefaultCodec(kCodecZstd);
  registerCodec(7, nullptr);
}

TEST(Seal, DeflateAndZstdRoundTrip) {
  auto k = K();
  for (uint8_t c : {kCodecDeflate, kCodecZstd}) {
    setDefaultCodec(c);
    for (size_t n : {size_t{100}, size_t{4096}, size_t{1} << 20}) {
      Bytes p = Compressible(n, n);
      auto s = seal(*k, KindMeta, p);
      EXPECT_EQ(s.sealed[1], c);
      // Allows a payload of up to about half the plain length, plus what sealing can add: 34 bytes
      // around the body, 8 inside it and up to 4095 of padding, 4137 together. For n = 100 the
      // limit is 4250, above the 4130 of a single unit.
      EXPECT_LT(s.sealed.size(), n / 2 + 4200);
      auto o = k->Open(s.sealed, s.id);
      ASSERT_TRUE(o) << o.error().Message();
      EXPECT_TRUE(o->Plain == p);
      EXPECT_EQ(o->Kind, KindMeta);
    }
  }
  setDefaultCodec(kCodecZstd);
}

TEST(Seal, TwoSealsDifferAndBothOpen) {
  auto k = K();
  Bytes p = Compressible(50000, 1);
  auto a = seal(*k, KindData, p), b = seal(*k, KindData, p);
  // The ID depends on kind and text alone, so equal blocks share a name, while the sealed bytes
  // differ through the nonce. Sealed bytes are therefore no way to compare blocks.
  EXPECT_EQ(a.id, b.id);
  EXPECT_NE(a.sealed, b.sealed);
  EXPECT_TRUE(k->Open(a.sealed, a.id));
  EXPECT_TRUE(k->Open(b.sealed, b.id));
}

// One scratch serves blocks of every size and codec in turn: what a block
// left behind never shows in the next one, and damage stays damage.
TEST(Open, IntoOneScratchAfterAnother) {
  auto k = K();
  struct Case {
    const char* what;
    Bytes plain;
  };
  // Large and small, raw and compressed alternate, so a view that took its length from a grown
  // buffer, or read the wrong one of the two buffers, would show bytes of an earlier block.
  const Case cases[] = {
      {"large raw", Random(1 << 20, 1)},
      {"small compressed", Compressible(5000, 2)},
      {"small raw", Random(300, 3)},
      {"large compressed", Compressible(1 << 20, 4)},
      {"empty", Bytes{}},
      {"mid raw", Random(70000, 5)},
  };
  OpenScratch scratch;
  std::vector<Bytes> handed;
  for (const auto& c : cases) {
    auto s = seal(*k, KindData, c.plain);
    auto v = k->OpenInto(s.sealed, s.id, scratch);
    ASSERT_TRUE(v) << c.what << ": " << v.error().Message();
    EXPECT_EQ(v->Kind, KindData) << c.what;
    EXPECT_TRUE(std::equal(v->Plain.begin(), v->Plain.end(), c.plain.begin(), c.plain.end())) << c.what;
    Bytes bad = s.sealed;
    // Flips one bit in the fourth body byte. The failed opening uses the same scratch, so the next
    // case also shows that a failure leaves it usable.
    bad[kSealHeader + 3] ^= 1;
    auto d = k->OpenInto(bad, s.id, scratch);
    ASSERT_FALSE(d) << c.what;
    EXPECT_TRUE(d.error().IsExactly(ErrDamaged)) << c.what;
    // Open hands out the same bytes in a buffer of their own size.
    auto o = k->Open(s.sealed, s.id);
    ASSERT_TRUE(o) << c.what;
    EXPECT_EQ(o->Plain, c.plain) << c.what;
    // Kept until all cases have run and compared again below, which would catch a buffer shared
    // between calls.
    handed.push_back(std::move(o->Plain));
    auto od = k->Open(bad, s.id);
    ASSERT_FALSE(od) << c.what;
    EXPECT_TRUE(od.error().IsExactly(ErrDamaged)) << c.what;
  }
  // What Open handed out stays the caller's, whatever blocks the task
  // opened after it.
  ASSERT_EQ(handed.size(), std::size(cases));
  for (size_t i = 0; i < handed.size(); ++i) EXPECT_EQ(handed[i], cases[i].plain) << cases[i].what;
}

TEST(Open, EveryTamperingIsCaught) {
  auto k = K();
  Bytes p = Compressible(20000, 4);
  auto s = seal(*k, KindData, p);
  // A failed ASSERT leaves only this lambda, so the remaining changes are still tried.
  auto expect = [&](Bytes sealed, const ID& id, const base::Sentinel& want, const char* what) {
    auto o = k->Open(sealed, id);
    ASSERT_FALSE(o) << what;
    EXPECT_TRUE(o.error().IsExactly(want)) << what << ": " << o.error().Message();
  };
  // The block key is derived from the ID, so a sound block found under another name must not open.
  ID other = s.id;
  other.b[0] ^= 1;
  expect(s.sealed, other, ErrDamaged, "another id");
  Bytes x = s.sealed;
  // A real change, because the compressible text was sealed with the default zstd.
  x[1] = kCodecDeflate;
  expect(x, s.id, ErrDamaged, "codec byte changed");
  x = s.sealed;
  x[0] = KindMeta;
  expect(x, s.id, ErrDamaged, "kind changed to the other kind");
  x = s.sealed;
  x[0] = 3;
  expect(x, s.id, ErrDamaged, "kind 3");
  x = s.sealed;
  // Byte 5 is the last byte of the version field, after kind and codec. A foreign version has its
  // own error, so that a missing key is not taken for damage.
  x[5] = 2;
  expect(x, s.id, ErrKeyVersion, "key version field");
  x = s.sealed;
  x[100] ^= 0x40;
  expect(x, s.id, ErrDamaged, "ciphertext byte");
  x = s.sealed;
  x.back() ^= 1;
  expect(x, s.id, ErrDamaged, "tag byte");
  // 33 is one less than the 34 bytes of header and tag, so there is no room even for an empty
  // body.
  expect(Bytes(s.sealed.begin(), s.sealed.begin() + 33), s.id, ErrDamaged, "33 bytes");
  expect(Bytes(s.sealed.begin(), s.sealed.end() - 1), s.id, ErrDamaged, "one byte short");

  // The same error from the other side: an intact block of version 1 offered to the keys of
  // version 2.
  auto v2 = K(2);
  auto o = v2->Open(s.sealed, s.id);
  ASSERT_FALSE(o);
  EXPECT_TRUE(o.error().IsExactly(ErrKeyVersion));
}

// A codec that stands for a stream giving a chosen number of bytes more or
// fewer than the plain length: it stores the plain bytes plus or minus a tail.
struct Lying : Codec {
  const Codec* real;
  int delta;
  // The result is a well-formed stream of the real codec that merely unpacks to delta bytes more
  // or fewer than the caller passed in.
  Result<size_t> compress(std::span<const uint8_t> in, std::span<uint8_t> out) const override {
    Bytes changed(in.begin(), in.end());
    if (delta > 0) changed.insert(changed.end(), static_cast<size_t>(delta), 'x');
    if (delta < 0) changed.resize(changed.size() - static_cast<size_t>(-delta));
    return real->compress(changed, out);
  }
  Status decompress(std::span<const uint8_t> p, size_t e, std::span<uint8_t> o) const override {
    return real->decompress(p, e, o);
  }
};

TEST(Open, PayloadOfWrongLengthIsDamage) {
  auto k = K();
  Bytes p = Compressible(30000, 8);
  // The ID belongs to the true text of 30000 bytes, while the stream inside gives 30001 or 29999.
  // The tag is valid, so only the length check can find this.
  ID id = k->BlockID(KindData, p);
  for (uint8_t c : {kCodecDeflate, kCodecZstd}) {
    const Codec* real = codecFor(c);
    for (int delta : {1, -1}) {
      Lying lie;
      lie.real = real;
      lie.delta = delta;
      registerCodec(c, &lie);
      setDefaultCodec(c);
      auto s = k->Seal(KindData, p, id);
      // The real codec returns before Open, which must cope without help from the false one; it
      // also ends the registry's pointer to lie before that object goes away.
      registerCodec(c, real);
      ASSERT_TRUE(s);
      // Had Seal fallen back to raw storage, the false stream would not be in the block and the
      // test would show nothing.
      ASSERT_EQ((*s)[1], c);
      auto o = k->Open(*s, id);
      ASSERT_FALSE(o) << int(c) << " " << delta;
      EXPECT_TRUE(o.error().IsExactly(ErrDamaged)) << o.error().Message();
    }
  }
  setDefaultCodec(kCodecZstd);
}

TEST(Open, UnknownCodecAuthenticatesThenFails) {
  auto k = K();
  Lying copy;
  copy.real = codecFor(kCodecZstd);
  // With no change of length this is plain zstd under another number, so the block is sound in
  // every respect but its codec byte.
  copy.delta = 0;
  registerCodec(3, &copy);
  setDefaultCodec(3);
  Bytes p = Compressible(9000, 2);
  auto s = seal(*k, KindData, p);
  setDefaultCodec(kCodecZstd);
  registerCodec(3, nullptr);
  ASSERT_EQ(s.sealed[1], 3);
  auto o = k->Open(s.sealed, s.id);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().Message(), "repo: this build cannot read blocks compressed that way");
  // Tampered, the same block is damage first.
  s.sealed[40] ^= 1;
  // Byte 40 lies in the body. The tag is checked before the codec is looked up, so a damaged block
  // is not reported as one that another build could read.
  EXPECT_TRUE(k->Open(s.sealed, s.id).error().IsExactly(ErrDamaged));
}

TEST(Seal, PythonOpenerReadsOurBlocks) {
  testutil::TempFolder tmp;
  auto k = K();
  struct C {
    uint8_t codec, kind;
    Bytes plain;
  } cases[] = {{kCodecRaw, KindData, Random(70000, 1)},
               {kCodecDeflate, KindMeta, Compressible(70000, 2)},
               {kCodecZstd, KindData, Compressible(1 << 20, 3)},
               {kCodecRaw, KindMeta, Bytes{}}};
  int i = 0;
  for (const auto& c : cases) {
    // Raw storage is not set as the default but reached through zstd, since random bytes and an
    // empty block do not get smaller.
    setDefaultCodec(c.codec == kCodecRaw ? kCodecZstd : c.codec);
    auto s = seal(*k, c.kind, c.plain);
    setDefaultCodec(kCodecZstd);
    ASSERT_EQ(s.sealed[1], c.codec);
    std::string in = tmp / ("b" + std::to_string(i)), out = tmp / ("p" + std::to_string(i));
    ++i;
    ASSERT_TRUE(base::WriteFileAtomic(in, base::AsText(s.sealed)));
    // The script prints the codec number it found and writes the plain bytes to the last path.
    std::string r = testutil::RunPython(testutil::kPythonOpener,
                                        {base::HexEncode(kMaster), "1", "block", in, s.id.String(), out});
    EXPECT_EQ(base::TrimSpace(r), std::to_string(c.codec));
    auto got = base::ReadFile(out);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::string(base::AsText(c.plain)));
  }
}

TEST(SealFile, RoundTripAndDamage) {
  Key32 key = hkdf(kMaster, base::AsBytes("file:test"));
  Bytes aad = {1, 2, 3};
  auto s = sealFile(key, base::AsBytes("hello manifest"), aad);
  ASSERT_TRUE(s);
  // 14 bytes of text and 28 of overhead: unlike blocks, files are not padded, so their length
  // shows.
  EXPECT_EQ(s->size(), 14u + 28u);
  auto o = openFile(key, *s, aad);
  ASSERT_TRUE(o);
  EXPECT_EQ(base::AsText(*o), "hello manifest");
  // The additional data is not stored in the result; the opener must supply the same bytes.
  EXPECT_TRUE(openFile(key, *s, Bytes{1, 2}).error().IsExactly(ErrDamaged));
  // One byte less than the overhead; the empty file below, at exactly 28, is valid.
  EXPECT_TRUE(openFile(key, Bytes(27, 0), aad).error().IsExactly(ErrDamaged));
  auto empty = sealFile(key, {}, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 28u);
  EXPECT_TRUE(openFile(key, *empty, {}));
}

TEST(Seal, ManyTasksAtOnce) {
  auto k = K();
  std::vector<std::jthread> ts;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // The seeds differ for each task and round, so the tasks work on different blocks while
        // sharing one key set.
        Bytes p = (i % 2) ? Compressible(200000, t * 100 + i) : Random(100000, t * 100 + i);
        ID id = k->BlockID(KindData, p);
        auto s = k->Seal(KindData, p, id);
        if (!s) {
          bad++;
          continue;
        }
        auto o = k->Open(*s, id);
        if (!o || o->Plain != p) bad++;
      }
    });
  }
  // Destroying the jthreads joins them, so the count is final when it is read.
  ts.clear();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace quorvane::imagerepo
