// The read-back comparison and the file activity of the real plugin's
// backups on a machine of disk images.
#include <gtest/gtest.h>

#include <filesystem>

#include "imagerepo/manifest.h"
#include "internal/base/file.h"
#include "internal/engine/backup/test_computer_test.h"
#include "internal/engine/repoaccess/point_marks.h"
#include "internal/image/win/device.h"
#include "internal/image/win/standin/testmachine.h"
#include "internal/repobackend/repo_backend.h"
#include "tests/support/plugin_driver.h"

using namespace quorvane::repoaccess;


namespace quorvane::backup {
namespace {

namespace machine = standin::testing;
using quorvane::testing::PluginAnswer;
using quorvane::testing::PluginRunOptions;
using quorvane::testing::RunPlugin;
using testcomputer::Computer;
using testcomputer::kKey;
using testcomputer::request;

const std::string kSystemVolume = "1A000000-0000-4000-8000-000000000003";  // C: on disk 0

// A backup's parameters with the read-back asked for or not.
base::Json backupParams(const Computer& pc, base::Json sources, bool compare = true) {
  // Replaces settings as a whole, so compare_after is the one setting these requests carry.
  base::Json p = pc.params(std::move(sources));
  p["settings"] = {{"compare_after", compare}};
  return p;
}

void save(const Computer& pc) { EXPECT_TRUE(base::WriteFileAtomic(pc.description, pc.desc.dump())); }

// The change-detection folder of the computer's repository.
std::string stateFolder(const Computer& pc) {
  // The folder is named after the Repo field of the repository's config, so that config must exist
  // before this is called.
  auto b = repobackend::NewLocalBackend(pc.repo);
  EXPECT_TRUE(b);
  auto cfg = imagerepo::ReadConfig(**b);
  EXPECT_TRUE(cfg && *cfg);
  return pc.state + "/image-state/" + (*cfg)->Repo;
}

std::vector<std::string> logs(const PluginAnswer& a, const std::string& level) {
  std::vector<std::string> out;
  for (const auto& l : a.OfType("log")) {
    if (l["level"] == level) out.push_back(l["message"]);
  }
  return out;
}

// Collapses runs of the same phase: lines reading a, a, compare, compare give a, compare. A phase
// that comes back after another is listed again, so back() is the phase the run ended in.
std::vector<std::string> phases(const PluginAnswer& a) {
  std::vector<std::string> out;
  for (const auto& l : a.OfType("progress")) {
    if (out.empty() || out.back() != l["phase"]) out.push_back(l["phase"]);
  }
  return out;
}

TEST(CompareBinary, APointReadBackEqualsItsSource) {
  Computer pc;
  auto a = pc.run("backup", backupParams(pc, {"system", "disk2"}));
  ASSERT_EQ(a.problem, "");
  ASSERT_EQ(a.result["ok"], true) << a.result.dump();
  auto p = phases(a);
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p.back(), "compare") << base::Json(p).dump();
  auto info = logs(a, "info");
  auto line = std::find_if(info.begin(), info.end(), [](const std::string& l) { return l.starts_with("compared with the source: "); });
  ASSERT_NE(line, info.end()) << base::Json(info).dump();
  EXPECT_TRUE(line->ends_with(" different")) << *line;
  // The comma and space before the zero matter: a line ending in ", 10 different" would pass a
  // check for "0 different" but fails this one.
  EXPECT_TRUE(line->ends_with(", 0 different")) << *line;
  EXPECT_TRUE(logs(a, "error").empty());
  // This flag belongs to the file activity, not to the read-back. A first backup has no earlier
  // file list to hold against, so it is false although the read-back ran.
  EXPECT_EQ(a.result["data"]["activity"]["compared"], false);
}

TEST(CompareBinary, AShadowCopyChangedAfterTheBackupReadItFailsNamingTheFile) {
  Computer pc;
  // The first backup keeps the change detection's state of its volumes.
  auto first = pc.run("backup", backupParams(pc, {"system"}, false));
  ASSERT_EQ(first.result["ok"], true) << first.result.dump();
  const std::string firstID = first.result["data"]["id"];
  const std::string folder = stateFolder(pc);
  // Both state files must be there now, or their absence after the failed comparison further down
  // would prove nothing.
  for (const auto& s : {"d0.p3", "d0.p4"}) ASSERT_TRUE(base::PathExists(folder + "/" + s + ".json")) << s;

  // Clusters runs in the test's own process, so the machine is chosen here before the call.
  machine::UseMachine(pc.description);
  auto ext = win::Clusters("C:\\plain.bin");
  ASSERT_TRUE(ext && !ext->empty());
  // Takes the file's first cluster and goes 100 bytes in. The eight changed bytes cover 100 to 107
  // of that cluster, so they stay inside one 4 KiB piece and one block, and the message below can
  // name exactly one of each.
  const int64_t offset = (*ext)[0].Lcn * 4096 + 100;
  pc.desc["shadow_changes"] = {{{"volume", kSystemVolume}, {"offset", offset}, {"hex", "deadbeefdeadbeef"}}};
  save(pc);

  auto a = pc.run("backup", backupParams(pc, {"system"}));
  ASSERT_EQ(a.problem, "");
  ASSERT_EQ(a.result["ok"], false) << a.result.dump();
  const auto& e = a.result["error"];
  EXPECT_EQ(e["code"], "verify_failed");
  EXPECT_EQ(e["retryable"], false);
  const std::string m = e["message"];
  // The offset of the 4 KiB piece that holds the change.
  EXPECT_TRUE(m.starts_with("1 blocks of the point differ from the source d0.p3: offset " +
                            std::to_string(offset / 4096 * 4096) + ": record "))
      << m;
  // 0x80 is the NTFS data attribute, and the empty quotes after it are the stream's name, here the
  // unnamed main one. Base 0 marks a base record, not an extension.
  EXPECT_TRUE(m.ends_with("(base 0) \"plain.bin\" attribute 0x80 \"\"")) << m;
  // The log counts in blocks of 1 MiB, unlike the 4 KiB offsets of the error: byte 4096100 lies in
  // block 3.
  EXPECT_EQ(logs(a, "error"), std::vector<std::string>{"d0.p3 block " + std::to_string(offset / (1 << 20)) +
                                                       " differs from the source"});
  auto warn = logs(a, "warn");
  EXPECT_NE(std::find(warn.begin(), warn.end(), "d0.p3: differs: " + m.substr(m.find("offset "))), warn.end())
      << base::Json(warn).dump();
  // Both volumes lose their state although d0.p3 alone differed, so the next backup cannot build
  // on what this one read.
  for (const auto& s : {"d0.p3", "d0.p4"}) EXPECT_FALSE(base::PathExists(folder + "/" + s + ".json")) << s;
  EXPECT_TRUE(pc.shadows().empty())
      << "the set is aborted and its copies gone";

  // The point stays, and list and verify say that it differed.
  auto listed = pc.run("list", pc.params({}));
  auto items = listed.OfType("item");
  ASSERT_EQ(items.size(), 2u);
  // The order of list is not relied on: whichever item is not the first backup is the new point.
  const std::string id = items[0]["data"]["id"] == firstID ? items[1]["data"]["id"] : items[0]["data"]["id"];
  EXPECT_EQ(logs(listed, "warn"),
            std::vector<std::string>{"point " + id + ": the point differed from its source when it was read back"});
  base::Json vp = pc.params({});
  // Verify answers in the order of the request, so checked[0] is the earlier point and checked[1]
  // the one that differed.
  vp["restore_points"] = {{{"id", firstID}}, {{"id", id}}};
  auto v = pc.run("verify", vp);
  auto checked = v.OfType("item");
  ASSERT_EQ(checked.size(), 2u) << v.result.dump();
  EXPECT_EQ(checked[0]["data"]["ok"], true) << "the earlier point shares the block and stays sound";
  EXPECT_EQ(checked[1]["data"]["ok"], false);
  EXPECT_EQ(checked[1]["data"]["problem"], "the point differed from its source when it was read back");
  EXPECT_EQ(v.result["data"]["ok"], false);

  // The next backup compares again and finds the source as saved.
  pc.desc.erase("shadow_changes");
  save(pc);
  auto next = pc.run("backup", backupParams(pc, {"system"}));
  ASSERT_EQ(next.result["ok"], true) << next.result.dump();
  EXPECT_EQ(next.result["data"]["provider_ref"]["detection"]["d0.p3"]["reason"], "first backup of this volume")
      << "without its state the volume is read in full";
  auto info = logs(next, "info");
  EXPECT_TRUE(std::any_of(info.begin(), info.end(), [](const std::string& l) {
    return l.starts_with("compared with the source: ") && l.ends_with(", 0 different");
  })) << base::Json(info).dump();

  // Removing the point takes its mark along, once the point is gone.
  auto repo = repobackend::NewLocalBackend(pc.repo);
  ASSERT_TRUE(repo);
  imagerepo::Backend& b = **repo;
  ASSERT_TRUE(pointDiffers(b, id));
  base::Json dp = pc.params({});
  dp["restore_points"] = {{{"id", id}}};
  auto d = pc.run("delete", dp);
  ASSERT_EQ(d.result["ok"], true) << d.result.dump();
  EXPECT_FALSE(pointDiffers(b, id));
  EXPECT_TRUE(differingPoints(b).empty());

  // A mark an older removal left behind goes at the next prune; the mark
  // of a point still there stays.
  const std::string nextID = next.result["data"]["id"];
  // No point has this ID, so the mark stands alone. nextID compared equal and is marked by hand,
  // which shows that prune goes by whether the point exists and not by the comparison's outcome.
  ASSERT_TRUE(markDiffering(b, "20200101_000000_0000"));
  ASSERT_TRUE(markDiffering(b, nextID));
  auto pr = pc.run("prune", pc.params({}));
  ASSERT_EQ(pr.result["ok"], true) << pr.result.dump();
  EXPECT_EQ(differingPoints(b), std::set<std::string>{nextID});
}

TEST(CompareBinary, WithoutStateFolderNoActivityIsCompared) {
  Computer pc;
  auto params = backupParams(pc, {"system"}, false);
  params["state_dir"] = "";
  // A first backup would report no comparison in any case; the second run is the one that shows
  // that nothing was kept to compare with.
  for (int i = 0; i < 2; i++) {
    auto a = pc.run("backup", params);
    ASSERT_EQ(a.result["ok"], true) << a.result.dump();
    const auto& act = a.result["data"]["activity"];
    EXPECT_EQ(act["compared"], false);
    EXPECT_TRUE(act.contains("new_bytes") && act.contains("dense_bytes"));
    // Exactly compared, new_bytes and dense_bytes: no file counts appear that could be taken for
    // real zeros.
    EXPECT_EQ(act.size(), 3u) << act.dump();
  }
  EXPECT_FALSE(base::PathExists(pc.state));
}

// A computer of one GPT disk whose NTFS volume C: the test changes
// between backups through ntfs-3g: the volume is made and changed as its
// own image and laid into the disk before each backup.
struct FileComputer {
  std::string dir = machine::TempFolder("qv-activity-");
  std::string part = dir + "/c.img", disk = dir + "/disk.img", mnt = dir + "/mnt";
  std::string description = dir + "/machine.json";
  std::string state = dir + "/state";

