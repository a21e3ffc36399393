/*
 * Runs the backup writer against an in-memory repository and checks what it leaves there, whether
 * it commits, is refused, fails or is aborted. The usual path is a fresh repository, a writer, a
 * stream and its blocks in rising order, then a commit or an abort, after which the objects are
 * counted, decoded or read back through an opened point. Outside events are played by changing the
 * fixture: its time is moved by hand, a hook refuses chosen creates, and locks or prune traces are
 * planted straight into the storage. Tests of packs in flight put a gate between writer and
 * storage; since puts and aborts can wait for a held pack, another thread must open that gate.
 */
#include "imagerepo/writer.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <set>

#include "imagerepo/bigendian.h"
#include "imagerepo/crypto.h"
#include "imagerepo/refs.h"
#include "imagerepo/repo_fixture_test.h"
#include "imagerepo/wrappers.h"

namespace quorvane::imagerepo {
namespace {

using testing::Repo;
using namespace std::chrono_literals;

// The value decides the block's identity: equal values give blocks that are de-duplicated,
// different ones give new blocks. Zero would make an all-zero block, which gets no ID and reaches
// no pack, so callers that need stored blocks start from 1.
Bytes filled(size_t n, uint8_t v) { return Bytes(n, v); }

// Each case spoils one field of options that are otherwise valid, so the message can only come
// from that field.
TEST(WriterOptionsCheck, RefusesBadOptions) {
  struct Case {
    const char* what;
    void (*change)(WriterOptions&);
    // Null means that the writer must accept the change.
    const char* err;
  } cases[] = {
      {"point with a dot", [](WriterOptions& o) { o.Point = "a.b"; }, "repo: invalid point a.b"},
      {"no device", [](WriterOptions& o) { o.Device.clear(); }, "repo: no device given"},
      {"block size not a multiple of 256", [](WriterOptions& o) { o.BlockSize = 257; }, "repo: invalid block size"},
      {"block size over 16 MiB", [](WriterOptions& o) { o.BlockSize = (16 << 20) + 256; },
       "repo: invalid block size"},
      {"negative block size", [](WriterOptions& o) { o.BlockSize = -256; }, "repo: invalid block size"},
      {"negative pack size", [](WriterOptions& o) { o.PackSize = -1; }, "repo: invalid writer option PackSize"},
      {"negative lock refresh", [](WriterOptions& o) { o.LockRefresh = -1s; },
       "repo: invalid writer option LockRefresh"},
      {"negative staleness", [](WriterOptions& o) { o.Stale = -1s; }, "repo: invalid writer option Stale"},
      {"zero block size", [](WriterOptions& o) { o.BlockSize = 0; }, nullptr},
  };
  // A fresh repository per case keeps the lock count below free of other writers' locks.
  for (const auto& c : cases) {
    Repo r;
    auto o = r.Options("p1");
    c.change(o);
    auto w = NewWriter(r.mem, r.keys, o);
    if (!c.err) {
      EXPECT_TRUE(w) << c.what << ": zero takes the default";
      continue;
    }
    ASSERT_FALSE(w) << c.what;
    EXPECT_EQ(w.error().Message(), c.err) << c.what;
    // The options have to be checked before the lock is taken. A lock left by a refused writer
    // would stand in the way of a later prune.
    EXPECT_EQ(r.Count("locks"), 0u) << c.what << ": nothing taken";
  }
  Repo r;
  auto o = r.Options("p1");
  // The two ends of the accepted range: 256 is the smallest positive multiple of 256, and 16 << 20
  // is 16,777,216 bytes. Each writer is a temporary whose destructor aborts the backup, so the
  // second one can take the same point name.
  o.BlockSize = 256;
  EXPECT_TRUE(NewWriter(r.mem, r.keys, o));
  o.BlockSize = 16 << 20;
  EXPECT_TRUE(NewWriter(r.mem, r.keys, o));
}

// The steps build on each other: the first writer ties the repository to its device, and the
// aborts clear the locks before the exclusive one is requested.
TEST(WriterSetup, ConfiguresLocksAndRefusesOtherDevices) {
  Repo r;
  auto w = r.NewWriter(r.Options("p1"));
  // Opening a writer on an empty repository already writes the configuration object; no commit is
  // needed for that.
  EXPECT_EQ(r.Count("conf"), 1u);
  auto hs = *holders(*r.mem, "locks");
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs.begin()->second.content.kind, "shared");
  EXPECT_EQ(hs.begin()->second.content.purpose, "backup p1");
  auto second = r.NewWriter(r.Options("p2"));
  EXPECT_EQ(r.Count("locks"), 2u) << "two backups share the repository";
  w->Abort();
  second->Abort();
  EXPECT_EQ(r.Count("locks"), 0u);

  auto o = r.Options("p3");
  // Only the device and the point name differ from the options accepted before, and a new point
  // name is no obstacle, as p2 showed.
  o.Device = "dev-2";
  auto other = NewWriter(r.mem, r.keys, o);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(ErrOtherDevice));

  // Can be had without waiting because both shared locks are gone, which the count above has
  // checked.
  auto prune = *AcquireLock(r.mem, "exclusive", "prune", 0s);
  auto locked = NewWriter(r.mem, r.keys, r.Options("p4"));
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().IsExactly(ErrLocked));
}

TEST(WriterStreams, NamesSizesAndBlockCounts) {
  Repo r;
  auto w = r.NewWriter(r.Options("p1"));
  // The count is the size divided by the block size of 1 MiB, rounded up: 1 byte needs one block,
  // 0 bytes none, and 1,572,864 bytes two.
  EXPECT_EQ((*w->Stream("one", 1))->Blocks(), 1);
  EXPECT_EQ((*w->Stream("empty", 0))->Blocks(), 0);
  EXPECT_EQ((*w->Stream("big", (3 << 20) / 2))->Blocks(), 2);
  // The name alone decides: the other size does not make it a different stream.
  EXPECT_EQ(w->Stream("one", 5).error().Message(), "repo: stream one exists");
  EXPECT_EQ(w->Stream("", 5).error().Message(), "repo: invalid stream");
  EXPECT_EQ(w->Stream("neg", -1).error().Message(), "repo: invalid stream");

  StreamWriter* big = *w->Stream("big2", (3 << 20) / 2);
  Bytes full = filled(1 << 20, 1);
  r.Put(*big, 0, full);
  // A full-sized block offered as the short last one. Its ID is correct for its bytes, so the
  // refusal can only be about the length.
  Bytes wrong = filled(1 << 20, 2);
  ID id = r.keys->BlockID(KindData, wrong);
  EXPECT_EQ(big->PutPrepared(1, wrong, {}, true, id).error().Message(), "repo: block has the wrong size")
      << "the last block of 1.5 MiB is 524,288 bytes";
  Bytes tail = filled(524288, 3);
  // The refused call did not use up index 1, so the right tail can still be put there.
  r.Put(*big, 1, tail);

  // Streams one and big never got a block. The commit accepts that, since blocks not put are
  // recorded as gaps.
  auto m = *w->Commit();
  // One, empty, big and big2, in order of creation; the three refused calls left no stream behind.
  ASSERT_EQ(m.Streams.size(), 4u);
  EXPECT_EQ(m.Streams[0].Name, "one");
  EXPECT_EQ(m.Streams[1].Name, "empty");
  EXPECT_TRUE(m.Streams[1].Segments.empty());
  // An empty stream is written with null for its segments, not with an empty list, so readers of
  // the manifest must accept null.
  EXPECT_NE(manifestJSON(m).find(R"("name":"empty","size":0,"blockSize":1048576,"segments":null)"),
            std::string::npos)
      << manifestJSON(m);
  EXPECT_EQ(w->Stream("late", 1).error().Message(), "repo: the backup is finished");
}

