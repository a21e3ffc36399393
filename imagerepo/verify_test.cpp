#include "imagerepo/verify.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "imagerepo/codec.h"
#include "imagerepo/crypto.h"
#include "imagerepo/dir.h"
#include "imagerepo/fault_backend_test.h"
#include "imagerepo/manifest.h"
#include "imagerepo/refs.h"
#include "imagerepo/repo_fixture_test.h"
#include "internal/base/file.h"
#include "internal/base/process.h"

namespace quorvane::imagerepo {
namespace {

using testing::FaultBackend;
using testing::FlipByte;
using testing::Repo;
using namespace std::chrono_literals;

constexpr int64_t kBS = 4096;

// The first byte tells the blocks apart whatever the random data holds, and with a nonzero `v` the
// block cannot equal the zero block.
Bytes block(uint8_t v, uint64_t seed) {
  Bytes b = testutil::Random(kBS, seed);
  b[0] = v;
  return b;
}

// A point of six 4 KiB blocks A B A C (zero) D and one file catalog:
// distinct blocks are A, B, C, D, the stream's segment and the catalog.
struct Sample {
  // Must stay ahead of `b`: members are initialised in declaration order, and the constructor
  // takes `r.mem` as the default for `b`.
  Repo r;
  std::shared_ptr<Backend> b;
  Manifest m;
  std::vector<ID> data;  // A B C D
  ID catalog;

  explicit Sample(std::shared_ptr<Backend> backend = nullptr) : b(backend ? backend : r.mem) {
    auto o = r.Options("p1");
    // One Put fills exactly one block, so the six puts below cover the stream's 6 * kBS bytes.
    o.BlockSize = kBS;
    auto w = r.NewWriter(o, b);
    auto s = *w->Stream("d0.p1", 6 * kBS);
    Bytes A = block(1, 1), B = block(2, 2), C = block(3, 3), D = block(4, 4), Z(kBS, 0);
    // A is put at 0 and 2 but has one ID, and the zero block adds none to check. Six positions
    // thus give four data blocks; with the segment and the catalog a full check counts 6.
    for (auto [i, bytes] : std::vector<std::pair<int, Bytes*>>{{0, &A}, {1, &B}, {2, &A}, {3, &C}, {4, &Z}, {5, &D}}) {
      r.Put(*s, i, *bytes);
    }
    // No stream entry names this block. A check reaches it only through the reference list, so
    // tests that lose the list count one block fewer.
    auto cat = w->PutMeta(testutil::Compressible(10000, 9));
    // EXPECT rather than ASSERT, because the fatal form returns from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(cat.status);
    catalog = cat.id;
    m = *w->Commit();
    // IDs come from the repository's keys and the block kind, in the order A B C D, so data[1] is
    // B.
    for (Bytes* x : {&A, &B, &C, &D}) data.push_back(r.keys->BlockID(KindData, *x));
  }

