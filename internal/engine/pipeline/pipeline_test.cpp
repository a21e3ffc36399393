#include "internal/engine/pipeline/pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>

#include "imagerepo/repo_fixture_test.h"
#include "internal/engine/protocol/codes.h"
#include "internal/image/win/standin/testmachine.h"

using namespace quorvane::protocol;


namespace quorvane::pipeline {
namespace {

using imagerepo::testing::Repo;

// A source of deterministic bytes by offset; hooks let a test change or
// fail it and count what was read.
class SyntheticReader final : public VolumeReader {
 public:
  explicit SyntheticReader(int64_t size) : size_(size) {}
  base::Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t offset) const override {
    reads++;
    if (onRead) {
      if (auto st = onRead(offset); !st) return std::unexpected(st.error());
    }
    if (offset >= size_) return size_t{0};
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size_ - offset));
    for (size_t k = 0; k < n; k++) buf[k] = byteAt(offset + static_cast<int64_t>(k));
    return n;
  }
  // Block 3 is all zeros; the rest is noise that compresses badly.
  uint8_t byteAt(int64_t o) const {
    if (o / kBlockSize == 3) return 0;
    uint64_t x = static_cast<uint64_t>(o / 8) * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(salt);
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    return static_cast<uint8_t>(x >> (8 * (o % 8)));
  }
  std::function<base::Status(int64_t)> onRead;
  mutable std::atomic<int> reads{0};
  int salt = 0;

 private:
  int64_t size_;
};

struct Bench {
  Repo r;
  std::vector<std::string> lines;
  Output out{[this](std::string_view l) { lines.emplace_back(l); }};
  base::FakeClock clock;
  ProgressCounter progress{0, out, false, clock};

  base::Status pump(imagerepo::Writer& w, const std::string& name, VolumeReader& src, int64_t size,
                    const Allocation& alloc, std::stop_token cancel = {}, ReuseFunction reuse = {},
                    int64_t* reused = nullptr) {
    auto s = w.Stream(name, size);
    EXPECT_TRUE(s);
    PumpTarget t(**s, *r.keys, w, progress, name, cancel);
    t.reuse = std::move(reuse);
    t.reused = reused;
    t.workers = 3;
    return pumpWith(t, src, size, alloc);
  }
  std::vector<uint8_t> readBack(const std::string& point, const std::string& stream, int64_t size) {
    auto p = r.OpenPoint(point);
    auto s = p->Stream(stream);
    EXPECT_TRUE(s);
    std::vector<uint8_t> buf(static_cast<size_t>(size));
    auto got = s->ReadAt(buf, 0);
    EXPECT_EQ(got.n, buf.size());
    return buf;
  }
};

// A bitmap of `clusters` bits with the given clusters set.
std::vector<uint8_t> bitmapOf(int64_t clusters, std::initializer_list<std::pair<int64_t, int64_t>> used) {
  std::vector<uint8_t> b(static_cast<size_t>((clusters + 7) / 8));
  for (auto [from, to] : used) {
    for (int64_t c = from; c < to; c++) b[static_cast<size_t>(c / 8)] |= uint8_t(1u << (c % 8));
  }
  return b;
}

bool bit(const BlockMask& m, int u) { return (m[static_cast<size_t>(u / 8)] >> (u % 8)) & 1; }

