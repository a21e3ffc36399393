#include <gtest/gtest.h>

#include <random>

#include "internal/base/process.h"
#include "internal/image/ntfs/decompress.h"
#include "internal/image/ntfs/testutil.h"
#include "internal/image/ntfs/volume.h"

namespace quorvane::ntfs {
namespace {

using testutil::BinaryData;
using testutil::RandomData;
using testutil::TextData;

uint32_t Le32At(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

struct Algo {
  int number;
  const char* kind;
  size_t chunk;
};
constexpr Algo kAlgos[] = {{0, "xpress", 4096}, {1, "lzx", 32768}, {2, "xpress", 8192}, {3, "xpress", 16384}};

// WOF data made by wimlib's compressors at every chunk size and several
// levels (which choose different parsers) must read back exactly.
TEST(Wof, ReadsWimlibChunks) {
  const std::string helper = testutil::WimChunk();
  if (helper.empty()) return;
  const std::string dir = testutil::TempDir();
  std::mt19937 rng(8);
  struct Sample {
    std::string name;
    std::vector<uint8_t> data;
  };
  std::vector<Sample> samples = {
      {"text", TextData(rng, 250000)},      {"binary", BinaryData(rng, 140001)}, {"random", RandomData(rng, 70000)},
      {"zeros", std::vector<uint8_t>(99999)}, {"one", {0x41}},                     {"eleven", TextData(rng, 11)},
  };
  // Runs of one byte and long repeats reach the long-length escapes.
  std::vector<uint8_t> runs;
  for (int i = 0; i < 40; ++i) runs.insert(runs.end(), 300 + 97 * i, static_cast<uint8_t>(i));
  samples.push_back({"runs", runs});
  for (const Algo& a : kAlgos) {
    for (int level : {1, 50, 100}) {
      for (const Sample& s : samples) {
        SCOPED_TRACE(std::string(a.kind) + " " + std::to_string(a.chunk) + " level " + std::to_string(level) + " " +
                     s.name);
        const std::string in = dir + "/in", out = dir + "/out";
        testutil::WriteBytes(in, s.data);
        auto r = base::RunProcess({helper, "wof", a.kind, std::to_string(a.chunk), std::to_string(level), in, out});
        ASSERT_TRUE(r && r->exitCode == 0);
        const std::vector<uint8_t> wof = testutil::ReadBytes(out);
        BytesSink w;
        auto st = ReadWof(a.number, static_cast<int64_t>(s.data.size()), wof, w);
        ASSERT_TRUE(st) << st.error().Message();
        ASSERT_EQ(w.bytes.size(), s.data.size());
        EXPECT_TRUE(w.bytes == s.data);
      }
    }
  }
}

TEST(Wof, TableAndChunkChecks) {
  BytesSink w;
  EXPECT_TRUE(ReadWof(4, 10, {}, w).error().Is(ErrUnknownWof));
  EXPECT_TRUE(ReadWof(-1, 10, {}, w).error().Is(ErrUnknownWof));
  EXPECT_TRUE(ReadWof(0, 0, {}, w));
  EXPECT_TRUE(w.bytes.empty());
  // Two stored chunks of 4096 and 10 bytes: a table of one entry (4096).
  std::vector<uint8_t> data = {0x00, 0x10, 0x00, 0x00};
  std::mt19937 rng(1);
  const auto plain = RandomData(rng, 4106);
  data.insert(data.end(), plain.begin(), plain.end());
  ASSERT_TRUE(ReadWof(0, 4106, data, w));
  EXPECT_TRUE(w.bytes == plain);
  // A stored chunk is copied as it is even under LZX.
  w.bytes.clear();
  ASSERT_TRUE(ReadWof(1, 4106, std::span<const uint8_t>(plain), w));
  EXPECT_TRUE(w.bytes == plain);
  // Table entries out of order, beyond the data, or a table cut short.
  std::vector<uint8_t> bad = data;
  bad[1] = 0x30;
  EXPECT_TRUE(ReadWof(0, 4106, bad, w).error().Is(ErrDamagedWof));
  EXPECT_TRUE(ReadWof(0, 3 * 4096, std::span<const uint8_t>(data).first(6), w).error().Is(ErrDamagedWof));
  EXPECT_TRUE(ReadWof(0, -5, data, w).error().Is(ErrDamagedWof));
}

TEST(Wof, TableEntryWidth) {
  // 5,000,000,000 bytes in 4096-byte chunks: 8-byte entries, so a table of
  // 1,220,703 entries needs 9,765,624 bytes; with 4 bytes per entry it would fit.
  BytesSink w;
  std::vector<uint8_t> small(1220702 * 4 + 16);
  EXPECT_TRUE(ReadWof(0, 5000000000, small, w).error().Is(ErrDamagedWof));
  // 4,294,967,295 bytes: 4-byte entries; the table fits but the chunk does not decode.
  std::vector<uint8_t> table4(1048575 * 4 + 16);
  auto st = ReadWof(0, 4294967295, table4, w);
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().Is(ErrDamagedWof)) << st.error().Message();
}

std::vector<uint8_t> XpressBlock(std::initializer_list<std::pair<int, int>> lens) {
  std::vector<uint8_t> b(256);
  for (auto [sym, len] : lens) b[sym / 2] |= static_cast<uint8_t>(sym % 2 ? len << 4 : len);
  return b;
}

TEST(Xpress, Edges) {
  std::vector<uint8_t> shortInput(259);
  EXPECT_TRUE(XpressHuffman(shortInput, 10).error().Is(ErrXpressData));
  std::vector<uint8_t> allZero(300);
  EXPECT_TRUE(XpressHuffman(allZero, 10).error().Is(ErrXpressData));
  // Three codes of length 1 are over-full.
  auto over = XpressBlock({{1, 1}, {2, 1}, {3, 1}});
  over.resize(300);
  EXPECT_TRUE(XpressHuffman(over, 10).error().Is(ErrXpressLengths));
  EXPECT_TRUE(XpressHuffman(over, 0));

  // 'a' (code 0) then a match symbol with length header 15 and no offset
  // bits (code 1); extension 255, then 16-bit 0, then 32-bit 20: 23 bytes.
  auto b = XpressBlock({{'a', 1}, {256 + 15, 1}});
  b.insert(b.end(), {0x00, 0x40, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00});
  auto r = XpressHuffman(b, 24);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(std::string(r->begin(), r->end()), std::string(24, 'a'));
  // Cut before the 32-bit value: damaged.
  EXPECT_TRUE(XpressHuffman(std::span<const uint8_t>(b).first(b.size() - 2), 24).error().Is(ErrXpressData));
  // A 16-bit extension below 15 is damaged.
  auto low = b;
  low[261] = 0x0E;
  EXPECT_TRUE(XpressHuffman(low, 24).error().Is(ErrXpressData));
  // A match as the first symbol reaches before the output.
  auto first = XpressBlock({{'a', 1}, {256 + 15, 1}});
  first.insert(first.end(), {0x00, 0x80, 0x00, 0x00, 0x01});
  EXPECT_TRUE(XpressHuffman(first, 24).error().Is(ErrXpressData));
  // An incomplete code: one literal of length 2 (code 00); bits 01 are unassigned.
  auto inc = XpressBlock({{'z', 2}});
  inc.insert(inc.end(), {0x00, 0x10, 0x00, 0x00});
  auto ri = XpressHuffman(inc, 1);
  ASSERT_TRUE(ri);
  EXPECT_EQ((*ri)[0], 'z');
  EXPECT_TRUE(XpressHuffman(inc, 2).error().Is(ErrXpressData));
}

// Appends a second block that decodes to "yz" after the first block's
// `count` bytes of `fill`, and checks both.
void ExpectSecondBlock(std::vector<uint8_t> b, size_t count, char fill) {
  auto second = XpressBlock({{'y', 1}, {'z', 1}});
  b.insert(b.end(), second.begin(), second.end());
  b.insert(b.end(), {0x00, 0x40, 0x00, 0x00});  // 'y', 'z'
  auto r = XpressHuffman(b, count + 2);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(static_cast<size_t>(std::count(r->begin(), r->begin() + static_cast<long>(count), fill)), count);
  EXPECT_EQ((*r)[count], 'y');
  EXPECT_EQ((*r)[count + 1], 'z');
}

// A match carries the first block past 65536 bytes; the second block's table
// follows where the first block's input stopped (after its length bytes).
TEST(Xpress, SecondBlockAfterLongMatch) {
  auto b = XpressBlock({{'a', 1}, {256 + 15, 1}});
  b.insert(b.end(), {0x00, 0x40, 0x00, 0x00, 0xFF, 0xFF, 0xFF});  // 'a', match of 65535 + 3
  ExpectSecondBlock(b, 65539, 'a');
  // Without the second table the input is too short.
  EXPECT_TRUE(XpressHuffman(b, 65541).error().Is(ErrXpressData));
}

// Codes most significant bit first in 16-bit little-endian words.
class WordWriter {
 public:
  void Put(uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      if (used_ % 16 == 0) words_.push_back(0);
      if (value >> i & 1) words_.back() |= static_cast<uint16_t>(0x8000 >> (used_ % 16));
      ++used_;
    }
  }
  // The words and then `extra` zero words.
  void AppendTo(std::vector<uint8_t>& out, size_t extra) const {
    for (uint16_t w : words_) out.insert(out.end(), {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8)});
    out.resize(out.size() + 2 * extra);
  }

