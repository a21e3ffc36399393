// A point made by the real backup, used as users use one: browsed, restored
// file by file, and restored as a whole disk onto a blank one, each through
// the plugin program, and held against the disk that was saved.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "imagerepo/index.h"
#include "imagerepo/manifest.h"
#include "imagerepo/point.h"
#include "internal/base/byteorder.h"
#include "internal/base/file.h"
#include "internal/engine/backup/test_computer_test.h"
#include "internal/engine/repoaccess/repo_access.h"
#include "internal/image/blockdev/point_disk.h"
#include "internal/image/win/standin/testmachine.h"
#include "internal/repobackend/repo_backend.h"
#include "tests/support/test_helpers.h"

using namespace quorvane::repoaccess;


namespace quorvane::backup {
namespace {

using namespace testcomputer;
namespace machine = standin::testing;
using quorvane::testing::ReadTextOrMissing;

// The files make_machine.sh puts on the GPT disk's NTFS volume (C:).
const std::vector<std::string> kSystemFiles = {"b.bin", "fill.bin", "frag.bin", "plain.bin", "small.txt"};

std::string sh(const std::string& cmd, int* rc = nullptr) { return machine::Run({"bash", "-c", cmd}, rc); }

// Partition `n` of a GPT disk image copied into a file of its own.
std::string partitionOf(const std::string& image, int n, const std::string& out) {
  int64_t first = std::stoll(sh("sgdisk -i " + std::to_string(n) + " " + image + " | awk '/First sector/ {print $3}'"));
  int64_t last = std::stoll(sh("sgdisk -i " + std::to_string(n) + " " + image + " | awk '/Last sector/ {print $3}'"));
  int rc = 0;
  sh("dd if=" + image + " of=" + out + " bs=512 skip=" + std::to_string(first) +
         " count=" + std::to_string(last - first + 1) + " status=none conv=sparse",
     &rc);
  EXPECT_EQ(rc, 0);
  return out;
}

// A file of an NTFS volume image, read by ntfs-3g's own tool.
std::string ntfsFile(const std::string& volume, const std::string& path) {
  int rc = 0;
  std::string out = sh("ntfscat " + volume + " '" + path + "'", &rc);
  EXPECT_EQ(rc, 0) << volume << " " << path;
  return out;
}

// What ntfsls sees of a volume: every name with its size, recursively.
std::string ntfsListing(const std::string& volume) {
  int rc = 0;
  std::string out = sh("set -o pipefail; ntfsls -R -a -s -l " + volume + " 2>/dev/null | awk 'NF >= 6 {print $1, $NF}' | sort", &rc);
  EXPECT_EQ(rc, 0) << volume;
  EXPECT_NE(out.find(" small.txt\n"), std::string::npos) << out;
  return out;
}

TEST(BackupThenRestore, BrowseFilesAndTheWholeDiskOfARealPoint) {
  const std::string blank = machine::TempFolder("qv-blank-") + "/blank.img";
  sh("truncate -s 128M " + blank);
  Computer pc([&](base::Json& d) {
    d["disks"].push_back({{"number", 1}, {"image", blank}, {"model", "QV Blank Disk"}, {"serial", "QV-0009"}});
  });
  const std::string source = pc.desc["disks"][0]["image"];
  const std::string sourceC = partitionOf(source, 3, pc.dir + "/source-c.img");

  auto b = pc.run(pc.params({"system"}));
  ASSERT_EQ(b.problem, "");
  ASSERT_EQ(b.result["ok"], true) << b.result.dump();
  const std::string point = b.result["data"]["id"];

  // Browse: the root of C: lists the machine's files with their sizes.
  auto listing = pc.pointParams(point);
  listing["path"] = "C";
  auto l = pc.run("browse", listing);
  ASSERT_EQ(l.problem, "");
  ASSERT_EQ(l.result["ok"], true) << l.result.dump();
  std::vector<std::string> names;
  for (const auto& it : l.result["data"]["items"]) names.push_back(it["name"]);
  for (const auto& f : kSystemFiles) {
    EXPECT_NE(std::find(names.begin(), names.end(), f), names.end()) << f << " in " << base::Json(names).dump();
  }

  // File restore: every file comes back with the bytes ntfs-3g reads.
  auto files = pc.pointParams(point);
  files["what"] = "files";
  files["files"] = base::Json::array();
  for (const auto& f : kSystemFiles) files["files"].push_back("C/" + f);
  files["destination"] = pc.dir + "/restored";
  auto r = pc.run("restore", files);
  ASSERT_EQ(r.problem, "");
  ASSERT_EQ(r.result["ok"], true) << r.result.dump();
  EXPECT_EQ(r.result["data"]["restored"], kSystemFiles.size());
  for (const auto& f : kSystemFiles) {
    EXPECT_TRUE(ReadTextOrMissing(pc.dir + "/restored/C/" + f) == ntfsFile(sourceC, "/" + f)) << f;
  }

  // Disk restore onto the blank disk: the same partition table, the EFI
  // partition byte for byte, and an NTFS volume with the same files.
  auto disk = pc.pointParams(point);
  disk["what"] = "disk";
  disk["source"] = "disk0";
  disk["destination"] = "HD2";  // disk number 1: the names count from 1
  auto d = pc.run("restore", disk);
  ASSERT_EQ(d.problem, "");
  ASSERT_EQ(d.result["ok"], true) << d.result.dump();
  int rc = 0;
  sh("sgdisk -v " + blank, &rc);
  EXPECT_EQ(rc, 0);
  const std::string rows = " | awk '/^ +[0-9]+ /'";
  EXPECT_EQ(sh("sgdisk -p " + blank + rows), sh("sgdisk -p " + source + rows));
  EXPECT_TRUE(ReadTextOrMissing(partitionOf(blank, 1, pc.dir + "/restored-esp.img")) ==
              ReadTextOrMissing(partitionOf(source, 1, pc.dir + "/source-esp.img")));
  const std::string restoredC = partitionOf(blank, 3, pc.dir + "/restored-c.img");
  EXPECT_EQ(ntfsListing(restoredC), ntfsListing(sourceC));
  for (const auto& f : kSystemFiles) {
    EXPECT_TRUE(ntfsFile(restoredC, "/" + f) == ntfsFile(sourceC, "/" + f)) << f;
  }
  sh("ntfsfix -n " + restoredC, &rc);
  EXPECT_EQ(rc, 0) << "the restored volume needs no repair";
}

// The saved disk as a virtual disk: a point the real backup made reads
// back, at random places and lengths, as the source disk in its raw areas
// and in the used clusters of its NTFS volumes, and as zeros in the
// clusters NTFS leaves free.
TEST(BackupThenRestore, ThePointDiskOfARealPointReadsAsTheSavedDisk) {
  Computer pc;
  const std::string source = pc.desc["disks"][0]["image"];
  auto b = pc.run(pc.params({"system"}));
  ASSERT_EQ(b.problem, "");
  ASSERT_EQ(b.result["ok"], true) << b.result.dump();
  const std::string id = b.result["data"]["id"];

  auto backend = repobackend::NewLocalBackend(pc.repo);
  ASSERT_TRUE(backend);
  std::shared_ptr<imagerepo::Backend> be = std::move(*backend);
  auto cfg = imagerepo::ReadConfig(*be);
  ASSERT_TRUE(cfg && *cfg);
  auto keys = keysFor(kKey);
  ASSERT_TRUE(keys);
  auto ring = std::make_shared<imagerepo::Ring>(*keys);
  auto idx = imagerepo::LoadIndexLean(*be);
  ASSERT_TRUE(idx);
  std::shared_ptr<imagerepo::Index> index = std::move(*idx);
  auto pt = imagerepo::OpenPoint(be, ring, index, (*cfg)->Device, id);
  ASSERT_TRUE(pt) << pt.error().Message();
  blockdev::PointOnDisk pod;
  pod.Pt = std::move(*pt);
  pod.Device = (*cfg)->Device;
  auto info = blockdev::DiskOfInfo(pod.Pt->Manifest.Info, 0);
  ASSERT_TRUE(info) << info.error().Message();
  pod.Disk = *info;
  auto disk = blockdev::pointDisk(pod);
  ASSERT_TRUE(disk) << disk.error().Message();

  // What the virtual disk must hold: the source, with the clusters that
  // each NTFS volume's $Bitmap marks free set to zero.
  std::string want = *base::ReadFile(source);
  ASSERT_EQ((*disk)->Size(), static_cast<int64_t>(want.size()));
  int ntfsVolumes = 0;
  for (const auto& part : pod.Disk.Partitions) {
    ASSERT_TRUE(pod.Disk.Streams.contains(part.Number)) << part.Number;
    const auto* boot = reinterpret_cast<const uint8_t*>(want.data() + part.Offset);
    if (std::string(want.data() + part.Offset + 3, 8) != "NTFS    ") continue;
    ntfsVolumes++;
    const int64_t cluster = int64_t{base::Le16(boot + 0x0B)} * boot[0x0D];
    const std::string vol = partitionOf(source, part.Number, pc.dir + "/p" + std::to_string(part.Number) + ".img");
    int rc = 0;
    const std::string bitmap = sh("ntfscat " + vol + " '$Bitmap'", &rc);
    ASSERT_EQ(rc, 0);
    const int64_t clusters = part.Length / cluster;
    ASSERT_GE(static_cast<int64_t>(bitmap.size()) * 8, clusters);
    int64_t freeClusters = 0;
    for (int64_t c = 0; c < clusters; c++) {
      if ((static_cast<uint8_t>(bitmap[static_cast<size_t>(c / 8)]) >> (c % 8)) & 1) continue;
      std::fill_n(want.begin() + part.Offset + c * cluster, cluster, '\0');
      freeClusters++;
    }
    EXPECT_GT(freeClusters, 0);
  }
  EXPECT_EQ(ntfsVolumes, 2) << "Windows and its recovery volume";

  std::mt19937_64 rng(20261231);
  const int64_t size = static_cast<int64_t>(want.size());
  std::vector<uint8_t> buf;
  for (int i = 0; i < 300; i++) {
    const int64_t len = std::uniform_int_distribution<int64_t>(1, i % 3 == 0 ? 4 << 20 : 70000)(rng);
    const int64_t off = std::uniform_int_distribution<int64_t>(0, size - len)(rng);
    buf.assign(static_cast<size_t>(len), 0xAA);
    auto r = (*disk)->ReadSome(buf, off);
    ASSERT_TRUE(r.status) << r.status.error().Message();
    ASSERT_EQ(r.n, buf.size());
    ASSERT_TRUE(std::equal(buf.begin(), buf.end(), reinterpret_cast<const uint8_t*>(want.data()) + off))
        << "at " << off << ", " << len << " bytes";
  }
  // And the whole disk in one pass, as cmp would see it.
  buf.resize(8 << 20);
  for (int64_t off = 0; off < size; off += static_cast<int64_t>(buf.size())) {
    std::span<uint8_t> piece(buf.data(), static_cast<size_t>(std::min<int64_t>(size - off, buf.size())));
    ASSERT_TRUE((*disk)->ReadSome(piece, off).status);
    ASSERT_TRUE(std::equal(piece.begin(), piece.end(), reinterpret_cast<const uint8_t*>(want.data()) + off)) << off;
  }
  index->Close();
}

}  // namespace
}  // namespace quorvane::backup