TEST(Pipeline, BlocksOfAStream) {
  EXPECT_EQ(blockCount(2'500'000), 3);
  EXPECT_EQ(blockLength(2'500'000, 2), 402'848);
  EXPECT_EQ(blockCount(0), 0);
  EXPECT_EQ(blockCount(kBlockSize), 1);
}

TEST(Pipeline, BitmapAllocationMasks) {
  struct Case {
    const char* what;
    int64_t clusterSize, clusters, size;
    std::vector<std::pair<int64_t, int64_t>> used;  // cluster ranges
    int64_t block, length;
    bool wantUsed, wantMask;
    std::vector<int> setUnits;  // units expected set (when a mask)
  };
  const int64_t MiB = kBlockSize;
  std::vector<Case> cases = {
      {"nothing used", 4096, 512, 2 * MiB, {}, 0, MiB, false, false, {}},
      {"everything used", 4096, 512, 2 * MiB, {{0, 512}}, 1, MiB, true, false, {}},
      {"units 0 and 255 only", 4096, 512, 2 * MiB, {{0, 1}, {255, 256}}, 0, MiB, true, true, {0, 255}},
      // 64 KiB clusters: each unit's first byte decides, so all 16 units of
      // a used cluster are set.
      {"64 KiB clusters", 65536, 32, 2 * MiB, {{1, 2}}, 0, MiB, true, true, {16, 17, 30, 31}},
      // 512-byte clusters: the last of a unit's 8 clusters is enough.
      {"512-byte clusters", 512, 4096, 2 * MiB, {{7, 8}}, 0, MiB, true, true, {0}},
      // Past the cluster count everything counts as used.
      {"past the clusters", 4096, 300, MiB + MiB / 2, {}, 1, MiB / 2, true, true, {44, 45, 127}},
      // A short last block: units up to 98 only.
      {"short last block", 4096, 611, 2'500'000, {{512 + 98, 611}}, 2, 402'848, true, true, {98}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bm(static_cast<size_t>((c.clusters + 7) / 8));
    for (auto [from, to] : c.used) {
      for (int64_t k = from; k < to; k++) bm[static_cast<size_t>(k / 8)] |= uint8_t(1u << (k % 8));
    }
    auto a = newBitmapAllocation(bm, c.clusters, c.clusterSize, c.size, {});
    ASSERT_TRUE(a) << a.error().Message();
    BlockUse u = a->block(c.block, c.length);
    EXPECT_EQ(u.used, c.wantUsed);
    EXPECT_EQ(u.mask.has_value(), c.wantMask);
    if (u.mask) {
      for (int k : c.setUnits) EXPECT_TRUE(bit(*u.mask, k)) << "unit " << k;
      EXPECT_TRUE(u.clear);
    }
  }
}

TEST(Pipeline, BitmapAllocationMaskDetails) {
  // Units 0 and 255 used: every other bit clear, and the clear function
  // zeroes everything between them.
  auto a = newBitmapAllocation(bitmapOf(512, {{0, 1}, {255, 256}}), 512, 4096, 2 * kBlockSize, {});
  ASSERT_TRUE(a);
  auto u = a->block(0, kBlockSize);
  ASSERT_TRUE(u.mask);
  for (int k = 1; k < 255; k++) EXPECT_FALSE(bit(*u.mask, k)) << k;
  std::vector<uint8_t> buf(kBlockSize, 0xAB);
  u.clear(buf);
  EXPECT_EQ(buf[0], 0xAB);
  EXPECT_EQ(buf[4095], 0xAB);
  EXPECT_EQ(buf[4096], 0);
  EXPECT_EQ(buf[255 * 4096 - 1], 0);
  EXPECT_EQ(buf[255 * 4096], 0xAB);

  // Short last block: no bit beyond unit 98.
  auto s = newBitmapAllocation(bitmapOf(610, {{512, 513}}), 610, 4096, 2'500'000, {});
  ASSERT_TRUE(s);
  auto v = s->block(2, 402'848);
  ASSERT_TRUE(v.mask);
  for (int k = 99; k < 256; k++) EXPECT_FALSE(bit(*v.mask, k)) << k;
  EXPECT_TRUE(bit(*v.mask, 0));
  EXPECT_TRUE(bit(*v.mask, 98));  // unit 98 lies past the last cluster

  // A 100 MiB partition whose clusters cover 99.5 MiB: its tail is used
  // and never cleared.
  const int64_t clusters = (99 * kBlockSize + kBlockSize / 2) / 4096;
  auto t = newBitmapAllocation(bitmapOf(clusters, {}), clusters, 4096, 100 * kBlockSize, {});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->used, kBlockSize / 2);
  auto w = t->block(99, kBlockSize);
  ASSERT_TRUE(w.mask);
  std::vector<uint8_t> tail(kBlockSize, 0x11);
  w.clear(tail);
  EXPECT_EQ(tail[0], 0);
  EXPECT_EQ(tail[kBlockSize / 2 - 1], 0);
  EXPECT_EQ(tail[kBlockSize / 2], 0x11);
  EXPECT_EQ(tail[kBlockSize - 1], 0x11);
}

TEST(Pipeline, ExclusionsAndUsedBytes) {
  // 1000 clusters all used; an extent 900..1099 reaches past the count and
  // is cut there, one at 10..19 is taken whole; 100 bytes follow the last cluster.
  std::vector<uint8_t> bm = bitmapOf(1000, {{0, 1000}});
  std::vector<win::Extent> ex = {{900, 200}, {10, 10}, {5000, 3}};
  auto a = newBitmapAllocation(bm, 1000, 4096, 1000 * 4096 + 100, ex);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->used, (1000 - 100 - 10) * 4096 + 100);
  EXPECT_FALSE(a->inUse(10));
  EXPECT_FALSE(a->inUse(999));
  EXPECT_TRUE(a->inUse(1000));  // past the count
  EXPECT_EQ(bm[1] & 0x04, 0x04) << "the caller's bitmap is not changed";

  for (int64_t bad : std::vector<int64_t>{0, 1000, 3 * 1024 * 1024, int64_t{1} << 40}) {
    EXPECT_FALSE(newBitmapAllocation(bm, 1000, bad, 1000 * 4096, {})) << bad;
  }
  // A bitmap shorter than its count: the missing clusters count as used,
  // and used bytes never exceed the partition.
  auto s = newBitmapAllocation(std::vector<uint8_t>(1), 1000, 4096, 1000 * 4096, {});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->used, (1000 - 8) * 4096);
  auto huge = newBitmapAllocation(bm, int64_t{1} << 50, 4096, 4096 * 10, {});
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->used, 4096 * 10);
}

