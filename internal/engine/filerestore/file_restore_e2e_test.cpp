// The file restore through the real plugin program: on a point that the
// image backup wrote of a disk holding the test volume with every kind of
// file data, and a restore cancelled half-way.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/engine/backup/test_computer_test.h"
#include "internal/engine/points/point_files_fixture_test.h"
#include "internal/image/ntfs/testutil.h"
#include "tests/support/test_helpers.h"

using namespace quorvane::backup;


namespace quorvane::filerestore {
namespace {

namespace fs = std::filesystem;
namespace machine = standin::testing;
using quorvane::testing::ReadTextOrMissing;
using testcomputer::Computer;

std::string sh(const std::string& cmd) {
  int rc = 0;
  std::string out = machine::Run({"bash", "-c", cmd}, &rc);
  EXPECT_EQ(rc, 0) << cmd;
  return out;
}

int64_t filesBelow(const std::string& dir) {
  int64_t n = 0;
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(dir, ec)) n += e.is_regular_file();
  return n;
}

// The source bytes of every file and named stream ("name:stream") of a
// folder of the test volume, by the name it has on an NTFS destination.
std::map<std::string, std::string> sourceOf(const std::string& src, const std::string& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(src + "/" + folder)) {
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), src).string();
    if (rel.ends_with(".wofdata")) continue;  // the compressed form, not a file of the volume
    if (auto at = rel.find('@'); at != std::string::npos) rel[at] = ':';
    out[rel] = ReadTextOrMissing(e.path());
  }
  return out;
}

TEST(FileRestoreBinary, EveryKindOfDataConflictsAndLinksOnAPointOfTheImageBackup) {
  const std::string vols = ntfs::testutil::Volumes();
  ASSERT_FALSE(vols.empty());
  const std::string vol = vols + "/c4096/vol.img", src = vols + "/c4096/src";
  // A disk whose one partition holds the test volume.
  const std::string disk = machine::TempFolder("qv-files-disk-") + "/disk.img";
  const int64_t sectors = static_cast<int64_t>(fs::file_size(vol)) / 512;
  sh("truncate -s " + std::to_string((sectors + 4096) * 512) + " " + disk + " && printf 'label: dos\\nstart=2048, size=" +
     std::to_string(sectors) + ", type=7\\n' | sfdisk -q " + disk + " && dd if=" + vol + " of=" + disk +
     " bs=1M seek=1 conv=notrunc status=none");
  Computer pc([&](base::Json& d) {
    d["disks"] = base::Json::array({{{"number", 0},
                                     {"image", disk},
                                     {"model", "QV Data Disk"},
                                     {"serial", "QV-0100"},
                                     {"bus_type", "sata"},
                                     {"volumes",
                                      {{{"partition", 1},
                                        {"guid", "3A000000-0000-4000-8000-000000000001"},
                                        {"letters", {"C:\\"}}}}}}});
  });
  auto b = pc.run(pc.params({"disk0"}));
  ASSERT_EQ(b.problem, "");
  ASSERT_EQ(b.result["ok"], true) << b.result.dump();
  const std::string point = b.result["data"]["id"];

  points::testfiles::NtfsMount m;
  ASSERT_TRUE(m.ok);
  const std::string out = m.mnt + "/restored";
  auto restore = [&](std::vector<std::string> files, const std::string& conflict) {
    auto p = pc.pointParams(point);
    p["what"] = "files";
    p["files"] = files;
    p["destination"] = out;
    p["permissions"] = true;
    if (!conflict.empty()) p["conflict"] = conflict;
    auto a = pc.run("restore", p);
    EXPECT_EQ(a.problem, "");
    EXPECT_EQ(a.result["ok"], true) << a.result.dump();
    return a;
  };

  // Plain, sparse, named streams, LZNT1, WOF, access lists, many small
  // files over many folders and fragmented ones: all as the source had them.
  const std::vector<std::string> folders = {"plain", "sparse", "streams", "comp", "wof", "acl", "small", "frag"};
  std::vector<std::string> items;
  std::map<std::string, std::string> want;
  int64_t files = 0, streams = 0;
  for (const auto& f : folders) {
    items.push_back("C/" + f);
    for (auto& [rel, bytes] : sourceOf(src, f)) {
      (rel.find(':') == std::string::npos ? files : streams)++;
      want[rel] = std::move(bytes);
    }
  }
  auto first = restore(items, "");
  EXPECT_EQ(first.OfType("log"), std::vector<base::Json>{});
  EXPECT_EQ(first.result["data"]["restored"], files);
  EXPECT_EQ(first.result["data"]["streams"], streams);
  EXPECT_EQ(first.result["data"]["skipped"], 0);
  for (const auto& [rel, bytes] : want) EXPECT_TRUE(ReadTextOrMissing(out + "/C/" + rel) == bytes) << rel;
  std::ifstream acl(vols + "/c4096/acl.txt");
  int acls = 0;
  for (std::string rel, hex; acl >> rel >> hex; acls++) EXPECT_EQ(points::testfiles::AclOf(out + "/C/" + rel), hex) << rel;
  EXPECT_EQ(acls, 5);

  // The conflict rules, each on a restored file changed since.
  const std::string doc = out + "/C/plain/f5000.bin", was = want["plain/f5000.bin"];
  const int64_t plain = static_cast<int64_t>(sourceOf(src, "plain").size());
  struct Case {
    std::string conflict;
    int64_t restored, skipped;
    std::string docAfter;  // the changed file afterwards
    std::string beside;    // a file that must be there afterwards, with the source's bytes
  };
  const Case cases[] = {
      {"skip", 0, plain, "changed", ""},
      {"rename", plain, 0, "changed", out + "/C/plain/f5000 (wiederhergestellt 1).bin"},
      {"overwrite", plain, 0, was, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conflict);
    std::ofstream(doc, std::ios::trunc) << "changed";
    auto a = restore({"C/plain"}, c.conflict);
    EXPECT_EQ(a.result["data"]["restored"], c.restored);
    EXPECT_EQ(a.result["data"]["skipped"], c.skipped);
    EXPECT_EQ(a.result["data"]["conflict"], c.conflict);
    EXPECT_TRUE(ReadTextOrMissing(doc) == c.docAfter);
    if (!c.beside.empty()) {
      EXPECT_TRUE(ReadTextOrMissing(c.beside) == was);
    }
    EXPECT_FALSE(fs::exists(doc + ".quorvane-restore"));
  }

  // A link planted on the way: nothing is written through it.
  const std::string outside = m.dir + "/outside";
  fs::create_directories(outside);
  fs::remove_all(out + "/C/comp");
  fs::create_directory_symlink(outside, out + "/C/comp");
  auto linked = restore({"C/comp", "C/streams"}, "overwrite");
  EXPECT_EQ(linked.result["data"]["skipped"], 1);
  EXPECT_EQ(filesBelow(outside), 0);
  auto logs = linked.OfType("log");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0]["message"].get<std::string>().find("is a link or junction; not written through it"),
            std::string::npos)
      << logs[0].dump();
  EXPECT_TRUE(ReadTextOrMissing(out + "/C/streams/host.txt") == want["streams/host.txt"]);
}