TEST(WriterBlocks, OrderGapsAndZeros) {
  Repo r;
  auto o = r.Options("p1");
  o.BlockSize = 4096;
  auto w = r.NewWriter(o);
  StreamWriter* s = *w->Stream("s", 10 * 4096);
  Bytes a = filled(4096, 7);
  r.Put(*s, 0, a);
  // Going from 0 to 5 is allowed and leaves blocks 1 to 4 as gaps; the next index may then be 6 or
  // higher.
  r.Put(*s, 5, a);
  ID id = r.keys->BlockID(KindData, a);
  const std::string order = "repo: blocks must come in increasing order within the stream";
  EXPECT_EQ(s->PutPrepared(3, a, {}, true, id).error().Message(), order);
  // The stream has blocks 0 to 9, so 10 is past its end. This gets the same message as going
  // backwards.
  EXPECT_EQ(s->PutPrepared(10, a, {}, true, id).error().Message(), order);
  Bytes zeros(4096, 0);
  // The empty ID does no harm here, because the ID of an all-zero block is not used.
  ASSERT_TRUE(s->PutPrepared(6, zeros, {}, true, ID{}));
  Bytes one(4096, 0);
  // Only the very last byte is set, so a zero check that stopped early would lose this block's
  // data.
  one[4095] = 1;
  r.Put(*s, 7, one);
  Bytes mask(32, 0xff);
  // The mask's length is checked before the block is taken: index 8 is still free for the next
  // call.
  EXPECT_EQ(s->PutPrepared(8, a, {}, true, id, std::span<const uint8_t>(mask).first(31)).error().Message(),
            "repo: a mask has 32 bytes");
  ASSERT_TRUE(s->PutPrepared(8, a, {}, true, id, mask));

  auto m = *w->Commit();
  // Blocks 0, 5, 6, 7 and 8 were put, which makes five; gaps are not counted. New are the block of
  // sevens and the one ending in 1. NewBytes counts their plain bytes, without sealing overhead
  // and without the block-entry segment, which shares the single pack.
  const Stats& st = m.Stats;
  EXPECT_EQ(st.Blocks, 5);
  EXPECT_EQ(st.ZeroBlocks, 1);
  EXPECT_EQ(st.NewBlocks, 2) << "the repeated block is stored once";
  EXPECT_EQ(st.NewBytes, 2 * 4096);
  EXPECT_EQ(st.Packs, 1);

  auto p = r.OpenPoint("p1");
  auto sr = *p->Stream("s");
  std::vector<BlockEntry> es;
  for (int64_t i = 0; i < sr.Blocks(); ++i) es.push_back(*sr.Entry(i));
  ASSERT_EQ(es.size(), 10u);
  EXPECT_TRUE(es[0].Data && es[5].Data && es[7].Data && es[8].Data);
  EXPECT_EQ(es[0].ID, es[5].ID);
  // Gaps read back as default entries, both between blocks and after the last one put.
  for (int i : {1, 2, 3, 4, 9}) EXPECT_EQ(es[static_cast<size_t>(i)], BlockEntry{}) << "block " << i;
  EXPECT_FALSE(es[6].Data) << "an all-zero block has no ID";
  EXPECT_TRUE(es[6].Allocated);
  ASSERT_TRUE(es[8].Mask);
  EXPECT_EQ((*es[8].Mask)[0], 0xff);
}

// Uses the smallest block size, so that a stream of more than 65,536 blocks is only a little over
// 16 MiB.
TEST(WriterEntrySegments, FullSegmentsCloseAtOnce) {
  Repo r;
  auto o = r.Options("p1");
  o.BlockSize = 256;
  auto w = r.NewWriter(o);
  StreamWriter* s = *w->Stream("s", 256 * (int64_t{65536} + 1));
  Bytes data(256, 9);
  // Jumping straight to index 65,535 makes the writer fill in 65,535 gap entries first; with this
  // block the segment holds 65,536 and is full. It must close within this call, not at the next
  // block or at the commit.
  r.Put(*s, 65535, data);
  EXPECT_EQ(s->Info().Segments.size(), 1u) << "the 65,536th entry closes the first segment";
  EXPECT_EQ(r.Count("segs"), 1u) << "with its segment-ID object";
  auto m = *w->Commit();
  ASSERT_EQ(m.Streams[0].Segments.size(), 2u);
  EXPECT_EQ(m.Streams[0].Segments[0].Count, 65536);
  // Block 65,536 was never put: the commit adds the missing entry, so the segments cover the whole
  // stream.
  EXPECT_EQ(m.Streams[0].Segments[1].Count, 1);
}

TEST(WriterPacks, PackAndIndexCadence) {
  for (int inFlight : {2, 4}) {
    SCOPED_TRACE("packs in flight " + std::to_string(inFlight));
    Repo r;
    auto o = r.Options("p1");
    o.BlockSize = 4096;
    o.PackBlocks = 1;
    o.PacksInFlight = inFlight;
    auto w = r.NewWriter(o);
    // Twenty blocks are just enough for the larger case: with four in flight, 19 go in before the
    // check and one after it.
    StreamWriter* s = *w->Stream("s", 20 * 4096);
    // One pack per block. Packs are stored beside the writer, `inFlight`
    // at most on their way: with two, the 16th is known stored once the
    // 18th goes.
    const int before = 15 + inFlight;
    // Values start at 1 and all differ, so no block is zero or a repeat and each one makes a pack.
    for (int i = 0; i < before; ++i) r.Put(*s, i, filled(4096, static_cast<uint8_t>(i + 1)));
    EXPECT_EQ(r.Count("index"), 0u);
    // With two in flight this is the 18th pack. To make room for it the writer has to take in the
    // result of the 16th, and that completes the group of 16 for an index object.
    r.Put(*s, before, filled(4096, static_cast<uint8_t>(before + 1)));
    // A lower bound only: the later packs are stored beside the writer and may or may not have
    // arrived yet.
    EXPECT_GE(r.Count("packs"), 16u);
    ASSERT_EQ(r.Count("index"), 1u) << "an index object after the 16th pack";
    auto idx16 = decodeIndex(*r.mem->ReadFile((*r.mem->List("index"))[0].Name));
    // Packs that are sent but not yet known to be stored must stay out of the index object, even
    // if they have in fact arrived.
    EXPECT_EQ(idx16->size(), 16u);
    auto m = *w->Commit();
    // With two in flight: 18 data blocks and the segment make 19 packs, 16 in the first index
    // object and 3 in the one written at commit. With four it is 21, split 16 and 5.
    const int packs = before + 2;  // the data blocks and the block-entry segment
    EXPECT_EQ(r.Count("index"), 2u) << "and one at commit";
    EXPECT_EQ(m.Stats.Packs, packs);
    auto idx = r.LoadIndex();
    EXPECT_EQ(idx->Packs.size(), static_cast<size_t>(packs));
    size_t listed = 0;
    for (const auto& [name, files] : idx->Files) listed += files.size();
    EXPECT_EQ(listed, static_cast<size_t>(packs)) << "every stored pack is in an index object";
  }

  // A pack is stored once its size reaches PackSize.
  Repo q;
  auto o2 = q.Options("p2");
  o2.PackSize = 3 * 1024 * 1024;
  auto w2 = q.NewWriter(o2);
  StreamWriter* s2 = *w2->Stream("s", 4 << 20);
  std::vector<ID> ids;
  // Random bytes do not compress, so each sealed block takes at least its full MiB. Two blocks
  // stay under the limit of 3,145,728 bytes and the third passes it.
  for (int i = 0; i < 4; ++i) ids.push_back(q.Put(*s2, i, testutil::Random(1 << 20, static_cast<uint64_t>(i))));
  ASSERT_TRUE(w2->Commit());
  auto idx2 = q.LoadIndex();
  std::string first = idx2->Lookup(ids[0])->Pack;
  EXPECT_EQ(idx2->Lookup(ids[2])->Pack, first) << "the third sealed MiB carries the pack past 3 MiB";
  EXPECT_NE(idx2->Lookup(ids[3])->Pack, first);
  // The second pack holds the fourth block together with the block-entry segment.
  EXPECT_EQ(idx2->Packs.size(), 2u);
}

