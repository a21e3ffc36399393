/*
 * Tests the pack format from both ends: what PackWriter and encodeEntries write, and what
 * decodeEntries, readPackEntries and listPacks accept or refuse. Most cases build a correct pack
 * or footer, change one thing and expect exactly ErrDamaged. Where a later check is the target,
 * the CRC is made to match again so that the earlier check doesn't answer first. Objects live in
 * the in-memory backend, and one test has Python recompute the footer's CRC. The block length
 * 4130, used throughout, is the shortest sealed block: an 18-byte header, 4096 bytes of body and a
 * 16-byte tag.
 */
#include <gtest/gtest.h>

#include <set>

#include "imagerepo/bigendian.h"
#include "imagerepo/mem.h"
#include "imagerepo/pack.h"
#include "imagerepo/testutil.h"
#include <zlib.h>

namespace quorvane::imagerepo {
namespace {

using testutil::Random;

// Counts the ranged reads a caller makes.
class CountingBackend : public ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;
  // Plain ints without a lock, so one instance serves one task at a time.
  int readAts = 0, readFiles = 0;
  Status ReadAt(std::string_view n, std::span<uint8_t> buf, int64_t off) override {
    readAts++;
    return next_->ReadAt(n, buf, off);
  }
  Result<Bytes> ReadFile(std::string_view n) override {
    readFiles++;
    return next_->ReadFile(n);
  }
};

// An ID of one repeated byte. It matches no content, which is enough here because neither the
// writer nor the footer code compares an ID with the block.
ID idOf(uint8_t x) {
  ID id;
  id.b.fill(x);
  return id;
}

TEST(Pack, LayoutAndSizes) {
  auto k = *DeriveKeys(Random(32, 1), 1);
  PackWriter w = newPackWriter(1 << 20);
  // An empty pack is 4 bytes of start magic and 12 of fixed footer.
  EXPECT_EQ(w.size(), 16u);
  Bytes plain = Random(5000, 2);
  ID id = k->BlockID(KindData, plain);
  Bytes sealed = *k->Seal(KindData, plain, id);
  w.add(KindData, sealed, id);
  // 53 is one 41-byte entry plus the 12 fixed bytes of the footer.
  EXPECT_EQ(w.size(), 4 + sealed.size() + 53);
  auto f = w.finish();
  EXPECT_EQ(f.bytes.size(), 4 + sealed.size() + 53);
  EXPECT_EQ(base::AsText(std::span(f.bytes).first(4)), "QVP1");
  EXPECT_EQ(base::AsText(std::span(f.bytes).last(4)), "QVPE");
  EXPECT_EQ(f.sha256, Sha256(f.bytes));
  EXPECT_TRUE(isHex(f.name, 32, true));

  auto m = NewMem();
  ASSERT_TRUE(m->Create(packNameOf(f.name), f.bytes));
  CountingBackend cb(m);
  auto es = readPackEntries(cb, f.name, static_cast<int64_t>(f.bytes.size()));
  ASSERT_TRUE(es) << es.error().Message();
  // One read for the 12-byte tail and one for the whole footer; the blocks themselves are never
  // fetched.
  EXPECT_EQ(cb.readAts, 2);
  EXPECT_EQ(cb.readFiles, 0);
  ASSERT_EQ(es->size(), 1u);
  EXPECT_EQ((*es)[0], (PackEntry{id, KindData, 4, static_cast<uint32_t>(sealed.size())}));
  // Opening the range the entry names shows that offset and length frame the sealed block exactly.
  auto o = k->Open(std::span(f.bytes).subspan((*es)[0].Offset, (*es)[0].Length), id);
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->Plain == plain);
}

TEST(Pack, SameBlocksDifferentNames) {
  std::set<std::string> names;
  for (int i = 0; i < 2; ++i) {
    PackWriter w;
    w.add(KindData, Bytes(4130, 1), idOf(1));
    names.insert(w.finish().name);
  }
  // The names are random and not derived from the content, so equal packs still get different
  // names.
  EXPECT_EQ(names.size(), 2u);
  EXPECT_EQ(packNameOf("3f0123456789abcdef0123456789abcd"), "packs/3f/3f0123456789abcdef0123456789abcd");
}

