/*
 * Fills small repositories with points and checks that listing, opening and reading them gives
 * back the written bytes or the exact error expected. Most tests use the Repo fixture, then add,
 * alter or remove stored objects behind the reader's back, and read through ListPoints, OpenPoint,
 * ReadBlock or a stream. Where the number of storage calls matters, a ProbeBackend sits between
 * reader and storage and is reset after the setup, so that its counts cover only the reads under
 * test. The last two tests run the whole path over a folder on disk.
 */
#include "imagerepo/point.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>

#include "imagerepo/dir.h"
#include "imagerepo/localfs.h"
#include "imagerepo/wrappers.h"
#include "imagerepo/repo_fixture_test.h"
#include "internal/base/file.h"
#include "internal/base/process.h"

namespace quorvane::imagerepo {
namespace {

using testing::Repo;
using namespace std::chrono_literals;

// A third random, a third text, a third zeros, in a size that is no
// multiple of the block size.
Bytes mixedData(size_t n, uint64_t seed) {
  // Both divisions round down, so the final resize also makes up the remainder: for n = 3,145,805
  // the random and text parts have 1,048,601 bytes each and the zeros 1,048,603.
  Bytes out = testutil::Random(n / 3, seed);
  Bytes text = testutil::Compressible(n / 3, seed + 1);
  out.insert(out.end(), text.begin(), text.end());
  out.resize(n, 0);
  return out;
}

// A missing points folder must read as an empty list, not as an error, since a new repository has
// none. "b" is written before "a" so that the order checked below can't come from the order of
// writing.
TEST(ListPoints, KeepsIntactManifestsInNameOrder) {
  Repo r;
  EXPECT_TRUE(ListPoints(*r.mem)->empty()) << "no points folder";
  r.WritePoint("b", "s", Bytes(100, 1));
  r.WritePoint("a", "s", Bytes(100, 2));
  // Neither name has the form of a manifest object: the first has no dot, the second only seven
  // characters after it, where the accepted name below has eight.
  ASSERT_TRUE(r.mem->Create("points/nodot", AsBytes("x")));
  ASSERT_TRUE(r.mem->Create("points/c.0123abc", AsBytes("x")));
  // With two points stored, entry 0 is that of "a". One flipped bit in its last byte makes the
  // content fail its check, while the name it is stored under below is well formed, so only the
  // content can rule it out.
  auto good = *r.mem->ReadFile((*ListPoints(*r.mem))[0].Name);
  good[good.size() - 1] ^= 1;
  ASSERT_TRUE(r.mem->Create("points/d.0123abcd", good));

  auto ps = *ListPoints(*r.mem);
  ASSERT_EQ(ps.size(), 2u);
  EXPECT_EQ(ps[0].Point, "a");
  EXPECT_EQ(ps[1].Point, "b");
  EXPECT_TRUE(ps[0].Intact);
  EXPECT_EQ(ps[0].ModTime, r.t);
  auto all = *listPointFiles(*r.mem);
  ASSERT_EQ(all.size(), 3u) << "point deletion and prune also see the damaged one";
  // The point's name is taken from the object's name: the damaged bytes were copied from the
  // manifest of "a", yet the entry says "d".
  EXPECT_EQ(all[2].Point, "d");
  EXPECT_FALSE(all[2].Intact);
}

TEST(OpenPoint, TriesManifestObjectsInOrder) {
  Repo r;
  Manifest m = r.WritePoint("p1", "s", Bytes(100, 1));
  auto idx = r.LoadIndex();
  // A copy sealed under key version 2, listed before the good one.
  auto k2 = *DeriveKeys(Bytes(32, 0x11), 2);
  // The two manifests differ only in the key version, so when OpenPoint returns m below, it must
  // have gone past this copy to the second one. The suffix 00000000 puts this copy first in name
  // order.
  Manifest m2 = m;
  m2.KeyVersion = 2;
  ASSERT_TRUE(r.mem->Create("points/p1.00000000", *sealManifest(*k2, m2)));
  auto p = OpenPoint(r.mem, r.ring, idx, "dev-1", "p1");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ((*p)->Manifest, m);

  // With the other-key copy as the only one there is nothing to fall back to, and the caller must
  // learn that the key is lacking, not that the point doesn't exist.
  Repo only;
  ASSERT_TRUE(only.mem->Create("points/p1.00000000", *sealManifest(*k2, m2)));
  auto e = OpenPoint(only.mem, only.ring, only.LoadIndex(), "dev-1", "p1");
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().IsExactly(ErrKeyVersion));