TEST(WriterPacks, FailedPackStoreStopsTheBackup) {
  Repo r;
  auto o = r.Options("p1");
  o.BlockSize = 4096;
  o.PackBlocks = 2;
  auto w = r.NewWriter(o);
  StreamWriter* s = *w->Stream("s", 20 * 4096);
  auto failing = std::make_shared<std::atomic<bool>>(true);  // read by the pack stores beside the writer
  // The hook holds its own reference to the flag, and the flag is atomic because uploader threads
  // read it while the test changes it.
  r.mem->FailCreate = [failing](std::string_view name) {
    return FailAnswer{*failing && name.starts_with("packs/"), -1};
  };
  Status st = base::Ok();
  int i = 0;
  // The failing store runs beside the writer, so its error comes back with some later put. Ten
  // blocks make five packs; with four in flight, the default, the fifth cannot go out before the
  // first result is taken in.
  for (; i < 10 && st; ++i) {
    Bytes b = filled(4096, static_cast<uint8_t>(i + 1));
    st = s->PutPrepared(i, b, {}, true, r.keys->BlockID(KindData, b));
  }
  ASSERT_FALSE(st) << "the storage's error reaches the caller";
  EXPECT_NE(st.error().Message().find("simulated failure"), std::string::npos);
  *failing = false;
  // The storage works again by now, and i is the next free index, so neither can be the reason for
  // the refusal. The writer itself remembers the failed store.
  Bytes again = filled(4096, 1);
  EXPECT_FALSE(s->PutPrepared(i, again, {}, true, r.keys->BlockID(KindData, again)))
      << "nothing goes on after a lost pack";
  EXPECT_FALSE(w->Commit());
  w->Abort();
  EXPECT_EQ(r.Count("points"), 0u);
  // No index object either: one that listed a lost pack would make later backups skip blocks that
  // are not there.
  EXPECT_EQ(r.Count("index"), 0u);
}

TEST(WriterPacks, PreparedSealsGoInUnchanged) {
  Repo r;
  auto w = r.NewWriter(r.Options("p1"));
  StreamWriter* s = *w->Stream("s", 1 << 20);
  Bytes plain = testutil::Compressible(1 << 20, 1);
  ID id = r.keys->BlockID(KindData, plain);
  Bytes sealed = *r.keys->Seal(KindData, plain, id);
  ASSERT_TRUE(s->PutPrepared(0, plain, sealed, false, id));
  ASSERT_TRUE(w->Commit());
  auto idx = r.LoadIndex();
  auto loc = idx->Lookup(id);
  ASSERT_TRUE(loc);
  Bytes stored(loc->Length);
  // Reads the raw range that the index gives, without unsealing it, so the comparison covers the
  // stored bytes themselves and not just their plain content.
  ASSERT_TRUE(r.mem->ReadAt(packNameOf(loc->Pack), stored, loc->Offset));
  EXPECT_EQ(stored, sealed) << "the caller's sealed bytes are what the pack holds";
}

// A storage that counts how creates reach it and can hold pack creates
// back until released, to see packs in flight.
class CountingBackend : public ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;
  Status Create(std::string_view name, std::span<const uint8_t> data) override {
    ++joined;
    return ForwardingBackend::Create(name, data);
  }
  // Left unset, the answer is that of the storage behind; the tests set it to force creates to
  // overlap or to take turns.
  bool ConcurrentCreates() override { return concurrent.value_or(next_->ConcurrentCreates()); }
  // Acts as the gate for packs: a create is counted on arrival, waits while hold is set and only
  // then goes on to the storage. Other objects pass straight through.
  Status CreateParts(std::string_view name, std::span<const std::span<const uint8_t>> parts) override {
    if (!name.starts_with("packs/")) return next_->CreateParts(name, parts);
    {
      std::unique_lock g(mu);
      ++packParts;
      // The peak is taken on arrival, before the wait, so creates held at the gate count as being
      // in the storage together.
      maxAtOnce = std::max(maxAtOnce, ++atOnce);
      // Has to come before the wait: WaitPacks must learn of a create that is still being held, or
      // the thread that is to release it would not wake.
      cv.notify_all();
      // Waiting gives up the mutex, which is what lets further creates arrive and be counted
      // meanwhile.
      cv.wait(g, [&] { return !hold; });
    }
    // The mutex is already released here, so creates can overlap in the real storage too.
    Status s = next_->CreateParts(name, parts);
    std::lock_guard g(mu);
    --atOnce;
    return s;
  }
  void Release() {
    std::lock_guard g(mu);
    // The gate stays open from here on: later pack creates no longer wait.
    hold = false;
    cv.notify_all();
  }
  // Waits until n pack creates have reached the storage. Bounded only so
  // that a writer that never sends them at once fails its test instead of
  // hanging it; no test passes by the bound.
  void WaitPacks(int n) {
    std::unique_lock g(mu);
    // Counts arrivals since the start, not creates currently inside, so a create that has already
    // finished still counts.
    cv.wait_for(g, std::chrono::minutes(2), [&] { return packParts >= n; });
  }
  int MaxAtOnce() {
    std::lock_guard g(mu);
    return maxAtOnce;
  }
  std::atomic<int> joined{0}, packParts{0};
  std::mutex mu;
  std::condition_variable cv;
  // Set before the writer is made and changed under mu afterwards, since uploader threads read it.
  bool hold = false;
  std::optional<bool> concurrent;  // what the storage says, unless set
  int atOnce = 0, maxAtOnce = 0;
};

// Stream "s" of point "p1" reads back as these blocks.
void expectStreamReadsBack(Repo& r, const std::vector<Bytes>& plains, int64_t blockSize) {
  // A failed ASSERT in here ends this helper only; the calling test carries on with its next line.
  auto p = r.OpenPoint("p1");
  ASSERT_TRUE(p);
  auto rd = p->Stream("s");
  ASSERT_TRUE(rd);
  for (size_t i = 0; i < plains.size(); ++i) {
    // The buffer has the full block size, so the expected blocks must be full ones as well; a
    // short last block would not compare equal.
    Bytes got(static_cast<size_t>(blockSize));
    ASSERT_TRUE(rd->ReadAt(got, static_cast<int64_t>(i) * blockSize).status) << i;
    EXPECT_EQ(got, plains[i]) << "block " << i;
  }
}