  // Loaded from `b` at every call, so bad marks and index objects added since are seen. Replacing
  // `b` redirects this as well as verify().
  std::shared_ptr<Index> index() { return std::shared_ptr<Index>(*LoadIndexLean(*b)); }
  Result<VerifyResult> verify(VerifyOptions o = {}, std::shared_ptr<Index> idx = nullptr) {
    return VerifyPointWith(b, r.ring, idx ? idx : index(), "p1", "dev-1", std::move(o));
  }
  ID segment() const { return *ParseID(m.Streams[0].Segments[0].ID); }
  // For located blocks only, as the lookup's result is dereferenced unchecked. The location is
  // returned by value because the index loaded here is gone after the statement.
  Loc where(const ID& id) { return *index()->Lookup(id); }
};

std::set<ID> asSet(const std::vector<ID>& v) { return {v.begin(), v.end()}; }

TEST(VerifyPoint, IntactPointChecksEveryDistinctBlockOnce) {
  // 0 takes the default of 4 workers, and 8 is cut down to the number of planned runs. The result
  // must not depend on either.
  for (int workers : {0, 1, 8}) {
    Sample s;
    VerifyOptions o;
    o.Workers = workers;
    auto v = s.verify(o);
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_TRUE(v->OK()) << "workers " << workers;
    EXPECT_EQ(v->Blocks, 6) << "four data blocks, the segment and the catalog";
    // A lower bound: 4 * 4096 + 10000 = 26384 bytes are known, and the segment's plain length
    // comes on top.
    EXPECT_GE(v->Bytes, 4 * kBS + 10000);
    EXPECT_EQ(base::JsonLine(ToJson(*v)),
              R"({"blocks":6,"bytes":)" + std::to_string(v->Bytes) + R"(,"refsMismatch":false})");
  }
}

TEST(VerifyResultJson, ReadsBack) {
  VerifyResult r;
  r.Blocks = 3;
  r.Bytes = 12;
  r.RefsMismatch = true;
  auto j = base::ParseJson(base::JsonLine(ToJson(r)));
  ASSERT_TRUE(j);
  VerifyResult back;
  ASSERT_TRUE(base::DecodeValue(*j, back));
  EXPECT_EQ(back.Blocks, 3);
  EXPECT_EQ(back.Bytes, 12);
  EXPECT_TRUE(back.RefsMismatch);
}

TEST(VerifyPoint, UnknownPointKeepsItsError) {
  Sample s;
  // Opening the point fails before any block is planned. The configuration can still be read, so
  // the error is not turned into ErrGone.
  auto v = VerifyPointWith(s.b, s.r.ring, s.index(), "nope", "dev-1", {});
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().IsExactly(ErrPointNotFound));
}

// A listing made before is what the check opens the point from: the same
// result as listing afresh, and a listing without the point does not find it.
TEST(VerifyPoint, OpensThePointFromAListingMadeBefore) {
  Sample s;
  auto listed = ListPoints(*s.b);
  ASSERT_TRUE(listed) << listed.error().Message();
  VerifyOptions o;
  // Only a pointer is kept, so `listed` has to outlive the check.
  o.Listed = &*listed;
  auto v = s.verify(o);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_TRUE(v->OK());
  EXPECT_EQ(v->Blocks, 6);

  // Empty but not null: null would make the check list the manifests itself and find the point.
  const std::vector<PointFile> none;
  o.Listed = &none;
  auto missing = s.verify(o);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsExactly(ErrPointNotFound));
}

TEST(VerifyPoint, DamagedByteMakesOnlyThatBlockBad) {
  Sample s;
  const ID victim = s.data[1];
  Loc l = s.where(victim);
  // The run's read still succeeds and only this slice fails to open. The block is then read alone,
  // which proves the damage, while its neighbours are counted from the run's buffer.
  FlipByte(*s.r.mem, packNameOf(l.Pack), l.Offset + 100);
  auto v = s.verify();
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->Bad, std::vector<ID>{victim});
  EXPECT_TRUE(v->Missing.empty());
  EXPECT_EQ(v->Blocks, 5) << "the rest of the run still counts";
  EXPECT_FALSE(v->OK());
}

TEST(VerifyPoint, RemovedPackIsMissingUnlessAnotherCopyExists) {
  Sample s;
  Loc l = s.where(s.data[0]);
  // Saved before the removal, to be stored again under another name below.
  Bytes pack = *s.r.mem->ReadFile(packNameOf(l.Pack));
  ASSERT_TRUE(s.r.mem->Remove(packNameOf(l.Pack)));
  auto v = s.verify();
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_TRUE(v->Bad.empty()) << "a missing pack proves no block damaged";
  EXPECT_EQ(v->Missing.size(), 6u) << "every block lay in that one pack";

  // The same blocks in a second pack under another name: all found there.
  std::string copy = newName();
  ASSERT_TRUE(s.r.mem->Create(packNameOf(copy), pack));
  auto full = *LoadIndex(*s.r.mem);
  PackInfo again = full->Packs.at(l.Pack);
  // The bytes are the same, so the old entries' offsets and lengths hold for the copy; only the
  // name changes.
  again.Name = copy;
  auto obj = *encodeIndex(std::span<const PackInfo>(&again, 1));
  ASSERT_TRUE(s.r.mem->Create("index/" + newName(), obj));
  // The index still lists the removed pack too. If the lookup gives that location, the run's read
  // fails and each block is read alone through the index, which finds the copy.
  auto v2 = s.verify();
  ASSERT_TRUE(v2) << v2.error().Message();
  EXPECT_TRUE(v2->OK());
  EXPECT_EQ(v2->Blocks, 6);
}