// A footer for n entries at footerStart, with the entries' fields as given.
Bytes footerOf(std::vector<PackEntry> es) { return encodeEntries(es); }

TEST(Pack, FooterChecks) {
  // The second entry starts where the first ends, 4 + 4130 = 4134, and ends at 4134 + 4200 = 8334,
  // the footer start passed below.
  std::vector<PackEntry> es{{idOf(1), 1, 4, 4130}, {idOf(2), 2, 4134, 4200}};
  Bytes ok = footerOf(es);
  ASSERT_EQ(ok.size(), 41u * 2 + 12);
  auto d = decodeEntries(ok, 8334);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, es);
  EXPECT_TRUE(decodeEntries(footerOf({}), 4)) << "an empty footer decodes to nothing";
  EXPECT_TRUE(decodeEntries(footerOf({}), 4)->empty());
  // Out-of-order and gapped entries are fine.
  EXPECT_TRUE(decodeEntries(footerOf({{idOf(3), 9, 5000, 4130}, {idOf(4), 1, 4, 4130}}), 9130));

  // The error must be ErrDamaged itself, so the helper uses IsExactly and not Is.
  auto damaged = [](const Bytes& f, uint64_t start, const char* what) {
    auto r = decodeEntries(f, start);
    ASSERT_FALSE(r) << what;
    EXPECT_TRUE(r.error().IsExactly(ErrDamaged)) << what;
  };
  damaged(Bytes(11, 0), 100, "shorter than 12");
  Bytes crc = ok;
  // Changes a byte of the first ID. No range check looks at IDs, so only the CRC can notice.
  crc[5] ^= 1;
  damaged(crc, 8334, "entry byte changed");
  // One byte less than the second entry's end at 8334.
  damaged(ok, 8333, "entry past the footer start");
  damaged(footerOf({{idOf(1), 1, 3, 4130}}), 10000, "entry inside the start magic");
  // A length no sealed block can have, though it lies inside the pack.
  damaged(footerOf({{idOf(1), 1, 4, 4129}}), 1u << 30, "entry shorter than any sealed block");
  damaged(footerOf({{idOf(1), 1, 4, static_cast<uint32_t>(sealedLength(kMaxBlock)) + 1}}), 1u << 30,
          "entry longer than any sealed block");
  // A count that disagrees with the length, with a CRC that matches.
  Bytes extra = ok;
  // 41 zero bytes in front make the footer 135 bytes long while its count still says 2, which
  // calls for 94.
  extra.insert(extra.begin(), 41, 0);
  uint8_t* tail = extra.data() + extra.size() - 12;
  // Without a matching CRC the decoder would stop before it compares the count.
  putU32(tail + 4, static_cast<uint32_t>(crc32(0, extra.data(), static_cast<uInt>(extra.size() - 8))));
  damaged(extra, 100000, "length is not 41 n + 12");
}

TEST(Pack, ReadEntriesChecksTheObject) {
  auto m = NewMem();
  PackWriter w;
  w.add(KindData, Bytes(4130, 7), idOf(7));
  auto f = w.finish();
  const int64_t size = static_cast<int64_t>(f.bytes.size());
  auto put = [&](std::string name, Bytes b) {
    EXPECT_TRUE(m->Create(packNameOf(name), b));
    return name;
  };
  std::string good = put(f.name, f.bytes);
  EXPECT_TRUE(readPackEntries(*m, good, size));
  // With a size one too small the tail is read one byte early, so its last four bytes are no
  // longer the end magic.
  EXPECT_TRUE(readPackEntries(*m, good, size - 1).error().IsExactly(ErrDamaged)) << "a wrong size";
  Bytes magic = f.bytes;
  magic.back() = 'X';
  EXPECT_TRUE(readPackEntries(*m, put(newName(), magic), size).error().IsExactly(ErrDamaged));
  // Refused for its size before anything is read, as 16 bytes is the least a pack can have.
  EXPECT_TRUE(readPackEntries(*m, put(newName(), Bytes(15, 0)), 15).error().IsExactly(ErrDamaged));
  // A count whose footer would overlap the start magic.
  Bytes huge = f.bytes;
  // 1000 entries would need a footer of 41012 bytes, far more than the 4187 of this pack. The CRC
  // is left stale because the length check comes first.
  putU32(huge.data() + huge.size() - 12, 1000);
  EXPECT_TRUE(readPackEntries(*m, put(newName(), huge), size).error().IsExactly(ErrDamaged));
  // Read errors pass through unchanged.
  EXPECT_TRUE(readPackEntries(*m, newName(), size).error().IsExactly(ErrFileNotFound));
  // A 16-byte pack of no blocks reads as empty.
  Bytes empty = {'Q', 'V', 'P', '1'};
  appendEntries(empty, {});
  ASSERT_EQ(empty.size(), 16u);
  auto e = readPackEntries(*m, put(newName(), empty), 16);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->empty());
}