TEST(WriterHandOff, SealedBuffersGoIntoPacksAndComeBackForTheNextBlocks) {
  Repo r;
  auto counting = std::make_shared<CountingBackend>(r.mem);
  auto o = r.Options("p1");
  o.BlockSize = 64 << 10;
  o.PackBlocks = 3;
  o.PacksInFlight = 2;
  const int n = 40;
  auto w = r.NewWriter(o, counting);
  StreamWriter* s = *w->Stream("s", int64_t{n} * o.BlockSize);
  std::vector<Bytes> plains;
  std::vector<ID> ids;
  int reused = 0;
  Bytes sealed;  // the caller's one buffer, as a pipeline slot holds it
  for (int i = 0; i < n; ++i) {
    // Every fifth block repeats the first: known, so its buffer stays the caller's.
    Bytes plain = i % 5 == 4 ? plains[0] : testutil::Random(static_cast<size_t>(o.BlockSize), static_cast<uint64_t>(i));
    ID id = r.keys->BlockID(KindData, plain);
    // Clearing keeps the capacity, so a capacity here means the buffer was used before: left by a
    // known block or handed back by the writer.
    if (sealed.capacity() > 0) ++reused;
    // SealAppend adds behind what the buffer holds, so the previous block's bytes must go first.
    sealed.clear();
    ASSERT_TRUE(r.keys->SealAppend(KindData, plain, id, sealed));
    // Kept for comparison, as the writer may take the buffer itself.
    const Bytes copy = sealed;
    const Measured m = measure(plain);
    ASSERT_TRUE(s->PutSealed(i, plain, sealed, true, id, std::nullopt, &m));
    if (i % 5 == 4) {
      EXPECT_EQ(sealed, copy) << i << ": a known block leaves the buffer with the caller";
    } else {
      EXPECT_TRUE(sealed.empty()) << i << ": what comes back is an emptied buffer";
    }
    plains.push_back(std::move(plain));
    ids.push_back(id);
  }
  // Known blocks can account for at most 7 of these, before blocks 5, 10 and so on up to 35. More
  // than 20 is reached only if the writer gives back buffers of stored packs.
  EXPECT_GT(reused, n / 2) << "buffers of stored packs come back to the caller";
  auto m = w->Commit();
  ASSERT_TRUE(m) << m.error().Message();
  // Blocks 4, 9 and so on up to 39 repeat block 0. That is 8 of 40, which leaves 32 new ones.
  EXPECT_EQ(m->Stats.NewBlocks, n - n / 5);
  // 32 blocks at three per pack fill ten packs; the last two blocks go with the block-entry
  // segment into an eleventh.
  EXPECT_GT(counting->packParts.load(), 10) << "packs reach the storage in pieces";

  // Every pack is whole: its hash as the index records it, its blocks in
  // order, and the point reads back every block.
  auto idx = r.LoadIndex();
  for (const auto& [name, info] : idx->Packs) {
    Bytes packBytes = *r.mem->ReadFile(packNameOf(name));
    EXPECT_EQ(static_cast<int64_t>(packBytes.size()), info.Size);
    // The writer holds a pack as separate pieces, while this hashes the joined object. A piece
    // missing or out of order would give another hash.
    EXPECT_EQ(Sha256(packBytes), info.SHA256) << name;
    auto entries = readPackEntries(*r.mem, name, info.Size);
    ASSERT_TRUE(entries) << name;
    // The start magic takes 4 bytes, so the first block begins at 4. A block of length 100 there
    // would put the next at 104.
    uint32_t at = 4;
    for (const auto& e : *entries) {
      EXPECT_EQ(e.Offset, at) << "blocks lie back to back behind the start magic";
      at += e.Length;
    }
  }
  expectStreamReadsBack(r, plains, o.BlockSize);
}

// A compressed block in a buffer sized for a raw one is copied into the
// pack and the caller keeps its large buffer; a block that fills its
// buffer goes into the pack as it is. Either way the point reads back.
TEST(WriterHandOff, SmallBlocksInLargeBuffersAreCopiedAndTheBufferStaysWithTheCaller) {
  Repo r;
  auto o = r.Options("p1");
  o.BlockSize = 256 << 10;
  o.PackBlocks = 2;
  o.PacksInFlight = 2;
  const int n = 12;
  auto w = r.NewWriter(o);
  StreamWriter* s = *w->Stream("s", int64_t{n} * o.BlockSize);
  std::vector<Bytes> plains;
  for (int i = 0; i < n; ++i) {
    // Even blocks compress well and odd ones not at all, so every pack of two data blocks mixes a
    // copied piece with a handed-over one.
    const bool small = i % 2 == 0;
    const auto seed = static_cast<uint64_t>(i + 1);
    Bytes plain = small ? testutil::Compressible(static_cast<size_t>(o.BlockSize), seed)
                        : testutil::Random(static_cast<size_t>(o.BlockSize), seed);
    ID id = r.keys->BlockID(KindData, plain);
    Bytes sealed;
    // Room for a block that did not compress. Sealing then needs no reallocation, and a compressed
    // block ends up in a buffer far too large for it.
    sealed.reserve(sealedLength(static_cast<size_t>(o.BlockSize)));
    ASSERT_TRUE(r.keys->SealAppend(KindData, plain, id, sealed));
    // Address and capacity identify the buffer, so the checks below can tell whether the writer
    // copied the bytes or took the buffer.
    const uint8_t* buffer = sealed.data();
    const size_t capacity = sealed.capacity();
    ASSERT_TRUE(s->PutSealed(i, plain, sealed, true, id));
    EXPECT_TRUE(sealed.empty()) << i;
    if (small) {
      // Had the writer kept this buffer, the pack under way would hold a raw block's memory for a
      // few compressed bytes.
      EXPECT_EQ(sealed.data(), buffer) << i << ": the caller keeps its large buffer";
      EXPECT_EQ(sealed.capacity(), capacity) << i;
    } else {
      // What comes back is a spare buffer or one with no memory, whose address differs either way.
      EXPECT_NE(sealed.data(), buffer) << i << ": a full buffer goes into the pack";
    }
    plains.push_back(std::move(plain));
  }
  auto m = w->Commit();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Stats.NewBlocks, n);
  auto idx = r.LoadIndex();
  for (const auto& [name, info] : idx->Packs) {
    Bytes packBytes = *r.mem->ReadFile(packNameOf(name));
    EXPECT_EQ(Sha256(packBytes), info.SHA256) << name;
  }
  expectStreamReadsBack(r, plains, o.BlockSize);
}

TEST(WriterHandOff, ZerosEmptyBuffersAndFailedStores) {
  Repo r;
  auto o = r.Options("p1");
  o.BlockSize = 4096;
  o.PackBlocks = 2;
  auto w = r.NewWriter(o);
  StreamWriter* s = *w->Stream("s", 20 * 4096);
  Bytes zeros(4096, 0), none;
  // Not a sealed block at all, which shows that the writer does not look at the buffer when the
  // plain bytes are all zero.
  Bytes marker{1, 2, 3};
  ASSERT_TRUE(s->PutSealed(0, zeros, marker, true, ID{}));
  EXPECT_EQ(marker, (Bytes{1, 2, 3})) << "an all-zero block takes nothing";
  Bytes b = filled(4096, 9);
  EXPECT_EQ(s->PutSealed(1, b, none, true, r.keys->BlockID(KindData, b)).error().Message(),
            "repo: no sealed block given");

  // An upload's failure reaches the caller; nothing goes on after it, and
  // the blocks handed over are the writer's to drop.
  auto failing = std::make_shared<std::atomic<bool>>(true);
  r.mem->FailCreate = [failing](std::string_view name) {
    return FailAnswer{*failing && name.starts_with("packs/"), -1};
  };
  Status st = base::Ok();
  // Starts at 1 again because the call refused for its empty buffer did not take that index.
  int i = 1;
  for (; i < 12 && st; ++i) {
    Bytes plain = filled(4096, static_cast<uint8_t>(i + 1));
    ID id = r.keys->BlockID(KindData, plain);
    Bytes sealed = *r.keys->Seal(KindData, plain, id);
    st = s->PutSealed(i, plain, sealed, true, id);
  }
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("simulated failure"), std::string::npos);
  *failing = false;
  Bytes again = filled(4096, 1);
  ID id = r.keys->BlockID(KindData, again);
  Bytes sealed = *r.keys->Seal(KindData, again, id);
  // A correctly sealed block at the next free index on a working storage is still refused, as the
  // earlier failure stays with the writer.
  EXPECT_FALSE(s->PutSealed(i, again, sealed, true, id));
  EXPECT_FALSE(w->Commit());
  w->Abort();
  EXPECT_EQ(r.Count("points"), 0u);
}