  // Here both copies fail, the first for its key version and the second because the device doesn't
  // match; the error that comes back is the second one's.
  auto other = OpenPoint(r.mem, r.ring, idx, "dev-2", "p1");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().IsExactly(ErrDamaged)) << "another device's view fails authentication";

  Bytes bad = *sealManifest(*r.keys, m);
  bad.back() ^= 1;
  Repo damaged;
  ASSERT_TRUE(damaged.mem->Create("points/p1.00000000", bad));
  auto d = OpenPoint(damaged.mem, damaged.ring, damaged.LoadIndex(), "dev-1", "p1");
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().IsExactly(ErrPointNotFound)) << "a damaged object is not listed";
  EXPECT_TRUE(OpenPoint(r.mem, r.ring, idx, "dev-1", "nope").error().IsExactly(ErrPointNotFound));
}

// Opening every point from one read of each manifest object decides as
// ListPoints and OpenPoint together: a copy that does not open is passed
// over for the next, a point with no copy that opens comes with its error,
// and a point with only a damaged object is left out.
TEST(OpenEachPoint, DecidesAsListingAndOpeningDo) {
  Repo r;
  Manifest m1 = r.WritePoint("p1", "s", Bytes(100, 1));
  Manifest m3 = r.WritePoint("p3", "s", Bytes(100, 3));
  auto k2 = *DeriveKeys(Bytes(32, 0x11), 2);
  Manifest other = m1;
  other.KeyVersion = 2;
  ASSERT_TRUE(r.mem->Create("points/p1.00000000", *sealManifest(*k2, other)));  // tried first, does not open
  // The manifest must carry the name it is stored under, so that the missing key is the only thing
  // wrong with p2. The same holds for p4 below, where only the flipped bit may be at fault.
  other.Point = "p2";
  ASSERT_TRUE(r.mem->Create("points/p2.00000000", *sealManifest(*k2, other)));  // the only copy
  Bytes bad = *sealManifest(*r.keys, m3);
  bad.back() ^= 1;
  Manifest m4 = m3;
  m4.Point = "p4";
  Bytes bad4 = *sealManifest(*r.keys, m4);
  bad4.back() ^= 1;
  ASSERT_TRUE(r.mem->Create("points/p3.00000000", bad));   // damaged, beside a good copy
  ASSERT_TRUE(r.mem->Create("points/p4.00000000", bad4));  // damaged, alone

  // Each call leaves one string with the name handed to the callback and either the name inside
  // the manifest or a mark for the error. A wrong manifest, an unexpected error (" ?"), a repeated
  // call or a wrong order would each change the list.
  std::vector<std::string> seen;
  auto st = OpenEachPoint(r.mem, r.ring, r.LoadIndex(), "dev-1",
                          [&](std::string_view point, Result<std::shared_ptr<Point>> p) {
                            if (p) {
                              seen.push_back(std::string(point) + " " + (*p)->Manifest.Point);
                            } else {
                              seen.push_back(std::string(point) + (p.error().IsExactly(ErrKeyVersion) ? " key" : " ?"));
                            }
                          });
  ASSERT_TRUE(st) << st.error().Message();
  // p1 and p3 come once each although two objects carry their names, and p4 doesn't come at all.
  EXPECT_EQ(seen, (std::vector<std::string>{"p1 p1", "p2 key", "p3 p3"}));

  Repo empty;
  bool called = false;
  ASSERT_TRUE(OpenEachPoint(empty.mem, empty.ring, empty.LoadIndex(), "dev-1",
                            [&](std::string_view, Result<std::shared_ptr<Point>>) { called = true; }));
  EXPECT_FALSE(called) << "no points folder";
}