TEST(VerifyPoint, BlockListedBadIsMissing) {
  Sample s;
  auto idx = s.index();
  std::vector<ID> ids{s.data[2]};
  // The stored bytes stay intact; the mark alone takes the block out of the freshly loaded index.
  ASSERT_TRUE(MarkBad(*s.b, *idx, ids));
  auto v = s.verify();
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->Missing, ids) << "the index no longer locates its only copy";
  EXPECT_TRUE(v->Bad.empty());
}

TEST(VerifyPoint, WrongRefsDigestIsAMismatchButEveryBlockIsChecked) {
  Sample s;
  Manifest m = s.m;
  // Long enough for a SHA-256 in hex, but not the list's digest. checkRefs gives up before
  // parsing, so there is no ID set to reach the catalog by.
  m.RefsSHA256 = std::string(64, '0');
  auto objects = *s.r.mem->List("points");
  ASSERT_EQ(objects.size(), 1u);
  ASSERT_TRUE(s.r.mem->Remove(objects[0].Name));
  // Sealed with the repository's own keys, so the point still opens and only the reference check
  // can object.
  ASSERT_TRUE(s.r.mem->Create(objects[0].Name, *sealManifest(*s.r.keys, m)));
  auto v = s.verify();
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_TRUE(v->RefsMismatch);
  EXPECT_TRUE(v->Bad.empty() && v->Missing.empty());
  EXPECT_EQ(v->Blocks, 5) << "without the list the catalog is not reached";

  // A reference list signed by another key is not the device's.
  Sample t;
  auto other = *DeriveKeys(Bytes(32, 0x11), 1);
  auto refsObj = "refs/" + t.m.RefsName;
  Refs r;
  ASSERT_TRUE(parseRefs(*t.r.mem->ReadFile(refsObj), nullptr, r));
  Bytes forged = *signRefs(*other, r);
  ASSERT_TRUE(t.r.mem->Remove(refsObj));
  ASSERT_TRUE(t.r.mem->Create(refsObj, forged));
  Manifest m2 = t.m;
  // The manifest has to name the new list's digest. Otherwise the digest comparison would reject
  // it first and the signature would not be tested.
  m2.RefsSHA256 = base::HexEncode(Sha256(forged));
  auto objects2 = *t.r.mem->List("points");
  ASSERT_TRUE(t.r.mem->Remove(objects2[0].Name));
  ASSERT_TRUE(t.r.mem->Create(objects2[0].Name, *sealManifest(*t.r.keys, m2)));
  auto v2 = t.verify();
  ASSERT_TRUE(v2);
  EXPECT_TRUE(v2->RefsMismatch);
}

TEST(VerifyPoint, MissingSegmentIDObjectIsAMismatch) {
  Sample s;
  Refs r;
  ASSERT_TRUE(parseRefs(*s.r.mem->ReadFile("refs/" + s.m.RefsName), nullptr, r));
  ASSERT_FALSE(r.SegIDs.empty());
  // checkRefs keeps the IDs it read before the failure and sets the mismatch. Blocks reached
  // through the streams are checked regardless, hence no bad or missing ones.
  ASSERT_TRUE(s.r.mem->Remove(segIDsPath(r.SegIDs[0])));
  auto v = s.verify();
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_TRUE(v->RefsMismatch);
  EXPECT_TRUE(v->Bad.empty() && v->Missing.empty());
}

// When a stream's segment cannot be opened, the data blocks it lists are
// reached only through the reference list. They are data blocks where the
// index places them, and intact: only the segment itself is bad.
TEST(VerifyPoint, UnreadableSegmentLeavesItsDataBlocksGood) {
  Sample s;
  Loc l = s.where(s.segment());
  // The check opens blocks known only from the reference list as the kind the index holds, so the
  // test depends on the index recording kinds.
  ASSERT_EQ(l.Kind, KindMeta);
  FlipByte(*s.r.mem, packNameOf(l.Pack), l.Offset + 40);
  auto v = s.verify();
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->Bad, std::vector<ID>{s.segment()});
  EXPECT_TRUE(v->Missing.empty());
  EXPECT_EQ(v->Blocks, 5) << "A, B, C, D and the catalog open as what they are";
  EXPECT_FALSE(v->RefsMismatch);
}

