/*
 * Tests the block-by-block comparison of a stored point with its source, the texts that trace a
 * differing offset to a file, and the marks kept for differing points. Most comparison tests store
 * pseudo-random bytes in a test repository, hand the same bytes to a source in memory and then
 * change one side, so a difference found is one the test made. Output lines are collected and
 * parsed as JSON to check what was reported. The offset tests build small NTFS volumes record by
 * record instead.
 */
#include "internal/engine/backup/compare.h"
#include "internal/engine/repoaccess/point_marks.h"

#include <gtest/gtest.h>

#include <cstring>

#include "imagerepo/fault_backend_test.h"
#include "imagerepo/pack.h"
#include "imagerepo/repo_fixture_test.h"
#include "internal/image/ntfs/testvolume.h"

using namespace quorvane::protocol;
using namespace quorvane::repoaccess;
using namespace quorvane::pipeline;


namespace quorvane::backup {
namespace {

using imagerepo::testing::Repo;

// Bytes of a source in memory; a test may fail reads at chosen blocks.
class BytesSource final : public VolumeReader {
 public:
  explicit BytesSource(std::vector<uint8_t> b) : bytes(std::move(b)) {}
  // Behaves like a device of limited size: at or past the end it returns 0, and a read across the
  // end is cut short. A read stopped by failAt, which is a block number and not a byte offset, is
  // not counted in reads.
  base::Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t offset) const override {
    if (failAt >= 0 && offset / kBlockSize == failAt) return base::Failf("the device is gone");
    reads++;
    if (offset >= static_cast<int64_t>(bytes.size())) return size_t{0};
    size_t n = std::min(buf.size(), bytes.size() - static_cast<size_t>(offset));
    std::memcpy(buf.data(), bytes.data() + offset, n);
    return n;
  }
  std::vector<uint8_t> bytes;
  int64_t failAt = -1;
  // Mutable because ReadAt is const, and atomic so that reads from several threads lose no count.
  mutable std::atomic<int> reads{0};
};

// A xorshift generator: the same seed gives the same bytes on each run. Its state must not be
// zero, since shifts and xors would keep it zero for good; seed 7 starts at 1401181144.
std::vector<uint8_t> noise(size_t n, uint32_t seed) {
  std::vector<uint8_t> b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<uint8_t>(x);
  }
  return b;
}

// Every block but the listed ones is used.
class SomeBlocks final : public Allocation {
 public:
  explicit SomeBlocks(std::set<int64_t> unused) : unused_(std::move(unused)) {}
  BlockUse block(int64_t i, int64_t) const override { return unused_.contains(i) ? BlockUse{} : BlockUse::Whole(); }

 private:
  std::set<int64_t> unused_;
};

// Members initialise in the order written, and the order counts: out needs lines, m stores data
// through r, and point can open only what m has written. out captures this, so a Rig must stay
// where it was made.
struct Rig {
  Repo r;
  std::vector<std::string> lines;
  Output out{[this](std::string_view l) { lines.emplace_back(l); }};
  std::vector<uint8_t> data = noise(10 * kBlockSize + 12345, 7);
  imagerepo::Manifest m = r.WritePoint("p1", "d0.p1", data);
  std::shared_ptr<imagerepo::Point> point = r.OpenPoint("p1");

  // The type is checked first, so message is read from log lines alone. An empty text matches any
  // message, which lets a test ask for no errors at all.
  std::vector<std::string> withText(std::string_view level, std::string_view text) const {
    std::vector<std::string> found;
    for (const auto& l : lines) {
      auto j = *base::ParseJson(l);
      if (j["type"] == "log" && j["level"] == level && j["message"].get<std::string>().find(text) != std::string::npos) {
        found.push_back(j["message"]);
      }
    }
    return found;
  }
};

TEST(Comparison, AnIdenticalStreamHasNoDifference) {
  Rig g;
  BytesSource src(g.data);
  // 99 is the total that progress lines would report and has no part in the comparison; the empty
  // braces are a stop token that never fires.
  Comparison c(*g.point, g.out, 99, {}, 3);
  ASSERT_TRUE(c.stream("d0.p1", "C:", src, static_cast<int64_t>(g.data.size()), FullAllocation()));
  EXPECT_EQ(c.differing, 0);
  // Ten whole blocks and a last one of 12345 bytes.
  EXPECT_EQ(c.compared, 11);
  EXPECT_EQ(c.bytes, static_cast<int64_t>(g.data.size()));
  EXPECT_EQ(c.walked, static_cast<int64_t>(g.data.size()));
  EXPECT_TRUE(c.offsets.empty());
  EXPECT_TRUE(g.withText("error", "").empty());
}

