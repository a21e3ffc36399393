/*
 * Checks the catalog and snapshot formats from both sides: bytes produced by the encoders are
 * compared with hand-built or independently produced ones, and damaged inputs must yield the right
 * error value. Entries come from small builders or a seeded generator and pass through the encoder
 * under test, while a second path packs a payload with zlib so that its stated length or content
 * can be made to disagree. The snapshot round trip also hands bytes to a Python process, so
 * python3 must be available. Catalog damage and snapshot damage are separate errors, and the tests
 * pin down which layer reports which.
 */
#include "internal/image/ntfs/catalog.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "internal/base/encoding.h"
#include "internal/base/process.h"
#include "internal/image/ntfs/testutil.h"

namespace quorvane::ntfs {
namespace {

// Steps three characters at a time, two digits and one separator, so the text needs exactly one
// space between bytes; a trailing space is harmless.
std::vector<uint8_t> Hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 3) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

Info Entry(uint64_t rec, uint64_t parent, const std::string& name, bool dir = false, int64_t size = 0, int64_t mod = 0) {
  return Info{.Record = rec, .Parent = parent, .Name = name, .Directory = dir, .Size = size, .Modified = mod};
}

TEST(Catalog, WorkedExample) {
  const std::vector<Info> infos = {Entry(5, 5, ".", true), Entry(300, 5, "a.txt", false, 1000)};
  std::vector<uint8_t> want = {'Q', 'V', 'K', '1'};
  // The first seven bytes are the root entry: record, parent, flags (1 for a directory), size,
  // modified time, name length, then the name. In the second entry, AC 02 is 300 (0x2C + 2 * 128)
  // and E8 07 is 1000 (0x68 + 7 * 128).
  for (uint8_t b : Hex("05 05 01 00 00 01 2E AC 02 05 00 E8 07 00 05 61 2E 74 78 74 ")) want.push_back(b);
  EXPECT_EQ(EncodeCatalog(infos), want);
  auto back = DecodeCatalog(want);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, infos);
}

TEST(Catalog, FieldEncodings) {
  Info reparseNoTag = Entry(40, 5, "link");
  reparseNoTag.Reparse = true;
  Info tagOnly = Entry(41, 5, "odd");
  tagOnly.ReparseTag = 0xA000000C;
  auto blob = EncodeCatalog({reparseNoTag});
  // Index 6 is the flags byte only while record and parent are below 128 and take one byte each
  // after the four magic bytes.
  EXPECT_EQ(blob[6], 0x02);
  // Six one-byte fields and the four letters of the name follow the magic: a zero tag takes no
  // space even when the reparse flag is set.
  EXPECT_EQ(blob.size(), 4u + 1 + 1 + 1 + 1 + 1 + 1 + 4);
  blob = EncodeCatalog({tagOnly});
  EXPECT_EQ(blob[6], 0x04);
  auto back = DecodeCatalog(blob);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0].ReparseTag, 0xA000000Cu);
  EXPECT_FALSE((*back)[0].Reparse);

  Info negative = Entry(42, 5, "\xC3\xA9", false, -1, -5);  // e with an acute accent
  blob = EncodeCatalog({negative});
  // Negative numbers are stored as their 64-bit two's complement. For -1, nine bytes carry 63 one
  // bits and the tenth carries the last, so a negative value costs ten bytes.
  const std::vector<uint8_t> minusOne = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  EXPECT_TRUE(std::equal(minusOne.begin(), minusOne.end(), blob.begin() + 7));
  EXPECT_EQ(blob[blob.size() - 3], 2);  // the name's length in bytes
  back = DecodeCatalog(blob);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0].Size, -1);
  EXPECT_EQ((*back)[0].Modified, -5);
  EXPECT_EQ((*back)[0].Name, "\xC3\xA9");
  // Flag bits other than the three are ignored when read; sequence is not stored.
  blob[6] |= 0xF8;
  EXPECT_TRUE(DecodeCatalog(blob));
  Info withSeq = Entry(43, 5, "s");
  withSeq.Sequence = 9;
  EXPECT_EQ((*DecodeCatalog(EncodeCatalog({withSeq})))[0].Sequence, 0);

  EXPECT_EQ(EncodeCatalog({}), (std::vector<uint8_t>{'Q', 'V', 'K', '1'}));
  EXPECT_TRUE(DecodeCatalog(EncodeCatalog({}))->empty());
}