// A clock that only records how long it was asked to sleep.
class SleepLog final : public base::Clock {
 public:
  time_point Now() override { return {}; }
  bool Sleep(duration d, std::stop_token = {}) override {
    sleeps.push_back(d);
    return true;
  }
  std::vector<duration> sleeps;
};

TEST(Pipeline, StableReaderReadsUntilTwoReadsAgree) {
  struct Case {
    int changes;  // reads that see a different byte than the one before
    bool ok;
    size_t sleeps;
  };
  for (auto c : std::vector<Case>{{0, true, 0}, {2, true, 2}, {5, false, 5}, {100, false, 5}}) {
    SCOPED_TRACE(c.changes);
    SyntheticReader src(64 * 1024);
    int left = c.changes;
    int reads = 0;
    src.onRead = [&](int64_t) {
      // Every second read of an attempt differs while changes are left.
      if (reads++ % 2 == 1 && left > 0) {
        left--;
        src.salt++;
      }
      return base::Ok();
    };
    SleepLog clock;
    StableReader r(src, 4096, clock);
    std::vector<uint8_t> buf(8192);
    auto n = r.ReadAt(buf, 8192);
    EXPECT_EQ(clock.sleeps.size(), c.sleeps);
    for (auto d : clock.sleeps) EXPECT_EQ(d, std::chrono::milliseconds(200));
    if (c.ok) {
      ASSERT_TRUE(n) << n.error().Message();
      EXPECT_EQ(*n, buf.size());
    } else {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().Message(), "the area at 12288 keeps changing while it is read");
    }
  }
}

TEST(Pipeline, CounterSendsAtMostOneLinePerSecond) {
  std::vector<std::string> lines;
  Output out([&](std::string_view l) { lines.emplace_back(l); });
  base::FakeClock clock;
  ProgressCounter c(1000, out, false, clock);
  c.add(10, "C:");
  c.add(10, "C:");
  clock.Advance(std::chrono::milliseconds(999));
  c.add(10, "C:");
  clock.Advance(std::chrono::milliseconds(1));
  c.add(10, "D:");
  c.addTotal(500);
  EXPECT_EQ(c.done(), 40);
  EXPECT_EQ(c.total(), 1500);
  ASSERT_EQ(lines.size(), 2u);
  auto first = *base::ParseJson(lines[0]);
  EXPECT_EQ(first["phase"], "backup");
  EXPECT_EQ(first["bytes_done"], 10);
  EXPECT_EQ(first["bytes_total"], 1000);
  EXPECT_EQ(first["message"], "C:");
  auto second = *base::ParseJson(lines[1]);
  EXPECT_EQ(second["bytes_done"], 40);
  EXPECT_EQ(second["message"], "D:");
}

TEST(Pipeline, WorkerLimit) {
  struct Case {
    int limit, processors, want;
  };
  for (auto c : std::vector<Case>{{2, 16, 2}, {20, 16, 8}, {0, 16, 8}, {0, 4, 4}, {-3, 2, 2}, {1, 1, 1}}) {
    setWorkerLimit(c.limit);
    EXPECT_EQ(pipelineWorkers(c.processors), c.want) << c.limit << " " << c.processors;
  }
  setWorkerLimit(0);
}