TEST(VerifyPoint, PassingStorageErrorsAreRetriedNeverFiledBad) {
  // Written to memory, then read through faults.
  Sample s;
  // Only the check goes through the faults; s.index() reads the memory backend directly.
  auto fb = std::make_shared<FaultBackend>(s.r.mem);
  // Atomic because several workers may call the hook at once.
  std::atomic<int> failures{0};
  fb->Before([&](std::string_view op, std::string_view name) -> std::optional<base::Error> {
    // fetch_add returns the count before adding, so 0 and 1 fail and the third read passes. Even
    // if both failures hit the same block's lone reads, its third and last try succeeds.
    if (op == "ReadAt" && name.starts_with("packs/") && failures.fetch_add(1) < 2) {
      return base::Error::New("test: connection reset");
    }
    return std::nullopt;
  });
  auto v = VerifyPointWith(fb, s.r.ring, s.index(), "p1", "dev-1", {});
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_TRUE(v->OK()) << "two dropped reads are read again";
  EXPECT_EQ(v->Blocks, 6);

  // A storage that keeps failing while its configuration is still there:
  // the check fails; no block is reported bad.
  fb->Before([&](std::string_view op, std::string_view name) -> std::optional<base::Error> {
    // Limited to packs, so the configuration stays readable and the persisting error is reported
    // instead of ErrGone.
    if (op == "ReadAt" && name.starts_with("packs/")) return base::Error::New("test: connection reset");
    return std::nullopt;
  });
  auto failed = VerifyPointWith(fb, s.r.ring, s.index(), "p1", "dev-1", {});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find("test: connection reset"), std::string::npos) << failed.error().Message();
  EXPECT_FALSE(failed.error().Is(ErrGone));
  EXPECT_EQ(s.r.mem->List("bad")->size(), 0u);
}

// A block sealed under a key version the ring lacks is not proven damaged:
// the check fails rather than report it bad.
TEST(VerifyPoint, UnknownKeyVersionFailsTheCheck) {
  Sample s;
  Loc l = s.where(s.data[2]);
  // openSlice takes the key version from the four bytes at 2 to 5 of the sealed block, big-endian.
  // Byte 5 is the lowest, so this names a version the ring has no keys for.
  testing::Rewrite(*s.r.mem, packNameOf(l.Pack), [&](Bytes& b) { b.at(l.Offset + 5) = 7; });
  auto v = s.verify();
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().Is(ErrKeyVersion)) << v.error().Message();
  EXPECT_NE(v.error().Message().find(s.data[2].String()), std::string::npos) << "the message names the block";
}

// Blocks of a codec this build lacks authenticate: sound bytes another
// build may read, so the check fails and files nothing bad.
TEST(VerifyPoint, UnknownCodecFailsTheCheck) {
  // Codec 3 must be registered and the default while the Sample writes, and unregistered before
  // the check reads. The default is put back first; both settings outlive the test, and later ones
  // would otherwise write with codec 3.
  registerCodec(3, codecFor(kCodecZstd));
  setDefaultCodec(3);
  Sample s;
  setDefaultCodec(kCodecZstd);
  registerCodec(3, nullptr);
  auto v = s.verify();
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().Is(ErrUnknownCodec)) << v.error().Message();
  EXPECT_EQ(s.r.mem->List("bad")->size(), 0u);
}

TEST(VerifyPoint, CancelledCheckStops) {
  // The stop comes while the check runs: at its first read of a pack.
  struct StopAtFirstPackRead : ForwardingBackend {
    using ForwardingBackend::ForwardingBackend;
    std::stop_source stop;
    Status ReadAt(std::string_view n, std::span<uint8_t> b, int64_t o) override {
      // Later calls change nothing once the stop is requested. The read itself goes through, so
      // the check ends because of the stop and not a storage error.
      if (n.starts_with("packs/")) stop.request_stop();
      return next_->ReadAt(n, b, o);
    }
  };
  Sample s;
  auto stopper = std::make_shared<StopAtFirstPackRead>(s.b);
  // verify() uses `s.b`, so the check now runs through the wrapper.
  s.b = stopper;
  VerifyOptions o;
  o.Workers = 1;
  o.Stop = stopper->stop.get_token();
  auto v = s.verify(o);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "repo: cancelled");
}