TEST(FileRestoreBinary, ACancelStopsTheRestoreAndAnswersCancelled) {
  const std::string vol = points::testfiles::FilesVolume();
  ASSERT_FALSE(vol.empty());
  points::testfiles::Repo r;
  points::testfiles::WriteDiskPoint(r.repo, "p1",
                            {{0,
                              {{1, vol + "/vol.img", "NTFS", "C:\\", "files", ""},
                               {2, vol + "/vol.img", "NTFS", "", "data", ""}}}},
                            true);
  const std::string dest = r.t.dir + "/out";
  auto p = r.Params("p1");
  p["what"] = "files";
  p["files"] = {"C/many", "C/exact", "p2"};  // 8,010 files
  p["destination"] = dest;
  quorvane::testing::PluginRunOptions o;
  // The plugin sees drive D: of the target through a machine description.
  const std::string description = r.t.dir + "/machine.json";
  ASSERT_TRUE(base::WriteFileAtomic(description, base::Json{{"folders", {{"D:", r.t.dir + "/d"}}}}.dump()));
  o.env["QUORVANE_MACHINE"] = description;
  o.cancelOn = [](const base::Json& l) { return l.value("type", "") == "progress"; };
  // Once the cancel is on its way the reading pauses, so that the plugin
  // soon waits on a full pipe while its input is read.
  int progress = 0;
  o.holdReadingOn = [&](const base::Json& l) { return l.value("type", "") == "progress" && ++progress == 2; };
  auto a = quorvane::testing::RunPlugin({{"type", "request"}, {"op", "restore"}, {"params", p}}, o);
  ASSERT_EQ(a.problem, "");
  EXPECT_EQ(a.result["ok"], false);
  EXPECT_EQ(a.result["error"]["code"], "cancelled");
  EXPECT_EQ(a.result["error"]["message"], "cancelled");
  const int64_t written = filesBelow(dest);
  EXPECT_GE(written, 1);
  EXPECT_LT(written, 8010);
}

}  // namespace
}  // namespace quorvane::filerestore
