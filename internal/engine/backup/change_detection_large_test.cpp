// Change detection through the real plugin binary at length: ten backups
// with random changes between them, and the bytes a second backup of a
// larger volume reads.
#include "internal/engine/backup/change_machine_test.h"

#include <set>
#include <sstream>

#include "internal/engine/pipeline/pipeline.h"
#include "internal/engine/snapsource/device_source.h"
#include "internal/image/ntfs/volume.h"

using namespace quorvane::pipeline;
using namespace quorvane::snapsource;


namespace quorvane::backup {
namespace {

using namespace changetest;

TEST(ChangeDetection, TenBackupsWithRandomChangesReadBackEqual) {
  Machine m;
  std::mt19937 rng(20261231);
  const std::vector<std::string> files = {"/small.txt", "/frag.bin", "/b.bin", "/plain.bin", "/new1.bin", "/new2.txt"};
  int incremental = 0;
  for (int run = 0; run < 10; run++) {
    SCOPED_TRACE(run);
    if (run > 0) {
      const int changes = 1 + static_cast<int>(rng() % 3);
      for (int k = 0; k < changes; k++) {
        const auto& f = files[rng() % files.size()];
        m.change(f, 1 + rng() % 300000, static_cast<uint32_t>(rng()));
      }
    }
    auto a = m.backup();
    ASSERT_EQ(a.result["ok"], true) << a.result.dump();
    auto d = m.detection(a);
    if (d["mode"] == "incremental") {
      incremental++;
      EXPECT_GT(d["reused"].get<int64_t>(), 0);
    }
    m.readsBack(a.result["data"]["id"]);
  }
  // The first run and every seventh compare in full; the others reuse.
  EXPECT_EQ(incremental, 8);
}


// A machine of one disk whose C: (partition 1, 400 MiB) holds 24 files of
// 12 MiB: large enough that the sample of reused blocks is a small part of
// what a full read would read.
std::string largeMachine() {
  const std::string dir = machine::TempFolder("qv-large-");
  int code = -1;
  machine::Run({"sh", "-c",
                fmt::format("set -e; cd '{}'; truncate -s 402M disk.img; "
                            "sgdisk -o -n 1:2048:+400M -t 1:0700 disk.img >/dev/null; "
                            "truncate -s 400M c.part; mkntfs -F -Q -q -c 4096 c.part >/dev/null 2>&1; "
                            "for i in $(seq 1 24); do head -c 12582912 /dev/urandom >f.bin; "
                            "ntfscp -q c.part f.bin /f$i.bin; done; rm f.bin; "
                            "dd if=c.part of=disk.img bs=1M seek=1 conv=notrunc,sparse status=none; rm c.part",
                            dir)},
               &code);
  EXPECT_EQ(code, 0);
  base::Json desc = {{"disks",
                      {{{"number", 0},
                        {"image", "disk.img"},
                        {"volumes", {{{"partition", 1}, {"letters", {"C:\\"}}, {"guid", "5C000000-0000-4000-8000-000000000001"}}}}}}}};
  EXPECT_TRUE(base::WriteFileAtomic(dir + "/machine.json", desc.dump()));
  return dir;
}

// The 1 MiB blocks that the runs of the volume's MFT and its mirror, of the
// other metadata files (records 2 to 23 and what lies in $Extend), of every
// index and of the data of the given files of the root folder lie in.
std::set<int64_t> blocksOf(const Machine& m, const std::set<std::string>& files) {
  std::set<int64_t> out;
  machine::UseMachine(m.description);
  auto dev = win::OpenDevice(m.c.Vol->GUIDPath.substr(0, m.c.Vol->GUIDPath.size() - 1), false);
  EXPECT_TRUE(dev);
  if (!dev) return out;
  DeviceSource src(**dev);
  auto vol = ntfs::Volume::Open(src);
  EXPECT_TRUE(vol);
  if (!vol) return out;
  const int64_t cs = (*vol)->ClusterSize;
  auto add = [&](const std::vector<ntfs::Run>& runs) {
    for (const auto& r : runs) {
      if (r.Lcn < 0 || r.Length <= 0) continue;
      for (int64_t b = r.Lcn * cs / kBlockSize; b <= ((r.Lcn + r.Length) * cs - 1) / kBlockSize; b++) out.insert(b);
    }
  };
  // The boot sector and the first records' home.
  out.insert(0);
  auto st = (*vol)->ReadMFT([&](uint64_t n, const ntfs::Record* r) -> base::Status {
    if (!r || !r->InUse()) return base::Ok();
    constexpr uint64_t kExtend = 11;
    bool named = false, meta = n >= 1 && n <= 23;
    for (const auto& f : r->Names()) {
      named |= (f.Parent & 0xFFFFFFFFFFFF) == ntfs::kRootRecord && files.contains(f.Name);
      meta |= (f.Parent & 0xFFFFFFFFFFFF) == kExtend;
    }
    for (const auto& a : r->Attributes) {
      if (!a.NonResident) continue;
      const bool mft = n == 0 && a.Type == 0x80, index = a.Type == 0xA0 || a.Type == 0xB0;
      if (mft || meta || index || (named && a.Type == 0x80)) add(a.Runs);
    }
    return base::Ok();
  });
  EXPECT_TRUE(st);
  return out;
}

// Counts the bytes a second backup reads from the shadow copy (the machine
// layer logs every read): the MFT, the indexes and the changed files'
// blocks, and no more than the sample's blocks besides.
TEST(ChangeDetection, SecondBackupReadsTheMftTheIndexesAndTheChangedBlocks) {
  Machine m(largeMachine(), "disk.img", 1);
  auto first = m.backup();
  ASSERT_EQ(first.result["ok"], true) << first.result.dump();
  ASSERT_EQ(m.detection(first)["mode"], "full_compare");
  // The changed files' blocks before the change (now free, their
  // allocation changed) and after it.
  const std::set<int64_t> old = blocksOf(m, {"f3.bin", "f21.bin"});
  m.change("/f3.bin", 300000, 11);
  m.change("/f21.bin", 2 << 20, 12);
  m.change("/note.txt", 5000, 13);
  std::set<int64_t> explained = blocksOf(m, {"f3.bin", "f21.bin", "note.txt"});
  explained.insert(old.begin(), old.end());
  std::set<int64_t> data = blocksOf(m, {"f21.bin"}), bare = blocksOf(m, {});
  for (int64_t b : bare) data.erase(b);

  const std::string log = m.dir + "/reads.log";
  m.logReads(log);
  auto second = m.backup();
  ASSERT_EQ(second.result["ok"], true) << second.result.dump();
  auto d = m.detection(second);
  ASSERT_EQ(d["mode"], "incremental") << d.dump();

  // The distinct 4 KiB units read, and the blocks they lie in.
  std::set<int64_t> units, read;
  std::istringstream in(*base::ReadFile(log));
  int64_t offset = 0, length = 0;
  while (in >> offset >> length) {
    for (int64_t u = offset / 4096; u * 4096 < offset + length; u++) units.insert(u);
    for (int64_t b = offset / kBlockSize; b * kBlockSize < offset + length; b++) read.insert(b);
  }
  std::vector<int64_t> unexplained;
  std::set_difference(read.begin(), read.end(), explained.begin(), explained.end(), std::back_inserter(unexplained));
  EXPECT_LE(static_cast<int64_t>(unexplained.size()), d["sampled"].get<int64_t>()) << base::Json(unexplained).dump();
  EXPECT_FALSE(data.empty());
  for (int64_t b : data) EXPECT_TRUE(read.contains(b)) << "block " << b << " of the changed f21.bin was not read";
  // A full read would read the 288 MiB of files; this one reads the MFT,
  // the indexes, the changed blocks and the sample.
  const int64_t bytes = static_cast<int64_t>(units.size()) * 4096;
  EXPECT_LE(bytes, static_cast<int64_t>(explained.size()) * kBlockSize + d["sampled"].get<int64_t>() * kBlockSize);
  EXPECT_LT(bytes, 144 * kBlockSize);
  EXPECT_GT(d["reused"].get<int64_t>(), 200);
}
}  // namespace
}  // namespace quorvane::backup