// --- on a local folder, damaged the way disks damage files ---

struct OnDisk {
  // Declaration order matters: `dir` needs the folder's path and `s` needs `dir`. Destruction runs
  // backwards, so the folder outlives both.
  testutil::TempFolder folder;
  std::shared_ptr<Dir> dir = std::make_shared<Dir>(folder.path);
  Sample s{dir};

  std::string file(const Loc& l) { return folder / packNameOf(l.Pack); }
};

// A failed ASSERT only leaves this helper; the calling test goes on. `argv` must hold at least the
// program's name.
void run(const std::vector<std::string>& argv) {
  std::string prog = base::FindProgram(argv[0]);
  ASSERT_FALSE(prog.empty()) << argv[0] << " is missing: install coreutils";
  std::vector<std::string> a = argv;
  a[0] = prog;
  auto r = base::RunProcess(a);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->exitCode, 0) << r->err;
}

TEST(VerifyOnDisk, FlippedByteInAPackIsThatBlockBad) {
  OnDisk d;
  const ID victim = d.s.data[3];
  Loc l = d.s.where(victim);
  const std::string path = d.file(l);
  // One byte in the middle of the block's ciphertext, overwritten in place.
  auto bytes = *base::ReadFile(path);
  const size_t at = l.Offset + l.Length / 2;
  // XOR with 0xff changes every bit, so the new byte differs whatever was there.
  const char flipped = static_cast<char>(bytes[at] ^ 0xff);
  std::string one(1, flipped);
  // The byte is fed through standard input. bs=1 makes `seek` count bytes, and without
  // conv=notrunc dd would cut the pack off after the written byte and lose the blocks behind it.
  auto r = base::RunProcess({base::FindProgram("dd"), "of=" + path, "bs=1", "seek=" + std::to_string(at),
                             "count=1", "conv=notrunc", "status=none"},
                            one);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->exitCode, 0) << r->err;

  auto idx = d.s.index();
  auto v = VerifyPointWith(d.dir, d.s.r.ring, idx, "p1", "dev-1", {});
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->Bad, std::vector<ID>{victim});
  EXPECT_EQ(v->Blocks, 5);

  // Recorded as bad, the next check finds no usable copy of it.
  ASSERT_TRUE(MarkBad(*d.dir, *idx, v->Bad));
  auto again = d.s.verify();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Missing, std::vector<ID>{victim});
  EXPECT_TRUE(again->Bad.empty());
}

TEST(VerifyOnDisk, TruncatedPackIsMissing) {
  OnDisk d;
  Loc l = d.s.where(d.s.data[0]);
  // 100 bytes cannot hold even one 4 KiB block of random data. Reads beyond the end prove nothing
  // about the bytes, so the blocks count as missing.
  run({"truncate", "-s", "100", d.file(l)});
  auto v = d.s.verify();
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_TRUE(v->Bad.empty()) << "a short pack proves no block damaged";
  // Counted as a set, so a block reported twice would not hide another one left out.
  EXPECT_EQ(asSet(v->Missing).size(), 6u);
}

TEST(VerifyOnDisk, RepositoryRemovedDuringTheCheckIsGone) {
  testutil::TempFolder folder;
  auto dir = std::make_shared<Dir>(folder.path);
  auto fb = std::make_shared<FaultBackend>(dir);
  Sample s(fb);
  auto idx = s.index();
  std::atomic<bool> removed{false};
  fb->Before([&](std::string_view op, std::string_view name) -> std::optional<base::Error> {
    // exchange lets one read alone remove the folder, even with several workers. That read then
    // continues into the missing folder, and the first block that is not good makes the check test
    // whether the repository is gone.
    if (op == "ReadAt" && name.starts_with("packs/") && !removed.exchange(true)) {
      EXPECT_TRUE(base::RemoveAll(folder.path));
    }
    return std::nullopt;
  });
  auto v = VerifyPointWith(fb, s.r.ring, idx, "p1", "dev-1", {});
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().IsExactly(ErrGone)) << v.error().Message();
}

