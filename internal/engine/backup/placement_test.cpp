#include "internal/engine/snapsource/placement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "imagerepo/keys.h"
#include "internal/engine/backup/folder_backup.h"
#include "internal/engine/protocol/codes.h"
#include "internal/engine/snapsource/exclusion_machine_test.h"
#include "internal/image/ntfs/catalog.h"
#include "tests/support/test_helpers.h"

using namespace quorvane::protocol;
using namespace quorvane::pipeline;
using namespace quorvane::snapsource;


namespace quorvane::backup {
namespace {

using snapsource::testing::kFolderVolume;

// The folder volume (E:) of the exclusion machine, its tree and its
// whole-volume allocation.
struct Placed : snapsource::testing::FolderVolume {
  BitmapAllocation all;
  FolderSelection sel;

  explicit Placed(std::vector<std::string> folders, bool priv, std::vector<std::string> exclude = {}) {
    if (!dev) return;
    EXPECT_TRUE(read.status);
    auto facts = dev->NTFS();
    auto bits = dev->Bitmap();
    if (!facts || !bits) {
      ADD_FAILURE() << "no NTFS facts";
      return;
    }
    auto a = newBitmapAllocation(bits->bits, bits->totalClusters, facts->ClusterSize, 20 << 20, {});
    if (!a) {
      ADD_FAILURE() << a.error().Message();
      return;
    }
    all = std::move(*a);
    FolderChoice c;
    c.Folders = std::move(folders);
    c.Private = priv;
    c.Exclude = std::move(exclude);
    sel = choose(read.tree, c, vol, "E:");
    auto st = place(sel, read.tree, all);
    EXPECT_TRUE(st) << st.error().Message();
  }
  // The runs of a file's unnamed data.
  std::vector<ntfs::Run> runs(std::vector<std::string> names) {
    auto r = read.tree.vol->Record(static_cast<int64_t>(rec(names)));
    EXPECT_TRUE(r);
    if (!r) return {};
    auto s = read.tree.vol->Streams(*r);
    EXPECT_TRUE(s && !s->empty());
    if (!s || s->empty()) return {};
    return (*s)[0].Runs;
  }
  bool chosenRun(std::vector<std::string> names) {
    auto rs = runs(names);
    EXPECT_FALSE(rs.empty());
    for (const auto& r : rs)
      for (int64_t c = r.Lcn; c < r.Lcn + r.Length; c++)
        if (!(sel.chosen.bitmap[c / 8] >> (c % 8) & 1)) return false;
    return true;
  }
  bool anyChosen(const std::vector<ntfs::Run>& rs) {
    for (const auto& r : rs)
      for (int64_t c = r.Lcn; r.Lcn >= 0 && c < r.Lcn + r.Length; c++)
        if (sel.chosen.bitmap[c / 8] >> (c % 8) & 1) return true;
    return false;
  }
  // The runs of a record's attributes of one type.
  std::vector<ntfs::Run> attrRuns(uint64_t n, uint32_t type) {
    auto r = read.tree.vol->Record(static_cast<int64_t>(n));
    EXPECT_TRUE(r);
    std::vector<ntfs::Run> out;
    if (r)
      for (const auto& a : r->Attributes)
        if (a.Type == type && a.NonResident) out.insert(out.end(), a.Runs.begin(), a.Runs.end());
    return out;
  }
  // Block i as the pipeline stores it under `alloc`: nullopt when not used.
  std::optional<std::vector<uint8_t>> stored(const Allocation& alloc, int64_t i) {
    auto use = alloc.block(i, kBlockSize);
    if (!use.used) return std::nullopt;
    std::vector<uint8_t> b(kBlockSize);
    EXPECT_TRUE(src->ReadAt(b, i * kBlockSize));
    if (use.clear) use.clear(b);
    return b;
  }
};

TEST(Place, BootSectorMftSecureAndTheKeptFilesButNoFolderIndexes) {
  Placed p({"E:\\Docs"}, false);
  ASSERT_TRUE(p.machine.ok());
  const auto& c = p.sel.chosen;
  EXPECT_TRUE(c.bitmap[0] & 1);  // the boot sector
  for (const auto& r : p.sel.mft)
    for (int64_t k = r.Lcn; k < r.Lcn + r.Length; k++) ASSERT_TRUE(c.bitmap[k / 8] >> (k % 8) & 1) << k;
  EXPECT_TRUE(p.anyChosen(p.attrRuns(ntfs::kSecureRecord, ntfs::kAttrData)));  // $Secure:$SDS
  EXPECT_TRUE(p.chosenRun({"Docs", "b.bin"}));
  EXPECT_TRUE(p.chosenRun({"Docs", "Temp", "x", "t2.txt"}));
  EXPECT_FALSE(p.anyChosen(p.runs({"Users", "eve", "notes.txt"})));
  EXPECT_FALSE(p.anyChosen(p.runs({"Mails", "old.pst"})));
  // Neither the change log, the cluster bitmap nor the root's index.
  EXPECT_FALSE(p.anyChosen(p.attrRuns(2, ntfs::kAttrData)));
  EXPECT_FALSE(p.anyChosen(p.attrRuns(6, ntfs::kAttrData)));
  auto rootIndex = p.attrRuns(ntfs::kRootRecord, 0xA0);
  ASSERT_FALSE(rootIndex.empty());
  EXPECT_FALSE(p.anyChosen(rootIndex));

  // The records of NTFS's own files stay (their mirror has them); of
  // those, only the ones a volume cannot be opened without bring data.
  for (uint64_t n : {0, 1, 2, 3, 4, 6, 9, 10, 11, 12, 5}) EXPECT_TRUE(p.sel.keep.contains(n)) << n;
  EXPECT_TRUE(p.anyChosen(p.attrRuns(10, ntfs::kAttrData)));  // $UpCase
  EXPECT_TRUE(p.anyChosen(p.attrRuns(1, ntfs::kAttrData)));   // $MFTMirr
  EXPECT_FALSE(p.sel.keep.contains(p.rec({"Users"})));
  EXPECT_FALSE(p.sel.keep.contains(p.rec({"Users", "eve", "notes.txt"})));

  int64_t bits = 0;
  for (int64_t k = 0; k < c.clusters; k++) {
    bool on = c.bitmap[k / 8] >> (k % 8) & 1;
    bits += on;
    if (on) {
      ASSERT_TRUE(p.all.bitmap[k / 8] >> (k % 8) & 1) << k;
    }
  }
  EXPECT_EQ(c.used, bits * c.clusterSize);
  EXPECT_EQ(mode(&p.sel), "shared");
  EXPECT_EQ(mode(nullptr), "");
  EXPECT_TRUE(sums(&p.sel).empty());  // shared
}

TEST(FolderAllocation, SharedStoresWholeBlocksPrivateOnlyTheChoice) {
  for (bool priv : {false, true}) {
    Placed p({"E:\\Docs"}, priv);
    ASSERT_TRUE(p.machine.ok());
    auto sel = std::make_shared<FolderSelection>(std::move(p.sel));
    auto all = std::make_shared<BitmapAllocation>(p.all);
    FolderAllocation alloc(all, sel);
    p.sel = *sel;  // for the helpers

    auto data = p.runs({"Docs", "b.bin"});
    auto other = p.runs({"Users", "eve", "notes.txt"});
    ASSERT_FALSE(data.empty());
    ASSERT_FALSE(other.empty());
    const int64_t cs = all->clusterSize;
    const int64_t block = data[0].Lcn * cs / kBlockSize;
    ASSERT_EQ(other[0].Lcn * cs / kBlockSize, block) << "the fixture keeps both files in one block";
    auto b = p.stored(alloc, block);
    ASSERT_TRUE(b);
    auto at = [&](const ntfs::Run& r) { return std::span<const uint8_t>(*b).subspan(r.Lcn * cs % kBlockSize, 8192); };
    EXPECT_TRUE(quorvane::testing::ContainsBytes(at(data[0]), "Docs/b.bin"));
    EXPECT_EQ(quorvane::testing::ContainsBytes(at(other[0]), "Users/eve/notes.txt"), !priv);
    if (!priv) {
      auto whole = all->block(block, kBlockSize);
      auto got = alloc.block(block, kBlockSize);
      EXPECT_EQ(got.mask, whole.mask);
    }

    // A block with used clusters but none chosen is not stored.
    int64_t unchosen = -1;
    for (int64_t i = 0; i < blockCount(all->size); i++)
      if (all->block(i, kBlockSize).used && !sel->chosen.block(i, kBlockSize).used) unchosen = i;
    ASSERT_GE(unchosen, 0);
    EXPECT_FALSE(alloc.block(unchosen, kBlockSize).used);

    // The MFT block: in private mode the records outside the choice are
    // zero, and the kept ones still read, naming no unchosen file.
    const int64_t mftBlock = sel->mft[0].Lcn * cs / kBlockSize;
    auto m = p.stored(alloc, mftBlock);
    ASSERT_TRUE(m);
    const int64_t rs = sel->recSize;
    const int64_t mftAt = sel->mft[0].Lcn * cs % kBlockSize;
    auto recordAt = [&](uint64_t n) { return std::span<uint8_t>(*m).subspan(mftAt + n * rs, rs); };
    for (uint64_t n : {uint64_t{0}, ntfs::kSecureRecord, ntfs::kRootRecord, p.rec({"Docs"}), p.rec({"Docs", "Temp"}),
                       p.rec({"Docs", "b.bin"})}) {
      std::vector<uint8_t> copy(recordAt(n).begin(), recordAt(n).end());
      auto r = ntfs::ParseRecord(copy, n, 512);
      ASSERT_TRUE(r) << n;
      EXPECT_TRUE(r->InUse()) << n;
    }
    auto eve = recordAt(p.rec({"Users", "eve", "notes.txt"}));
    EXPECT_EQ(std::all_of(eve.begin(), eve.end(), [](uint8_t x) { return x == 0; }), priv);
    std::span<const uint8_t> mft(*m);
    EXPECT_EQ(quorvane::testing::ContainsBytes(mft, quorvane::testing::Utf16("notes.txt")), !priv);
    EXPECT_EQ(quorvane::testing::ContainsBytes(mft, quorvane::testing::Utf16("old.pst")), !priv);
    // Docs\Temp is kept; its index root named the excluded-free t1.txt and
    // the folder x: both chosen here, so they stay.
    EXPECT_TRUE(quorvane::testing::ContainsBytes(recordAt(p.rec({"Docs", "Temp"})), quorvane::testing::Utf16("t1.txt")));
  }
}

TEST(FolderAllocation, PrivateIndexRootsNameOnlyChosenFiles) {
  // t1.txt is excluded: its name is left in no stored byte, while the
  // record of its folder still reads and names its chosen subfolder.
  Placed p({"E:\\Docs"}, true, {"E:\\Docs\\Temp\\t1.txt"});
  ASSERT_TRUE(p.machine.ok());
  ASSERT_FALSE(p.sel.keep.contains(p.rec({"Docs", "Temp", "t1.txt"})));
  auto sel = std::make_shared<FolderSelection>(p.sel);
  FolderAllocation alloc(std::make_shared<BitmapAllocation>(p.all), sel);
  const int64_t cs = sel->chosen.clusterSize;
  for (int64_t i = 0; i < blockCount(sel->chosen.size); i++) {
    auto b = p.stored(alloc, i);
    if (!b) continue;
    EXPECT_FALSE(quorvane::testing::ContainsBytes(*b, quorvane::testing::Utf16("t1.txt"))) << "block " << i;
    EXPECT_FALSE(quorvane::testing::ContainsBytes(*b, "Docs/Temp/t1.txt")) << "block " << i;
  }
  auto m = p.stored(alloc, sel->mft[0].Lcn * cs / kBlockSize);
  ASSERT_TRUE(m);
  const uint64_t temp = p.rec({"Docs", "Temp"});
  std::vector<uint8_t> rec(m->begin() + sel->mft[0].Lcn * cs % kBlockSize + temp * sel->recSize,
                           m->begin() + sel->mft[0].Lcn * cs % kBlockSize + (temp + 1) * sel->recSize);
  auto r = ntfs::ParseRecord(rec, temp, 512);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_FALSE(r->Names().empty());
  EXPECT_EQ(r->Names()[0].Name, "Temp");
  EXPECT_TRUE(quorvane::testing::ContainsBytes(rec, quorvane::testing::Utf16("x")));
}

// A selection over a made-up MFT, for the arithmetic of pieces and hashes.
FolderSelection madeUp(int64_t clusterSize, std::vector<ntfs::Run> mft, int64_t clusters) {
  FolderSelection s;
  s.chosen.clusterSize = clusterSize;
  s.chosen.clusters = clusters;
  s.chosen.size = clusters * clusterSize;
  s.chosen.bitmap.assign(static_cast<size_t>((clusters + 7) / 8), 0);
  s.mft = std::move(mft);
  s.recSize = 1024;
  return s;
}

TEST(EachRecord, PiecesEndAtRecordBoundariesInRunOrder) {
  // 512-byte clusters: record 1 lies half in the first run, half in the second.
  auto s = madeUp(512, {{0, 2048, 3}, {3, 4096, 1}, {4, -1, 2}, {6, 10, 2}}, 8192);
  std::vector<std::tuple<uint64_t, int64_t, int64_t>> got;
  auto collect = [&](uint64_t r, int64_t a, int64_t b) { got.emplace_back(r, a, b); };
  eachRecord(s, 0, 8192 * 512, collect);
  EXPECT_EQ(got, (std::vector<std::tuple<uint64_t, int64_t, int64_t>>{
                     {0, 2048 * 512, 2048 * 512 + 1024},
                     {1, 2048 * 512 + 1024, 2048 * 512 + 1536},
                     {1, 4096 * 512, 4096 * 512 + 512},
                     {3, 10 * 512, 12 * 512},  // VCN 6 is byte 3072: record 3
                 }));
  got.clear();
  // A range that starts inside a record gives the part of it in the range.
  eachRecord(s, 2048 * 512 + 100, 200, collect);
  EXPECT_EQ(got, (std::vector<std::tuple<uint64_t, int64_t, int64_t>>{{0, 0, 200}}));
}

TEST(Sums, OnlyBlocksWithChosenClustersAndTheyFollowTheKeptRecords) {
  auto s = madeUp(4096, {{0, 256, 256}}, 1024);  // a 4 MiB volume, the MFT in block 1
  s.Private = true;
  s.chosen.bitmap[0] = 1;     // block 0: cluster 0
  s.chosen.bitmap[32] = 0xFF;  // block 1: the MFT's first 8 clusters
  s.keep = {0, 5, 40};
  auto a = sums(&s);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_TRUE(a.contains(0) && a.contains(1));
  s.keep.erase(40);
  auto b = sums(&s);
  EXPECT_EQ(a[0], b[0]);
  EXPECT_NE(a[1], b[1]);
  // The hash itself: FNV-1a over the cluster bytes, then the record bytes.
  uint64_t h = 0xcbf29ce484222325ull;
  for (int k = 0; k < 256; k++) h = (h ^ (k == 0 ? 1 : 0)) * 0x100000001b3ull;
  EXPECT_EQ(b[0], h);
  s.Private = false;
  EXPECT_TRUE(sums(&s).empty());
  EXPECT_TRUE(sums(nullptr).empty());

  // Used bytes: whole blocks the chosen clusters touch.
  s.chosen.bitmap.assign(s.chosen.bitmap.size(), 0);
  EXPECT_EQ(usedBytes(s), 0);
  s.chosen.bitmap[40] = 1;
  EXPECT_EQ(usedBytes(s), kBlockSize);
  s.chosen.size = 4 * kBlockSize + 100;  // a tail past the last cluster always counts
  EXPECT_EQ(usedBytes(s), kBlockSize + 100);
}

TEST(ChooseFolders, CountsFoundFoldersCatalogAndTreeFailures) {
  snapsource::testing::ExclusionMachine m;
  ASSERT_TRUE(m.ok());
  auto d = win::OpenDevice(kFolderVolume, false);
  ASSERT_TRUE(d);
  DeviceSource src(**d);
  auto facts = (*d)->NTFS();
  auto bits = (*d)->Bitmap();
  ASSERT_TRUE(facts && bits);
  auto all = newBitmapAllocation(bits->bits, bits->totalClusters, facts->ClusterSize, 20 << 20, {});
  ASSERT_TRUE(all);

  win::PartPlan plan;
  win::Volume v;
  v.GUIDPath = std::string(kFolderVolume) + "\\";
  v.Letters = {"E:\\"};
  v.FS = "NTFS";
  plan.part.Vol = v;
  plan.stream = "d0.p4";
  ChangeContext ctx;
  ctx.folders = FolderChoice{};
  ctx.folders->Folders = {"E:\\Docs\\Sub", "E:\\Nope", "C:\\Windows"};
  std::vector<std::vector<uint8_t>> blobs;
  MetaStore store = [&](std::span<const uint8_t> b) {
    blobs.emplace_back(b.begin(), b.end());
    return imagerepo::Writer::MetaResult{imagerepo::ID{}, base::Ok()};
  };
  auto got = chooseFolders(store, src, *all, ctx, m.out, plan);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(ctx.found, (std::set<std::string>{"E:\\Docs\\Sub"}));
  EXPECT_EQ(ctx.chosen, (FolderCount{.Files = 2, .Bytes = 2 * 8192}));
  EXPECT_EQ(m.logs(), (std::vector<std::string>{"E:: 2 files chosen, 0 MB"}));
  ASSERT_EQ(got->catalog.size(), 1u);
  ASSERT_EQ(blobs.size(), 1u);
  auto cat = ntfs::DecodeCatalog(blobs[0]);
  ASSERT_TRUE(cat);
  std::vector<std::string> names;
  for (const auto& i : *cat) names.push_back(i.Name);
  EXPECT_EQ(names.size(), got->selection->entries.size());
  EXPECT_NE(std::find(names.begin(), names.end(), "skip.tmp"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "Sub"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "b.bin"), names.end());
  EXPECT_GT(got->selection->chosen.used, 0);

  // A store that refuses: a repository failure.
  MetaStore full = [](std::span<const uint8_t>) {
    return imagerepo::Writer::MetaResult{imagerepo::ID{}, base::Failf("repo: the store is full")};
  };
  auto refused = chooseFolders(full, src, *all, ctx, m.out, plan);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().Code().empty());

  // A volume that is no NTFS: the files cannot be listed.
  std::vector<uint8_t> junk(1 << 16, 0x5A);
  ntfs::BytesReader bad(junk);
  auto failed = chooseFolders(store, bad, *all, ctx, m.out, plan);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Code(), CodeProviderError);
  EXPECT_TRUE(failed.error().Message().starts_with("E:: the files cannot be listed: ")) << failed.error().Message();
  (void)(*d)->Close();
}

}  // namespace
}  // namespace quorvane::backup