// Reads at and around the end of a stream return the bytes that exist together with
// ErrEndOfStream, but only when the request reaches past the end.
TEST(StreamReader, EdgesOfAStream) {
  Repo r;
  const int64_t size = 2'621'440;  // 2.5 MiB: three blocks, the last of 524,288 bytes
  Bytes data = testutil::Random(static_cast<size_t>(size), 5);
  r.WritePoint("p1", "s", data);
  auto p = r.OpenPoint("p1");
  EXPECT_EQ(p->Stream("t").error().Message(), "repo: no stream t");
  auto s = *p->Stream("s");
  EXPECT_EQ(s.Blocks(), 3);
  EXPECT_EQ(s.Entry(3).error().Message(), "repo: block outside the stream");

  // `want` is the number of bytes delivered, `eof` whether the end was passed. The stream ends at
  // 2,621,440: ten bytes from 2,621,435 give 5 and the end, while ten from 2,621,430 stop exactly
  // at the end and give 10 without an error.
  struct Case {
    int64_t off;
    size_t len;
    size_t want;
    bool eof;
  } cases[] = {
      {2'621'435, 10, 5, true}, {2'621'440, 10, 0, true}, {2'621'430, 10, 10, false},
      {0, 10, 10, false},       {(1 << 20) - 3, 6, 6, false},  // across a block border
      {3'000'000, 1, 0, true},  {0, static_cast<size_t>(size), static_cast<size_t>(size), false},
  };
  for (const auto& c : cases) {
    // The filler makes bytes that the reader counted but didn't write show up in the comparison
    // below.
    Bytes buf(c.len, 0xee);
    auto res = s.ReadAt(buf, c.off);
    EXPECT_EQ(res.n, c.want) << c.off;
    EXPECT_EQ(!res.status && res.status.error().IsExactly(ErrEndOfStream), c.eof) << c.off;
    if (c.eof) {
      EXPECT_FALSE(res.status);
    }
    for (size_t i = 0; i < res.n; ++i) {
      ASSERT_EQ(buf[i], data[static_cast<size_t>(c.off) + i]) << c.off << "+" << i;
    }
  }
  Bytes one(1);
  // A negative offset is an error of its own, not an end of stream, and delivers nothing.
  auto neg = s.ReadAt(one, -1);
  EXPECT_EQ(neg.n, 0u);
  EXPECT_EQ(neg.status.error().Message(), "repo: negative offset");
}

TEST(StreamReader, HolesReadAsZeros) {
  Repo r;
  auto w = r.NewWriter(r.Options("p1"));
  // 2 MiB make two blocks of 1 MiB. Commit accepts the stream although block 0 was never put, and
  // the reader has to supply its bytes.
  StreamWriter* s = *w->Stream("s", 2 << 20);
  Bytes second = testutil::Random(1 << 20, 1);
  r.Put(*s, 1, second);  // block 0 never comes
  ASSERT_TRUE(w->Commit());
  auto p = r.OpenPoint("p1");
  auto sr = *p->Stream("s");
  Bytes buf(20, 0xee);
  // The read begins 10 bytes before the border at 1,048,576, so the first ten bytes fall into the
  // hole and the next ten are the start of block 1. The 0xee filler shows that the zeros were
  // written by the reader and weren't there before.
  auto res = sr.ReadAt(buf, (1 << 20) - 10);
  ASSERT_TRUE(res.status);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(buf[static_cast<size_t>(i)], 0);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(buf[static_cast<size_t>(10 + i)], second[static_cast<size_t>(i)]);
}

// The 1000 bytes fill one short block of a 4096-byte block size. A claimed size of 2000 still
// means one block, so the number of blocks agrees and only the block's length contradicts the
// manifest.
TEST(StreamReader, BlockOfTheWrongLengthIsDamage) {
  Repo r;
  Manifest m = r.WritePoint("p1", "s", Bytes(1000, 1), 4096);
  // A manifest that claims the stream is longer than its one block.
  m.Streams[0].Size = 2000;
  Repo q;
  q.mem = r.mem;
  // The altered manifest is sealed with the repository's own keys, so it opens normally and the
  // contradiction can only surface when the block is read.
  ASSERT_TRUE(r.mem->Create("points/p2.00000000", *sealManifest(*r.keys, [&] {
    Manifest x = m;
    x.Point = "p2";
    return x;
  }())));
  auto p = r.OpenPoint("p2");
  auto sr = *p->Stream("s");
  Bytes buf(10);
  auto res = sr.ReadAt(buf, 0);
  // The ten bytes asked for do exist in the stored block, yet none are delivered: the length is
  // judged for the block as a whole, before any of it is handed out.
  EXPECT_EQ(res.n, 0u);
  EXPECT_TRUE(res.status.error().IsExactly(ErrDamaged));
}