// Puts one sealed block per pack, blocks first to first + n - 1.
void putPacks(Repo& r, StreamWriter& s, int first, int n) {
  for (int i = first; i < first + n; ++i) {
    // The value is i + 1 because block 0 would otherwise be all zero and make no pack. Different
    // values also keep the blocks from being de-duplicated, so n blocks really give n packs.
    Bytes plain = filled(4096, static_cast<uint8_t>(i + 1));
    ID id = r.keys->BlockID(KindData, plain);
    Bytes sealed = *r.keys->Seal(KindData, plain, id);
    ASSERT_TRUE(s.PutSealed(i, plain, sealed, true, id));
  }
}

// A writer that stores each block as a pack of its own, over a storage
// that counts its pack creates and holds them back when asked.
struct PackPerBlock {
  // The order of the members matters. The storage wrapper is built from the repository, and on
  // destruction the writer goes first, so that its abort still finds both. A held gate must be
  // opened before that, because the abort waits for packs in flight.
  Repo r;
  std::shared_ptr<CountingBackend> counting = std::make_shared<CountingBackend>(r.mem);
  std::unique_ptr<Writer> w;
  StreamWriter* s = nullptr;
  PackPerBlock(int inFlight, std::optional<bool> concurrent, bool hold) {
    // Both settings are in place before the writer exists, so no pack create can slip past the
    // gate.
    counting->concurrent = concurrent;
    counting->hold = hold;
    auto o = r.Options("p1");
    o.BlockSize = 4096;
    o.PackBlocks = 1;
    o.PacksInFlight = inFlight;
    w = r.NewWriter(o, counting);
    s = *w->Stream("s", 12 * 4096);
  }
};

TEST(WriterHandOff, AbortWithPacksInFlightWaitsForThemAndKeepsWhatWasStored) {
  // Three packs fill the three places in flight, so the puts return although the gate is closed. A
  // fourth would wait for the first, and the thread that opens the gate has not been started yet.
  PackPerBlock p(3, false, true);
  auto& r = p.r;
  auto& counting = p.counting;
  auto& w = p.w;
  // One block per pack: three packs go out and wait in the storage.
  putPacks(r, *p.s, 0, 3);
  // A value the check cannot accept, in case the thread does not get to record the real count.
  size_t storedWhileHeld = 99;
  // Needs a thread of its own: the abort blocks this one until the packs are settled, and they
  // settle only once the gate opens.
  std::thread release([&] {
    // Creates take turns: the first pack holds the others back.
    counting->WaitPacks(1);
    storedWhileHeld = r.Count("packs");
    counting->Release();
  });
  w->Abort();  // returns only once every pack in flight is settled
  // Joining first also makes the count written by the thread visible to the checks below.
  release.join();
  EXPECT_EQ(storedWhileHeld, 0u);
  // Three data packs and nothing more: without a commit no block-entry segment is written.
  EXPECT_EQ(r.Count("packs"), 3u) << "what was sent out is stored";
  EXPECT_EQ(r.Count("points"), 0u);
  EXPECT_EQ(r.Count("locks"), 0u);
}

// Where the storage takes creates at once, the packs in flight are stored
// together; elsewhere they take turns. Either way each is stored once and
// the point reads back.
TEST(WriterPacks, PackCreatesRunAtOnceOnlyWhereTheStorageTakesThem) {
  for (bool concurrent : {true, false}) {
    SCOPED_TRACE(concurrent ? "concurrent storage" : "storage of one create at a time");
    // The gate is closed only in the concurrent case. Where creates take turns, three would never
    // be held there together, so there is nothing to wait for.
    PackPerBlock p(3, concurrent, concurrent);
    auto& r = p.r;
    auto& counting = p.counting;
    std::thread release;
    if (concurrent) {
      // Released only once three creates are in the storage at the same time.
      release = std::thread([&] {
        counting->WaitPacks(3);
        counting->Release();
      });
    }
    putPacks(r, *p.s, 0, 12);
    auto m = p.w->Commit();
    // Comes before the ASSERT, because returning from the test with a joinable thread would end
    // the whole program.
    if (release.joinable()) release.join();
    ASSERT_TRUE(m) << m.error().Message();
    // The gate guarantees that three meet if the writer sends them at once, and the limit of three
    // in flight keeps it from being more.
    EXPECT_EQ(counting->MaxAtOnce(), concurrent ? 3 : 1);
    // Arrivals against stored objects: a pack sent twice would raise the first number alone. Here
    // both are 13, twelve data blocks and the block-entry segment.
    EXPECT_EQ(static_cast<int>(r.Count("packs")), counting->packParts.load()) << "each pack stored once";
    std::vector<Bytes> plains;
    for (int i = 0; i < 12; ++i) plains.push_back(filled(4096, static_cast<uint8_t>(i + 1)));
    expectStreamReadsBack(r, plains, 4096);
  }
}

// Stopping with creates at once in the storage waits for every one of them;
// what was stored stays, and no point, index or lock is left.
TEST(WriterPacks, AbortWithConcurrentCreatesInTheStorage) {
  // The concurrency is left to the in-memory storage's own answer. Four blocks fill the four
  // places in flight, so no put blocks before the release thread runs.
  PackPerBlock p(4, std::nullopt, true);
  auto& r = p.r;
  auto& counting = p.counting;
  putPacks(r, *p.s, 0, 4);
  size_t storedWhileHeld = 99;
  std::thread release([&] {
    counting->WaitPacks(4);  // all four at once: none waits for another
    storedWhileHeld = r.Count("packs");
    counting->Release();
  });
  p.w->Abort();
  release.join();
  EXPECT_EQ(storedWhileHeld, 0u);
  EXPECT_EQ(counting->MaxAtOnce(), 4);
  EXPECT_EQ(r.Count("packs"), 4u);
  EXPECT_EQ(r.Count("points"), 0u);
  EXPECT_EQ(r.Count("index"), 0u);
  EXPECT_EQ(r.Count("locks"), 0u);
}

// One pack among several stored at once fails: the backup stops with its
// error, the others are stored whole, and nothing names the lost one.
TEST(WriterPacks, OneFailedCreateAmongConcurrentOnes) {
  PackPerBlock p(3, std::nullopt, true);
  auto& r = p.r;
  auto& counting = p.counting;
  auto& w = p.w;
  auto* s = p.s;
  // Guards failedName, as several uploader threads can call the hook at once.
  std::mutex mu;
  std::string failedName;
  r.mem->FailCreate = [&](std::string_view name) {
    std::lock_guard g(mu);
    // Once a pack has failed its name is set, so later creates go through. Exactly one pack is
    // lost, whichever thread comes first.
    if (!name.starts_with("packs/") || !failedName.empty()) return FailAnswer{};
    failedName = std::string(name);
    return FailAnswer{true, 100};  // a torn write stays, as on a real storage
  };
  putPacks(r, *s, 0, 3);
  std::thread release([&] {
    counting->WaitPacks(3);
    counting->Release();
  });
  Status st = base::Ok();
  for (int i = 3; i < 10 && st; ++i) {
    Bytes plain = filled(4096, static_cast<uint8_t>(i + 1));
    ID id = r.keys->BlockID(KindData, plain);
    Bytes sealed = *r.keys->Seal(KindData, plain, id);
    st = s->PutSealed(i, plain, sealed, true, id);
  }
  // If the error has not surfaced in a put by now, the commit has to report it. Otherwise the
  // put's error is carried on, so that the checks below treat both ways alike.
  auto m = st ? w->Commit() : Result<Manifest>(base::Fail(st.error()));
  // Must stay ahead of the ASSERT that follows, which could leave the test with the thread still
  // joinable.
  release.join();
  ASSERT_FALSE(m) << "the lost pack stops the backup";
  EXPECT_NE(m.error().Message().find("simulated failure"), std::string::npos) << m.error().Message();
  w->Abort();
  EXPECT_EQ(r.Count("points"), 0u);
  EXPECT_EQ(r.Count("index"), 0u);
  EXPECT_GE(counting->MaxAtOnce(), 3);
  auto packs = listPacks(*r.mem);
  ASSERT_TRUE(packs);
  size_t others = 0;
  for (const auto& e : *packs) {
    // The torn object is still listed, and its remains cannot be expected to parse.
    if (e.Name == failedName) continue;
    others++;
    // Reduces the listed name to the part after the last slash, which is the bare pack name this
    // call takes.
    auto entries = readPackEntries(*r.mem, e.Name.substr(e.Name.rfind('/') + 1), e.Size);
    ASSERT_TRUE(entries) << e.Name << " is stored whole: " << entries.error().Message();
    EXPECT_EQ(entries->size(), 1u);
  }
  // The failed create also reached the gate and was counted there, hence the minus one.
  EXPECT_EQ(static_cast<int>(others), counting->packParts.load() - 1) << "every other pack sent out is stored";
}

