// A point made by the real backup, used as users use one: browsed, restored
// file by file, and restored as a whole disk onto a blank one, each through
// the plugin program, and held against the disk that was saved.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cmd/quorvane-plugin-image/test_computer_test.h"
#include "internal/base/file.h"
#include "internal/image/win/standin/testmachine.h"
#include "tests/support/test_helpers.h"

namespace quorvane::pluginimage {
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

}  // namespace
}  // namespace quorvane::pluginimage