// Stores the sealed block found at `at` once more, in a pack and index
// object of its own (as a repack leaves it).
void copyIntoNewPack(Repo& r, const ID& id, const Loc& at) {
  // The bytes are moved in their sealed form, without opening them, so the copy is found under the
  // same ID and opens with the same key.
  Bytes sealed(at.Length);
  ASSERT_TRUE(r.mem->ReadAt(packNameOf(at.Pack), sealed, at.Offset));
  PackWriter pw;
  pw.add(KindData, sealed, id);
  std::vector<PackEntry> entries = pw.entries;
  auto f = pw.finish();
  ASSERT_TRUE(r.mem->Create(packNameOf(f.name), f.bytes));
  // The index record has to describe the finished pack: its size and hash come from the bytes as
  // stored, and its entries give the places that add() assigned in the new pack.
  PackInfo info{f.name, static_cast<int64_t>(f.bytes.size()), f.sha256, entries};
  ASSERT_TRUE(r.mem->Create("index/" + newName(), *encodeIndex(std::vector<PackInfo>{info})));
}

TEST(ReadBlock, MissingPackFallsBackToAnotherCopy) {
  Repo r;
  Bytes data = testutil::Random(1 << 20, 9);
  r.WritePoint("p1", "s", data);
  ID id = r.keys->BlockID(KindData, data);
  copyIntoNewPack(r, id, *r.LoadIndex()->Lookup(id));

  // The index is loaded after the copy was made, so it knows both packs. Which one Lookup prefers
  // is not assumed: the test asks, and removes that one.
  auto idx = r.LoadIndex();
  std::string used = idx->Lookup(id)->Pack;
  ASSERT_TRUE(r.mem->Remove(packNameOf(used)));
  auto got = ReadBlock(*r.mem, *r.ring, *idx, KindData, id);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, data);
  // The reader changes the index it was given: the missing pack is dropped, so later lookups go
  // straight to the remaining copy.
  EXPECT_FALSE(idx->Packs.contains(used)) << "the removed pack is forgotten";
  EXPECT_NE(idx->Lookup(id)->Pack, used);

  // The block exists, but it was sealed as data; asking for it as another kind must fail and not
  // return its bytes.
  auto wrongKind = ReadBlock(*r.mem, *r.ring, *idx, KindMeta, id);
  EXPECT_TRUE(wrongKind.error().IsExactly(ErrDamaged));
  // A ring without keys and an ID the index doesn't know give different errors, so a caller can
  // tell a lacking key from a lacking block.
  Ring empty;
  EXPECT_TRUE(ReadBlock(*r.mem, empty, *idx, KindData, id).error().IsExactly(ErrKeyVersion));
  ID none;
  EXPECT_TRUE(ReadBlock(*r.mem, *r.ring, *idx, KindData, none).error().IsExactly(ErrBlockMissing));
}