  FileComputer() {
    EXPECT_TRUE(base::MkdirAll(dir + "/t/Sicherung"));
    EXPECT_TRUE(base::MkdirAll(mnt));
    // A 62 MiB volume in a 64 MiB disk leaves 1 MiB before the partition and room behind it for
    // the second GPT. The partition starts at sector 2048, and 2048 * 512 bytes is 1 MiB; mkntfs
    // is told the same start with -p, and change() relies on it for its dd.
    sh("truncate -s 62M " + part + " && mkntfs -F -Q -q -L System -p 2048 -H 255 -S 63 -s 512 -c 4096 " + part +
       " && truncate -s 64M " + disk + " && sgdisk -o -n 1:2048:+62M -t 1:0700 " + disk + " >/dev/null");
    base::Json desc = {{"folders", {{"T:", dir + "/t"}}},
                       {"shadow_dir", dir + "/shadows"},
                       {"disks",
                        {{{"number", 0},
                          {"image", disk},
                          {"volumes", {{{"partition", 1}, {"guid", "6C000000-0000-4000-8000-000000000001"},
                                        {"letters", {"C:\\"}}}}}}}}};
    EXPECT_TRUE(base::WriteFileAtomic(description, desc.dump()));
  }
  ~FileComputer() {
    // A script that failed halfway can leave the volume mounted. The trailing true covers the
    // usual case of nothing mounted, and rc is not looked at.
    int rc = 0;
    (void)machine::Run({"bash", "-c", "mountpoint -q " + mnt + " && fusermount -u " + mnt + " || true"}, &rc);
  }
  // ASSERT_EQ returns from sh alone: the test is marked failed, but the caller goes on with its
  // next line.
  static void sh(const std::string& script) {
    int rc = -1;
    std::string out = machine::Run({"bash", "-c", "set -e; " + script}, &rc);
    ASSERT_EQ(rc, 0) << script << "\n" << out << "\n(needs ntfs-3g, fuse and gdisk)";
  }
  // Changes the volume through a mount (the script runs in its root),
  // then lays it into the disk.
  void change(const std::string& script) {
    sh("ntfs-3g " + part + " " + mnt);
    // The unmount must come before the dd, since it brings ntfs-3g's pending writes into the
    // volume image. The shell leaves the mount first, because a folder in use cannot be unmounted.
    sh("cd " + mnt + " && " + script + "; cd / && fusermount -u " + mnt);
    // seek=1 at 1 MiB hits the partition's start; notrunc keeps the end of the disk, where the
    // second GPT lies.
    sh("dd if=" + part + " of=" + disk + " bs=1M seek=1 conv=notrunc status=none");
  }
  PluginAnswer backup() const {
    base::Json params = {{"target", {{"type", "local"}, {"path", "T:\\Sicherung"}}},
                         {"encryption", {{"key", kKey}}},
                         {"device", {{"id", ""}, {"hostname", "buero-pc"}}},
                         {"sources", {"disk0"}},
                         {"state_dir", state}};
    PluginRunOptions o;
    o.env["QUORVANE_MACHINE"] = description;
    return RunPlugin(request("backup", params), o);
  }
};

TEST(ActivityBinary, RenamedExtensionsRansomNotesAndDeletionsBetweenTwoBackups) {
  FileComputer pc;
  // 12 folders with 5 documents make 60 files; seq -w pads the numbers, giving 01 to 12.
  pc.change("for d in $(seq -w 1 12); do mkdir ordner$d; for f in 1 2 3 4 5; do echo brief $d $f > ordner$d/brief$f.docx; done; done");
  auto first = pc.backup();
  ASSERT_EQ(first.result["ok"], true) << first.result.dump();
  EXPECT_EQ(first.result["data"]["activity"]["compared"], false);
  std::vector<std::string> cats;
  for (auto& e : std::filesystem::recursive_directory_iterator(pc.state)) {
    if (e.path().extension() == ".cat") cats.push_back(e.path().filename().string());
  }
  EXPECT_EQ(cats, std::vector<std::string>{"d0.p1.cat"});

  // Three documents renamed, a note in every folder, 20 documents gone.
  pc.change("for d in 01 02 03; do mv ordner$d/brief1.docx ordner$d/brief1.docx.locked; done;"
            "for d in $(seq -w 1 12); do echo pay > ordner$d/HOW_TO_DECRYPT.txt; done;"
            "for d in 05 06 07 08 09; do rm ordner$d/brief2.docx ordner$d/brief3.docx ordner$d/brief4.docx ordner$d/brief5.docx; done");
  auto second = pc.backup();
  ASSERT_EQ(second.result["ok"], true) << second.result.dump();
  const auto& a = second.result["data"]["activity"];
  EXPECT_EQ(a["compared"], true) << a.dump();
  EXPECT_EQ(a["files"], 60 - 20 + 12 + 3) << "with the three files mkntfs puts into $Extend";
  // The three renamed documents count neither as new nor as deleted; they appear under
  // ext_changed, and the total of 55 is the same as without the renames.
  EXPECT_EQ(a["files_new"], 12);
  EXPECT_EQ(a["files_deleted"], 20);
  EXPECT_EQ(a["ext_changed"], 3);
  EXPECT_EQ(a["ext_examples"].size(), 3u);
  EXPECT_EQ(a["notes"], base::Json::parse(R"([{"name":"HOW_TO_DECRYPT.txt","dirs":12,"pattern":true}])"));
  EXPECT_TRUE(a["new_bytes"].is_number() && a["dense_bytes"].is_number());

  // A damaged list: nothing compared, a warn line, and the list healed.
  std::string cat;
  for (auto& e : std::filesystem::recursive_directory_iterator(pc.state)) {
    if (e.path().filename() == "d0.p1.cat") cat = e.path().string();
  }
  ASSERT_FALSE(cat.empty());
  // Half the length cuts the list off in the middle while the file stays in place, which is a
  // different case from a first backup.
  std::filesystem::resize_file(cat, std::filesystem::file_size(cat) / 2);
  auto third = pc.backup();
  ASSERT_EQ(third.result["ok"], true) << third.result.dump();
  EXPECT_EQ(third.result["data"]["activity"]["compared"], false);
  auto warn = logs(third, "warn");
  EXPECT_NE(std::find(warn.begin(), warn.end(), "d0.p1: the previous file list is damaged; no comparison this time"),
            warn.end())
      << base::Json(warn).dump();
  // The third run stored a whole list again and the volume has not changed since, so the fourth
  // compares and finds nothing new.
  auto fourth = pc.backup();
  ASSERT_EQ(fourth.result["ok"], true) << fourth.result.dump();
  EXPECT_EQ(fourth.result["data"]["activity"]["compared"], true);
  EXPECT_EQ(fourth.result["data"]["activity"]["files_new"], 0);
}

}  // namespace
}  // namespace quorvane::backup