 private:
  std::vector<uint16_t> words_;
  size_t used_ = 0;
};

// A first block of 65536 bytes whose symbols end at every bit position
// modulo 16 (some with a match of 15 offset bits last); the next table lies
// after the last word the format's reader loaded, one past the bits used.
// Lengths past 11 bits take the decoder's long-code path.
TEST(Xpress, NextBlockAfterEveryBitPosition) {
  constexpr int kMatch = 256 + (15 << 4);  // length 3, 15 offset bits
  for (bool match : {false, true}) {
    for (int len : {1, 5, 7, 11, 12, 13, 15}) {
      SCOPED_TRACE(std::to_string(len) + (match ? " with a match" : ""));
      auto b = XpressBlock({{'x', len}, {kMatch, len}});  // codes 0 and 1
      WordWriter w;
      for (int i = 0; i < (match ? 65533 : 65536); ++i) w.Put(0, len);
      if (match) {
        w.Put(1, len);
        w.Put(0, 15);  // offset 32768
      }
      w.AppendTo(b, 1);
      ExpectSecondBlock(b, 65536, 'x');
    }
  }
}

TEST(Xpress, MatchCutAtOutputLength) {
  // 'a' then a match of 18 bytes (header 15, byte 0), asked for 5 bytes only.
  auto b = XpressBlock({{'a', 1}, {256 + 15, 1}});
  b.insert(b.end(), {0x00, 0x40, 0x00, 0x00, 0x00});
  auto r = XpressHuffman(b, 5);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(r->begin(), r->end()), "aaaaa");
}