// Unlike in the test before, the index is loaded before the block is copied, so it knows only the
// old pack and has to be refreshed from storage to find the new one.
TEST(ReadBlock, AReaderOlderThanARepackFindsTheNewCopy) {
  struct Case {
    const char* what;
    bool copied;  // the block was copied into a new pack before its old one went
  } cases[] = {{"repacked", true}, {"gone for good", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Repo r;
    Bytes data = testutil::Random(1 << 20, 9);
    r.WritePoint("p1", "s", data);
    ID id = r.keys->BlockID(KindData, data);
    auto probe = std::make_shared<testing::ProbeBackend>(r.mem);
    auto idx = std::shared_ptr<Index>(*LoadIndexLean(*probe));  // a long reader's index
    // Kept as a value of its own, since the read below may change what the index holds for this
    // ID.
    Loc old = *idx->Lookup(id);
    if (c.copied) copyIntoNewPack(r, id, old);
    ASSERT_TRUE(r.mem->Remove(packNameOf(old.Pack)));
    probe->Reset();
    auto got = ReadBlock(*probe, *r.ring, *idx, KindData, id);
    EXPECT_EQ(probe->Calls("List", "index"), 1) << "the index is loaded again once";
    if (c.copied) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, data);
      EXPECT_NE(idx->Lookup(id)->Pack, old.Pack);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().IsExactly(ErrBlockMissing));
    }
    // The reload is tied to an ID whose pack has vanished. Were it done for unknown IDs too, each
    // such lookup would cost a listing of the index folder.
    probe->Reset();
    ID none;
    EXPECT_TRUE(ReadBlock(*probe, *r.ring, *idx, KindData, none).error().IsExactly(ErrBlockMissing));
    EXPECT_EQ(probe->Calls("List", "index"), 0) << "an ID never known costs no reload";
  }
}

TEST(PointCache, MemoryCacheHoldsSixteenBlocks) {
  Repo r;
  const int64_t bs = 4096;
  Bytes data = testutil::Random(17 * bs, 3);
  r.WritePoint("p1", "s", data, bs);
  auto probe = std::make_shared<testing::ProbeBackend>(r.mem);
  auto p = r.OpenPoint("p1", probe);
  auto s = *p->Stream("s");
  Bytes buf(10);
  // The reads touch blocks 0 to 16 once each, in order. The seventeenth block exceeds the sixteen
  // places, and block 0, the one used longest ago, has to make room.
  for (int i = 0; i < 17; ++i) ASSERT_TRUE(s.ReadAt(buf, i * bs).status);
  probe->Reset();
  // Offset 65,541 lies in block 16, the last one read.
  ASSERT_TRUE(s.ReadAt(buf, 16 * bs + 5).status);
  EXPECT_EQ(probe->Calls("ReadAt", "packs/"), 0) << "the newest blocks come from memory";
  ASSERT_TRUE(s.ReadAt(buf, 0).status);
  // Exactly one read also shows that the block's entry in the stream was still at hand; otherwise
  // its segment would have been fetched from a pack as well.
  EXPECT_EQ(probe->Calls("ReadAt", "packs/"), 1) << "the first one was dropped";
}

TEST(PointCache, RecordingKeepsFirstReadsOfDataBlocks) {
  Repo r;
  const int64_t bs = 4096;
  Bytes data = testutil::Random(3 * bs, 4);
  r.WritePoint("p1", "s", data, bs);
  auto p = r.OpenPoint("p1");
  auto s = *p->Stream("s");
  std::vector<ID> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(s.Entry(i)->ID);
  Bytes buf(1);
  // Read while recording is off, block 0 isn't noted here. It is noted later, on its first read
  // with recording on, although it has been read before.
  ASSERT_TRUE(s.ReadAt(buf, 0).status);  // before recording
  p->Record(true);
  for (int blk : {0, 1, 0}) ASSERT_TRUE(s.ReadAt(buf, blk * bs).status);
  p->Record(false);
  ASSERT_TRUE(s.ReadAt(buf, 2 * bs).status);
  // Turning recording on again continues the same list: block 2 is added at its first recorded
  // read, and block 1 is not added twice.
  p->Record(true);
  ASSERT_TRUE(s.ReadAt(buf, 2 * bs).status);
  ASSERT_TRUE(s.ReadAt(buf, 1 * bs).status);
  EXPECT_EQ(p->Recorded(), (std::vector<ID>{ids[0], ids[1], ids[2]}));
  // Meta blocks (the segments read above) never appear.
}

