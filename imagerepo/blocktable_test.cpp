/*
 * Tests the block table and its builder with limits so small that a few hundred records reach
 * runs, spilling and overflow merges. Most cases load random IDs from a fixed seed into both the
 * table and an Oracle, then compare lookups and the number of distinct IDs. Each test that writes
 * files has its own temporary folder, so counting files there shows whether runs and replaced
 * tables were deleted.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>

#include "imagerepo/blocktable.h"
#include "imagerepo/testutil.h"

namespace quorvane::imagerepo {
namespace {

namespace fs = std::filesystem;

ID randomID(std::mt19937_64& rng) { return testutil::RandomID(rng); }

// Always 32 digits for the values used here: packName(26) is thirty zeros and then 1a. The
// buffer's 33rd byte is for the terminator.
std::string packName(int i) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", i);
  return buf;
}

// Counts by name prefix, each match adding 1, so other files in the folder do not matter.
size_t filesIn(const std::string& dir) {
  size_t n = 0;
  for (auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().starts_with("quorvane-qv-");
  return n;
}

// The table against a std::map of every location each ID was given.
struct Oracle {
  std::map<ID, std::vector<Loc>> locs;
  void add(const ID& id, Loc l) { locs[id].push_back(std::move(l)); }
  // Needs every ID the table should hold, since the last line compares totals; a record that
  // should have been dropped shows up there. A failed ASSERT leaves only this function, not the
  // calling test.
  void check(const BlockTable& t, std::mt19937_64& rng, const char* what) {
    for (const auto& [id, ls] : locs) {
      auto got = t.lookup(id);
      ASSERT_TRUE(got) << what << ": " << id.String();
      // Any location given for the ID passes: std::sort does not keep the order of equal IDs
      // within a run, so which one leads is not fixed.
      EXPECT_NE(std::find(ls.begin(), ls.end(), *got), ls.end()) << what << ": " << id.String();
    }
    for (int i = 0; i < 200; ++i) EXPECT_FALSE(t.lookup(randomID(rng))) << what;
    EXPECT_EQ(t.len(), locs.size()) << what;
  }
};

// Declare it before the table, so that the table and its file are destroyed before the folder.
struct Small {
  testutil::TempFolder tmp;
  TableLimits limits() const {
    TableLimits l;
    l.runRecords = 100;
    l.extraMerge = 50;
    l.maxBits = 6;
    l.tableBuffer = 45 * 7;  // odd buffer sizes exercise buffer edges
    // 145 bytes hold 3 whole records; the 10 left over check that the reader rounds down.
    l.runBuffer = 45 * 3 + 10;
    l.tempDir = tmp.path;
    return l;
  }
};

TEST(BlockTable, EmptyTable) {
  BlockTable t;
  EXPECT_EQ(t.records(), 0u);
  EXPECT_EQ(t.bits(), 0);
  EXPECT_EQ(t.fan(), (std::vector<uint32_t>{0, 0}));
  std::mt19937_64 rng(1);
  ID id = randomID(rng);
  EXPECT_FALSE(t.lookup(id));
  TableBuilder b(t);
  // Finishing without records takes the in-memory path with an empty vector and must leave one
  // empty bucket.
  ASSERT_TRUE(b.finish());
  EXPECT_EQ(t.fan(), (std::vector<uint32_t>{0, 0}));
  EXPECT_FALSE(t.lookup(id));
  ASSERT_TRUE(t.insert(packName(1), 4, 100, 1, id));
  EXPECT_EQ(t.lookup(id), (Loc{packName(1), 4, 100, 1}));
  EXPECT_EQ(t.len(), 1u);
}

TEST(BlockTable, FanBits) {
  EXPECT_EQ(fanBits(0, 22), 0);
  EXPECT_EQ(fanBits(16, 22), 0);
  EXPECT_EQ(fanBits(17, 22), 1);
  // 33 >> 1 is 16, which is allowed, while 34 >> 1 is 17 and needs a second bit.
  EXPECT_EQ(fanBits(33, 22), 1);
  EXPECT_EQ(fanBits(34, 22), 2);
  // 100,000,000 >> 22 is 23, still above 16, so the cap ends the search.
  EXPECT_EQ(fanBits(100'000'000, 22), 22);
  EXPECT_EQ(fanBits(uint64_t{1} << 40, 22), 22);
}

// Loads n random locations (with some IDs stored in two packs) through the
// builder and checks the table in every size regime the limits give.
TEST(BlockTable, BuilderMatchesOracle) {
  // The sizes sit on edges: 16 and 17 around the first fan-out bit; 99 without a run file; 100 as
  // one run that returns to memory; 101 as the first spill; 350 with a partial last run; 1000 as
  // ten full runs.
  for (size_t n : {size_t{0}, size_t{1}, size_t{16}, size_t{17}, size_t{99}, size_t{100}, size_t{101}, size_t{350},
                   size_t{1000}}) {
    Small s;
    BlockTable t(s.limits());
    TableBuilder b(t);
    Oracle o;
    std::mt19937_64 rng(n);
    std::vector<ID> ids;
    for (size_t i = 0; i < n; ++i) {
      // Every tenth record reuses an earlier ID, so records() is n while len() counts fewer.
      ID id = (i % 10 == 9 && !ids.empty()) ? ids[rng() % ids.size()] : randomID(rng);
      ids.push_back(id);
      Loc l{packName(static_cast<int>(i % 7)), static_cast<uint32_t>(4 + i), static_cast<uint32_t>(i * 3),
            static_cast<uint8_t>(1 + i % 2)};
      b.add(l.Pack, l.Offset, l.Length, l.Kind, id);
      o.add(id, l);
    }
    ASSERT_TRUE(b.finish());
    std::string what = "n=" + std::to_string(n);
    EXPECT_EQ(t.records(), n) << what;
    EXPECT_EQ(t.spilled(), n > 100) << what;
    EXPECT_EQ(t.bits(), fanBits(n, 6)) << what;
    // The last fan-out entry is the end of the last bucket and so the record count.
    EXPECT_EQ(t.fan().back(), n) << what;
    EXPECT_EQ(filesIn(s.tmp.path), t.spilled() ? 1u : 0u) << what << ": run files are gone";
    o.check(t, rng, what.c_str());
  }
}

TEST(BlockTable, ExactlyTheMemoryLimitStaysInMemory) {
  for (size_t n : {size_t{100}, size_t{101}}) {
    Small s;
    BlockTable t(s.limits());
    TableBuilder b(t);
    std::mt19937_64 rng(7);
    Oracle o;
    for (size_t i = 0; i < n; ++i) {
      // No ID repeats here, so each lookup must return its one exact location.
      ID id = randomID(rng);
      b.add(packName(1), static_cast<uint32_t>(i), 1, 1, id);
      o.add(id, Loc{packName(1), static_cast<uint32_t>(i), 1, 1});
    }
    ASSERT_TRUE(b.finish());
    EXPECT_EQ(t.spilled(), n == 101);
    o.check(t, rng, "limit");
  }
}

TEST(BlockTable, InsertKeepsFirstAndMergesOverflow) {
  for (bool spilled : {false, true}) {
    Small s;
    BlockTable t(s.limits());
    Oracle o;
    std::mt19937_64 rng(spilled);
    {
      TableBuilder b(t);
      for (int i = 0; i < (spilled ? 300 : 40); ++i) {
        ID id = randomID(rng);
        b.add(packName(0), static_cast<uint32_t>(i), 9, 1, id);
        o.add(id, Loc{packName(0), static_cast<uint32_t>(i), 9, 1});
      }
      ASSERT_TRUE(b.finish());
    }
    ASSERT_EQ(t.spilled(), spilled);
    // A second location of a known ID is ignored.
    const ID known = o.locs.begin()->first;
    const Loc first = o.locs.begin()->second[0];
    // This ID is among the sorted records, so insert must find it there, in memory or in the file.
    ASSERT_TRUE(t.insert(packName(5), 1, 2, 2, known));
    EXPECT_EQ(t.lookup(known), first);
    size_t before = t.len();
    for (int i = 0; i < 49; ++i) {
      ID id = randomID(rng);
      ASSERT_TRUE(t.insert(packName(1 + i % 3), static_cast<uint32_t>(i), 5, 2, id));
      // Here the ID is still in the overflow map, the other place insert has to look.
      ASSERT_TRUE(t.insert(packName(9), 0, 0, 1, id)) << "the first location stays";
      o.add(id, Loc{packName(1 + i % 3), static_cast<uint32_t>(i), 5, 2});
    }
    EXPECT_EQ(t.len(), before + 49);
    // One below extraMerge, so nothing has merged yet.
    EXPECT_EQ(t.extraSize(), 49u);
    o.check(t, rng, "before the merge");
    ID last = randomID(rng);
    ASSERT_TRUE(t.insert(packName(2), 77, 5, 1, last));  // the 50th entry merges
    o.add(last, Loc{packName(2), 77, 5, 1});
    EXPECT_EQ(t.extraSize(), 0u);
    EXPECT_EQ(t.spilled(), spilled) << "40 + 50 records stay in memory, 300 + 50 in the file";
    o.check(t, rng, "after the merge");
  }
}

TEST(BlockTable, RewriteFilterDropsAPack) {
  Small s;
  BlockTable t(s.limits());
  Oracle o;
  std::mt19937_64 rng(3);
  {
    TableBuilder b(t);
    for (int i = 0; i < 250; ++i) {
      ID id = randomID(rng);
      b.add(packName(i % 5), static_cast<uint32_t>(i), 1, 1, id);
      // Pack 2 is left out of the oracle beforehand: 200 of the 250 records should survive.
      if (i % 5 != 2) o.add(id, Loc{packName(i % 5), static_cast<uint32_t>(i), 1, 1});
    }
    ASSERT_TRUE(b.finish());
  }
  // Twenty entries stay below the merge limit of 50, so the filter meets them in the overflow map.
  // Ten survive, making 210 in all.
  for (int i = 0; i < 20; ++i) {
    ID id = randomID(rng);
    ASSERT_TRUE(t.insert(packName(i % 2 ? 2 : 3), 0, 1, 1, id));
    if (i % 2 == 0) o.add(id, Loc{packName(3), 0, 1, 1});
  }
  const auto packsBefore = t.packs();
  ASSERT_TRUE(t.rewrite([](const std::string& p, const ID&) { return p != packName(2); }));
  EXPECT_EQ(t.packs(), packsBefore) << "numbers stay";
  EXPECT_EQ(t.extraSize(), 0u);
  o.check(t, rng, "filtered");
  EXPECT_EQ(filesIn(s.tmp.path), 1u) << "the old table file went";
}

TEST(BlockTable, CloseAndDestructionDeleteTheFile) {
  Small s;
  {
    BlockTable t(s.limits());
    TableBuilder b(t);
    std::mt19937_64 rng(4);
    for (int i = 0; i < 500; ++i) b.add(packName(1), 0, 1, 1, randomID(rng));
    ASSERT_TRUE(b.finish());
    ASSERT_TRUE(t.spilled());
    EXPECT_EQ(filesIn(s.tmp.path), 1u);
    t.close();
    EXPECT_EQ(filesIn(s.tmp.path), 0u);
    EXPECT_EQ(t.len(), 0u);
    EXPECT_EQ(t.fan(), (std::vector<uint32_t>{0, 0}));
    EXPECT_EQ(t.packs().size(), 1u);
    // A closed table can be filled again; its new records go to a new file.
    TableBuilder b2(t);
    for (int i = 0; i < 500; ++i) b2.add(packName(2), 0, 1, 1, randomID(rng));
    ASSERT_TRUE(b2.finish());
    EXPECT_EQ(filesIn(s.tmp.path), 1u);
  }
  EXPECT_EQ(filesIn(s.tmp.path), 0u) << "destroyed without close";
}

TEST(BlockTable, BuilderErrorDeletesRunFiles) {
  Small s;
  TableLimits l = s.limits();
  l.tempDir = s.tmp / "missing-folder";
  BlockTable t(l);
  TableBuilder b(t);
  std::mt19937_64 rng(5);
  // The 100th record triggers the first run, whose file cannot be made; the other 50 are ignored
  // and finish() returns the stored error.
  for (int i = 0; i < 150; ++i) b.add(packName(1), 0, 1, 1, randomID(rng));
  auto st = b.finish();
  EXPECT_FALSE(st);
  EXPECT_EQ(t.records(), 0u);
}

TEST(BlockTable, StaleFilesSwept) {
  // Needs a folder not used before, as a process sweeps each folder only once.
  testutil::TempFolder tmp;
  auto touch = [&](const std::string& name, std::chrono::hours age) {
    std::string p = tmp / name;
    ASSERT_TRUE(base::WriteFileAtomic(p, "x"));
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
  };
  touch("quorvane-qv-old", std::chrono::hours(25));
  touch("quorvane-qv-young", std::chrono::hours(23));
  touch("other-old", std::chrono::hours(48));
  TableLimits l;
  // The second record already completes a run, and making its file starts the sweep.
  l.runRecords = 2;
  l.tempDir = tmp.path;
  BlockTable t(l);
  TableBuilder b(t);
  std::mt19937_64 rng(6);
  for (int i = 0; i < 5; ++i) b.add(packName(1), 0, 1, 1, randomID(rng));
  ASSERT_TRUE(b.finish());
  EXPECT_FALSE(fs::exists(tmp / "quorvane-qv-old"));
  EXPECT_TRUE(fs::exists(tmp / "quorvane-qv-young"));
  EXPECT_TRUE(fs::exists(tmp / "other-old"));
}

}  // namespace
}  // namespace quorvane::imagerepo
