/*
 * Tests the index and bad-list formats byte by byte, then the index built from them over an
 * in-memory backend. Helpers store real packs with predictable IDs and write index objects naming
 * them, so a test can work out which pack should answer for each ID. The index tests then load,
 * change the storage or the index, and compare lookups, pack maps and block counts. Packs made by
 * storePack stay unknown to an index until an index object lists them or add is called.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "imagerepo/bigendian.h"
#include "imagerepo/index.h"
#include "imagerepo/mem.h"
#include "imagerepo/testutil.h"
#include "internal/base/strings.h"

namespace quorvane::imagerepo {
namespace {

// Distinct numbers give distinct IDs: the multiplier is odd, so x * 2654435761 modulo 2^32 never
// repeats for different x. The remaining 28 bytes hold x * 7 cut to one byte, so idOf(0) is all
// zeros and idOf(1) ends in bytes of 7.
ID idOf(uint32_t x) {
  ID id;
  id.b.fill(static_cast<uint8_t>(x * 7));
  putU32(id.b.data(), x * 2654435761u);
  return id;
}

// A pack of `n` blocks with IDs first..first+n-1, stored in the backend
// (content is filler: the index never opens blocks).
PackInfo storePack(Backend& b, uint32_t first, uint32_t n) {
  PackWriter w;
  // Each block is one byte longer than the one before, starting at the smallest sealed length, so
  // the entries differ in length as well as offset.
  for (uint32_t i = 0; i < n; ++i) w.add(KindData, Bytes(sealedLength(0) + i, static_cast<uint8_t>(i)), idOf(first + i));
  auto entries = w.entries;
  auto f = w.finish();
  EXPECT_TRUE(b.Create(packNameOf(f.name), f.bytes));
  return PackInfo{f.name, static_cast<int64_t>(f.bytes.size()), f.sha256, entries};
}

// Returns the name with its "index/" prefix, which is the form used as the key in Files.
std::string storeIndex(Backend& b, std::vector<PackInfo> packs, std::string name = newName()) {
  auto data = encodeIndex(packs);
  EXPECT_TRUE(data);
  EXPECT_TRUE(b.Create("index/" + name, *data));
  return "index/" + name;
}

// Re-seals an index body after a structural change, so only the structure is wrong.
Bytes resum(Bytes withOldSum) {
  // Drops the old sum, then hashes everything left, magic included, as the encoder does.
  withOldSum.resize(withOldSum.size() - 32);
  Hash h = Sha256(withOldSum);
  withOldSum.insert(withOldSum.end(), h.begin(), h.end());
  return withOldSum;
}

TEST(IndexFormat, RoundTripAndLength) {
  auto e = encodeIndex({});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->size(), 40u);
  EXPECT_TRUE(decodeIndex(*e)->empty());
  std::vector<PackInfo> packs{{newName(), 12345, Sha256(AsBytes("a")), {{idOf(1), 1, 4, 4130}, {idOf(2), 2, 4134, 8226}}},
                              {newName(), 1ll << 40, Sha256(AsBytes("b")), {}}};
  auto data = encodeIndex(packs);
  ASSERT_TRUE(data);
  // The first pack takes 60 bytes plus two entries of 41, the second only its 60, for 242 in all.
  EXPECT_EQ(data->size(), 40u + 60 + 2 * 41 + 60);
  auto back = decodeIndex(*data);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, packs);

  auto damaged = [](const Bytes& d, const char* what) {
    auto r = decodeIndex(d);
    ASSERT_FALSE(r) << what;
    EXPECT_TRUE(r.error().IsExactly(ErrDamaged)) << what;
  };
  Bytes x = *data;
  // Byte 50 lies in the first pack's digest, which spans bytes 32 to 63. The sum is not renewed
  // here, so it is the checksum that must catch the flip.
  x[50] ^= 1;
  damaged(x, "checksum");
  x = *data;
  x[0] = 'X';
  damaged(resum(x), "magic");
  x = *data;
  // Cuts out the second entry, bytes 109 to 149, while the count still says 2. The 101 bytes left
  // after the first record satisfy the count check, as 101 / 41 = 2, so the next pack's record is
  // read as an entry. The decoder fails on that entry's length or, at the latest, on the 19 bytes
  // then left for a 60-byte record.
  x.erase(x.begin() + 8 + 60 + 41, x.begin() + 8 + 60 + 82);
  damaged(resum(x), "entry list truncated");
  x = *data;
  // Placed just before the old sum, so the zero byte becomes part of the body and remains after
  // the last pack.
  x.insert(x.end() - 32, 0);
  damaged(resum(x), "one byte too many");
  damaged(Bytes(39, 0), "too short");
  // Entry lengths are unauthenticated: only what a sealed block can be is taken.
  struct LengthCase {
    uint32_t length;
    bool ok;
  } lengths[] = {
      {0, false},
      {static_cast<uint32_t>(sealedLength(0)) - 1, false},
      {static_cast<uint32_t>(sealedLength(0)), true},
      {static_cast<uint32_t>(sealedLength(kMaxBlock)), true},
      {static_cast<uint32_t>(sealedLength(kMaxBlock)) + 1, false},
      {0xFFFFFFF0u, false},
  };
  // The encoder writes any length; only decoding applies the range. Both ends of it are tried
  // together with their neighbours just outside.
  for (const auto& c : lengths) {
    std::vector<PackInfo> one{{newName(), 1ll << 30, {}, {{idOf(3), 1, 4, c.length}}}};
    auto r = decodeIndex(*encodeIndex(one));
    EXPECT_EQ(r.has_value(), c.ok) << c.length;
    if (!c.ok) damaged(*encodeIndex(one), "entry length out of range");
  }
  EXPECT_FALSE(encodeIndex(std::vector<PackInfo>{{"xyz", 1, {}, {}}})) << "a name that is not 32 digits";
}

TEST(IndexFormat, BadListsAndTheirLength) {
  std::vector<BadBlock> bad{{newName(), idOf(1)}, {newName(), idOf(2)}};
  auto data = encodeBad(bad);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->size(), 40u + 96);
  EXPECT_EQ(*decodeBad(*data), bad);
  Bytes x = *data;
  // The count sits right after the 4-byte magic. The two records fill 96 bytes, while counts of 3
  // and 1 would need 144 and 48, so neither matches.
  putU32(x.data() + 4, 3);
  EXPECT_TRUE(decodeBad(resum(x)).error().IsExactly(ErrDamaged)) << "count one too many";
  putU32(x.data() + 4, 1);
  EXPECT_TRUE(decodeBad(resum(x)).error().IsExactly(ErrDamaged)) << "count one too few";
}

TEST(Index, EmptyRepository) {
  auto m = NewMem();
  auto idx = LoadIndexLean(*m);
  ASSERT_TRUE(idx);
  EXPECT_TRUE((*idx)->Packs.empty());
  EXPECT_EQ((*idx)->Len(), 0u);
  EXPECT_FALSE((*idx)->Lookup(idOf(1)));
}

TEST(Index, LoadsNamesFirstObjectDecidesBrokenListed) {
  auto m = NewMem();
  PackInfo p = storePack(*m, 0, 5), q = storePack(*m, 100, 3);
  std::string hexName = newName();
  std::string upper = base::AsciiUpper(newName());
  // The leading 0 and f fix which of the two objects is met first, and so whose entries for p are
  // used.
  std::string first = storeIndex(*m, {p}, "0" + hexName.substr(1));
  // A later object also names p, with other (wrong) entries: ignored.
  PackInfo pOther = p;
  pOther.Entries = {{idOf(999), 1, 4, 4130}};
  std::string second = storeIndex(*m, {pOther, q}, "f" + hexName.substr(1));
  storeIndex(*m, {storePack(*m, 200, 1)}, upper);
  // One digit short, one too long, a non-hex letter at the right length, and an ordinary file
  // name; each fails the name test before the object is read.
  for (std::string skip : {std::string(31, 'a'), std::string(33, 'a'), std::string(31, 'a') + "g", std::string("notes.txt")}) {
    storeIndex(*m, {storePack(*m, 300, 1)}, skip);
  }
  // Fifty bytes pass the length test, so it is the wrong magic that sends this object to Broken.
  ASSERT_TRUE(m->Create("index/" + std::string(32, 'c'), Bytes(50, 1)));  // broken

  // Both modes must give the same packs and lookups; only the entry lists kept in Packs differ.
  for (bool lean : {false, true}) {
    auto r = loadIndex(*m, lean);
    ASSERT_TRUE(r) << r.error().Message();
    Index& idx = **r;
    EXPECT_EQ(idx.Packs.size(), 3u) << "p, q and the upper-case object's pack";
    EXPECT_EQ(idx.Files.at(first), std::vector<std::string>{p.Name});
    EXPECT_EQ(idx.Files.at(second), (std::vector<std::string>{p.Name, q.Name}));
    EXPECT_TRUE(idx.Files.contains("index/" + upper));
    ASSERT_EQ(idx.Broken.size(), 1u);
    EXPECT_EQ(idx.Broken[0].Name, "index/" + std::string(32, 'c'));
    // Five blocks from p, three from q and one from the upper-case object; the block added only by
    // the later description of p is not counted.
    EXPECT_EQ(idx.Len(), 5u + 3 + 1);
    EXPECT_FALSE(idx.Lookup(idOf(999)));
    for (const auto& e : p.Entries) EXPECT_EQ(idx.Lookup(e.ID), (Loc{p.Name, e.Offset, e.Length, e.Kind}));
    EXPECT_EQ(idx.Packs.at(p.Name).Entries.empty(), lean);
    EXPECT_FALSE(idx.Lookup(idOf(300))) << "skipped names are not read";
  }
}


TEST(Index, VanishedObjectsSkippedOtherErrorsEndTheLoad) {
  auto m = NewMem();
  PackInfo p = storePack(*m, 0, 2);
  storeIndex(*m, {p});
  std::string gone = "index/" + newName();
  // The object exists and is listed, but the wrapper makes reading it fail. Its 40 zero bytes
  // would land in Broken if they were ever decoded, which the empty Broken list below rules out.
  ASSERT_TRUE(m->Create(gone, Bytes(40)));
  struct Wrap : ForwardingBackend {
    using ForwardingBackend::ForwardingBackend;
    std::string gone;
    bool failOther = false;
    Result<Bytes> ReadFile(std::string_view n) override {
      // The same read failure is either tolerated or fatal depending on its error: not found skips
      // the object, anything else here must reach the caller unchanged.
      if (n == gone) return failOther ? base::Failf("repo: disk on fire") : base::Fail(ErrFileNotFound);
      return next_->ReadFile(n);
    }
  } w(m);
  w.gone = gone;
  auto r = LoadIndexLean(w);
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r)->Broken.empty());
  EXPECT_EQ((*r)->Len(), 2u);
  w.failOther = true;
  auto r2 = LoadIndexLean(w);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Message(), "repo: disk on fire");
}

TEST(Index, BadListsHideLocations) {
  auto m = NewMem();
  PackInfo p = storePack(*m, 0, 4), q = storePack(*m, 2, 4);  // IDs 2 and 3 in both
  storeIndex(*m, {p, q});
  // Marks are per pack: block 2 is bad only in p, so q's copy must still be found, whereas block 0
  // has no second copy.
  auto bad = encodeBad(std::vector<BadBlock>{{p.Name, idOf(0)}, {p.Name, idOf(2)}});
  ASSERT_TRUE(m->Create("bad/" + newName(), *bad));
  ASSERT_TRUE(m->Create("bad/" + newName(), Bytes(41, 0)));  // damaged: ignored
  auto r = LoadIndexLean(*m);
  ASSERT_TRUE(r);
  Index& idx = **r;
  EXPECT_FALSE(idx.Lookup(idOf(0))) << "bad and in no other pack";
  EXPECT_EQ(idx.Lookup(idOf(2))->Pack, q.Name) << "the other pack's copy";
  EXPECT_TRUE(idx.Lookup(idOf(1)));
  EXPECT_EQ(idx.Bad.at(p.Name).size(), 2u);
}

TEST(Index, MarkBadWritesFirstThenHides) {
  auto m = NewMem();
  PackInfo p = storePack(*m, 0, 4), q = storePack(*m, 3, 2);  // ID 3 in both
  storeIndex(*m, {p, q});
  auto r = LoadIndexLean(*m);
  ASSERT_TRUE(r);
  Index& idx = **r;
  std::vector<ID> none{idOf(50), idOf(51)};
  ASSERT_TRUE(MarkBad(*m, idx, none));
  EXPECT_TRUE(m->List("bad")->empty()) << "no location, nothing written";

  std::vector<ID> ids{idOf(1), idOf(3), idOf(77)};
  // Remembered because the test does not assume which of the two packs answers for ID 3; it only
  // requires the answer to change after marking.
  std::string firstPackOf3 = idx.Lookup(idOf(3))->Pack;
  ASSERT_TRUE(MarkBad(*m, idx, ids));
  auto lists = m->List("bad");
  ASSERT_EQ(lists->size(), 1u);
  auto stored = decodeBad(*m->ReadFile((*lists)[0].Name));
  ASSERT_TRUE(stored);
  // ID 77 has no location, so two of the three IDs are recorded.
  EXPECT_EQ(stored->size(), 2u);
  EXPECT_FALSE(idx.Lookup(idOf(1)));
  auto again = idx.Lookup(idOf(3));
  ASSERT_TRUE(again) << "the other copy";
  EXPECT_NE(again->Pack, firstPackOf3);

  // A failed write changes nothing.
  m->FailCreate = [](std::string_view) { return FailAnswer{true, -1}; };
  std::vector<ID> two{idOf(2)};
  EXPECT_FALSE(MarkBad(*m, idx, two));
  EXPECT_TRUE(idx.Lookup(idOf(2)));
  // The pack already has a set in Bad from ID 1, so the check must look for ID 2 itself and not
  // just for the pack's key.
  EXPECT_FALSE(idx.Bad.contains(p.Name) && idx.Bad.at(p.Name).contains(idOf(2)));
  m->FailCreate = nullptr;

  // A fresh load sees the same.
  auto r2 = LoadIndexLean(*m);
  // This load learns of the marks only from the stored list, so it checks that storage and the
  // live index agree.
  ASSERT_TRUE(r2);
  EXPECT_FALSE((*r2)->Lookup(idOf(1)));
  EXPECT_EQ((*r2)->Lookup(idOf(3))->Pack, again->Pack);
}

TEST(Index, DropMissingForgetAddClose) {
  testutil::TempFolder tmp;
  TableLimits small;
  // Deliberately tiny against the 30 blocks stored, so that loading and the later changes run with
  // the table's limits exceeded.
  small.runRecords = 8;
  small.extraMerge = 4;
  small.maxBits = 4;
  small.tempDir = tmp.path;
  auto m = NewMem();
  PackInfo a = storePack(*m, 0, 10), b = storePack(*m, 100, 10), c = storePack(*m, 200, 10);
  storeIndex(*m, {a, b, c});
  auto r = loadIndex(*m, true, small);
  ASSERT_TRUE(r);
  Index& idx = **r;
  EXPECT_EQ(idx.Len(), 30u);

  // b truncated by one byte, c removed: both forgotten with all their blocks.
  Bytes bBytes = *m->ReadFile(packNameOf(b.Name));
  ASSERT_TRUE(m->Remove(packNameOf(b.Name)));
  // The content is otherwise unchanged; the size alone has to give the pack away.
  bBytes.pop_back();
  ASSERT_TRUE(m->Create(packNameOf(b.Name), bBytes));
  ASSERT_TRUE(m->Remove(packNameOf(c.Name)));
  ASSERT_TRUE(idx.DropMissing(*m));
  EXPECT_EQ(idx.Packs.size(), 1u);
  EXPECT_TRUE(idx.Packs.contains(a.Name));
  EXPECT_EQ(idx.Len(), 10u);
  EXPECT_FALSE(idx.Lookup(idOf(100)));
  EXPECT_FALSE(idx.Lookup(idOf(205)));
  EXPECT_TRUE(idx.Lookup(idOf(5)));

  // A new pack, also one holding a known block: the known location stays.
  PackInfo d = storePack(*m, 5, 10);
  idx.add(d);
  EXPECT_EQ(idx.Lookup(idOf(5))->Pack, a.Name);
  EXPECT_EQ(idx.Lookup(idOf(14))->Pack, d.Name);
  // Pack d holds IDs 5 to 14. Five of them were known from a, so the count rises from 10 by only
  // 5.
  EXPECT_EQ(idx.Len(), 15u);
  EXPECT_TRUE(idx.Packs.at(d.Name).Entries.empty()) << "lean";

  // The table kept one location per ID for what was added after loading,
  // so forgetting a leaves only d's blocks that a did not hold.
  idx.forget(a.Name);
  EXPECT_FALSE(idx.Lookup(idOf(0)));
  EXPECT_FALSE(idx.Lookup(idOf(5)));
  EXPECT_EQ(idx.Lookup(idOf(10))->Pack, d.Name);
  // What remains is IDs 10 to 14. IDs 5 to 9 are lost to lookups although d holds them too.
  EXPECT_EQ(idx.Len(), 5u);

  idx.Close();
  EXPECT_FALSE(idx.Lookup(idOf(5)));
  EXPECT_EQ(idx.Len(), 0u);
}

TEST(Index, SpilledTableLoad) {
  testutil::TempFolder tmp;
  TableLimits small;
  // Below the 20 blocks of a single pack, let alone the 200 in total.
  small.runRecords = 16;
  small.maxBits = 5;
  small.tempDir = tmp.path;
  auto m = NewMem();
  std::vector<PackInfo> packs;
  for (uint32_t i = 0; i < 10; ++i) packs.push_back(storePack(*m, i * 20, 20));
  // Splitting the packs over two objects makes one builder collect blocks across objects.
  storeIndex(*m, {packs.begin(), packs.begin() + 5});
  storeIndex(*m, {packs.begin() + 5, packs.end()});
  auto r = loadIndex(*m, true, small);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->Len(), 200u);
  for (uint32_t i = 0; i < 200; ++i) {
    auto l = (*r)->Lookup(idOf(i));
    ASSERT_TRUE(l) << i;
    EXPECT_EQ(l->Pack, packs[i / 20].Name);
  }
}

}  // namespace
}  // namespace quorvane::imagerepo

namespace quorvane::imagerepo {
namespace {

TEST(Index, LookupsWhileAddingAndForgetting) {
  testutil::TempFolder tmp;
  TableLimits small;
  small.runRecords = 64;
  small.extraMerge = 32;
  small.maxBits = 6;
  small.tempDir = tmp.path;
  auto m = NewMem();
  std::vector<PackInfo> loaded;
  for (uint32_t i = 0; i < 8; ++i) loaded.push_back(storePack(*m, i * 20, 20));
  storeIndex(*m, loaded);
  auto r = loadIndex(*m, true, small);
  ASSERT_TRUE(r);
  Index& idx = **r;
  // These packs are in storage but in no index object, so the index learns of them only through
  // add.
  std::vector<PackInfo> later;
  for (uint32_t i = 0; i < 8; ++i) later.push_back(storePack(*m, 1000 + i * 20, 20));

  // Declared before the threads that use them, so both outlive the readers.
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::jthread> readers;
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&, t] {
      uint32_t i = static_cast<uint32_t>(t);
      while (!stop) {
        // Blocks of packs 4 to 7 are never forgotten: always found, in their pack.
        uint32_t id = 80 + (i++ % 80);
        // Only this result is checked. The lookups of the added blocks and the length depend on
        // how far the main thread has got, so they are made just to overlap with its changes.
        auto l = idx.Lookup(idOf(id));
        if (!l || l->Pack != loaded[id / 20].Name) wrong++;
        (void)idx.Lookup(idOf(1000 + i % 160));
        (void)idx.Len();
      }
    });
  }
  for (const auto& p : later) idx.add(p);
  for (uint32_t i = 0; i < 4; ++i) idx.forget(loaded[i].Name);
  // Must be set before the vector is cleared: destroying a jthread joins it, and the loops end
  // only when they see this flag.
  stop = true;
  readers.clear();
  EXPECT_EQ(wrong.load(), 0);
  // Packs 4 to 7 keep 80 blocks and the eight added packs bring 160, so 240 remain.
  EXPECT_EQ(idx.Len(), 4u * 20 + 8 * 20);
  for (uint32_t i = 0; i < 160; ++i) EXPECT_EQ(idx.Lookup(idOf(1000 + i))->Pack, later[i / 20].Name);
}

}  // namespace
}  // namespace quorvane::imagerepo
