/*
 * Runs the raw device layer against disk images described by a small JSON file and checks its
 * answers with outside tools: sfdisk, sgdisk and the ntfs-3g programs. A test first picks its
 * machine with UseMachine or UseDescription; Disks, OpenDevice and the other calls then work on
 * that choice, so a later switch changes what the same path or disk number means. Tests that write
 * or alter the machine work on images of their own or on a copy. The buffer test needs no machine,
 * since layoutFor only turns a record into bytes.
 */
#include "internal/image/win/device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/raii.h"
#include "internal/base/strings.h"
#include "internal/image/win/le.h"
#include "internal/image/win/standin/testmachine.h"
#include "internal/image/win/vss.h"
#include "tests/support/test_helpers.h"

namespace quorvane::win {
namespace testing = standin::testing;
namespace {

// Both names lack the trailing backslash, so they open the volume itself; a caller that needs the
// volume's root adds it, as the snapshot test does.
const char* kSystemVolume = "\\\\?\\Volume{1a000000-0000-4000-8000-000000000003}";
const char* kDataVolume = "\\\\?\\Volume{2a000000-0000-4000-8000-000000000001}";

// Looks for the number and not the index, because Disks leaves out numbers that cannot be opened:
// here disk 2 sits at index 1.
Disk diskNumber(int n) {
  auto disks = Disks();
  EXPECT_TRUE(disks) << disks.error().Message();
  for (const auto& d : *disks)
    if (d.Number == n) return d;
  ADD_FAILURE() << "no disk " << n;
  return {};
}

// The system volume as a file of its own, for the ntfs-3g tools.
std::string systemPartitionFile() {
  // Extracted once and shared by later calls. The numbers are in sectors of 512 bytes: 114688 *
  // 512 = 58720256, the size the device must report for this volume.
  static std::string path;
  if (path.empty()) {
    std::string dir = testing::TempFolder("qv-part-");
    path = dir + "/sys.part";
    testing::Run({"dd", "if=" + testing::MachineDir() + "/gpt.img", "of=" + path, "bs=512", "skip=104448",
                  "count=114688", "status=none"});
  }
  return path;
}

std::string sfdiskDump(const std::string& image) {
  std::string out = testing::Run({"sfdisk", "-d", image});
  // Names of the partitions follow the image's file name.
  std::string name = image.substr(image.rfind('/') + 1);
  std::string r;
  for (auto& line : base::Split(out, "\n")) {
    if (line.starts_with("device:")) continue;
    auto k = line.find(name);
    // A line such as "/tmp/x/blank-gpt.img1 : start=2048" becomes "1 : start=2048", so dumps of
    // differently named images compare equal.
    if (k != std::string::npos) line = line.substr(k + name.size());
    r += line + "\n";
  }
  return r;
}

// Writing the records of both test disks onto blank images gives back the
// very same partition tables.
TEST(SetLayout, RecordsOntoBlankImagesGiveTheOriginalTables) {
  testing::UseMachine();
  // Read now, because UseDescription below swaps in the blank images under disk numbers 0 and 1.
  Disk gpt = diskNumber(0), mbr = diskNumber(2);
  std::string dir = testing::TempFolder("qv-layout-");
  testing::Run({"truncate", "-s", "128M", dir + "/blank-gpt.img", dir + "/blank-mbr.img"});
  testing::UseDescription(dir, {{"disks",
                                  {{{"number", 0}, {"image", "blank-gpt.img"}},
                                   {{"number", 1}, {"image", "blank-mbr.img"}}}}});
  for (auto [n, rec] : {std::pair{0, gpt}, std::pair{1, mbr}}) {
    auto dev = OpenDevice("\\\\.\\PhysicalDrive" + std::to_string(n), true);
    ASSERT_TRUE(dev) << dev.error().Message();
    auto s = (*dev)->SetLayout(rec);
    ASSERT_TRUE(s) << s.error().Message();
    ASSERT_TRUE((*dev)->UpdateProperties());
    ASSERT_TRUE((*dev)->Close());
  }
  int rc = -1;
  std::string verify = testing::Run({"sgdisk", "-v", dir + "/blank-gpt.img"}, &rc);
  EXPECT_EQ(rc, 0) << verify;
  EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
  EXPECT_EQ(sfdiskDump(dir + "/blank-gpt.img"), sfdiskDump(testing::MachineDir() + "/gpt.img"));
  EXPECT_EQ(sfdiskDump(dir + "/blank-mbr.img"), sfdiskDump(testing::MachineDir() + "/mbr.img"));

  // And the layer reads the written tables back as the same partitions.
  auto back = Disks();
  ASSERT_TRUE(back);
  for (size_t i = 0; i < 2; i++) {
    const Disk& orig = i == 0 ? gpt : mbr;
    ASSERT_EQ((*back)[i].Partitions.size(), orig.Partitions.size());
    for (size_t k = 0; k < orig.Partitions.size(); k++) {
      Partition a = (*back)[i].Partitions[k], b = orig.Partitions[k];
      // The blank images get a table but no file systems, so the attached volume is left out of
      // the comparison; the other fields must match.
      a.Vol.reset();
      b.Vol.reset();
      EXPECT_EQ(a, b) << "disk " << i << " partition " << k;
    }
  }
}

TEST(SetLayout, LayoutBuffers) {
  Disk gpt;
  gpt.Style = "gpt";
  gpt.DiskID = "0F1D2C3B-4A59-4687-9A1B-C2D3E4F50617";
  gpt.Size = 1LL << 30;
  for (int i = 1; i <= 3; i++) {
    Partition p;
    p.Number = i;
    p.Offset = i * (1LL << 20);
    p.Length = 1LL << 20;
    p.GPTType = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
    p.GPTID = "8CAB3E40-5D6F-4071-A293-B4C5D6E7F80" + std::to_string(i);
    p.Name = "Daten";
    gpt.Partitions.push_back(p);
  }
  auto b = layoutFor(gpt);
  ASSERT_TRUE(b);
  // A header of 48 bytes and 144 for each entry: 480 here. GPT gets one entry per partition,
  // without padding.
  EXPECT_EQ(b->size(), 48u + 3 * 144);
  EXPECT_EQ(le::U32(*b, 4), 3u);
  EXPECT_EQ(le::U32(*b, 40), 128u);
  // The first usable byte lies behind the protective MBR, the header and 128 entries of 128 bytes:
  // 1 + 1 + 32 sectors of 512 bytes make 17408. With sectors of 4096 bytes the entries fill 4, so
  // 6 * 4096 = 24576.
  EXPECT_EQ(le::I64(*b, 24), 17408);
  EXPECT_EQ(le::U16(*b, 48 + 72), 'D');
  gpt.LogicalSector = 4096;
  EXPECT_EQ(le::I64(layoutFor(gpt).value(), 24), 24576);

  gpt.Partitions[1].GPTID = "not-a-guid";
  EXPECT_FALSE(layoutFor(gpt));

  Disk mbr;
  mbr.Style = "mbr";
  mbr.Signature = 0x5eedc0de;
  mbr.Size = 1LL << 30;
  for (int i = 1; i <= 2; i++) {
    Partition p;
    p.Number = i;
    p.Offset = i * (1LL << 20);
    p.Length = 1LL << 20;
    p.MBRType = 7;
    p.HiddenSectors = 0;  // the offset gives it
    mbr.Partitions.push_back(p);
  }
  b = layoutFor(mbr);
  ASSERT_TRUE(b);
  // An MBR table is passed in groups of four slots, so two partitions still need four entries.
  ASSERT_EQ(le::U32(*b, 4), 4u);
  ASSERT_EQ(b->size(), 48u + 4 * 144);
  EXPECT_EQ(le::U32(*b, 48 + 36), 2048u);
  for (size_t i = 2; i < 4; i++) {
    auto e = std::span(*b).subspan(48 + 144 * i, 144);
    // Byte 28 is the flag that has the entry rewritten. An unused slot sets it and leaves the
    // other 143 bytes zero, so an old partition in that slot is cleared.
    EXPECT_EQ(e[28], 1);
    EXPECT_EQ(std::count(e.begin(), e.end(), 0), 143);
  }

  // Six partitions and no sign of which were logical drives: the first
  // three stay primary, the rest become logical drives of an extended
  // partition, one extended boot record each, 1 MiB before its drive.
  Disk six = mbr;
  six.LogicalSector = 512;
  six.Partitions.clear();
  for (int i = 1; i <= 6; i++) {
    Partition p;
    p.Number = i;
    p.Offset = i * 4 * (1LL << 20);
    p.Length = 2 * (1LL << 20);
    p.MBRType = 7;
    six.Partitions.push_back(p);
  }
  b = layoutFor(six);
  ASSERT_TRUE(b) << b.error().Message();
  // Four primary slots plus four for each of the three extended boot records: 4 + 3 * 4 = 16.
  // Entries 4, 8 and 12 are the drives, 5, 9 and 13 the links to the next record.
  ASSERT_EQ(le::U32(*b, 4), 16u);
  auto at = [&](int i, size_t off) { return le::I64(*b, 48 + 144 * i + off); };
  auto type = [&](int i) { return (*b)[48 + 144 * i + 32]; };
  EXPECT_EQ(type(3), 0x05);
  EXPECT_EQ(at(3, 8), 15 * (1LL << 20));                    // first extended record
  // The logical drives start at 16, 20 and 24 MiB and are 2 MiB long, so the last ends at 26 MiB.
  EXPECT_EQ(at(3, 16), 26 * (1LL << 20) - 15 * (1LL << 20));  // up to the last drive's end
  EXPECT_EQ(at(4, 8), 16 * (1LL << 20));
  EXPECT_EQ(le::U32(*b, 48 + 144 * 4 + 36), 2048u);  // hidden sectors from its record
  EXPECT_EQ(type(5), 0x05);
  EXPECT_EQ(at(5, 8), 19 * (1LL << 20));
  EXPECT_EQ(type(13), 0);  // the last drive links to nothing

  Disk raw;
  raw.Style = "raw";
  EXPECT_EQ(layoutFor(raw).error().Message(), "win: only MBR and GPT disks can be laid out");
  mbr.LogicalSector = 0;
  EXPECT_FALSE(layoutFor(mbr));
}

// The NTFS facts come from libntfs-3g; the ntfs-3g tools are the oracle.
TEST(Device, NtfsDataBitmapAndClustersAgreeWithNtfsTools) {
  testing::UseMachine();
  auto dev = OpenDevice(kSystemVolume, false);
  ASSERT_TRUE(dev) << dev.error().Message();
  EXPECT_EQ((*dev)->Size(), 58720256);
  auto info = (*dev)->NTFS();
  ASSERT_TRUE(info) << info.error().Message();

  std::string part = systemPartitionFile();
  std::string m = testing::Run({"ntfsinfo", "-m", part});
  // Takes the first number after the name. A missing name is reported with ADD_FAILURE and -1,
  // since ASSERT macros need a function that returns void.
  auto field = [&](const std::string& name) -> int64_t {
    std::smatch sm;
    std::regex re(name + ":\\s*(\\d+)");
    if (!std::regex_search(m, sm, re)) {
      ADD_FAILURE() << name << " missing in " << m;
      return -1;
    }
    return std::stoll(sm[1]);
  };
  EXPECT_EQ(info->ClusterSize, field("Cluster Size"));
  EXPECT_EQ(info->SectorSize, field("Sector Size"));
  EXPECT_EQ(info->TotalClusters, field("Volume Size in Clusters"));
  EXPECT_EQ(info->RecordSize, field("MFT Record Size"));
  EXPECT_EQ(info->MftStartLcn, field("LCN of Data Attribute for FILE_MFT"));
  EXPECT_EQ(info->Mft2StartLcn, field("LCN of Data Attribute for File_MFTMirr"));
  EXPECT_GT(info->MftValidData, 0);
  EXPECT_NE(info->Serial, 0u);

  auto bm = (*dev)->Bitmap();
  ASSERT_TRUE(bm) << bm.error().Message();
  EXPECT_EQ(bm->totalClusters, info->TotalClusters);
  // Rounded up to whole bytes: 9 clusters would take 2. The spare bits of the last byte lie beyond
  // the volume, so the count below stops at totalClusters.
  EXPECT_EQ(bm->bits.size(), static_cast<size_t>((info->TotalClusters + 7) / 8));
  int64_t used = 0;
  for (int64_t i = 0; i < bm->totalClusters; i++) used += (bm->bits[i / 8] >> (i % 8)) & 1;
  std::string c = testing::Run({"ntfscluster", part});
  std::smatch sm;
  ASSERT_TRUE(std::regex_search(c, sm, std::regex("bytes of free space\\s*:\\s*(\\d+)")));
  EXPECT_EQ(bm->totalClusters - used, std::stoll(sm[1]) / info->ClusterSize);

  // frag.bin was written into the holes of two truncated files.
  auto ext = Clusters("C:\\frag.bin");
  ASSERT_TRUE(ext) << ext.error().Message();
  std::string runs = testing::Run({"ntfsinfo", "-v", "-F", "/frag.bin", part});
  std::vector<Extent> want;
  auto at = runs.find("Runlist:");
  ASSERT_NE(at, std::string::npos) << runs;
  std::istringstream in(runs.substr(at));
  std::string header;
  std::getline(in, header);
  std::string vcn, lcn, len;
  // Rows hold the file's cluster, the volume's cluster and the length, all in hexadecimal; only
  // the last two make an extent. The first row that does not begin with 0x ends the list.
  while (in >> vcn >> lcn >> len && vcn.starts_with("0x"))
    want.push_back({std::stoll(lcn, nullptr, 16), std::stoll(len, nullptr, 16)});
  EXPECT_EQ(*ext, want);
  EXPECT_GT(ext->size(), 1u);
  for (const auto& e : *ext)
    for (int64_t k = 0; k < e.Length; k++) EXPECT_TRUE((bm->bits[(e.Lcn + k) / 8] >> ((e.Lcn + k) % 8)) & 1);

  auto small = Clusters("C:\\small.txt");
  ASSERT_TRUE(small) << small.error().Message();
  // NTFS can keep a small file's data inside its MFT record; such a file has no clusters, which is
  // an empty list and not an error.
  EXPECT_TRUE(small->empty());
  auto missing = Clusters("C:\\nowhere.bin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(ErrnoOf(missing.error()), kErrorFileNotFound);
}

// A volume of 40 Mi clusters of 512 bytes: its bitmap comes in two rounds
// of 32 Mi clusters and is cut to the volume's end.
TEST(Device, BitmapOfALargeVolumeInTwoRounds) {
  std::string dir = testing::TempFolder("qv-big-");
  std::string img = dir + "/big.img";
  testing::Run({"truncate", "-s", "20G", img});
  testing::Run({"mkntfs", "-F", "-Q", "-q", "-c", "512", "-s", "512", "-p", "2048", "-H", "255", "-S", "63", img});
  std::string c = testing::Run({"ntfscluster", img});
  std::smatch sm;
  ASSERT_TRUE(std::regex_search(c, sm, std::regex("bytes of free space\\s*:\\s*(\\d+)")));
  int64_t freeClusters = std::stoll(sm[1]) / 512;
  // Room for the partition table in front: moved in place where the file
  // system allows it, copied otherwise.
  int rc = -1;
  testing::Run({"fallocate", "--insert-range", "-o", "0", "-l", "1M", img}, &rc);
  if (rc != 0) {
    testing::Run({"truncate", "-s", "20481M", img + ".disk"});
    testing::Run({"dd", "if=" + img, "of=" + img + ".disk", "bs=4M", "seek=1", "oflag=seek_bytes", "conv=notrunc,sparse",
                  "status=none"});
    testing::Run({"mv", img + ".disk", img});
  }
  testing::Run({"bash", "-c", "printf 'label: dos\\nstart=2048, size=41943040, type=7\\n' | sfdisk -q " + img});
  testing::UseDescription(dir, {{"disks", {{{"number", 0}, {"image", "big.img"}}}}});
  auto disks = Disks();
  ASSERT_TRUE(disks) << disks.error().Message();
  ASSERT_TRUE((*disks)[0].Partitions[0].Vol);
  std::string vol = (*disks)[0].Partitions[0].Vol->GUIDPath;
  vol.pop_back();
  auto dev = OpenDevice(vol, false);
  ASSERT_TRUE(dev) << dev.error().Message();
  auto bm = (*dev)->Bitmap();
  ASSERT_TRUE(bm) << bm.error().Message();
  // 20 GiB / 512 = 41943040 sectors, of which NTFS keeps the last for the copy of its boot sector.
  // The bitmap then takes (41943039 + 7) / 8 = 5242880 bytes: 4 MiB from the first round and 1 MiB
  // from the second.
  EXPECT_EQ(bm->totalClusters, 41943039);
  EXPECT_EQ(bm->bits.size(), 5242880u);
  int64_t used = 0;
  for (int64_t i = 0; i < bm->totalClusters; i++) used += (bm->bits[i / 8] >> (i % 8)) & 1;
  EXPECT_EQ(bm->totalClusters - used, freeClusters);
}

TEST(Device, OpenFailureNamesThePath) {
  testing::UseMachine();
  // Drive 1 is a gap between disks 0 and 2 of the test machine. The path goes into the message,
  // and the system's code must stay readable through ErrnoOf.
  auto dev = OpenDevice("\\\\.\\PhysicalDrive1", false);
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().Message(), "win: open \\\\.\\PhysicalDrive1: The system cannot find the file specified.");
  EXPECT_EQ(ErrnoOf(dev.error()), kErrorFileNotFound);
}

TEST(Device, ReadsStopAtTheEnd) {
  testing::UseMachine();
  auto dev = OpenDevice(kSystemVolume, false);
  ASSERT_TRUE(dev);
  std::vector<uint8_t> buf(4096);
  auto n = (*dev)->ReadAt(buf, 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4096u);
  EXPECT_EQ(std::string(buf.begin() + 3, buf.begin() + 11), "NTFS    ");
  EXPECT_EQ((*dev)->ReadAt(buf, (*dev)->Size() - 512).value(), 512u);
  EXPECT_EQ((*dev)->ReadAt(buf, (*dev)->Size()).value(), 0u);
}

TEST(LockVolumes, AVolumeInUseLeavesNothingLocked) {
  auto dir = testing::CopyMachine();
  auto desc = base::ParseJson(base::ReadFile(dir + "/machine.json").value()).value();
  testing::UseMachine(dir + "/machine.json");
  auto release = LockVolumes(2);
  ASSERT_TRUE(release) << release.error().Message();
  // Locked volumes cannot be locked twice.
  auto again = OpenDevice(kDataVolume, true);
  ASSERT_TRUE(again);
  EXPECT_FALSE((*again)->Lock());
  (*release)();
  EXPECT_TRUE((*again)->Lock());
  (*again)->Unlock();
  ASSERT_TRUE((*again)->Close());

  // Disk 2 is the second entry of the description. Only its second volume is busy, so LockVolumes
  // has already locked the first when it fails and must undo that.
  desc["disks"][1]["volumes"][1]["in_use"] = true;
  testing::UseDescription(dir, desc);
  auto busy = LockVolumes(2);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(),
            "win: the volume \\\\?\\Volume{2a000000-0000-4000-8000-000000000002}\\ on disk 2 is in use");
  // The first volume was unlocked and closed again.
  auto first = OpenDevice(kDataVolume, true);
  ASSERT_TRUE(first);
  EXPECT_TRUE((*first)->Lock());
}

TEST(VolumeOfPath, MountFoldersWin) {
  testing::UseMachine();
  EXPECT_EQ(VolumeOfPath("C:\\Windows\\System32").value(), "\\\\?\\Volume{1a000000-0000-4000-8000-000000000003}\\");
  // This folder is the mount point of another volume, so the longer match must win over drive C;
  // the lower-case letter must not matter.
  EXPECT_EQ(VolumeOfPath("c:\\daten\\x.txt").value(), "\\\\?\\Volume{2a000000-0000-4000-8000-000000000001}\\");
  EXPECT_FALSE(VolumeOfPath("Q:\\x"));
}

// A writer keeps rewriting the volume with rising generation numbers while
// the snapshot is taken: the shadow copy holds one generation everywhere.
TEST(Snapshot, WriterKeepsWritingAndTheCopyHoldsOneInstant) {
  auto dir = testing::CopyMachine();
  testing::UseMachine(dir + "/machine.json");
  constexpr int kBlocks = 64;
  constexpr int64_t kBase = 16 << 20;  // beyond what the file system uses
  std::atomic<bool> stop{false};
  std::atomic<bool> writerEnded{false};
  std::atomic<uint64_t> gen{0};
  std::thread writer([&] {
    // A failed ASSERT only leaves this lambda, not the test. The flag is set on that way out too,
    // so the main thread does not wait the full minute for a dead writer.
    base::ScopeExit ended([&] { writerEnded = true; });
    auto dev = OpenDevice(kDataVolume, true);
    ASSERT_TRUE(dev);
    // Writes under a mounted file system need it dismounted, as on Windows.
    ASSERT_TRUE((*dev)->Dismount());
    std::vector<uint8_t> block(4096);
    while (!stop) {
      // Raised before the round is written, so gen is never lower than a number on the disk; the
      // check against after relies on this.
      uint64_t g = ++gen;
      for (int b = 0; b < kBlocks; b++) {
        le::Put64(block, 0, g);
        ASSERT_TRUE((*dev)->WriteAt(block, kBase + b * 4096LL));
      }
    }
  });
  // Generation 3 starts after two full rounds, so all 64 blocks hold a number by then and the copy
  // cannot show a block never written.
  ASSERT_TRUE(quorvane::testing::WaitUntil([&] { return gen >= 3 || writerEnded; }, std::chrono::minutes(1),
                                           "three rounds of the writer"));
  if (writerEnded) {
    // A std::thread must be joined before it is destroyed, or the process ends; FAIL returns at
    // once.
    writer.join();
    FAIL() << "the writer stopped";
  }
  auto set = CreateSnapshotSet({std::string(kDataVolume) + "\\"}, 0, false, {});
  uint64_t after = gen;
  stop = true;
  writer.join();
  ASSERT_TRUE(set) << set.error().Message();
  ASSERT_EQ((*set)->Snapshots.size(), 1u);
  EXPECT_TRUE((*set)->Consistent);
  EXPECT_EQ((*set)->Writers.size(), 2u);
  std::string device = (*set)->Snapshots[0].Device;
  EXPECT_TRUE(device.starts_with("\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy")) << device;

  auto shadow = OpenDevice(device, false);
  ASSERT_TRUE(shadow) << shadow.error().Message();
  EXPECT_EQ((*shadow)->Size(), 33554432);
  std::vector<uint8_t> block(4096);
  ASSERT_TRUE((*shadow)->ReadAt(block, kBase));
  uint64_t g0 = le::U64(block, 0);
  EXPECT_GE(g0, 1u);
  EXPECT_LE(g0, after);
  // One instant: the writer goes through the blocks in order, so the copy
  // holds generation g up to some block and g-1 after it. A copy made while
  // writing would show later blocks newer than earlier ones.
  uint64_t prev = g0;
  for (int b = 1; b < kBlocks; b++) {
    ASSERT_TRUE((*shadow)->ReadAt(block, kBase + b * 4096LL));
    uint64_t g = le::U64(block, 0);
    // With g0 = 7, the blocks 7, 7, 6, 6 pass. 7, 6, 5 fails because the step down is allowed only
    // once, from g0, and 7, 8 fails because a later block is newer.
    EXPECT_TRUE(g == prev || (g + 1 == prev && prev == g0)) << "block " << b << ": " << g << " after " << prev;
    prev = g;
  }
  auto ntfs = (*shadow)->NTFS();
  EXPECT_TRUE(ntfs) << ntfs.error().Message();
  // Closed first, so that this handle is not left on the shadow copy when Complete removes it.
  ASSERT_TRUE((*shadow)->Close());

  // Ending the set removes its shadow copies; ending twice does nothing.
  ASSERT_TRUE((*set)->Complete({}));
  EXPECT_TRUE((*set)->Complete({}));
  EXPECT_FALSE(OpenDevice(device, false));
}

}  // namespace
}  // namespace quorvane::win