TEST(Comparison, CountsDifferingBlocksLogsFiveAndKeepsSixteenOffsets) {
  Rig g;
  BytesSource src(g.data);
  // Block 1: 20 pieces of 4 KiB differ; blocks 3..8 one byte each.
  for (int p = 0; p < 20; p++) src.bytes[static_cast<size_t>(kBlockSize + p * kUnitSize + 7)] ^= 0xff;
  for (int b = 3; b <= 8; b++) src.bytes[static_cast<size_t>(b * kBlockSize + 5000)] ^= 1;
  Comparison c(*g.point, g.out, 99, {}, 4);
  ASSERT_TRUE(c.stream("d0.p1", "C:", src, static_cast<int64_t>(g.data.size()), FullAllocation()));
  EXPECT_EQ(c.differing, 7);
  auto errors = g.withText("error", "differs from the source");
  ASSERT_EQ(errors.size(), 5u);
  // The five lines cover blocks 1, 3, 4, 5 and 6; blocks 7 and 8 are counted without a line.
  EXPECT_EQ(errors[0], "d0.p1 block 1 differs from the source");
  EXPECT_EQ(errors[4], "d0.p1 block 6 differs from the source");
  ASSERT_EQ(c.offsets["d0.p1"].size(), kKeptOffsets);
  EXPECT_EQ(c.offsets["d0.p1"][0], kBlockSize);
  EXPECT_EQ(c.offsets["d0.p1"][15], kBlockSize + 15 * kUnitSize) << "later blocks add no offsets";
  EXPECT_EQ(c.differ.size(), 7u);
  EXPECT_TRUE(c.damaged.empty());
}

TEST(Comparison, UnusedBlocksAreNeitherReadNorCompared) {
  Rig g;
  BytesSource src(g.data);
  src.bytes[2 * kBlockSize] ^= 1;  // a difference in a free block does not count
  Comparison c(*g.point, g.out, 99, {}, 2);
  ASSERT_TRUE(c.stream("d0.p1", "C:", src, static_cast<int64_t>(g.data.size()), SomeBlocks({2, 4})));
  // 11 blocks less the two unused ones. The read count is the same, so a compared block costs one
  // read of the source, while walked still covers the skipped bytes.
  EXPECT_EQ(c.compared, 9);
  EXPECT_EQ(c.differing, 0);
  EXPECT_EQ(src.reads.load(), 9);
  EXPECT_EQ(c.walked, static_cast<int64_t>(g.data.size()));
}

TEST(Comparison, ADamagedStoredBlockIsADifferenceAndNamed) {
  Rig g;
  imagerepo::BlockEntry e = *g.point->Stream("d0.p1")->Entry(2);
  auto loc = g.r.LoadIndex()->Lookup(e.ID);
  ASSERT_TRUE(loc);
  // The flipped byte lies inside block 2 as its pack stores it. The point is opened again
  // afterwards, so the comparison starts from the damaged repository while the source still holds
  // the right bytes.
  imagerepo::testing::FlipByte(*g.r.mem, imagerepo::packNameOf(loc->Pack), loc->Offset + 100);
  auto fresh = g.r.OpenPoint("p1");
  BytesSource src(g.data);
  Comparison c(*fresh, g.out, 99, {}, 3);
  ASSERT_TRUE(c.stream("d0.p1", "C:", src, static_cast<int64_t>(g.data.size()), FullAllocation()));
  EXPECT_EQ(c.differing, 1);
  EXPECT_EQ(c.damaged, std::vector<imagerepo::ID>{e.ID});
  // The stored bytes cannot be held against the source piece by piece, so the block's start is the
  // single offset given.
  EXPECT_EQ(c.offsets["d0.p1"], std::vector<int64_t>{2 * kBlockSize});
}