TEST(Catalog, Damage) {
  auto blob = EncodeCatalog({Entry(5, 5, ".", true), Entry(300, 5, "a.txt", false, 1000)});
  EXPECT_TRUE(DecodeCatalog(std::span<const uint8_t>(blob).first(3)).error().Is(ErrNotCatalog));
  auto wrong = blob;
  wrong[3] = '2';
  EXPECT_TRUE(DecodeCatalog(wrong).error().Is(ErrNotCatalog));
  for (size_t cut = 5; cut < blob.size(); ++cut) {
    // The format has no record count, so a cut on a record boundary leaves a valid shorter
    // catalog: 4 magic bytes plus 7 for the root entry make 11. The loop starts at 5 for the same
    // reason, since 4 bytes are a valid empty catalog.
    if (cut == 11) continue;  // the end of the first record
    auto r = DecodeCatalog(std::span<const uint8_t>(blob).first(cut));
    ASSERT_FALSE(r) << cut;
    EXPECT_TRUE(r.error().Is(ErrDamagedCatalog)) << cut;
  }
  // A tenth varint byte above 1 overflows.
  std::vector<uint8_t> over = {'Q', 'V', 'K', '1', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 5, 0, 0, 0, 0};
  // Nine bytes hold 63 bits, which leaves room for one more bit in the tenth; 0x02 there would be
  // bit 64.
  EXPECT_TRUE(DecodeCatalog(over).error().Is(ErrDamagedCatalog));
}

// The seed is fixed, but several rng() calls share one argument list, whose evaluation order C++
// leaves open. Entries may therefore differ between compilers, so compare against the returned
// vector and not against literal values.
std::vector<Info> Sample(size_t n) {
  std::mt19937 rng(5);
  std::vector<Info> v;
  for (size_t i = 0; i < n; ++i) {
    Info e = Entry(24 + i, 5 + rng() % 100, "file-" + std::to_string(rng()) + ".txt", rng() % 7 == 0,
                   static_cast<int64_t>(rng()), 132000000000000000 + static_cast<int64_t>(rng()));
    // Never zero, so a decoder that drops the sequence can be told from one that keeps it.
    e.Sequence = static_cast<uint16_t>(1 + rng() % 60000);
    if (rng() % 50 == 0) {
      e.Reparse = true;
      e.ReparseTag = 0xA000000C;
    }
    v.push_back(e);
  }
  return v;
}

std::string Python(const std::string& code, const std::vector<uint8_t>& input) {
  // The explicit length keeps zero bytes in the binary input. Scripts answer in hex because the
  // output is written as text.
  auto r = base::RunProcess({"python3", "-c", code}, std::string_view(reinterpret_cast<const char*>(input.data()), input.size()));
  EXPECT_TRUE(r && r->exitCode == 0) << "python3 is needed (tools/deps/ntfs.txt)";
  return r ? r->out : std::string();
}

// Snapshots round-trip, and an independent inflater reads ours while we read
// one it made.
TEST(Snapshot, RoundTripAndIndependentDeflate) {
  const auto infos = Sample(3000);
  auto snap = EncodeSnapshot(infos);
  ASSERT_TRUE(snap);
  ASSERT_EQ(std::string(snap->begin(), snap->begin() + 4), "QVS2");
  auto back = DecodeSnapshot(*snap);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, infos);

  // Python inflates the payload after the magic and length: count,
  // sequences, then the catalog.
  size_t pos = 4;
  uint64_t stated = 0;
  ASSERT_TRUE(GetUvarint(*snap, &pos, &stated));
  // A window size of -15 means raw DEFLATE with no zlib header or checksum, so decompression has
  // to start exactly at pos, just past the length varint.
  const std::string hex = Python(
      "import sys,zlib\nd=sys.stdin.buffer.read()\nsys.stdout.write(zlib.decompress(d[" + std::to_string(pos) +
          ":],-15).hex())",
      *snap);
  std::vector<uint8_t> payload;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) payload.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  ASSERT_EQ(payload.size(), stated);
  std::vector<uint8_t> want;
  PutUvarint(want, infos.size());
  // Sequences are two bytes each, low byte first, in record order.
  for (const Info& i : infos) want.insert(want.end(), {static_cast<uint8_t>(i.Sequence), static_cast<uint8_t>(i.Sequence >> 8)});
  const auto blob = EncodeCatalog(infos);
  want.insert(want.end(), blob.begin(), blob.end());
  EXPECT_EQ(payload, want);

  // A QVS1 snapshot made by Python (level 9) decodes with sequence 0.
  const std::string qvs1 = Python(
      "import sys,zlib\nd=sys.stdin.buffer.read()\nn=len(d)\nv=b''\nwhile True:\n b=n&0x7f\n n>>=7\n"
      " v+=bytes([b|(0x80 if n else 0)])\n if not n: break\n"
      "c=zlib.compressobj(9,zlib.DEFLATED,-15)\nsys.stdout.write((b'QVS1'+v+c.compress(d)+c.flush()).hex())",
      blob);
  std::vector<uint8_t> s1;
  for (size_t i = 0; i + 1 < qvs1.size(); i += 2) s1.push_back(static_cast<uint8_t>(std::stoi(qvs1.substr(i, 2), nullptr, 16)));
  // In the older form the payload is the bare catalog, with no count or sequences before it.
  auto v1 = DecodeSnapshot(s1);
  ASSERT_TRUE(v1) << v1.error().Message();
  ASSERT_EQ(v1->size(), infos.size());
  for (size_t i = 0; i < infos.size(); ++i) {
    Info want1 = infos[i];
    want1.Sequence = 0;
    EXPECT_EQ((*v1)[i], want1);
  }
}