// Every used block stored and read back as the source, free clusters and
// unused blocks as zeros, masks kept with the entries.
TEST(Pipeline, PumpStoresUsedBlocksInOrder) {
  Bench b;
  const int64_t size = 6 * kBlockSize + 12345;
  SyntheticReader src(size);
  // Clusters of 4 KiB: blocks 0-2 used, block 3 (zeros) used, block 4
  // unused, block 5 half used, the tail past the cluster count used.
  const int64_t clusters = 6 * 256;
  auto alloc = newBitmapAllocation(bitmapOf(clusters, {{0, 4 * 256}, {5 * 256, 5 * 256 + 128}}), clusters, 4096,
                                   size, {});
  ASSERT_TRUE(alloc);
  auto w = b.r.NewWriter(b.r.Options("p1"));
  ASSERT_TRUE(b.pump(*w, "d0.p1", src, size, *alloc));
  EXPECT_EQ(b.progress.done(), size);
  auto m = w->Commit();
  ASSERT_TRUE(m) << m.error().Message();

  auto got = b.readBack("p1", "d0.p1", size);
  for (int64_t o = 0; o < size; o += 511) {
    int64_t blk = o / kBlockSize;
    bool used = blk < 4 || (blk == 5 && o % kBlockSize < kBlockSize / 2) || blk == 6;
    ASSERT_EQ(got[static_cast<size_t>(o)], used ? src.byteAt(o) : 0) << "offset " << o;
  }
  auto p = b.r.OpenPoint("p1");
  auto s = *p->Stream("d0.p1");
  EXPECT_TRUE(s.Entry(0)->Data);
  EXPECT_FALSE(s.Entry(3)->Data) << "an all-zero block is stored as no data";
  EXPECT_FALSE(s.Entry(4)->Data);
  EXPECT_FALSE(s.Entry(4)->Allocated);
  auto e5 = *s.Entry(5);
  ASSERT_TRUE(e5.Mask);
  EXPECT_EQ((*e5.Mask)[0], 0xFF);
  EXPECT_EQ((*e5.Mask)[16], 0x00);
  EXPECT_FALSE(s.Entry(6)->Mask) << "a short block wholly past the clusters has no mask";
}

// A backend whose creates fail once a number of packs has been stored.
class FailingBackend final : public imagerepo::ForwardingBackend {
 public:
  FailingBackend(std::shared_ptr<imagerepo::Backend> next, int packs)
      : ForwardingBackend(std::move(next)), left_(packs) {}
  base::Status Create(std::string_view name, std::span<const uint8_t> data) override {
    if (name.starts_with("packs/") && left_-- <= 0) return base::Fail(imagerepo::ErrNotPermitted);
    return ForwardingBackend::Create(name, data);
  }

 private:
  std::atomic<int> left_;
};

TEST(Pipeline, WriterFailureStopsTheReadingAtOnce) {
  Bench b;
  const int64_t size = 400 * kBlockSize;
  SyntheticReader src(size);
  auto o = b.r.Options("p1");
  o.PackSize = kBlockSize;  // one pack per block
  o.PacksInFlight = 1;
  auto w = b.r.NewWriter(o, std::make_shared<FailingBackend>(b.r.mem, 3));
  auto st = b.pump(*w, "d0.p1", src, size, FullAllocation());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Code(), CodeUnreachable) << st.error().Message();
  // Only the blocks already on their way when the store failed were read.
  EXPECT_LT(src.reads.load(), 60);
  w->Abort();
}

TEST(Pipeline, FailuresOfTheSource) {
  struct Case {
    const char* what;
    int64_t failAt;  // offset whose read fails (-1: none)
    bool cancelAt2;  // cancel while block 2 is read
    int64_t size;
    std::string code, message;
    bool retryable;
  };
  const int64_t MiB = kBlockSize;
  std::vector<Case> cases = {
      {"read error", 2 * MiB, false, 5 * MiB, "provider_error", "reading d0.p2 at 2097152: device gone", true},
      {"cancel", -1, true, 5 * MiB, "cancelled", "cancelled", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    SyntheticReader src(c.size);
    std::stop_source cancel;
    src.onRead = [&](int64_t off) -> base::Status {
      if (off == c.failAt) return base::Failf("device gone");
      if (c.cancelAt2 && off == 2 * MiB) cancel.request_stop();
      return base::Ok();
    };
    auto w = b.r.NewWriter(b.r.Options("p1"));
    auto st = b.pump(*w, "d0.p2", src, c.size, FullAllocation(), cancel.get_token());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Code(), c.code);
    EXPECT_EQ(st.error().Message(), c.message);
    EXPECT_EQ(st.error().Retryable(), c.retryable);
    EXPECT_LE(src.reads.load(), 3) << "the stream stops at the next block";
    w->Abort();
  }
  // A stream that ends before its size is a short read.
  Bench b;
  SyntheticReader src(kBlockSize + 10);
  auto w = b.r.NewWriter(b.r.Options("p1"));
  auto st = b.pump(*w, "d0.a0", src, 2 * kBlockSize, FullAllocation());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "reading d0.a0 at 1048576: short read");
  w->Abort();
}

