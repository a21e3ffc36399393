// The backup operation of the real plugin binary on a machine of disk
// images, read back through the repository's point reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <fstream>
#include <sstream>

#include "imagerepo/index.h"
#include "imagerepo/lock.h"
#include "imagerepo/point.h"
#include "internal/base/file.h"
#include "internal/engine/backup/test_computer_test.h"
#include "internal/engine/pipeline/pipeline.h"
#include "internal/engine/repoaccess/repo_access.h"
#include "internal/engine/snapsource/catalog_listing_test.h"
#include "internal/engine/snapsource/device_source.h"
#include "internal/engine/snapsource/exclusion_machine_test.h"
#include "internal/engine/snapsource/volume_catalog.h"
#include "internal/image/ntfs/catalog.h"
#include "internal/image/win/device.h"
#include "internal/image/win/disk.h"
#include "internal/image/win/standin/testmachine.h"
#include "internal/repobackend/repo_backend.h"
#include "tests/support/plugin_driver.h"

using namespace quorvane::protocol;
using namespace quorvane::repoaccess;
using namespace quorvane::pipeline;
using namespace quorvane::snapsource;


namespace quorvane::backup {
namespace {

namespace machine = standin::testing;
using namespace testcomputer;
using quorvane::testing::PluginAnswer;
using quorvane::testing::PluginRunOptions;
using quorvane::testing::RunPlugin;

// Returns exactly `length` bytes. The buffer starts as zeros, so after a short read the failure is
// recorded and the tail stays zero. EXPECT is used because ASSERT can only stand in functions that
// return void.
std::vector<uint8_t> readFile(const std::string& path, int64_t offset, int64_t length) {
  std::ifstream f(path, std::ios::binary);
  f.seekg(offset);
  std::vector<uint8_t> b(static_cast<size_t>(length));
  f.read(reinterpret_cast<char*>(b.data()), length);
  EXPECT_EQ(f.gcount(), length);
  return b;
}

// Reads the stream from its start in one call. The caller must know the size, here an area's or a
// partition's length. A missing stream records a failure and gives back zeros of that size, so the
// caller goes on with a buffer it can index.
std::vector<uint8_t> readStream(imagerepo::Point& p, const std::string& name, int64_t size) {
  auto s = p.Stream(name);
  EXPECT_TRUE(s) << name;
  std::vector<uint8_t> b(static_cast<size_t>(size));
  if (!s) return b;
  auto got = s->ReadAt(b, 0);
  EXPECT_EQ(got.n, b.size()) << name;
  return b;
}

// The three chosen names resolve to two disks, disk0 and disk2, so names that mean the same disk
// must not save it twice. The run is then checked from three sides: its answer and log lines, the
// list operation, and the stored streams compared byte for byte with the disk images.
TEST(BackupBinary, SavesTheGptAndMbrDisksAndReadsThemBack) {
  Computer pc;
  auto a = pc.run(pc.params({"system", "disk2", "C:"}));
  ASSERT_EQ(a.problem, "");
  ASSERT_EQ(a.result["ok"], true) << a.result.dump();
  const auto& d = a.result["data"];
  EXPECT_EQ(d["kind"], "snapshot");
  EXPECT_EQ(d["sources"], base::Json::array({"disk0", "disk2"}));
  EXPECT_EQ(d["provider_ref"]["consistency"], "application");
  std::string pubkey = d["provider_ref"]["pubkey"];
  EXPECT_EQ(pubkey.substr(0, 2), "1=");
  // Two characters of prefix and 64 after it make 66.
  EXPECT_EQ(pubkey.size(), 66u);
  ASSERT_EQ(d["files"].size(), 2u);
  for (const auto& f : d["files"]) {
    // The paths in the answer are relative to the target folder, so they are joined to it before
    // the look-up.
    std::string path = f["path"];
    EXPECT_TRUE(std::filesystem::exists(pc.dir + "/t/Sicherung/" + path)) << path;
  }
  EXPECT_EQ(d["activity"]["compared"], false);
  EXPECT_GT(d["stored_bytes"].get<int64_t>(), 0);
  EXPECT_TRUE(pc.shadows().empty()) << base::Json(pc.shadows()).dump();
  std::string id = d["id"];
  ASSERT_EQ(id.size(), 20u);
  // Index 8 is the ninth character, so eight characters of the id stand before the underscore.
  EXPECT_EQ(id[8], '_');

  // Progress phases and the log lines of the run.
  bool snapshot = false, backupPhase = false, commit = false;
  std::vector<std::string> logs;
  // The flags are or-ed together because a phase can report many times. This shows that each phase
  // appeared, not the order in which they came.
  for (const auto& l : a.lines) {
    if (l["type"] == "progress") {
      snapshot |= l["phase"] == "snapshot";
      backupPhase |= l["phase"] == "backup";
      commit |= l["phase"] == "commit";
    }
    if (l["type"] == "log") logs.push_back(l["message"]);
  }
  EXPECT_TRUE(snapshot && backupPhase && commit);
  // `has` needs the whole line to match, while `starts` leaves the rest of the line open where it
  // holds figures or text that the test does not fix.
  auto has = [&](const std::string& text) { return std::find(logs.begin(), logs.end(), text) != logs.end(); };
  auto starts = [&](const std::string& text) {
    return std::any_of(logs.begin(), logs.end(), [&](const std::string& l) { return l.starts_with(text); });
  };
  // The three lines cover the three ways a partition is read: from a shadow copy, from a locked
  // volume, and live. Partition 2 has no name to print, hence the blank before its colon.
  EXPECT_TRUE(starts("partition 3 C:: shadow, ")) << base::Json(logs).dump();
  EXPECT_TRUE(starts("partition 1 FAT32: locked, 34 MB used of 34 MB")) << base::Json(logs).dump();
  EXPECT_TRUE(has("partition 2 : live, 16 MB used of 16 MB")) << base::Json(logs).dump();

  // The list shows the point.
  PluginRunOptions lo;
  // This call goes to the plugin directly and not through `pc.run`, so it has to pass the machine
  // description to the new process itself.
  lo.env["QUORVANE_MACHINE"] = pc.description;
  auto l = RunPlugin(request("list", pc.params({})), lo);
  ASSERT_EQ(l.result["ok"], true) << l.result.dump();
  auto items = l.OfType("item");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["data"]["id"], id);