// A point of ten random 1 MiB blocks together with the plain bytes and the ID of each, for tests
// of the on-disk cache. `dir` is built from `tmp`, so `tmp` must stay declared before it.
struct DiskCacheTest : ::testing::Test {
  Repo r;
  testutil::TempFolder tmp;
  std::string dir = tmp / "cache";
  std::vector<Bytes> blocks;
  std::vector<ID> ids;
  void SetUp() override {
    Bytes data = testutil::Random(10 << 20, 6);
    r.WritePoint("p1", "s", data);
    for (int i = 0; i < 10; ++i) {
      blocks.emplace_back(data.begin() + (i << 20), data.begin() + ((i + 1) << 20));
      // The ID is computed from the plain bytes with the repository's key, which gives the ID the
      // writer stored the block under.
      ids.push_back(r.keys->BlockID(KindData, blocks.back()));
    }
  }
};

TEST_F(DiskCacheTest, PrefetchStopsAtTheLimit) {
  auto p = r.OpenPoint("p1");
  EXPECT_EQ(p->Prefetch(ids, 1), 0) << "no cache folder";
  // The limit of 3 MiB holds exactly three of the 1 MiB blocks. Prefetch returns how many blocks
  // it newly stored, so the ten IDs give 3, and a second call gives 0, as three are cached and the
  // others find no room.
  ASSERT_TRUE(p->CacheIn(dir, 3 << 20));
  EXPECT_EQ(p->Prefetch(ids, 0), 0) << "no workers";
  EXPECT_EQ(p->Prefetch(ids, 1), 3);
  EXPECT_EQ(localFiles(dir)->size(), 3u);
  EXPECT_EQ(p->Prefetch(ids, 1), 0) << "cached blocks do not count again";

  // A second reader with its own folder and room for all ten blocks, so that only the stop request
  // can hold it back. The full count afterwards shows that the stopped call left no lasting
  // effect.
  auto q = r.OpenPoint("p1");
  ASSERT_TRUE(q->CacheIn(tmp / "cache2", 100 << 20));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(q->Prefetch(ids, 4, stop.get_token()), 0) << "a fired stop hands nothing out";
  EXPECT_EQ(q->Prefetch(ids, 4), 10);
}

TEST_F(DiskCacheTest, CachedBlocksAreCheckedAndRemovedWhenDone) {
  auto probe = std::make_shared<testing::ProbeBackend>(r.mem);
  auto p = r.OpenPoint("p1", probe);
  ASSERT_TRUE(p->CacheIn(dir, 100 << 20));
  EXPECT_EQ(p->Prefetch(ids, 4), 10);
  // The local disk changes one cached block and cuts another short.
  std::string changed = dir + "/" + ids[0].String(), cut = dir + "/" + ids[1].String();
  Bytes bad = *readLocal(changed);
  bad[100] ^= 1;
  ASSERT_TRUE(writeLocal(changed, bad));
  // The bytes come from the altered block 0, so this file has both the wrong length and the wrong
  // content for block 1.
  ASSERT_TRUE(writeLocal(cut, std::span<const uint8_t>(bad).first(1000)));
  probe->Reset();
  for (int i = 0; i < 10; ++i) {
    auto b = p->ReadBlock(KindData, ids[static_cast<size_t>(i)]);
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, blocks[static_cast<size_t>(i)]) << "block " << i << ": never the local disk's bytes";
  }
  EXPECT_EQ(probe->Calls("ReadAt", "packs/"), 2) << "only the two bad copies are read again";
  EXPECT_EQ(*readLocal(changed), blocks[0]) << "and cached anew";

  // Another reader on the same folder leaves p's files when it goes.
  auto q = r.OpenPoint("p1");
  // The folder already exists and belongs to p, so q uses it without becoming its owner.
  ASSERT_TRUE(q->CacheIn(dir, 100 << 20));
  q.reset();
  EXPECT_EQ(localFiles(dir)->size(), 10u);
  p.reset();
  EXPECT_FALSE(base::PathExists(dir)) << "the owner removes its disk cache";
}