// --- planning reads ---

struct Planned {
  Index idx;
  std::vector<BlockTodo> todo;
  ID next(uint8_t n) {
    ID id;
    id.b[0] = n;
    id.b[1] = static_cast<uint8_t>(todo.size());
    return id;
  }
  // Blocks of `len` bytes in pack `pack` at the given offsets.
  void pack(const std::string& pack, std::vector<uint32_t> offsets, uint32_t len) {
    PackInfo p;
    p.Name = pack;
    p.Size = 1 << 30;
    for (uint32_t off : offsets) {
      ID id = next(1);
      p.Entries.push_back(PackEntry{id, KindData, off, len});
      todo.push_back(BlockTodo{KindData, id, {}});
    }
    idx.add(p);
  }
};

TEST(VerifyPlan, RunsJoinNeighboursWithinLimits) {
  const std::string a(32, 'a'), b(32, 'b');
  // The first block covers 4 to 4134. A next block at 4134 + 262144 leaves a gap of exactly
  // kRunGap and still joins; 300 KiB is too far. A block at offset 100 gives a gap of 100 - 4134 =
  // -4034, and overlapping blocks are not joined.
  struct Case {
    const char* what;
    std::vector<uint32_t> offsets;
    uint32_t len;
    std::vector<size_t> runBlocks;
  } cases[] = {
      {"gap of 300 KiB", {4, 4 + 4130 + 300 * 1024}, 4130, {1, 1}},
      {"gap of 256 KiB", {4, 4 + 4130 + 256 * 1024}, 4130, {2}},
      {"overlapping", {4, 100}, 4130, {1, 1}},
  };
  for (const auto& c : cases) {
    Planned p;
    p.pack(a, c.offsets, c.len);
    auto runs = planRuns(p.idx, p.todo);
    std::vector<size_t> got;
    for (const auto& r : runs) got.push_back(r.blocks.size());
    EXPECT_EQ(got, c.runBlocks) << c.what;
  }

  // 20 MiB of 1 MiB blocks back to back: runs of at most 8 MiB.
  Planned p;
  std::vector<uint32_t> offs;
  // The extra 34 bytes matter: eight blocks take 8 * 1048610 = 8388880 bytes, 272 over kRunMax, so
  // a run ends after seven. At exactly 1 MiB eight would fit.
  const uint32_t len = (1 << 20) + 34;
  for (uint32_t i = 0; i < 20; ++i) offs.push_back(4 + i * len);
  p.pack(b, offs, len);
  // And two blocks the index does not know, and one of another pack.
  p.todo.push_back(BlockTodo{KindMeta, p.next(9), {}});
  // Blocks without a pack are not joined, so these two make two runs of their own.
  p.todo.push_back(BlockTodo{KindMeta, p.next(9), {}});
  // Added last but sorted ahead of pack b, since runs follow the pack name and not the order of
  // adding.
  p.pack(a, {4}, 5000);
  auto runs = planRuns(p.idx, p.todo);
  ASSERT_GE(runs.size(), 2u);
  EXPECT_TRUE(runs[0].pack.empty() && runs[1].pack.empty()) << "unlocated blocks come first";
  int64_t covered = 0;
  size_t at = 0;
  for (const auto& r : runs) {
    EXPECT_LE(r.length, kRunMax);
    EXPECT_EQ(r.blocks.data(), p.todo.data() + at) << "runs cover the list in order";
    at += r.blocks.size();
    if (r.pack == b) {
      covered += static_cast<int64_t>(r.blocks.size());
      EXPECT_EQ(r.offset, r.blocks.front().loc.Offset);
      // A run reaches from its first block's offset to its last block's end, gaps included. The
      // sum is widened to 64 bits so that it cannot wrap.
      EXPECT_EQ(r.length, int64_t{r.blocks.back().loc.Offset} + r.blocks.back().loc.Length - r.offset);
    }
  }
  EXPECT_EQ(at, p.todo.size());
  EXPECT_EQ(covered, 20);
  EXPECT_EQ(runs.size(), 2u + 3u + 1u) << "7 + 7 + 6 blocks of pack b, one of pack a";
}

}  // namespace
}  // namespace quorvane::imagerepo