// An uncompressed LZX block of `data` (type 3, full-size bit set).
std::vector<uint8_t> LzxStored(const std::vector<uint8_t>& data, bool sizeField) {
  std::vector<uint8_t> in;
  if (sizeField) {
    in = {0x00, 0x60, 0x00, 0x00};  // 011 0 + a 16-bit size of 0, aligned to 32 bits
  } else {
    in = {0x00, 0x70};  // 011 1, aligned to 16 bits
  }
  for (int i = 0; i < 3; ++i) in.insert(in.end(), {1, 0, 0, 0});
  in.insert(in.end(), data.begin(), data.end());
  if (data.size() % 2) in.push_back(0);
  return in;
}

TEST(Lzx, StoredBlockAndCallTranslation) {
  std::vector<uint8_t> data(20, 0x11);
  auto put = [&](size_t p, uint32_t v) {
    data[p] = 0xE8;
    for (int k = 0; k < 4; ++k) data[p + 1 + k] = static_cast<uint8_t>(v >> (8 * k));
  };
  put(7, 5);
  auto r = Lzx(LzxStored(data, false), data.size());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Le32At(r->data() + 8), static_cast<uint32_t>(-2));

  std::vector<uint8_t> at0(20, 0x11);
  at0[0] = 0xE8;
  at0[1] = 5;
  at0[2] = at0[3] = at0[4] = 0;
  auto r0 = Lzx(LzxStored(at0, true), at0.size());
  ASSERT_TRUE(r0) << r0.error().Message();
  EXPECT_EQ((*r0)[1], 5);

  std::vector<uint8_t> at10(20, 0x11);
  at10[10] = 0xE8;
  at10[11] = 5;
  at10[12] = at10[13] = at10[14] = 0;
  auto r10 = Lzx(LzxStored(at10, false), at10.size());
  ASSERT_TRUE(r10);
  EXPECT_TRUE(*r10 == at10);

  // A negative value at or above -p gains the translation size.
  std::vector<uint8_t> neg(20, 0x11);
  data = neg;
  put(9, static_cast<uint32_t>(-3));
  auto rn = Lzx(LzxStored(data, false), data.size());
  ASSERT_TRUE(rn);
  EXPECT_EQ(Le32At(rn->data() + 10), 12000000u - 3);

  // Odd sizes are padded; missing bytes are damage.
  std::vector<uint8_t> odd(21, 0x22);
  auto ro = Lzx(LzxStored(odd, false), odd.size());
  ASSERT_TRUE(ro);
  EXPECT_TRUE(*ro == odd);
  auto cut = LzxStored(odd, false);
  cut.resize(cut.size() - 3);
  EXPECT_TRUE(Lzx(cut, odd.size()).error().Is(ErrLzxData));
}