TEST_F(DiskCacheTest, ConcurrentReadersShareOneFetch) {
  auto probe = std::make_shared<testing::ProbeBackend>(r.mem);
  auto p = r.OpenPoint("p1", probe);
  ASSERT_TRUE(p->CacheIn(dir, 100 << 20));
  probe->Reset();
  // One stream reader is shared by all eight threads, so its ReadAt has to allow concurrent calls.
  auto s = *p->Stream("s");
  std::vector<std::jthread> ts;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      std::mt19937_64 rng(static_cast<uint64_t>(t));
      Bytes buf(4096);
      for (int k = 0; k < 200; ++k) {
        // The bound keeps the whole 4096-byte read inside the 10 MiB, so no read may end early and
        // any error counts as bad.
        int64_t off = static_cast<int64_t>(rng() % ((10 << 20) - 4096));
        auto res = s.ReadAt(buf, off);
        if (!res.status) bad++;
        // The offset is split into a block number and a place in that block. For off = 1,048,570
        // these are 0 and 1,048,570, and from i = 6 on the expected byte comes from block 1, place
        // 0.
        size_t blk = static_cast<size_t>(off >> 20), in = static_cast<size_t>(off & ((1 << 20) - 1));
        for (size_t i = 0; i < buf.size(); ++i) {
          size_t b = blk + (in + i) / (1 << 20), o = (in + i) % (1 << 20);
          if (buf[i] != blocks[b][o]) {
            bad++;
            break;
          }
        }
      }
    });
  }
  // Destroying the jthreads joins them; the counts below are final only after that.
  ts.clear();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(localFiles(dir)->size(), 10u);
  // Ten data blocks fetched once each, beside at most one read of the one
  // block-entry segment per reader.
  EXPECT_GE(probe->Calls("ReadAt", "packs/"), 11);
  EXPECT_LE(probe->Calls("ReadAt", "packs/"), 18);
}