TEST(Pack, PythonCrc32AgreesWithFooter) {
  testutil::TempFolder tmp;
  std::vector<PackEntry> es;
  // Offsets run from 4 in steps of 5000 and the kinds alternate between 1 and 2. No blocks are
  // needed, since encodeEntries writes the fields as given.
  for (uint8_t i = 0; i < 50; ++i) es.push_back({idOf(i), static_cast<uint8_t>(1 + i % 2), 4u + i * 5000u, 5000});
  Bytes f = encodeEntries(es);
  ASSERT_TRUE(base::WriteFileAtomic(tmp / "footer", base::AsText(f)));
  std::string out = testutil::RunPython(R"PY(
import sys, zlib
f = open(sys.argv[1], "rb").read()
assert f[-4:] == b"QVPE"
n = int.from_bytes(f[-12:-8], "big")
assert len(f) == 41 * n + 12
assert zlib.crc32(f[:-8]) == int.from_bytes(f[-8:-4], "big")
print(n)
)PY",
                                        {tmp / "footer"});
  EXPECT_EQ(out, "50\n");
}

TEST(Pack, ListOnlyLowerCasePackNames) {
  auto m = NewMem();
  std::string lower = "0a" + std::string(30, 'b');
  std::string upper = "0A" + std::string(30, 'B');
  for (std::string n : {lower, "0a" + upper.substr(2), std::string(31, 'a'), std::string(33, 'a'),
                        "0a" + std::string(29, 'b') + "g", "ff" + std::string(30, '0')}) {
    // The folder is put in lower case even where the name isn't, so each object lies in a folder
    // that listPacks visits and only its base name can rule it out.
    ASSERT_TRUE(m->Create("packs/" + (n.size() >= 2 ? std::string{static_cast<char>(std::tolower(n[0])), static_cast<char>(std::tolower(n[1]))} : n) + "/" + n, Bytes(1)));
  }
  // This and the next object have a good base name at the wrong depth, one folder too deep and one
  // too high. Neither may be listed.
  ASSERT_TRUE(m->Create("packs/0a/deeper/" + lower, Bytes(1)));
  ASSERT_TRUE(m->Create("packs/" + lower, Bytes(1)));
  auto l = listPacks(*m);
  ASSERT_TRUE(l);
  std::vector<std::string> names;
  for (auto& e : *l) names.push_back(e.Name);
  // Folders are visited from 00 to ff, so the 0a pack comes before the ff one.
  EXPECT_EQ(names, (std::vector<std::string>{"packs/0a/" + lower, "packs/ff/ff" + std::string(30, '0')}));
}

TEST(ObjectNames, FanOutByTheFirstTwoDigits) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {fannedPath("packs", "3f0011"), "packs/3f/3f0011"},
      {fannedPath("segs", std::string(64, 'a')), "segs/aa/" + std::string(64, 'a')},
      {fanFolder("segs", 0), "segs/00"},
      {fanFolder("packs", 0x3f), "packs/3f"},
      {fanFolder("packs", 255), "packs/ff"},
  };
  // Folder numbers are written as two lower-case hex digits, zero-padded: 0 gives 00 and 255 gives
  // ff.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace quorvane::imagerepo