  // Read back through the point reader.
  machine::UseMachine(pc.description);
  auto b = repobackend::NewLocalBackend(pc.repo);
  ASSERT_TRUE(b);
  std::shared_ptr<imagerepo::Backend> backend = *b;
  auto keys = *keysFor(kKey);
  auto index = imagerepo::LoadIndex(*backend);
  ASSERT_TRUE(index);
  // The index is moved into the shared pointer and must not be used through the old variable
  // afterwards. The backend is shared with the point in the same way.
  auto point = imagerepo::OpenPoint(backend, std::make_shared<imagerepo::Ring>(keys),
                                    std::shared_ptr<imagerepo::Index>(std::move(*index)), "werkstatt-pc", id);
  ASSERT_TRUE(point) << point.error().Message();
  auto info = *base::ParseJson((*point)->Manifest.Info);
  EXPECT_EQ(info["host"], "werkstatt-pc");
  EXPECT_EQ(info["os"], "Windows 11 Pro 22631");
  EXPECT_EQ(info["firmware"], "uefi");
  EXPECT_EQ(info["vssType"], "copy");
  EXPECT_EQ(info["blockSize"], 1048576);
  EXPECT_EQ(info["writers"].size(), 2u);
  // The point's own description and the answer to the caller must give the same figure; the loop
  // below works it out a third time from the partitions.
  EXPECT_EQ(info["sourceBytes"], d["source_bytes"]);
  ASSERT_EQ(info["disks"].size(), 2u);