// The whole road: a file written as a stream into a folder repository, read
// back at random offsets and compared by `cmp`; a second backup of the same
// data stores nothing new.
TEST(PointRoundTrip, FileBackedUpAndReadBackWithCmp) {
  // An outside program makes the final comparison, so it doesn't depend on the code under test.
  std::string cmp = base::FindProgram("cmp");
  ASSERT_FALSE(cmp.empty()) << "cmp (diffutils) is needed";
  testutil::TempFolder tmp;
  const size_t size = (9 << 20) + 12345;
  Bytes data = mixedData(size, 11);
  {
    std::ofstream f(tmp / "source.img", std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  auto storage = std::make_shared<Dir>(tmp / "repo");
  auto keys = *DeriveKeys(Bytes(32, 0x77), 1);
  auto ring = std::make_shared<Ring>(keys);

  auto backup = [&](const std::string& point) {
    WriterOptions o;
    o.Point = point;
    o.Device = "dev-1";
    auto w = *NewWriter(storage, keys, o);
    std::string src = *base::ReadFile(tmp / "source.img");
    StreamWriter* s = *w->Stream("d0.p1", static_cast<int64_t>(src.size()));
    for (int64_t i = 0; i < s->Blocks(); ++i) {
      // The shift matches the writer's default block size of 1 MiB. The last of the ten blocks
      // starts at 9,437,184 and has only the remaining 12,345 bytes.
      size_t off = static_cast<size_t>(i) << 20;
      auto plain = AsBytes(std::string_view(src).substr(off, std::min<size_t>(1 << 20, src.size() - off)));
      EXPECT_TRUE(s->PutPrepared(i, plain, {}, true, keys->BlockID(KindData, plain)));
    }
    auto m = w->Commit();
    EXPECT_TRUE(m) << m.error().Message();
    return *m;
  };
  Manifest first = backup("first");
  EXPECT_GT(first.Stats.NewBlocks, 0);
  // Counted between the two backups. The ID depends on the key and the content, not on the point,
  // so the second run finds each block already stored.
  size_t packs = listPacks(*storage)->size();
  Manifest second = backup("second");
  EXPECT_EQ(second.Stats.NewBlocks, 0) << "a second backup of the same data stores no new blocks";
  EXPECT_EQ(second.Stats.NewBytes, 0);
  EXPECT_EQ(listPacks(*storage)->size(), packs) << "even its block-entry segments are the first point's";

  auto index = std::shared_ptr<Index>(*LoadIndexLean(*storage));
  auto p = *OpenPoint(storage, ring, index, "dev-1", "second");
  auto s = *p->Stream("d0.p1");
  // Read in random pieces at random offsets into a copy, then compare it whole.
  Bytes copy(size, 0);
  std::mt19937_64 rng(5);
  std::vector<std::pair<int64_t, size_t>> pieces;
  // The pieces follow one another without gap or overlap up to `size`. Shuffling them afterwards
  // changes only the order, so the copy is complete once each has been read.
  for (size_t off = 0; off < size;) {
    size_t n = std::min<size_t>(size - off, 1 + rng() % 300000);
    pieces.emplace_back(static_cast<int64_t>(off), n);
    off += n;
  }
  std::shuffle(pieces.begin(), pieces.end(), rng);
  for (const auto& [off, n] : pieces) {
    auto res = s.ReadAt(std::span<uint8_t>(copy).subspan(static_cast<size_t>(off), n), off);
    ASSERT_TRUE(res.status) << off << ": " << res.status.error().Message();
    ASSERT_EQ(res.n, n);
  }
  {
    std::ofstream f(tmp / "restored.img", std::ios::binary);
    f.write(reinterpret_cast<const char*>(copy.data()), static_cast<std::streamsize>(copy.size()));
  }
  auto r = base::RunProcess({cmp, tmp / "source.img", tmp / "restored.img"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 0) << r->out;
}

// The chain the plugin builds: a folder, the "image/" prefix and the local
// cache. A local copy gone bad must not make the stored index look broken
// (prune removes broken index objects).
TEST(PointRoundTrip, ThroughPrefixAndLocalCache) {
  testutil::TempFolder tmp;
  auto folder = std::make_shared<Dir>(tmp / "target");
  // Each call builds a new chain over the same folder and the same cache path, so the second chain
  // can only know what the files on disk tell it.
  auto chain = [&] { return std::make_shared<CachedBackend>(std::make_shared<PrefixBackend>(folder, "image/"), tmp / "cache"); };
  auto keys = *DeriveKeys(Bytes(32, 0x31), 1);
  Bytes data = mixedData((3 << 20) + 77, 3);
  {
    WriterOptions o;
    o.Point = "p1";
    o.Device = "dev-1";
    o.PackSize = 1 << 20;  // several packs and index objects
    o.IndexEvery = 2;
    auto w = *NewWriter(chain(), keys, o);
    StreamWriter* s = *w->Stream("s", static_cast<int64_t>(data.size()));
    for (int64_t i = 0; i < s->Blocks(); ++i) {
      auto plain = std::span<const uint8_t>(data).subspan(static_cast<size_t>(i) << 20,
                                                          std::min<size_t>(1 << 20, data.size() - (i << 20)));
      ASSERT_TRUE(s->PutPrepared(i, plain, {}, true, keys->BlockID(KindData, plain)));
    }
    ASSERT_TRUE(w->Commit());
  }
  EXPECT_TRUE(base::PathExists(tmp / "target/image/conf")) << "everything lies under the prefix";
  auto copies = *localFiles(tmp / "cache/index");
  ASSERT_GE(copies.size(), 1u) << "index objects were kept locally as they were written";
  for (const auto& c : copies) {
    Bytes b = *readLocal(tmp / ("cache/index/" + c));
    // One flipped bit leaves the length right, so the copy can't be recognised as bad by its size.
    b[b.size() / 2] ^= 0x10;
    ASSERT_TRUE(writeLocal(tmp / ("cache/index/" + c), b));
  }
  auto b = chain();
  auto index = std::shared_ptr<Index>(*LoadIndexLean(*b));
  EXPECT_TRUE(index->Broken.empty()) << "the stored index objects are whole";
  auto p = *OpenPoint(b, std::make_shared<Ring>(keys), index, "dev-1", "p1");
  auto sr = *p->Stream("s");
  Bytes back(data.size());
  // A single read covers the whole stream of four blocks, the last of only 77 bytes.
  auto res = sr.ReadAt(back, 0);
  ASSERT_TRUE(res.status) << res.status.error().Message();
  EXPECT_EQ(back, data);
}

}  // namespace
}  // namespace quorvane::imagerepo