TEST(Comparison, FailuresOfTheWay) {
  struct Case {
    std::string name, stream, code, message;
    int64_t failAt = -1;
    bool cancel = false;
  };
  // The number in a case is the block whose source read fails; the flag asks for a stop before the
  // comparison begins.
  for (const Case& k : std::vector<Case>{
           {"missing stream", "d0.p9", "internal", "repo: no stream d0.p9"},
           {"source read fails", "d0.p1", "provider_error", "the device is gone", 4},
           {"cancel line", "d0.p1", "cancelled", "cancelled", -1, true},
       }) {
    SCOPED_TRACE(k.name);
    Rig g;
    BytesSource src(g.data);
    src.failAt = k.failAt;
    std::stop_source stop;
    if (k.cancel) stop.request_stop();
    Comparison c(*g.point, g.out, 99, stop.get_token(), 3);
    auto st = c.stream(k.stream, "C:", src, static_cast<int64_t>(g.data.size()), FullAllocation());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Code(), k.code);
    EXPECT_NE(st.error().Message().find(k.message), std::string::npos) << st.error().Message();
    EXPECT_FALSE(st.error().Retryable());
  }
}

TEST(Comparison, ProgressGoesOutEvery256ComparedBlocks) {
  Repo r;
  // One zero block stored once stands for all of a long stream.
  const int64_t size = 600 * kBlockSize;
  auto w = r.NewWriter(r.Options("long"));
  auto s = w->Stream("d0.a0", size);
  ASSERT_TRUE(s);
  const std::vector<uint8_t> zeros(static_cast<size_t>(kBlockSize));
  for (int64_t i = 0; i < 600; i++) r.Put(**s, i, zeros);
  ASSERT_TRUE(w->Commit());
  std::vector<std::string> lines;
  Output out([&](std::string_view l) { lines.emplace_back(l); });
  BytesSource src(std::vector<uint8_t>(static_cast<size_t>(size)));
  auto point = r.OpenPoint("long");
  Comparison c(*point, out, 1000 * kBlockSize, {}, 3);
  // Block 0 is unused, so 599 blocks are compared: a line goes out after the 256th and the 512th,
  // and a third would need 768. By then 257 and 513 blocks have been walked.
  auto st = c.stream("d0.a0", "d0.a0", src, size, SomeBlocks({0}));
  ASSERT_TRUE(st) << st.error().Code() << " " << st.error().Message();
  std::vector<base::Json> progress;
  for (const auto& l : lines) {
    auto j = *base::ParseJson(l);
    if (j["type"] == "progress") progress.push_back(j);
  }
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0]["phase"], "compare");
  EXPECT_EQ(progress[0]["bytes_done"], 257 * kBlockSize) << "bytes walked, the unused first block too";
  // The total is the constructor's figure, not the 600 blocks of this stream.
  EXPECT_EQ(progress[0]["bytes_total"], 1000 * kBlockSize);
  EXPECT_EQ(progress[0]["message"], "d0.a0");
  EXPECT_EQ(progress[1]["bytes_done"], 513 * kBlockSize);
}

// ---- explaining offsets ----

TEST(ExplainBytes, NamesTheRecordAttributeAndFileOnce) {
  using namespace ntfs::testutil;
  MemVolume v;
  v.SetMFT({{4, 16}}, 64);
  // Record 40: a.txt with its data at clusters 20-21 and a named stream at 30.
  v.PutRecord(40, RecordBuilder()
                      .Resident(ntfs::kAttrFileName, "", FileNameValue(5, "A~1.TXT", 2))
                      .Resident(ntfs::kAttrFileName, "", FileNameValue(5, "a \"b\".txt", 1))
                      .NonResident(ntfs::kAttrData, "", 0, Pairs({{20, 2}}), 8192, 8192)
                      .NonResident(ntfs::kAttrData, "zone", 0, Pairs({{-1, 1}, {30, 1}}), 8192, 8192)
                      .Finish());
  // Record 41, an extension of 40, whose runs lie at 50.
  v.PutRecord(41, RecordBuilder(1024, 1, 1, 40).NonResident(ntfs::kAttrData, "", 2, Pairs({{50, 1}}), 0, 0).Finish());
  auto vol = v.Open();
  ASSERT_TRUE(vol) << v.error;
  std::vector<std::string> lines;
  Output out([&](std::string_view l) { lines.emplace_back(l); });
  const int64_t cs = MemVolume::kCluster;
  // The first two offsets fall into clusters 20 and 21 of the same attribute, so they share one
  // text under the first offset. The third is the last byte of cluster 30. Four offsets therefore
  // give three texts.
  std::vector<int64_t> offsets = {20 * cs + 10, 21 * cs, 30 * cs + 4095, 50 * cs};
  auto texts = explainBytes(*vol, offsets, out, "d0.p3");
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], fmt::format("offset {}: record 40 (base 0) \"a \\\"b\\\".txt\" attribute 0x80 \"\"", 20 * cs + 10));
  EXPECT_EQ(texts[1], fmt::format("offset {}: record 40 (base 0) \"a \\\"b\\\".txt\" attribute 0x80 \"zone\"",
                                  30 * cs + 4095));
  // Record 41 carries no name of its own, so the name is empty and the base number 40 leads to the
  // file.
  EXPECT_EQ(texts[2], fmt::format("offset {}: record 41 (base 40) \"\" attribute 0x80 \"\"", 50 * cs));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ((*base::ParseJson(lines[0]))["message"], "d0.p3: differs: " + texts[0]);
  EXPECT_EQ((*base::ParseJson(lines[0]))["level"], "warn");
}