TEST(WriterMeasure, CountsNewBlocksOnlyWhetherMeasuredHereOrByTheCaller) {
  // Blocks 0 and 2 are the same random block, 1 is text, 3 is zeros.
  Bytes rnd = testutil::Random(1 << 20, 3), text = testutil::Compressible(1 << 20, 4), zeros(1 << 20, 0);
  std::vector<const Bytes*> blocks{&rnd, &text, &rnd, &zeros};
  // Holds the figures of the first pass, in which the writer measures for itself, to compare them
  // with the second pass.
  Stats want;
  for (bool byCaller : {false, true}) {
    Repo r;
    auto w = r.NewWriter(r.Options("p1"));
    StreamWriter* s = *w->Stream("s", 4 << 20);
    for (size_t i = 0; i < blocks.size(); ++i) {
      const Bytes& b = *blocks[i];
      ID id = r.keys->BlockID(KindData, b);
      Bytes sealed = *r.keys->Seal(KindData, b, id);
      const Measured m = measure(b);
      // A null pointer leaves the measuring to the writer; otherwise it takes over the caller's
      // figures.
      ASSERT_TRUE(s->PutPrepared(static_cast<int64_t>(i), b, sealed, true, id, std::nullopt, byCaller ? &m : nullptr));
    }
    const Stats& got = w->Statistics();
    // The random block and the text give 1 MiB each. The repeat is not new and the zeros have no
    // data, so neither adds anything.
    EXPECT_EQ(got.DataBytes, 2 << 20) << "by caller " << byCaller << ": the repeated block counts once";
    EXPECT_EQ(got.DenseBytes, 1 << 20) << "by caller " << byCaller << ": only the random block is dense";
    if (!byCaller) {
      want = got;
    } else {
      EXPECT_EQ(got.DataBytes, want.DataBytes);
      EXPECT_EQ(got.DenseBytes, want.DenseBytes);
    }
    ASSERT_TRUE(w->Commit());
  }
}

TEST(WriterRefresh, LockRefreshesAndPartialLists) {
  Repo r;
  auto o = r.Options("p1");
  o.BlockSize = 4096;
  auto w = r.NewWriter(o);
  StreamWriter* s = *w->Stream("s", 10 * 4096);
  std::string key = holders(*r.mem, "locks")->begin()->first;
  for (int i = 0; i < 3; ++i) {
    // Moving the time does nothing by itself: the writer looks at its clock while taking a block,
    // so each step needs a put after it.
    r.t += 5min;
    r.Put(*s, i, filled(4096, static_cast<uint8_t>(i + 1)));
    // The lock was first written as number 000001, so the first refresh, at i = 0, appears as
    // 000002.
    EXPECT_TRUE(r.mem->Stat("locks/" + key + "." + pad(i + 2, 6))) << "refresh " << i + 1;
  }
  EXPECT_EQ(r.Count("refs"), 1u) << "15 minutes: the first partial list";
  for (int i = 3; i < 6; ++i) {
    r.t += 15min;
    r.Put(*s, i, filled(4096, static_cast<uint8_t>(i + 1)));
  }
  auto refs = *r.mem->List("refs");
  // One list from the three 5-minute steps and three more from the 15-minute steps.
  ASSERT_EQ(refs.size(), 4u);
  std::set<int64_t> seqs;
  for (const auto& e : refs) {
    auto f = parseRefsName(e);
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->Partial);
    seqs.insert(f->Seq);
  }
  EXPECT_EQ(seqs, (std::set<int64_t>{1, 2, 3, 4}));

  // Every block a partial list names lies in a stored pack that a stored
  // index object lists.
  auto idx = r.LoadIndex();
  // Picks the newest list by its sequence number, without relying on the order in which the
  // storage lists names.
  auto last = std::max_element(refs.begin(), refs.end(), [](const Entry& a, const Entry& b) {
    return parseRefsName(a)->Seq < parseRefsName(b)->Seq;
  });
  Refs rec;
  ASSERT_TRUE(parseRefs(*r.mem->ReadFile(last->Name), publicKeyOf(r.keys), rec));
  EXPECT_EQ(rec.Seq, 4);
  size_t named = 0;
  for (const auto& seg : rec.SegIDs) {
    auto ids = *readSegIDs(*r.mem, seg);
    for (const auto& id : ids) {
      // A few blocks of 4 KiB are far from filling a pack or a group of 16 packs. The writer must
      // therefore have stored an unfinished pack and its index object before writing the list.
      EXPECT_TRUE(idx->Has(id));
      ++named;
    }
  }
  EXPECT_EQ(named, 5u) << "blocks 0 to 4 of the open segment; block 5 came after the list";
  ASSERT_TRUE(w->Commit());
}

TEST(WriterCommit, RefsThenManifest) {
  Repo r;
  auto o = r.Options("p1");
  // Replaced by SetInfo further down: the description set last before the commit is the one in the
  // manifest.
  o.Info = R"({"kind":"image"})";
  auto w = r.NewWriter(o);
  StreamWriter* s = *w->Stream("d0.p1", 3 << 20);
  std::vector<ID> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(r.Put(*s, i, testutil::Random(1 << 20, static_cast<uint64_t>(i))));
  auto meta = w->PutMeta(AsBytes("a file catalog"));
  ASSERT_TRUE(meta.status);
  w->SetInfo(R"({"kind":"image","disks":[]})");
  auto m = w->Commit();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Info, R"({"kind":"image","disks":[]})");
  EXPECT_TRUE(w->ManifestName().starts_with("points/p1."));
  EXPECT_EQ(*parsePointName(w->ManifestName()), "p1");

  // The refs object: signed, its SHA-256 in the manifest, naming every block.
  Bytes refs = *r.mem->ReadFile(w->RefsName());
  EXPECT_EQ(m->RefsName, std::string(baseName(w->RefsName())));
  // The hash covers the object as stored, signature included, which ties the manifest to exactly
  // this reference list.
  EXPECT_EQ(m->RefsSHA256, base::HexEncode(Sha256(refs)));
  Refs rec;
  ASSERT_TRUE(parseRefs(refs, publicKeyOf(r.keys), rec));
  EXPECT_FALSE(rec.Partial);
  EXPECT_EQ(rec.Created, m->Created);
  std::set<ID> named;
  for (const auto& seg : rec.SegIDs) {
    auto segIDs = *readSegIDs(*r.mem, seg);
    named.insert(segIDs.begin(), segIDs.end());
  }
  for (const auto& id : ids) EXPECT_TRUE(named.contains(id));
  EXPECT_TRUE(named.contains(meta.id)) << "meta blocks join the references";
  // The manifest holds the ID as text, so it is parsed before it can be looked up among the
  // references.
  auto segID = *ParseID(m->Streams[0].Segments[0].ID);
  EXPECT_TRUE(named.contains(segID)) << "so do the block-entry segments";
  EXPECT_EQ(r.Count("locks"), 0u) << "the commit releases the lock";

  auto again = w->Commit();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "repo: the backup is finished");
  // Aborting after a successful commit must leave the point alone, which the count below confirms.
  w->Abort();
  EXPECT_EQ(r.Count("points"), 1u);
}