  auto disks = *win::Disks();
  int64_t sourceBytes = 0;
  for (const auto& dj : info["disks"]) {
    // The disk is looked up by its number because the order of the point's disks and that of the
    // machine's disks need not agree. The pointer refers into `disks`, which has to outlive it.
    const win::Disk* disk = nullptr;
    for (const auto& x : disks) {
      if (x.Number == dj["number"]) disk = &x;
    }
    ASSERT_NE(disk, nullptr);
    // The description's array is indexed by position and not by disk number: disk 0 is entry 0,
    // and the other saved disk, number 2, is entry 1.
    const std::string image = pc.desc["disks"][disk->Number == 0 ? 0 : 1]["image"];
    // Raw areas are the source bytes.
    ASSERT_TRUE(dj["areas"].is_array());
    for (const auto& area : dj["areas"]) {
      int64_t off = area["offset"], len = area["length"];
      // Area streams are named by disk number and byte offset on the disk, so an area at offset 0
      // of disk 2 would be "d2.a0".
      EXPECT_EQ(area["stream"], fmt::format("d{}.a{}", disk->Number, off));
      EXPECT_TRUE(readStream(**point, area["stream"], len) == readFile(image, off, len)) << area.dump();
    }
    // Each partition has exactly one record, under its number written as text, since these are the
    // keys of a JSON object.
    EXPECT_EQ(dj["streams"].size(), disk->Partitions.size());
    for (const auto& part : disk->Partitions) {
      SCOPED_TRACE(fmt::format("disk {} partition {}", disk->Number, part.Number));
      const auto& rec = dj["streams"][std::to_string(part.Number)];
      std::string name = fmt::format("d{}.p{}", disk->Number, part.Number);
      EXPECT_EQ(rec["stream"], name);
      sourceBytes += rec["used"].get<int64_t>();
      // The stream is read over the partition's full length, free space included, so offsets in
      // `got` and `want` are the same offsets within the partition.
      auto got = readStream(**point, name, part.Length);
      auto want = readFile(image, part.Offset, part.Length);
      // On NTFS only the clusters in use are saved and the free ones read back as zeros. A
      // partition of another kind is saved whole, so there every byte must match.
      if (part.Vol && part.Vol->FS == "NTFS") {
        EXPECT_EQ(rec["source"], "shadow");
        ASSERT_TRUE(rec.contains("ntfs"));
        // The volume's path ends in a backslash, which on Windows names the root folder. Without
        // that last character the path names the volume device, which is what has to be opened
        // here.
        auto dev = win::OpenDevice(part.Vol->GUIDPath.substr(0, part.Vol->GUIDPath.size() - 1), false);
        ASSERT_TRUE(dev) << dev.error().Message();
        // The bitmap is taken from the source volume now, after the run, so the comparison relies
        // on nothing having changed that volume in between.
        auto bm = *(*dev)->Bitmap();
        int64_t cs = rec["ntfs"]["clusterSize"];
        int64_t used = 0;
        // The loop runs over the partition and not over the bitmap, so it also covers a tail that
        // is shorter than a cluster. With clusters of 4096 bytes and a partition of 10 clusters
        // and 512 bytes, c = 10 compares bytes 40960 to 41472 and adds 512 to `used`.
        for (int64_t c = 0; c * cs < part.Length; c++) {
          // A set bit means in use, lowest bit first: cluster 13 is bit 5 of byte 1. Clusters past
          // the bitmap's end count as in use, because the partition can be longer than the file
          // system's clusters and NTFS keeps its spare boot sector in that tail. The first test
          // also keeps the index inside the bitmap.
          bool inUse = c >= bm.totalClusters || ((bm.bits[static_cast<size_t>(c / 8)] >> (c % 8)) & 1);
          used += inUse ? std::min(cs, part.Length - c * cs) : 0;
          const auto from = static_cast<size_t>(c * cs), to = static_cast<size_t>(std::min(part.Length, (c + 1) * cs));
          bool same = std::equal(got.begin() + from, got.begin() + to, want.begin() + from);
          bool zero = std::all_of(got.begin() + from, got.begin() + to, [](uint8_t x) { return x == 0; });
          // An ASSERT ends the test at the first wrong cluster instead of reporting thousands of
          // them.
          ASSERT_TRUE(inUse ? same : zero) << "cluster " << c;
        }
        EXPECT_EQ(rec["used"], used);
      } else {
        EXPECT_FALSE(rec.contains("ntfs"));
        EXPECT_EQ(rec["used"], part.Length);
        EXPECT_EQ(rec["source"], part.Vol ? "locked" : "live");
        EXPECT_TRUE(got == want);
      }
    }
  }
  // The total is the sum of the partitions' `used` figures. The raw areas are saved as well but do
  // not count towards it.
  EXPECT_EQ(sourceBytes, d["source_bytes"]);