TEST(ExplainBytes, OffsetsOnNoFileSaySo) {
  using namespace ntfs::testutil;
  MemVolume v;
  v.SetMFT({{4, 16}}, 64);
  v.PutRecord(40, RecordBuilder()
                      .Resident(ntfs::kAttrFileName, "", FileNameValue(5, "x", 1))
                      .NonResident(ntfs::kAttrData, "", 0, Pairs({{20, 1}}), 4096, 4096)
                      .Finish());
  // Not in use: its runs own nothing.
  v.PutRecord(42, RecordBuilder(1024, 1, 0)
                      .Resident(ntfs::kAttrFileName, "", FileNameValue(5, "gone", 1))
                      .NonResident(ntfs::kAttrData, "", 0, Pairs({{100, 1}}), 4096, 4096)
                      .Finish());
  auto vol = v.Open();
  ASSERT_TRUE(vol) << v.error;
  Output out([](std::string_view) {});
  // 409600 is the start of cluster 100, which just the unused record 42 claims; 819201 is one byte
  // into cluster 200, which no record covers. Both are gathered into one text.
  std::vector<int64_t> offsets = {100 * 4096, 200 * 4096 + 1};
  auto texts = explainBytes(*vol, offsets, out, "d0.p3");
  EXPECT_EQ(texts, std::vector<std::string>{"offsets [409600 819201] lie on no file"});
}

TEST(QuotedText, EscapesAsTheMessagesNeed) {
  // Valid UTF-8 such as the two bytes C3 BC stays as it is, while a sequence cut short is escaped.
  // The split literals keep the b and e of "ber" from being read as further hex digits.
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "\"\""},
           {"plain.txt", "\"plain.txt\""},
           {"a\"b\\c", "\"a\\\"b\\\\c\""},
           {"tab\there\n", "\"tab\\there\\n\""},
           {std::string("\x01", 1), "\"\\x01\""},
           {"Bericht \xC3\xBC" "ber", "\"Bericht \xC3\xBC" "ber\""},
           {"cut \xC3", "\"cut \\xc3\""},
       }) {
    EXPECT_EQ(quotedText(in), want) << in;
  }
}

TEST(PointMarks, AMarkedPointIsSeenAndMarkingTwiceIsHarmless) {
  Repo r;
  EXPECT_TRUE(differingPoints(*r.mem).empty());
  // Asking before a mark was ever written gives "no", not an error.
  EXPECT_FALSE(pointDiffers(*r.mem, "20261231_120000_ab12"));
  ASSERT_TRUE(markDiffering(*r.mem, "20261231_120000_ab12"));
  ASSERT_TRUE(markDiffering(*r.mem, "20261231_120000_ab12"));
  EXPECT_TRUE(pointDiffers(*r.mem, "20261231_120000_ab12"));
  EXPECT_FALSE(pointDiffers(*r.mem, "20261231_120000_cd34"));
  EXPECT_FALSE(pointDiffers(*r.mem, "../points")) << "no name leads out of the marks";
  EXPECT_EQ(differingPoints(*r.mem), std::set<std::string>{"20261231_120000_ab12"});
}

}  // namespace
}  // namespace quorvane::backup