std::vector<uint8_t> RawDeflate(const std::vector<uint8_t>& data) {
  z_stream zs{};
  deflateInit2(&zs, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // deflateBound needs the initialised stream, and its worst-case size lets the single Z_FINISH
  // call below complete; the unused tail is cut off afterwards.
  std::vector<uint8_t> out(deflateBound(&zs, data.size()));
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  return out;
}

// The stated length is written as given and never checked against the payload, which lets callers
// build snapshots that lie about it.
std::vector<uint8_t> Snapshot(const char* magic, uint64_t stated, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> s(magic, magic + 4);
  PutUvarint(s, stated);
  auto d = RawDeflate(payload);
  s.insert(s.end(), d.begin(), d.end());
  return s;
}

TEST(Snapshot, Damage) {
  const auto infos = Sample(10);
  std::vector<uint8_t> payload;
  PutUvarint(payload, infos.size());
  for (const Info& i : infos) payload.insert(payload.end(), {static_cast<uint8_t>(i.Sequence), 0});
  const auto blob = EncodeCatalog(infos);
  payload.insert(payload.end(), blob.begin(), blob.end());
  ASSERT_TRUE(DecodeSnapshot(Snapshot("QVS2", payload.size(), payload)));

  // Tests for failure first, so error() is read only from a result that holds one.
  auto is = [](const base::Result<std::vector<Info>>& r, const base::Sentinel& s) { return !r && r.error().Is(s); };
  EXPECT_TRUE(is(DecodeSnapshot(std::vector<uint8_t>{'Q', 'V', 'S', '2'}), ErrNotSnapshot));
  EXPECT_TRUE(is(DecodeSnapshot(Snapshot("QVS3", payload.size(), payload)), ErrNotSnapshot));
  EXPECT_TRUE(is(DecodeSnapshot(Snapshot("QVS2", payload.size() + 1, payload)), ErrDamagedSnapshot));
  EXPECT_TRUE(is(DecodeSnapshot(Snapshot("QVS2", payload.size() - 1, payload)), ErrDamagedSnapshot));
  EXPECT_TRUE(is(DecodeSnapshot(Snapshot("QVS2", (uint64_t{1} << 31) + 1, payload)), ErrDamagedSnapshot));
  auto cut = Snapshot("QVS2", payload.size(), payload);
  cut.resize(cut.size() - 3);
  EXPECT_TRUE(is(DecodeSnapshot(cut), ErrDamagedSnapshot));
  // n that differs from the catalog's record count.
  auto wrongN = payload;
  wrongN[0] = 9;
  // Removes the tenth sequence (bytes 19 and 20, after the count byte and nine pairs). The catalog
  // then starts where a count of 9 puts it, and the only disagreement left is 9 against its 10
  // records.
  wrongN.erase(wrongN.begin() + 1 + 18, wrongN.begin() + 1 + 20);
  EXPECT_TRUE(is(DecodeSnapshot(Snapshot("QVS2", wrongN.size(), wrongN)), ErrDamagedSnapshot));
  // n larger than the bytes that follow.
  std::vector<uint8_t> bigN = {0x90, 0x4E};
  // 0x90 0x4E is 16 + 78 * 128 = 10000, which would need 20000 bytes of sequences; none follow.
  EXPECT_TRUE(is(DecodeSnapshot(Snapshot("QVS2", bigN.size(), bigN)), ErrDamagedSnapshot));
  // A damaged inner catalog passes its own error through.
  auto badCat = payload;
  badCat.pop_back();
  // The stated length is taken after the byte is dropped, so the snapshot layer is consistent and
  // only the last record's name is short.
  EXPECT_TRUE(is(DecodeSnapshot(Snapshot("QVS2", badCat.size(), badCat)), ErrDamagedCatalog));
}

// A small snapshot that claims a short payload but inflates to 64 MiB stops
// one byte past the stated length instead of inflating everything.
TEST(Snapshot, InflationStopsAfterTheStatedLength) {
  const std::vector<uint8_t> zeros(64 << 20);
  auto bomb = Snapshot("QVS2", 100, zeros);
  EXPECT_LT(bomb.size(), 1u << 20);
  auto r = DecodeSnapshot(bomb);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDamagedSnapshot));
}

TEST(Uvarint, Limits) {
  for (uint64_t v : {uint64_t{0}, uint64_t{127}, uint64_t{128}, uint64_t{300}, ~uint64_t{0}}) {
    std::vector<uint8_t> b;
    PutUvarint(b, v);
    size_t pos = 0;
    // Starts at 1 so that the zero case shows the value was really written.
    uint64_t got = 1;
    ASSERT_TRUE(GetUvarint(b, &pos, &got));
    EXPECT_EQ(got, v);
    EXPECT_EQ(pos, b.size());
  }
  // Ten continuation bytes and a final zero add up to 0, so only the ten-byte limit can reject
  // this input, not an overflow.
  std::vector<uint8_t> eleven(10, 0x80);
  eleven.push_back(0);
  size_t pos = 0;
  uint64_t v = 0;
  EXPECT_FALSE(GetUvarint(eleven, &pos, &v));
}

}  // namespace
}  // namespace quorvane::ntfs