TEST(Pipeline, ReuseTakesEntriesOverAndReadsWhatIsGone) {
  Bench b;
  const int64_t size = 5 * kBlockSize;
  SyntheticReader src(size);
  {
    auto w = b.r.NewWriter(b.r.Options("p1"));
    ASSERT_TRUE(b.pump(*w, "d0.p1", src, size, FullAllocation()));
    ASSERT_TRUE(w->Commit());
  }
  auto prev = b.r.OpenPoint("p1");
  auto ps = *prev->Stream("d0.p1");
  // Block 1 is changed on the source and not taken over; block 2's entry
  // names a block the repository does not hold.
  src.salt = 7;
  imagerepo::BlockEntry gone;
  gone.Data = true;
  gone.Allocated = true;
  gone.ID.b[0] = 0x42;
  int reads = 0;
  auto reuse = [&](int64_t i) -> std::optional<imagerepo::BlockEntry> {
    if (i == 1) return std::nullopt;
    if (i == 2) return gone;
    return *ps.Entry(i);
  };
  src.onRead = [&](int64_t) {
    reads++;
    return base::Ok();
  };
  int64_t reused = 0;
  auto w = b.r.NewWriter(b.r.Options("p2"));
  ASSERT_TRUE(b.pump(*w, "d0.p1", src, size, FullAllocation(), {}, reuse, &reused));
  ASSERT_TRUE(w->Commit());
  EXPECT_EQ(reused, 3);  // blocks 0, 3 and 4
  EXPECT_EQ(reads, 2);   // blocks 1 and 2
  auto got = b.readBack("p2", "d0.p1", size);
  for (int64_t o = 0; o < size; o += 4093) {
    int64_t blk = o / kBlockSize;
    if (blk == 1 || blk == 2) {
      ASSERT_EQ(got[static_cast<size_t>(o)], src.byteAt(o)) << o;
    }
  }
  src.salt = 0;
  for (int64_t o = 0; o < size; o += 4093) {
    int64_t blk = o / kBlockSize;
    if (blk == 0 || blk >= 3) {
      ASSERT_EQ(got[static_cast<size_t>(o)], src.byteAt(o)) << o;
    }
  }
}

// A device without buffering takes whole aligned units only (4 KiB here,
// above the sector): ReaderAt reads whatever else is asked (a short last
// block, memory or an offset off the unit) through a buffer of its own,
// with the bytes the cache gives.
TEST(Pipeline, ReaderAtWithoutBufferingReadsAnyRequest) {
  standin::testing::UseMachine();
  const char* volume = "\\\\?\\Volume{1a000000-0000-4000-8000-000000000003}";
  auto cachedDev = win::OpenDevice(volume, false);
  auto directDev = win::OpenDevice(volume, false, win::Buffering::None);
  ASSERT_TRUE(cachedDev) << cachedDev.error().Message();
  ASSERT_TRUE(directDev) << directDev.error().Message();
  DeviceReader cached(**cachedDev, 0);
  DeviceReader direct(**directDev, 0, 4096);
  const int64_t size = (*directDev)->Size();
  struct Case {
    const char* what;
    int64_t offset;
    size_t length, memoryOff;
    size_t want;
  };
  const std::vector<Case> cases = {
      {"whole block", kBlockSize, size_t(kBlockSize), 0, size_t(kBlockSize)},
      {"short last block", 2 * kBlockSize, 12800, 0, 12800},
      {"memory off the unit", 4096, 3 * 4096, 512, 3 * 4096},
      {"offset off the unit", 4096 + 512, 8192, 0, 8192},
      {"more than one block through the buffer", 512, size_t(kBlockSize) + 4096, 0, size_t(kBlockSize) + 4096},
      {"past the end", size - 1024, 8192, 0, 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    win::AlignedBuffer mem(c.length + c.memoryOff);
    auto got = direct.ReadAt(mem.span().subspan(c.memoryOff, c.length), c.offset);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    std::vector<uint8_t> want(c.length);
    auto wantGot = cached.ReadAt(want, c.offset);
    ASSERT_TRUE(wantGot) << wantGot.error().Message();
    ASSERT_EQ(*wantGot, c.want);
    EXPECT_TRUE(std::equal(want.begin(), want.begin() + static_cast<ptrdiff_t>(c.want),
                           mem.span().begin() + static_cast<ptrdiff_t>(c.memoryOff)));
  }
}

}  // namespace
}  // namespace quorvane::pipeline