TEST(WriterCommit, ManifestNeverWithoutItsRefs) {
  Repo r;
  auto w = r.NewWriter(r.Options("p1"));
  // The stream is 100 bytes long, so its single block is a short one.
  r.Put(**w->Stream("s", 100), 0, filled(100, 1));
  // The storage refuses the reference list: no manifest may follow.
  r.mem->FailCreate = [](std::string_view name) { return FailAnswer{name.starts_with("refs/"), -1}; };
  // Packs can still be stored, as the hook refuses only names under refs/. The commit thus gets as
  // far as the reference list and has to stop there.
  EXPECT_FALSE(w->Commit());
  EXPECT_EQ(r.Count("points"), 0u);
  w->Abort();
  EXPECT_EQ(r.Count("locks"), 0u);
}

TEST(WriterCommit, WaitsOutARunningPrune) {
  const std::string pruneLock = "locks/" + std::string(32, 'e') + ".000001";
  // 3 lets the prune end during the third sleep. -1 never equals the number of sleeps, so that
  // prune outlasts the wait.
  for (int endAfter : {3, -1}) {
    Repo r;
    auto o = r.Options("p1");
    int sleeps = 0;
    r.clock.onSleep = [&](Duration d) {
      EXPECT_EQ(d, 30s);
      ++sleeps;
      // The hook moves the time itself. Without this the longest wait would never be reached in
      // the second case.
      r.t += d;
      if (sleeps == endAfter) {
        EXPECT_TRUE(r.mem->Remove(pruneLock));
      }
    };
    auto w = r.NewWriter(o);
    r.Put(**w->Stream("s", 100), 0, filled(100, 1));
    // A prune that started after the backup (another computer) and still runs.
    ASSERT_TRUE(r.mem->Create(pruneLock, AsBytes(R"({"kind":"exclusive","purpose":"prune"})")));
    // The lock was planted after the writer had opened, since NewWriter would have been refused
    // otherwise. Only the commit meets it.
    auto m = w->Commit();
    if (endAfter > 0) {
      ASSERT_TRUE(m) << m.error().Message();
      EXPECT_EQ(sleeps, 3);
    } else {
      ASSERT_FALSE(m);
      EXPECT_TRUE(m.error().IsExactly(ErrLocked));
      // 60 times 30 seconds is 1,800 seconds, the default longest wait.
      EXPECT_EQ(sleeps, 60) << "30 minutes in 30-second steps";
      EXPECT_EQ(r.Count("points"), 0u);
    }
  }
}

TEST(WriterCommit, RefsNeverNameBlocksAPruneRemoved) {
  Repo r;
  Bytes a = testutil::Random(1 << 20, 1), b = testutil::Random(1 << 20, 2);
  r.WritePoint("p1", "s", a);
  auto first = r.OpenPoint("p1");
  // An entry from the earlier point names its block by ID only, so reusing it relies on the pack
  // that p1 stored.
  BlockEntry reused = *(*first->Stream("s")).Entry(0);

  // A backup that takes block a over from p1 and stores b itself.
  auto w = r.NewWriter(r.Options("p2"));
  StreamWriter* s = *w->Stream("s", 2 << 20);
  // Accepted because the block is still there at this moment; the loss comes afterwards and only
  // the commit can notice it.
  ASSERT_TRUE(s->Reuse(0, reused));
  r.Put(*s, 1, b);
  // A prune ran anyway and removed p1's pack.
  ASSERT_TRUE(r.mem->Create("prune/0000000001", {}));
  // The pack goes but the index object that lists it stays, so a look at the index alone would not
  // reveal the loss.
  ASSERT_TRUE(r.mem->Remove(packNameOf(r.LoadIndex()->Lookup(reused.ID)->Pack)));
  auto m = w->Commit();
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().IsExactly(ErrChanged));
  EXPECT_EQ(r.Count("points"), 1u);
  w->Abort();

  // A prune that removed nothing this backup needs: the commit goes on.
  Repo q;
  q.WritePoint("p1", "s", a);
  q.WritePoint("old", "s", b);
  auto idx = q.LoadIndex();
  // Block b is used by the point old and not by the new backup, so losing its pack must not stop
  // the commit.
  std::string oldPack = idx->Lookup(q.keys->BlockID(KindData, b))->Pack;
  auto p1 = q.OpenPoint("p1");
  BlockEntry e = *(*p1->Stream("s")).Entry(0);
  auto w2 = q.NewWriter(q.Options("p2"));
  ASSERT_TRUE((*w2->Stream("s", 1 << 20))->Reuse(0, e));
  ASSERT_TRUE(q.mem->Create("prune/0000000001", {}));
  ASSERT_TRUE(q.mem->Remove(packNameOf(oldPack)));
  auto ok = w2->Commit();
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Stats.Reused, 1);
}

TEST(WriterBlocks, MasksOnlyOnBlocksOfAtMostOneMiB) {
  struct Case {
    int64_t blockSize;
    // 1 MiB plus 256 bytes is the next valid block size above the limit, so the boundary is tested
    // from both sides.
    bool ok;
  } cases[] = {{4096, true}, {1 << 20, true}, {(1 << 20) + 256, false}, {16 << 20, false}};
  Bytes mask(32, 0x0f);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blockSize);
    Repo r;
    auto o = r.Options("p1");
    o.BlockSize = c.blockSize;
    auto w = r.NewWriter(o);
    StreamWriter* s = *w->Stream("s", 3 * c.blockSize);
    Bytes a = testutil::Random(static_cast<size_t>(c.blockSize), 1);
    ID id = r.keys->BlockID(KindData, a);
    Status put = s->PutPrepared(0, a, {}, true, id, mask);
    BlockEntry zero;
    // An entry without data needs no stored block, so the only thing Reuse can refuse here is the
    // mask.
    zero.Allocated = true;
    zero.Mask.emplace();
    zero.Mask->fill(0x0f);
    Status reused = s->Reuse(1, zero);
    EXPECT_EQ(put.has_value(), c.ok);
    EXPECT_EQ(reused.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(put.error().Message(), "repo: a mask covers blocks of at most 1 MiB");
      EXPECT_EQ(reused.error().Message(), "repo: a mask covers blocks of at most 1 MiB");
      // Both refusals came before the statistics were touched.
      EXPECT_EQ(w->Statistics().Blocks, 0) << "nothing taken";
    }
  }
}