TEST(Lzx, BadBlockTypes) {
  for (uint8_t type : {0, 4, 5, 6, 7}) {
    std::vector<uint8_t> in = {0x00, static_cast<uint8_t>((type << 5) | 0x10), 0, 0, 0, 0};
    EXPECT_TRUE(Lzx(in, 100).error().Is(ErrLzxData)) << int(type);
  }
  EXPECT_TRUE(Lzx({}, 100).error().Is(ErrLzxData));
}

TEST(Lznt1, ChunksArePaddedToFourKiB) {
  std::vector<uint8_t> in;
  auto literalChunk = [&](const std::vector<uint8_t>& lits) {
    std::vector<uint8_t> body;
    for (size_t i = 0; i < lits.size(); i += 8) {
      body.push_back(0);
      for (size_t k = i; k < std::min(lits.size(), i + 8); ++k) body.push_back(lits[k]);
    }
    const uint16_t header = static_cast<uint16_t>(0xB000 | (body.size() - 1));
    in.push_back(static_cast<uint8_t>(header));
    in.push_back(static_cast<uint8_t>(header >> 8));
    in.insert(in.end(), body.begin(), body.end());
  };
  std::mt19937 rng(3);
  const auto first = RandomData(rng, 100);
  const auto second = RandomData(rng, 10);
  literalChunk(first);
  literalChunk(second);
  std::vector<uint8_t> out(16384, 0xAA);
  ASSERT_TRUE(Lznt1Into(in, out));
  EXPECT_TRUE(std::equal(first.begin(), first.end(), out.begin()));
  EXPECT_TRUE(std::all_of(out.begin() + 100, out.begin() + 4096, [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::equal(second.begin(), second.end(), out.begin() + 4096));
  EXPECT_TRUE(std::all_of(out.begin() + 4106, out.end(), [](uint8_t b) { return b == 0; }));
}

TEST(Lznt1, TokensAndDamage) {
  // "abc" then a token copying 9 bytes from 3 back (overlapping): p = 3, so
  // 12 length bits: token = (3-1) << 12 | (9-3).
  std::vector<uint8_t> in = {0x00, 0x00, 0x08, 'a', 'b', 'c', 0x06, 0x20};
  const uint16_t header = static_cast<uint16_t>(0xB000 | (in.size() - 3));
  in[0] = static_cast<uint8_t>(header);
  in[1] = static_cast<uint8_t>(header >> 8);
  std::vector<uint8_t> out(12);
  ASSERT_TRUE(Lznt1Into(in, out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "abcabcabcabc");
  // A displacement beyond the bytes produced.
  auto far = in;
  far[7] = 0x50;
  EXPECT_TRUE(Lznt1Into(far, out).error().Is(ErrDamagedCompressed));
  // A token at the chunk's first byte.
  std::vector<uint8_t> atZero = {0x02, 0xB0, 0x01, 0x00, 0x00};
  EXPECT_TRUE(Lznt1Into(atZero, out).error().Is(ErrDamagedCompressed));
  // A chunk that runs past the input.
  std::vector<uint8_t> past = {0x10, 0xB0, 0x00, 'x'};
  EXPECT_TRUE(Lznt1Into(past, out).error().Is(ErrDamagedCompressed));
  // An uncompressed chunk is copied; a zero header ends the unit.
  std::vector<uint8_t> plain = {0x02, 0x30, 'x', 'y', 'z', 0x00, 0x00, 0x05, 0xB0};
  std::vector<uint8_t> o(6, 0xAA);
  ASSERT_TRUE(Lznt1Into(plain, o));
  EXPECT_EQ(std::string(o.begin(), o.end()), std::string("xyz\0\0\0", 6));
}

}  // namespace
}  // namespace quorvane::ntfs