  // A second run into the same repository stores almost nothing new.
  auto again = pc.run(pc.params({"disk0"}));
  ASSERT_EQ(again.result["ok"], true) << again.result.dump();
  // The limit is 1,048,576 bytes, a single block of the size given in the point's description,
  // although disk 0 alone holds tens of megabytes in use.
  EXPECT_LT(again.result["data"]["stored_bytes"].get<int64_t>(), 1 << 20);
}

// Each case bends either the machine's description or the request, and an empty function leaves
// that side alone. All of these failures must answer `retryable` false and leave neither a point
// nor a shadow copy behind.
TEST(BackupBinary, FailuresAnswerTheirCodes) {
  struct Case {
    const char* what;
    std::function<void(base::Json&)> machine;
    std::function<void(base::Json&)> params;
    std::string code, message;
  };
  // Messages are compared whole. For the unknown disks both disk9 and disk7 are missing, and the
  // message names disk9, the first in the order of the request. With no sources at all there is no
  // name to give, so the message ends after the colon and blank.
  std::vector<Case> cases = {
      {"no key", {}, [](base::Json& p) { p["encryption"]["key"] = ""; }, "invalid_params",
       "this plugin saves only encrypted; the key is missing"},
      {"unknown disk", {}, [](base::Json& p) { p["sources"] = {"disk0", "disk9", "disk7"}; }, "invalid_params",
       "a chosen disk is not there: disk9"},
      {"no sources", {}, [](base::Json& p) { p["sources"] = base::Json::array(); }, "invalid_params",
       "a chosen disk is not there: "},
      {"not a record", {}, [](base::Json& p) { p["settings"] = "fast"; }, "invalid_params",
       "the parameters cannot be read"},
      {"storage space", [](base::Json& m) { m["disks"][0]["bus_type"] = "spaces"; }, {}, "unsupported",
       "disk 0 cannot be saved: storage space"},
      {"no shadow copies", [](base::Json& m) { m["no_vss"] = true; }, {}, "unsupported",
       "vss: this Windows has no VSS"},
      {"a writer fails and that is to stop the run",
       [](base::Json& m) {
         // This case needs both halves: the machine reports a failed writer, and the request asks
         // to abort on one. The writer's name and failure text return unchanged in the message.
         m["writers"] = base::Json::array({{{"name", "SqlServerWriter"}, {"state", 8}, {"failure", "0x800423F4"}}});
       },
       [](base::Json& p) { p["settings"] = {{"abort_on_writer_failure", true}}; }, "provider_error",
       "VSS writer failed: SqlServerWriter (0x800423F4)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A computer for each case keeps the checks below plain: any manifest or shadow copy found
    // there comes from this run.
    Computer pc(c.machine);
    auto p = pc.params({"disk0"});
    if (c.params) c.params(p);
    auto a = pc.run(p);
    ASSERT_EQ(a.problem, "");
    ASSERT_EQ(a.result["ok"], false) << a.result.dump();
    EXPECT_EQ(a.result["error"]["code"], c.code);
    EXPECT_EQ(a.result["error"]["message"], c.message);
    EXPECT_EQ(a.result["error"]["retryable"], false);
    EXPECT_TRUE(pc.manifests().empty());
    EXPECT_TRUE(pc.shadows().empty()) << base::Json(pc.shadows()).dump();
  }
}

// A backup of disk 0 whose uploads are slow (so the run is still busy when
// the cancel line comes), cancelled on the first answer line for which
// `when` holds (without one, right after the request): it answers the
// cancel and leaves no point, no shadow copy and no pending list.
void expectCancelled(const Computer& pc, const std::function<bool(const base::Json&)>& when = {}) {
  auto p = pc.params({"disk0"});
  // At about one megabyte per second the upload takes far longer than the cancel needs to arrive,
  // so the run cannot finish first.
  p["limits"] = {{"write_mb_per_second", 1}};
  PluginRunOptions o;
  // With a condition, the cancel waits for a line from the plugin, which ties it to the run's
  // progress and not to the speed of the machine. Without one it goes out after 0 ms.
  if (when) o.cancelOn = when;
  else o.cancelAfter = std::chrono::milliseconds(0);
  // The cancel is a line on the plugin's input, so the input has to stay open after the request.
  o.keepInputOpen = true;
  auto a = pc.run(p, o);
  // A failed ASSERT leaves only this helper. The calling test carries on with its next statement.
  ASSERT_EQ(a.problem, "");
  ASSERT_EQ(a.result["ok"], false) << a.result.dump();
  EXPECT_EQ(a.result["error"]["code"], "cancelled");
  EXPECT_EQ(a.result["error"]["message"], "cancelled");
  EXPECT_EQ(a.result["error"]["retryable"], false);
  EXPECT_TRUE(pc.manifests().empty());
  EXPECT_TRUE(pc.shadows().empty()) << base::Json(pc.shadows()).dump();
  EXPECT_FALSE(std::filesystem::exists(pc.state + "/vss-pending.json"));
}

TEST(BackupBinary, CancelLeavesNoPointAndNoShadowCopyAndTheNextRunSucceeds) {
  Computer pc;
  // Once the first blocks are saved, the run is busy with the slow uploads.
  expectCancelled(pc, [](const base::Json& l) { return l.value("type", "") == "progress" && l.value("phase", "") == "backup"; });
  // The second run uses the same repository and state folder, so a lock or a pending entry left by
  // the cancelled run would get in its way here.
  auto next = pc.run(pc.params({"disk0"}));
  ASSERT_EQ(next.result["ok"], true) << next.result.dump();
  // Exactly one manifest: none from the cancelled run and one from this run.
  EXPECT_EQ(pc.manifests().size(), 1u);
}

// A cancel line that comes before the repository is open: the paced upload
// of the writer's lock is the first thing to see it, and the run still
// answers the cancel, not a storage failure.
TEST(BackupBinary, ACancelBeforeTheWriterStartsAnswersCancelled) {
  Computer pc;
  expectCancelled(pc);
}

// A disk image "disk.img" made by `script` (run in a folder of its own with
// sh -e), as the machine description's only disk with the given volumes.
std::function<void(base::Json&)> ownDisk(const std::string& script, base::Json volumes) {
  // The image is built when `ownDisk` is called, which is while the case table is being filled,
  // and not when the case runs. The returned function only swaps the description's disks. It
  // captures the folder and volumes by value, so it can outlive this call.
  const std::string dir = machine::TempFolder("qv-own-disk-");
  int code = -1;
  // With -e the shell stops at the first failing command that is not part of a pipe's left side or
  // a condition, so a broken image shows up as a non-zero code. The folder stands in single quotes
  // and must not contain one itself.
  std::string out = machine::Run({"sh", "-ec", "cd '" + dir + "'; " + script}, &code);
  EXPECT_EQ(code, 0) << out;
  return [dir, volumes](base::Json& m) {
    m["disks"] = base::Json::array({{{"number", 0}, {"image", dir + "/disk.img"}, {"bus_type", "sata"},
                                     {"volumes", volumes}}});
  };
}

// Failures that need a machine of their own: no disk, shadow copies that
// cannot be made, a target that is not there, a repository of another
// device, a volume whose file system cannot be read, a partition that ends
// past its disk.
TEST(BackupBinary, MoreFailuresAnswerTheirCodes) {
  // The two %s are filled by the size and type that follow in each script. The start, 2048 sectors
  // of 512 bytes, is 1 MiB, and 65536 sectors are 32 MiB, hence the 32M volume copied in at 1M. In
  // the last case the partition is 20 MiB long but the disk is cut to 12 MiB, which leaves 11 MiB
  // of it: the blocks at 0 to 10 MiB can be read, and the read at 11 * 1048576 = 11534336 comes up
  // short.
  const std::string mbr = "printf 'label: dos\\nunit: sectors\\n\\nstart=2048, size=%s, type=%s\\n' ";
  struct Case {
    const char* what;
    std::function<void(base::Json&)> machine;
    std::function<void(base::Json&)> params;
    std::string code, message;
    bool retryable = false;
    // Runs first; what it returns lives until the case's run is over.
    std::function<std::shared_ptr<void>(const Computer&)> before;
  };
  // The script for the unreadable volume finds its targets in the NTFS boot sector. Byte 13 gives
  // the sectors per cluster, 8 for the 4096-byte clusters made here, and offsets 48 and 56 hold
  // the cluster numbers of the MFT and of its mirror. Both copies have to be spoilt, or the mirror
  // could still serve.
  std::vector<Case> cases = {
      {"no disk can be read", [](base::Json& m) { m["disks"] = base::Json::array(); }, {}, "no_access",
       "win: no disk could be read (administrator rights?)", false, {}},
      {"the shadow copies cannot be made",
       [](base::Json& m) {
         // The shadow folder's place holds a file.
         EXPECT_TRUE(base::WriteFileAtomic(m["shadow_dir"].get<std::string>(), "x"));
       },
       {}, "provider_error", "vss: DoSnapshotSet: unexpected provider error (0x8004230F)", false, {}},
      {"the target is not there", {},
       [](base::Json& p) { p["target"]["path"] = "Q:\\Sicherung"; }, "target_unreachable",
       "mkdir Q:\\Sicherung: base: the drive or share is not present on this computer: Q:", false, {}},
      {"the repository belongs to another device", {},
       [](base::Json& p) { p["device"]["hostname"] = "buero-pc"; }, "invalid_params",
       "repo: the repository belongs to another device", false,
       [](const Computer& pc) -> std::shared_ptr<void> {
         // The first run creates the repository under the default host name. The case's own run
         // then comes as "buero-pc" and must be turned away.
         auto first = pc.run(pc.params({"disk0"}));
         EXPECT_EQ(first.result["ok"], true) << first.result.dump();
         // Nothing has to stay alive here; the effect is the repository on disk.
         return nullptr;
       }},
      {"a prune holds the repository", {}, {}, "target_busy",
       "repo: the repository is locked by another task", true,
       [](const Computer& pc) -> std::shared_ptr<void> {
         auto b = repobackend::NewLocalBackend(pc.repo);
         EXPECT_TRUE(b);
         if (!b) return nullptr;
         // The lock is taken by the test's own process, so the plugin meets it as the lock of
         // another task. This is a failure that passes by itself, hence the expected `retryable`
         // true.
         auto lock = imagerepo::AcquireLock(*b, "exclusive", "prune", {});
         EXPECT_TRUE(lock) << lock.error().Message();
         if (!lock) return nullptr;
         // The shared pointer to void still destroys the object as a Lock. The lock lives as long
         // as the caller keeps the pointer, which has to be until the plugin has answered.
         return std::shared_ptr<imagerepo::Lock>(std::move(*lock));
       }},
      {"the volume's file system cannot be read",
       ownDisk("truncate -s 40M disk.img; " + mbr + "65536 7 | sfdisk -q disk.img; "
               "truncate -s 32M p.img; mkntfs -F -Q -q -p 2048 -H 255 -S 63 -s 512 -c 4096 p.img >/dev/null 2>&1; "
               // Both copies of the MFT's first record lose their signature.
               "cs=$((0x$(od -An -tx1 -j13 -N1 p.img | tr -d ' ') * 512)); "
               "for o in 48 56; do lcn=$(od -An -tu8 -j$o -N8 p.img | tr -d ' '); "
               "printf BAAD | dd of=p.img bs=1 seek=$((lcn * cs)) conv=notrunc status=none; done; "
               "dd if=p.img of=disk.img bs=1M seek=1 conv=notrunc,sparse status=none; rm p.img",
               base::Json::array({{{"partition", 1}, {"letters", {"E:\\"}}}})),
       {}, "provider_error", "NTFS data of the shadow copy: The volume does not contain a recognized file system.",
       false, {}},
      {"a partition ends past its disk",
       ownDisk("truncate -s 24M disk.img; " + mbr + "40960 27 | sfdisk -q disk.img; truncate -s 12M disk.img",
               base::Json::array({{{"partition", 1}, {"none", true}}})),
       {}, "provider_error", "reading d0.p1 at 11534336: short read", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Computer pc(c.machine);
    // Declared after `pc`, so it is destroyed before it: a held lock goes while the computer and
    // its repository still exist.
    std::shared_ptr<void> held;
    if (c.before) held = c.before(pc);
    // Counted after `before` has run, because that step may save a point of its own. The count is
    // 1 for the repository of another device, and the failing run must leave it at 1.
    const size_t points = pc.manifests().size();
    auto p = pc.params({"disk0"});
    if (c.params) c.params(p);
    auto a = pc.run(p);
    EXPECT_EQ(a.problem, "");
    // A wrong success is recorded and the loop goes on, so one bad case does not hide the results
    // of the rest.
    if (a.result["ok"] != false) {
      ADD_FAILURE() << a.result.dump();
      continue;
    }
    EXPECT_EQ(a.result["error"]["code"], c.code) << a.result.dump();
    EXPECT_EQ(a.result["error"]["message"], c.message);
    EXPECT_EQ(a.result["error"]["retryable"], c.retryable);
    EXPECT_EQ(pc.manifests().size(), points);
    EXPECT_TRUE(pc.shadows().empty()) << base::Json(pc.shadows()).dump();
    EXPECT_FALSE(std::filesystem::exists(pc.state + "/vss-pending.json"));
  }
}


// A storage that refuses every pack: the writer learns of the first refusal
// a few packs later, in the middle of a volume of random files, and the
// pipeline stops reading there instead of reading the rest of the volume.
TEST(BackupBinary, AStorageFailureInThePartitionStopsTheReading) {
  // The lambda runs once per test process and its folder is kept in the static, so the large image
  // is not built again if the test is repeated.
  static const std::string src = [] {
    const std::string dir = machine::TempFolder("qv-full-volume-");
    int code = -1;
    std::string out = machine::Run(
        {"bash", std::string(QUORVANE_SOURCE_DIR) + "/internal/engine/backup/testdata/make_full_volume_machine.sh", dir},
        &code);
    EXPECT_EQ(code, 0) << out;
    return dir;
  }();
  Computer pc([&](base::Json& m) {
    auto full = *base::ParseJson(*base::ReadFile(src + "/machine.json"));
    full["disks"][0]["image"] = src + "/disk.img";
    // The disks come from the prepared machine, but these three entries stay those of this
    // computer. Otherwise the run would look for its folders and shadow copies in places that do
    // not belong to it.
    for (const char* key : {"folders", "shadow_dir", "firmware"}) full[key] = m[key];
    m = full;
  });
  // Every pack's folder lies below "packs", which is a file.
  ASSERT_TRUE(base::MkdirAll(pc.repo));
  ASSERT_TRUE(base::WriteFileAtomic(pc.repo + "/packs", "not a folder"));
  auto p = pc.params({"disk0"});
  // Two workers keep the blocks on their way few.
  p["settings"] = {{"max_workers", 2}};
  auto a = pc.run(p);
  ASSERT_EQ(a.problem, "");
  ASSERT_EQ(a.result["ok"], false) << a.result.dump();
  EXPECT_EQ(a.result["error"]["code"], "target_unreachable");
  EXPECT_EQ(a.result["error"]["retryable"], true);
  // The message has to name the blocked folder, which shows that the run failed on storing a pack
  // and not on some earlier step with the same code.
  EXPECT_NE(a.result["error"]["message"].get<std::string>().find("packs"), std::string::npos) << a.result.dump();
  EXPECT_TRUE(pc.manifests().empty());
  EXPECT_TRUE(pc.shadows().empty()) << base::Json(pc.shadows()).dump();
  EXPECT_FALSE(std::filesystem::exists(pc.state + "/vss-pending.json"));

  // The whole blocks the pipeline read from the shadow copy (the catalog's
  // reads are smaller). The volume's 448 random blocks would all be read
  // without the stop; the writer fails at its fifth pack of 64 MiB (four
  // stay in flight), and the reading stops a few blocks after that.
  auto log = base::ReadFile(pc.dir + "/reads.log");
  ASSERT_TRUE(log);
  std::set<int64_t> blocks;
  std::istringstream lines(*log);
  int64_t offset = 0, length = 0;
  while (lines >> offset >> length) {
    // Only whole blocks on a block boundary count. An entry of 3145728 and 1048576 is block 3 with
    // blocks of 1 MiB. The set counts a block once even if it was read twice.
    if (length == kBlockSize && offset % kBlockSize == 0) blocks.insert(offset / kBlockSize);
  }
  // The bounds are 300 and 368, both exclusive. The lower one shows that reading got about as far
  // as the fifth pack, with four blocks of slack per pack; the upper one allows 47 blocks beyond
  // the 320 of five full packs, well short of 448.
  EXPECT_GT(blocks.size(), 5u * 60);
  EXPECT_LT(blocks.size(), 5u * 64 + 48) << "of " << blocks.size() << " blocks read";
}


// The machine of the exclusion tests: one disk whose volumes hold paging
// and hibernation files, pattern matches and diff-area files.
Computer exclusionComputer() {
  // The disk image is used where it was made, and only its path goes into the description. The
  // folders for target, state and shadow copies are those of the new computer.
  const std::string& src = snapsource::testing::ExclusionMachineDir();
  EXPECT_FALSE(src.empty());
  return Computer([&](base::Json& m) {
    auto ex = *base::ParseJson(*base::ReadFile(src + "/machine.json"));
    ex["disks"][0]["image"] = src + "/disk.img";
    for (const char* key : {"folders", "shadow_dir", "firmware"}) ex[key] = m[key];
    m = ex;
  });
}

// Searches raw bytes, so zeros in the data do not end the search as they would in a C string.
bool contains(const std::vector<uint8_t>& hay, std::string_view needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST(BackupBinary, LeavesOutExcludedFilesAndStoresEachVolumesCatalog) {
  Computer pc = exclusionComputer();
  auto p = pc.params({"disk0"});
  // One pattern given by the user, on top of what is left out without being asked for. Matching
  // ignores case, so keep\TWO.LOG is left out too, while keep\three.txt stays.
  p["settings"] = {{"exclude", {"C:\\keep\\*.log"}}};
  auto a = pc.run(p);
  ASSERT_EQ(a.problem, "");
  ASSERT_EQ(a.result["ok"], true) << a.result.dump();
  EXPECT_TRUE(pc.shadows().empty());
  EXPECT_FALSE(std::filesystem::exists(pc.state + "/vss-pending.json"));
  std::vector<std::string> logs;
  for (const auto& l : a.OfType("log")) logs.push_back(l["message"]);
  auto starts = [&](const std::string& text) {
    return std::any_of(logs.begin(), logs.end(), [&](const std::string& l) { return l.starts_with(text); });
  };
  // Each volume gets its own line. The third volume has no drive letter, so it is named by its
  // volume path.
  EXPECT_TRUE(starts("not saved on C: (")) << base::Json(logs).dump();
  EXPECT_TRUE(starts("not saved on D: (")) << base::Json(logs).dump();
  EXPECT_TRUE(starts("not saved on \\\\?\\Volume{3a000000-0000-4000-8000-000000000003}\\ (")) << base::Json(logs).dump();

  machine::UseMachine(pc.description);
  auto b = repobackend::NewLocalBackend(pc.repo);
  ASSERT_TRUE(b);
  std::shared_ptr<imagerepo::Backend> backend = *b;
  auto index = imagerepo::LoadIndex(*backend);
  ASSERT_TRUE(index);
  auto point = imagerepo::OpenPoint(backend, std::make_shared<imagerepo::Ring>(*keysFor(kKey)),
                                    std::shared_ptr<imagerepo::Index>(std::move(*index)), "werkstatt-pc",
                                    a.result["data"]["id"].get<std::string>());
  ASSERT_TRUE(point) << point.error().Message();
  auto info = *base::ParseJson((*point)->Manifest.Info);
  const auto& streams = info["disks"][0]["streams"];
  // The diff-area files checked below are named by a GUID of their own followed by this one.
  const std::string mark = "{3808876b-c176-4e48-b7ae-04046e6cc752}";
  // A record may lack the `excluded` entry. It then counts as an empty list, so a missing name
  // shows as a failed check and no absent key is read from a constant JSON value.
  auto excluded = [&](const char* part) {
    std::vector<std::string> v;
    if (streams[part].contains("excluded")) v = streams[part]["excluded"].get<std::vector<std::string>>();
    return v;
  };
  auto has = [](const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
  };
  // The recorded paths are relative to the volume's root, without drive letter or leading
  // backslash, and keep the case of the names on disk.
  auto c = excluded("1");
  for (const std::string& x : std::vector<std::string>{"pagefile.sys", "hiberfil.sys", "Windows\\Temp\\a.tmp", "Windows\\Temp\\sub\\b.dat",
                              "keep\\one.log", "keep\\TWO.LOG",
                              "System Volume Information\\{11111111-2222-3333-4444-555555555555}" + mark}) {
    EXPECT_TRUE(has(c, x)) << x << " in " << base::Json(c).dump();
  }
  EXPECT_FALSE(has(c, "keep\\three.txt"));
  EXPECT_TRUE(has(excluded("2"), "pagefile.sys"));
  EXPECT_TRUE(has(excluded("2"), "r.tmp"));
  EXPECT_TRUE(has(excluded("3"), "System Volume Information\\{99999999-8888-7777-6666-555555555555}" + mark));

  // The left-out files read as zeros; the others are there.
  auto disks = *win::Disks();
  const auto& part = disks[0].Partitions[0];
  auto got = readStream(**point, "d0.p1", part.Length);
  // The test files hold their own path and a newline as content. NTFS stores file names in UTF-16,
  // so these one-byte strings find the content and not the name in the MFT, which stays even for a
  // file left out.
  EXPECT_FALSE(contains(got, "pagefile.sys\n"));
  EXPECT_FALSE(contains(got, "keep/one.log\n"));
  // The Temp folder is left out to any depth: a.tmp directly in it, b.dat one folder down and
  // c.log two folders down.
  EXPECT_FALSE(contains(got, "Windows/Temp/sub/deeper/c.log\n"));
  EXPECT_TRUE(contains(got, "keep/three.txt\n"));
  EXPECT_TRUE(contains(got, "Windows/System32/kernel.dll\n"));

  // ntfs-3g's own tools on the read-back stream as a volume image: the same
  // files as on the source, the left-out ones reading as zeros.
  const std::string image = pc.desc["disks"][0]["image"];
  // Cuts one partition out of the disk image, because the ntfs-3g tools expect the volume to begin
  // at the file's first byte. The temporary vector lives until the write has returned, so the view
  // of its bytes stays valid.
  auto partFile = [&](const win::Partition& pt) {
    const std::string f = pc.dir + fmt::format("/source-p{}.img", pt.Number);
    EXPECT_TRUE(base::WriteFileAtomic(f, std::string_view(reinterpret_cast<const char*>(readFile(image, pt.Offset, pt.Length).data()), static_cast<size_t>(pt.Length))));
    return f;
  };
  const std::string source = partFile(part), readBack = pc.dir + "/read-back-p1.img";
  ASSERT_TRUE(base::WriteFileAtomic(readBack, std::string_view(reinterpret_cast<const char*>(got.data()), got.size())));
  // Leaving a file out blanks its content only. Its MFT record and folder entry are saved, so both
  // listings must be equal, left-out files included.
  EXPECT_EQ(snapsource::testing::ntfslsPaths(readBack), snapsource::testing::ntfslsPaths(source));
  auto cat = [](const std::string& volume, const std::string& path) {
    int code = -1;
    std::string out = machine::Run({"ntfscat", volume, path}, &code);
    EXPECT_EQ(code, 0) << volume << " " << path;
    return out;
  };
  for (const char* kept : {"/keep/three.txt", "/Windows/System32/kernel.dll"}) {
    EXPECT_EQ(cat(readBack, kept), cat(source, kept)) << kept;
  }
  for (const char* left : {"/pagefile.sys", "/hiberfil.sys", "/keep/one.log", "/Windows/Temp/a.tmp"}) {
    const std::string bytes = cat(readBack, left);
    // The source file must have content, otherwise there would be nothing for the backup to have
    // left out.
    EXPECT_FALSE(cat(source, left).empty()) << left;
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](char ch) { return ch == 0; })) << left;
  }

  // Every NTFS volume has a catalog that lists what the volume's MFT does.
  for (const auto& pt : disks[0].Partitions) {
    SCOPED_TRACE(pt.Number);
    const auto& rec = streams[std::to_string(pt.Number)];
    ASSERT_TRUE(rec.contains("catalog")) << rec.dump();
    // A pair of parent record and name identifies an entry without building its path, so the two
    // sides can be compared before any folder is resolved.
    std::set<std::pair<uint64_t, std::string>> stored, live;
    std::vector<ntfs::Info> entries;
    // The record lists the ids of the catalog's blocks. Each block is decoded by itself, and the
    // entries of all of them together make up the volume's catalog.
    for (const auto& text : rec["catalog"]) {
      auto id = imagerepo::ParseID(text.get<std::string>());
      ASSERT_TRUE(id);
      auto blob = (*point)->ReadBlock(imagerepo::KindMeta, *id);
      ASSERT_TRUE(blob) << blob.error().Message();
      auto infos = ntfs::DecodeCatalog(*blob);
      ASSERT_TRUE(infos);
      for (const auto& i : *infos) stored.insert({i.Parent, i.Name});
      entries.insert(entries.end(), infos->begin(), infos->end());
    }
    auto dev = win::OpenDevice(pt.Vol->GUIDPath.substr(0, pt.Vol->GUIDPath.size() - 1), false);
    ASSERT_TRUE(dev);
    // The volume reads through this source, and the source through the device. Declared in this
    // order they are destroyed in reverse, so nothing is read through an object that is gone.
    DeviceSource src(**dev);
    auto vol = ntfs::Volume::Open(src);
    ASSERT_TRUE(vol);
    ASSERT_TRUE(describeRecords(**vol, [&](ntfs::Info&& i) { live.insert({i.Parent, i.Name}); }));
    EXPECT_EQ(stored, live);
    // Two empty sets would be equal as well, so a minimum number of entries is asked for.
    EXPECT_GT(stored.size(), 3u);
    // ... and what ntfsls -R lists of the source volume, besides the folder
    // behind C:'s directory link, which ntfsls does not follow.
    std::set<std::string> want = snapsource::testing::ntfslsPaths(partFile(pt));
    if (pt.Number == 1) want.insert("/Windows/Temp/linked/inside.txt");
    // Here the full paths are put together from the parent links of the entries, which checks the
    // links themselves against an independent tool.
    std::set<std::string> listed = snapsource::testing::catalogPaths(entries).paths;
    // A file of two names (a hard link) is one record: one entry, under one
    // of its names.
    const std::set<std::string> link = {"/Docs/Sub/c.txt", "/Other/c-link.txt"};
    // Only a volume that has the hard link takes this branch. Once it is clear that exactly one of
    // the two names is listed, both are removed from both sets, so the comparison below does not
    // depend on which name the catalog chose.
    if (want.contains("/Other/c-link.txt")) {
      EXPECT_EQ(std::count_if(link.begin(), link.end(), [&](const std::string& l) { return listed.contains(l); }), 1);
      for (const auto& l : link) want.erase(l), listed.erase(l);
    }
    // Equality works in both directions: a file missing from the catalog fails, and so does one
    // that ntfsls does not know.
    EXPECT_EQ(listed, want);
  }
}

}  // namespace
}  // namespace quorvane::backup