TEST(WriterCommit, SegmentIDObjectsAreCheckedOnTheStorageNotInTheCache) {
  Repo r;
  testutil::TempFolder tmp;
  auto viaCache = std::make_shared<CachedBackend>(r.mem, tmp.path);
  auto o = r.Options("p1");
  o.BlockSize = 256;
  auto w = r.NewWriter(o, viaCache);
  // One full entry segment: its segment-ID object is written (and cached) at once.
  StreamWriter* s = *w->Stream("s", static_cast<int64_t>(kSegmentEntries) * 256);
  Bytes a = filled(256, 7);
  // The same block 65,536 times is stored once, which keeps the test small while still filling an
  // entry segment.
  for (int64_t i = 0; i < static_cast<int64_t>(kSegmentEntries); ++i) r.Put(*s, i, a);
  std::vector<std::string> segs;
  for (int i = 0; i < 256; ++i) {
    static const char* hex = "0123456789abcdef";
    // The objects lie in 256 folders named by two hex digits, so each is listed in turn: i = 31
    // gives hex[1] and hex[15], that is segs/1f.
    auto listed = *r.mem->List(std::string("segs/") + hex[i / 16] + hex[i % 16]);
    for (const auto& e : listed) segs.push_back(e.Name);
  }
  ASSERT_EQ(segs.size(), 1u);
  // The test proves something only if the local copy exists, so this is checked before the
  // original is removed.
  ASSERT_FALSE(viaCache->local(segs[0]).empty());
  // A prune ran and removed it from the storage; the local copy stays.
  ASSERT_TRUE(r.mem->Create("prune/0000000001", {}));
  // Removed from the storage directly and not through the cache, which therefore still has its
  // copy. A commit that asked the cache would find the object and wrongly succeed.
  ASSERT_TRUE(r.mem->Remove(segs[0]));
  auto m = w->Commit();
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().IsExactly(ErrChanged)) << m.error().Message();
  EXPECT_EQ(r.Count("points"), 0u);
}

TEST(WriterReuse, MissingBlocksAreRefused) {
  Repo r;
  auto w = r.NewWriter(r.Options("p1"));
  StreamWriter* s = *w->Stream("s", 2 << 20);
  BlockEntry e;
  e.Data = true;
  e.ID.b.fill(3);
  auto st = s->Reuse(0, e);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().IsExactly(ErrBlockMissing));
  // The same index as the refused call, which therefore took nothing. An entry without data counts
  // as a zero block.
  ASSERT_TRUE(s->Reuse(0, BlockEntry{})) << "an entry without data needs nothing";
  EXPECT_EQ(w->Statistics().ZeroBlocks, 1);
}

TEST(WriterMeasure, WindowsAndEntropy) {
  EXPECT_EQ(measure(Bytes(1 << 20, 0)).data, 0);
  EXPECT_EQ(measure(Bytes(1 << 20, 0)).dense, 0);
  Bytes every(65536);
  // The cast wraps at 256, so each of the 256 values comes exactly 256 times. Every probability is
  // 1/256, which gives 8 bits per byte.
  for (size_t i = 0; i < every.size(); ++i) every[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(measure(every).data, 65536);
  EXPECT_EQ(measure(every).dense, 65536) << "entropy exactly 8";
  Bytes small(100, 1);
  for (size_t i = 0; i < small.size(); ++i) small[i] = static_cast<uint8_t>(i + 1);
  EXPECT_EQ(measure(small).data, 100);
  EXPECT_EQ(measure(small).dense, 0) << "windows under 4096 bytes are never dense";
  // One window of zeros, one of text, one of random bytes, and a short random tail.
  Bytes mixed(65536, 0);
  Bytes text = testutil::Compressible(65536, 1), rnd = testutil::Random(65536 + 5000, 2);
  mixed.insert(mixed.end(), text.begin(), text.end());
  mixed.insert(mixed.end(), rnd.begin(), rnd.end());
  Measured m = measure(mixed);
  // The text window, the random window and the 5,000-byte tail count, the zero window does not:
  // 136,072 bytes.
  EXPECT_EQ(m.data, 65536 * 2 + 5000);
  // At 5,000 bytes the tail is above the 4,096 minimum and may count as dense. With the random
  // window that makes 70,536 bytes.
  EXPECT_EQ(m.dense, 65536 + 5000);
}

// The figures by the plainest counting there is, one byte at a time into
// one table, against which the unrolled counting is checked.
Measured plainMeasure(std::span<const uint8_t> block) {
  Measured m;
  for (size_t off = 0; off < block.size(); off += 65536) {
    // The last window is simply what remains, so a block of 65,553 bytes has a second window of
    // 17.
    auto w = block.subspan(off, std::min<size_t>(65536, block.size() - off));
    std::array<uint64_t, 256> counts{};
    for (uint8_t b : w) counts[b]++;
    // The window is skipped only if all its bytes are zero. A single other byte makes it count
    // with its full length, zeros included.
    if (counts[0] == w.size()) continue;
    m.data += static_cast<int64_t>(w.size());
    // Placed after the data count: short windows are data but never dense.
    if (w.size() < 4096) continue;
    double h = 0;
    for (uint64_t c : counts) {
      // A value that does not occur adds nothing to the entropy, and taking the logarithm of zero
      // would turn the sum into a non-number.
      if (c == 0) continue;
      double q = static_cast<double>(c) / static_cast<double>(w.size());
      h -= q * std::log2(q);
    }
    if (h >= 7.9) m.dense += static_cast<int64_t>(w.size());
  }
  return m;
}

// Random bytes drawn from the first `values` byte values only.
Bytes fromValues(size_t n, int values, uint64_t seed) {
  Bytes b = testutil::Random(n, seed);
  // The remainder favours low values a little: with 238 values, 0 to 17 come from two byte values
  // each. The entropy thus lies slightly below the greatest possible for that number of values.
  for (auto& c : b) c = static_cast<uint8_t>(c % values);
  return b;
}

TEST(WriterMeasure, AgreesWithPlainCountingNearEveryLimit) {
  struct Case {
    const char* what;
    Bytes data;
  };
  Bytes zeroTail(65536 + 17, 0);
  // The last of 65,553 bytes. The first window is all zero and drops out; the tail counts with its
  // 17 bytes as data.
  zeroTail[65536 + 16] = 9;
  // One value throughout has an entropy of 0, so the window is data but not dense.
  Bytes oneRun(65536, 0xab);
  Case cases[] = {
      {"one byte", Bytes(1, 7)},
      {"fifteen bytes", testutil::Random(15, 1)},
      {"seventeen bytes", testutil::Random(17, 2)},
      {"just under 4096", testutil::Random(4095, 3)},
      {"exactly 4096", testutil::Random(4096, 4)},
      {"a window less one", testutil::Random(65535, 5)},
      {"a window and an odd tail", testutil::Random(65536 + 4099, 6)},
      {"238 values (cannot be dense)", fromValues(65536, 238, 7)},
      {"239 values", fromValues(65536, 239, 8)},
      {"240 values", fromValues(65536, 240, 9)},
      {"all 256 values", testutil::Random(3 * 65536 + 11, 10)},
      {"one value repeated", oneRun},
      {"zeros then one byte in the tail", zeroTail},
      {"text", testutil::Compressible(2 * 65536 + 3, 11)},
  };
  for (const auto& c : cases) {
    const Measured want = plainMeasure(c.data), got = measure(c.data);
    EXPECT_EQ(got.data, want.data) << c.what;
    EXPECT_EQ(got.dense, want.dense) << c.what;
  }
  // The shortcut below 239 values holds: 238 equally frequent values are
  // as close to 7.9 bits as such a window gets, and still below it.
  Bytes even(238 * 276);
  // 65,688 bytes: one full window, where each value comes 275 or 276 times, and a tail of 152. The
  // limit for 238 values is log2(238), about 7.895 bits, just under 7.9; for 239 it is about
  // 7.901, so from there on a window can be dense.
  for (size_t i = 0; i < even.size(); ++i) even[i] = static_cast<uint8_t>(i % 238);
  // The plain counting has no shortcut, so it confirms the bound independently of the code being
  // tested.
  EXPECT_EQ(plainMeasure(even).dense, 0);
  EXPECT_EQ(measure(even).dense, 0);
  EXPECT_EQ(measure(even).data, static_cast<int64_t>(even.size()));
}

}  // namespace
}  // namespace quorvane::imagerepo
