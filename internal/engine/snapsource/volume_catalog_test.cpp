#include "internal/engine/snapsource/volume_catalog.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "internal/engine/snapsource/catalog_listing_test.h"
#include "internal/engine/snapsource/exclusion_machine_test.h"
#include "internal/image/ntfs/catalog.h"
#include "internal/image/ntfs/testvolume.h"

namespace quorvane::snapsource {
namespace {

using namespace ntfs::testutil;

// Keeps the blobs it is given; equal blobs get equal IDs, as the writer's do.
struct FakeStore {
  std::map<std::vector<uint8_t>, imagerepo::ID> ids;
  std::vector<std::vector<uint8_t>> puts;
  int failAt = -1;
  MetaStore fn() {
    return [this](std::span<const uint8_t> plain) {
      std::vector<uint8_t> b(plain.begin(), plain.end());
      puts.push_back(b);
      imagerepo::ID id{};
      auto [it, fresh] = ids.try_emplace(b, id);
      if (fresh) {
        uint64_t n = ids.size();
        for (int i = 0; i < 8; i++) it->second.b[i] = static_cast<uint8_t>(n >> (8 * i));
      }
      imagerepo::Writer::MetaResult r{it->second, base::Ok()};
      if (static_cast<int>(puts.size()) - 1 == failAt) r.status = base::Failf("repo: the store is full");
      return r;
    };
  }
  std::vector<std::string> names(size_t blob) {
    std::vector<std::string> out;
    auto infos = ntfs::DecodeCatalog(puts.at(blob));
    EXPECT_TRUE(infos) << infos.error().Message();
    if (infos)
      for (const auto& i : *infos) out.push_back(i.Name);
    return out;
  }
};

std::vector<uint8_t> fileRecord(uint64_t parent, const std::string& name, uint16_t flags = 1, uint64_t base = 0) {
  return RecordBuilder(1024, 1, flags, base).Resident(ntfs::kAttrFileName, "", FileNameValue(parent, name, 1)).Finish();
}

using Records = std::vector<std::pair<int64_t, std::vector<uint8_t>>>;

// A volume whose MFT holds `total` record numbers, of which only the
// clusters holding `records` are real: the rest lie in sparse runs, so
// numbers far apart cost nothing.
struct SparseMFT {
  MemVolume v{64};
  SparseMFT(int64_t total, const Records& records) {
    std::vector<int64_t> groups{0};  // four records per cluster; record 0 describes the MFT
    for (const auto& [n, rec] : records)
      if (groups.back() != n / 4) groups.push_back(n / 4);
    std::vector<std::pair<int64_t, int64_t>> runs;
    int64_t next = 0, lcn = 8;
    for (int64_t g : groups) {
      if (g > next) runs.push_back({-1, g - next});
      runs.push_back({lcn++, 1});
      next = g + 1;
    }
    int64_t clusters = (total + 3) / 4;
    if (clusters > next) runs.push_back({-1, clusters - next});
    v.mft.assign(runs.begin(), runs.end());
    Put64(v.bytes, 0x30, 8);
    v.PutRecord(0, RecordBuilder().NonResident(ntfs::kAttrData, "", 0, Pairs(runs), total * 1024, total * 1024).Finish());
    for (const auto& [n, rec] : records) v.PutRecord(n, rec);
  }
};

TEST(Catalog, OneChunkPerRangeOfRecordNumbersEmptyRangesIncluded) {
  struct Case {
    const char* what;
    int64_t total;
    Records records;
    std::vector<std::vector<std::string>> chunks;  // names per stored chunk
  } cases[] = {
      {"last record 999", 1000,
       {{5, fileRecord(5, ".", 3)}, {30, fileRecord(5, "a.txt")}, {999, fileRecord(5, "last.txt")}},
       {{".", "a.txt", "last.txt"}}},
      {"last record 70,000", 70001, {{5, fileRecord(5, ".", 3)}, {70000, fileRecord(5, "far.txt")}}, {{"."}, {"far.txt"}}},
      {"a jump from 60,000 to 200,000", 200004,
       {{5, fileRecord(5, ".", 3)}, {60000, fileRecord(5, "before.txt")}, {200000, fileRecord(5, "after.txt")}},
       {{".", "before.txt"}, {}, {}, {"after.txt"}}},
      // System files, reserved records, unused and extension records and
      // records that do not parse are never listed.
      {"records left out", 200,
       {{3, fileRecord(5, "$Volume")},
        {5, fileRecord(5, ".", 3)},
        {11, fileRecord(5, "$Extend", 3)},
        {23, fileRecord(5, "reserved")},
        {24, fileRecord(5, "first.txt")},
        {25, fileRecord(5, "deleted.txt", 0)},
        {26, fileRecord(5, "extension", 1, 24)},
        {27, std::vector<uint8_t>(1024, 0xEE)},
        {28, fileRecord(5, "dir", 3)}},
       {{".", "first.txt", "dir"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SparseMFT m(c.total, c.records);
    ntfs::BytesReader reader(m.v.bytes);
    FakeStore store;
    auto cat = buildCatalog(store.fn(), reader);
    ASSERT_TRUE(cat) << cat.error().Message();
    ASSERT_EQ(cat->ids.size(), c.chunks.size());
    ASSERT_EQ(store.puts.size(), c.chunks.size());
    std::vector<std::string> all;
    for (size_t i = 0; i < c.chunks.size(); i++) {
      EXPECT_EQ(store.names(i), c.chunks[i]) << "chunk " << i;
      EXPECT_EQ(cat->ids[i], store.ids.at(store.puts[i]).String());
      EXPECT_EQ(cat->ids[i].size(), 64u);
      all.insert(all.end(), c.chunks[i].begin(), c.chunks[i].end());
    }
    std::vector<std::string> entries;
    for (const auto& e : cat->entries) entries.push_back(e.Name);
    EXPECT_EQ(entries, all);
  }
  // The empty ranges are one and the same blob, which the writer stores once.
  SparseMFT m(200004, {{5, fileRecord(5, ".", 3)}, {200000, fileRecord(5, "after.txt")}});
  ntfs::BytesReader reader(m.v.bytes);
  FakeStore store;
  auto cat = buildCatalog(store.fn(), reader);
  ASSERT_TRUE(cat);
  ASSERT_EQ(cat->ids.size(), 4u);
  EXPECT_EQ(cat->ids[1], cat->ids[2]);
  EXPECT_EQ(store.puts[1], ntfs::EncodeCatalog({}));
}

TEST(Catalog, OpeningAndStoringErrorsAreReturned) {
  std::vector<uint8_t> notNtfs(1 << 16, 0);
  ntfs::BytesReader bad(notNtfs);
  FakeStore store;
  EXPECT_FALSE(buildCatalog(store.fn(), bad));
  EXPECT_TRUE(store.puts.empty());

  SparseMFT m(200004, {{5, fileRecord(5, ".", 3)}, {200000, fileRecord(5, "after.txt")}});
  ntfs::BytesReader reader(m.v.bytes);
  store.failAt = 1;
  auto cat = buildCatalog(store.fn(), reader);
  ASSERT_FALSE(cat);
  EXPECT_EQ(cat.error().Message(), "repo: the store is full");
  EXPECT_EQ(store.puts.size(), 2u);  // the walk stopped at the failure
}

TEST(DiffArea, RunsOfEveryNonResidentAttributeOfMarkedFiles) {
  const std::string mark = "{3808876b-c176-4e48-b7ae-04046e6cc752}";
  auto rec = [](std::initializer_list<std::string> names, uint16_t flags) {
    RecordBuilder b(1024, 1, flags);
    for (const auto& n : names) b.Resident(ntfs::kAttrFileName, "", FileNameValue(40, n, 1));
    return b;
  };
  Records records;
  // Two non-resident attributes of three runs each (one of them sparse in
  // the second), named "{…}" with the mark in upper case.
  records.push_back({30, rec({"SHORT~1", "{AAAA}{3808876B-C176-4E48-B7AE-04046E6CC752}"}, 1)
                             .NonResident(ntfs::kAttrData, "", 0, Pairs({{100, 2}, {110, 3}, {120, 4}}), 9 * 4096, 9 * 4096)
                             .NonResident(ntfs::kAttrData, "side", 0, Pairs({{130, 1}, {-1, 5}, {140, 2}}), 8 * 4096,
                                          8 * 4096)
                             .Finish()});
  records.push_back(
      {31, rec({"{bbbb}" + mark}, 1).NonResident(ntfs::kAttrData, "", 0, Pairs({{200, 7}}), 7 * 4096, 7 * 4096).Finish()});
  // Not found: a folder, a deleted file, a file without the mark. A
  // resident one with the mark has no clusters, but its name is listed.
  records.push_back({32, rec({"{cccc}" + mark}, 3).Finish()});
  records.push_back(
      {33, rec({"{dddd}" + mark}, 0).NonResident(ntfs::kAttrData, "", 0, Pairs({{300, 1}}), 4096, 4096).Finish()});
  records.push_back(
      {34, rec({"plain.bin"}, 1).NonResident(ntfs::kAttrData, "", 0, Pairs({{310, 1}}), 4096, 4096).Finish()});
  records.push_back({35, rec({"{eeee}" + mark}, 1).Resident(ntfs::kAttrData, "", {1, 2, 3}).Finish()});
  SparseMFT m(64, records);
  ntfs::BytesReader reader(m.v.bytes);
  auto found = diffAreaClusters(reader);
  EXPECT_EQ(found.names, (std::vector<std::string>{
                             "System Volume Information\\{AAAA}{3808876B-C176-4E48-B7AE-04046E6CC752}",
                             "System Volume Information\\{bbbb}" + mark,
                             "System Volume Information\\{eeee}" + mark,
                         }));
  EXPECT_EQ(found.extents, (std::vector<win::Extent>{{100, 2}, {110, 3}, {120, 4}, {130, 1}, {140, 2}, {200, 7}}));

  std::vector<uint8_t> notNtfs(1 << 16, 0);
  ntfs::BytesReader bad(notNtfs);
  auto none = diffAreaClusters(bad);
  EXPECT_TRUE(none.names.empty());
  EXPECT_TRUE(none.extents.empty());
}

TEST(Catalog, ChosenEntriesInRunsOfOneRange) {
  auto info = [](uint64_t rec) {
    ntfs::Info i;
    i.Record = rec;
    i.Parent = 5;
    i.Name = "r" + std::to_string(rec);
    return i;
  };
  struct Case {
    std::vector<uint64_t> records;
    std::vector<std::vector<std::string>> blobs;
  } cases[] = {
      {{5, 70000, 70001}, {{"r5"}, {"r70000", "r70001"}}},
      {{65535, 65536, 131072 + 65535}, {{"r65535"}, {"r65536"}, {"r196607"}}},
      {{}, {{}}},
  };
  for (const auto& c : cases) {
    std::vector<ntfs::Info> entries;
    for (auto r : c.records) entries.push_back(info(r));
    FakeStore store;
    auto ids = writeCatalog(store.fn(), entries);
    ASSERT_TRUE(ids) << ids.error().Message();
    ASSERT_EQ(ids->size(), c.blobs.size());
    for (size_t i = 0; i < c.blobs.size(); i++) {
      EXPECT_EQ(store.names(i), c.blobs[i]);
      EXPECT_EQ((*ids)[i], store.ids.at(store.puts[i]).String());
    }
    if (c.records.empty()) {
      EXPECT_EQ(store.puts[0].size(), 4u);  // the magic alone
    }
  }
  FakeStore failing;
  failing.failAt = 1;
  std::vector<ntfs::Info> entries{info(5), info(70000)};
  auto ids = writeCatalog(failing.fn(), entries);
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().Message(), "repo: the store is full");
}

// The catalog of a real volume lists what ntfsls finds on it, and the
// folder behind a directory link too (ntfsls does not follow it).
TEST(Catalog, RealVolumeListsTheFilesNtfslsLists) {
  testing::ExclusionMachine m;
  ASSERT_TRUE(m.ok());
  FakeStore store;
  auto cat = buildCatalog(store.fn(), *m.volumes[0].reader);
  ASSERT_TRUE(cat) << cat.error().Message();
  ASSERT_EQ(cat->ids.size(), 1u);
  // The files of $Extend (record 11) are numbered above the reserved
  // records, so the rule keeps them; ntfsls shows no system files.
  auto [got, extend] = testing::catalogPaths(cat->entries);
  EXPECT_EQ(extend, (std::set<std::string>{"$ObjId", "$Quota", "$Reparse"}));

  std::string part = standin::testing::TempFolder("qv-catalog-") + "/c.part";
  standin::testing::Run({"dd", "if=" + testing::ExclusionMachineDir() + "/disk.img", "of=" + part, "bs=512",
                         "skip=2048", "count=40960", "status=none"});
  std::set<std::string> want = testing::ntfslsPaths(part);
  want.insert("/Windows/Temp/linked/inside.txt");
  EXPECT_EQ(got, want);
  EXPECT_TRUE(got.contains("/keep/TWO.LOG"));
}

}  // namespace
}  // namespace quorvane::snapsource
