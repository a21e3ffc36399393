// Whole-disk restores onto disk images of the machine layer, from points
// written with the repository's own writer in the layout a disk backup
// gives them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "imagerepo/pack.h"
#include "imagerepo/writer.h"
#include "internal/base/byteorder.h"
#include "internal/base/file.h"
#include "internal/base/raii.h"
#include "internal/base/strings.h"
#include "internal/engine/diskrestore/disk_restore.h"
#include "internal/engine/protocol/captured_test.h"
#include "internal/engine/repoaccess/repo_access.h"
#include "internal/image/win/standin/machine.h"
#include "internal/image/win/standin/testmachine.h"
#include "internal/repobackend/repo_backend.h"
#include "tests/support/plugin_driver.h"
#include "tests/support/test_helpers.h"

using namespace quorvane::protocol;
using namespace quorvane::repoaccess;
using namespace quorvane::snapsource;
using quorvane::base::Json;
using quorvane::base::OrderedJson;


namespace quorvane::diskrestore {
namespace {

namespace st = standin::testing;
constexpr int64_t MiB = 1 << 20;
const std::string kKey = "restore key text";
const std::string kDevice = "device-restore";

std::string readRange(const std::string& file, int64_t offset, int64_t length) {
  std::ifstream f(file, std::ios::binary);
  std::string s(static_cast<size_t>(length), '\0');
  f.seekg(offset);
  f.read(s.data(), length);
  s.resize(static_cast<size_t>(f.gcount()));
  return s;
}

std::string sh(const std::string& cmd, int* rc = nullptr) { return st::Run({"bash", "-c", cmd}, rc); }

// A machine whose drive D: is a folder holding the repository, with the
// disk images given as disks 0, 1, ...
struct Bench {
  std::string dir = st::TempFolder("qv-restore-");
  std::string repo = dir + "/d/Sicherung/image";
  std::shared_ptr<const imagerepo::Keys> keys = *keysFor(kKey);
  // Where set, the ID that backup gives block i of a stream instead of the
  // block's own: a block list that names a block stored elsewhere.
  std::function<std::optional<imagerepo::ID>(const std::string& stream, int64_t i)> idOf;

  Bench() { EXPECT_TRUE(base::MkdirAll(repo)); }

  void machine(const std::vector<std::string>& images, int logicalSector = 512, std::string systemImage = "") {
    Json disks = Json::array();
    int n = 0;
    for (const auto& img : images) {
      Json d = {{"number", n++}, {"image", img}, {"model", "QV Disk"}, {"logical_sector", logicalSector}};
      if (img == systemImage) d["volumes"] = Json::array({{{"partition", 3}, {"letters", {"C:\\"}}}});
      disks.push_back(d);
    }
    use(Json{{"folders", {{"D:", dir + "/d"}}}, {"disks", disks}});
  }
  void use(const Json& description) {
    st::UseDescription(dir, description);
    ASSERT_TRUE(standin::machine::MapRoots());
  }

  std::string blank(const std::string& name, int64_t size) {
    std::string p = dir + "/" + name;
    sh("truncate -s " + std::to_string(size) + " " + p);
    return p;
  }

  // Backs the image up as disk `number` of the saved computer: its record
  // as the disk layer reads it, every gap as an area and every partition
  // as a stream; all-zero blocks of partitions are holes.
  DiskInfo backup(const std::string& image, const std::string& point, const std::string& content = "",
                  std::function<void(imagerepo::StreamWriter&, const std::string&)> extra = {}) {
    machine({image});
    auto disks = win::Disks();
    EXPECT_TRUE(disks) << (disks ? "" : disks.error().Message());
    DiskInfo info;
    if (!disks || disks->empty()) return info;
    info.disk = (*disks)[0];
    auto parts = info.disk.Partitions;
    std::sort(parts.begin(), parts.end(), [](auto& a, auto& b) { return a.Offset < b.Offset; });
    int64_t at = 0;
    for (const auto& p : parts) {
      if (p.Offset > at) info.areas.push_back({"d0.a" + std::to_string(at), at, p.Offset - at});
      at = std::max(at, p.Offset + p.Length);
    }
    if (at < info.disk.Size) info.areas.push_back({"d0.a" + std::to_string(at), at, info.disk.Size - at});
    for (const auto& p : parts) info.streams[p.Number].stream = "d0.p" + std::to_string(p.Number);

    auto b = repobackend::NewLocalBackend(repo);
    EXPECT_TRUE(b);
    imagerepo::WriterOptions o;
    o.Point = point;
    o.Device = kDevice;
    auto w = imagerepo::NewWriter(*b, keys, o);
    EXPECT_TRUE(w) << (w ? "" : w.error().Message());
    auto save = [&](const std::string& name, int64_t offset, int64_t length, bool holes) {
      auto s = (*w)->Stream(name, length);
      ASSERT_TRUE(s);
      for (int64_t i = 0; i * MiB < length; i++) {
        std::string bytes = readRange(image, offset + i * MiB, std::min(MiB, length - i * MiB));
        auto plain = base::AsBytes(bytes);
        bool zero = std::all_of(plain.begin(), plain.end(), [](uint8_t c) { return c == 0; });
        if (zero && holes) continue;
        std::optional<imagerepo::ID> id = idOf ? idOf(name, i) : std::nullopt;
        ASSERT_TRUE((*s)->PutPrepared(i, plain, {}, true, id ? *id : keys->BlockID(imagerepo::KindData, plain)));
      }
      if (extra) extra(**s, name);
    };
    for (const auto& a : info.areas) save(a.stream, a.offset, a.length, false);
    for (const auto& p : parts) save("d0.p" + std::to_string(p.Number), p.Offset, p.Length, true);

    OrderedJson dj;
    win::to_json(dj, info.disk);
    dj["areas"] = OrderedJson::array();
    for (const auto& a : info.areas) dj["areas"].push_back({{"stream", a.stream}, {"offset", a.offset}, {"length", a.length}});
    dj["streams"] = OrderedJson::object();
    for (const auto& [n, s] : info.streams) dj["streams"][std::to_string(n)] = {{"stream", s.stream}, {"used", 1}};
    OrderedJson ij = {{"sources", {"disk0"}}, {"os", "Windows 11 Pro 22631"}, {"disks", {dj}}};
    if (!content.empty()) ij["content"] = content;
    (*w)->SetInfo(ij.dump());
    auto m = (*w)->Commit();
    EXPECT_TRUE(m) << (m ? "" : m.error().Message());
    return info;
  }

  // A point of one stream holding a block and a second one of its own, so
  // that its block list differs from any other.
  void single(const std::string& point, const std::string& bytes) {
    auto b = repobackend::NewLocalBackend(repo);
    imagerepo::WriterOptions o;
    o.Point = point;
    o.Device = kDevice;
    auto w = imagerepo::NewWriter(*b, keys, o);
    auto s = (*w)->Stream("d0.p1", 2 * static_cast<int64_t>(bytes.size()));
    auto plain = base::AsBytes(bytes);
    ASSERT_TRUE((*s)->PutPrepared(0, plain, {}, true, keys->BlockID(imagerepo::KindData, plain)));
    auto own = ::quorvane::testing::RandomBytes(bytes.size(), 99);
    ASSERT_TRUE((*s)->PutPrepared(1, own, {}, true, keys->BlockID(imagerepo::KindData, own)));
    ASSERT_TRUE((*w)->Commit());
  }

  Json params(const std::string& point, const std::string& destination) {
    return {{"target", {{"type", "local"}, {"path", "D:\\Sicherung"}}},
            {"encryption", {{"key", kKey}}},
            {"restore_point", {{"id", point}}},
            {"what", "disk"},
            {"source", "disk0"},
            {"destination", destination},
            {"state_dir", dir + "/state"}};
  }
};

// A GPT disk like a Windows one: EFI system, reserved, Windows (NTFS), recovery (NTFS).
std::string gptSource(Bench& b) {
  std::string p = b.dir + "/source-gpt.img";
  sh("cp --sparse=always " + st::MachineDir() + "/gpt.img " + p);
  return p;
}

// A small MBR disk: an NTFS data partition (type 7) and a FAT one.
std::string mbrSource(Bench& b) {
  std::string p = b.dir + "/source-mbr.img";
  sh("set -e; truncate -s 96M " + p + "; printf 'label: dos\\nlabel-id: 0x1badcafe\\nstart=2048, size=102400, type=7, bootable\\n"
     "start=104448, size=32768, type=6\\n' | sfdisk -q " + p + "; truncate -s 50M " + b.dir + "/n.part; "
     "mkntfs -F -Q -q -p 2048 -H 255 -S 63 -s 512 -c 4096 -L Daten " + b.dir + "/n.part >/dev/null 2>&1; "
     "head -c 3000000 /dev/urandom > " + b.dir + "/r.bin; ntfscp -q " + b.dir + "/n.part " + b.dir + "/r.bin /r.bin; "
     "dd if=" + b.dir + "/n.part of=" + p + " bs=1M seek=1 conv=notrunc,sparse status=none; rm " + b.dir + "/n.part " + b.dir + "/r.bin");
  return p;
}

Answer runRestore(Bench&, const Json& params, Captured& c) { return restore(params.dump(), c.out); }

// A request that differs from the plain one of point p1 and the failure
// it must answer; `message` is the whole message, or its start where
// `prefix` is set.
struct FailureCase {
  std::string name;
  std::function<void(Json&)> change;
  std::string code, message;
  bool prefix = false;
};

void expectFailures(Bench& b, const std::string& destination, const std::vector<FailureCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json p = b.params("p1", destination);
    c.change(p);
    Captured cap;
    auto a = runRestore(b, p, cap);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().Code(), c.code) << a.error().Message();
    if (c.prefix) {
      EXPECT_TRUE(a.error().Message().starts_with(c.message)) << a.error().Message();
    } else if (!c.message.empty()) {
      EXPECT_EQ(a.error().Message(), c.message);
    }
    EXPECT_FALSE(a.error().Retryable());
  }
}

int64_t partStart(const std::string& image, int n, const std::string& tool = "sgdisk") {
  if (tool == "sgdisk") {
    std::string s = sh("sgdisk -i " + std::to_string(n) + " " + image + " | awk '/First sector/ {print $3}'");
    return std::stoll(s) * 512;
  }
  std::string s = sh("sfdisk -d " + image + " | grep '" + image + std::to_string(n) + " ' | sed 's/.*start= *\\([0-9]*\\).*/\\1/'");
  return std::stoll(s) * 512;
}

void sameSizeRestore(bool loopDevice) {
  Bench b;
  std::string src = gptSource(b);
  DiskInfo saved = b.backup(src, "p1");
  std::string dest = b.blank("dest.img", saved.disk.Size);
  std::string other = b.blank("other.img", 64 * MiB);
  std::string loop;
  base::ScopeExit detach([&] {
    if (!loop.empty()) sh("losetup -d " + loop);
  });
  if (loopDevice) {
    int rc = 0;
    std::string made(base::TrimSpace(sh("losetup -f --show " + dest, &rc)));
    ASSERT_EQ(rc, 0) << "a loop device is needed (losetup, as root): " << made;
    dest = loop = made;
  }
  b.machine({other, dest});
  Captured c;
  auto a = runRestore(b, b.params("p1", " hd2 "), c);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ((**a)["disk"], " hd2 ");
  EXPECT_EQ((**a)["point"], "p1");
  int64_t all = 0;
  for (auto& ar : saved.areas) all += ar.length;
  for (auto& p : saved.disk.Partitions) all += p.Length;
  EXPECT_EQ((**a)["bytes"], all);
  EXPECT_FALSE((**a).contains("grown"));
  EXPECT_FALSE((**a).contains("offline"));
  EXPECT_TRUE(sh("cmp " + src + " " + dest + " && echo same").find("same") != std::string::npos);
  int rc = 0;
  sh("sgdisk -v " + dest, &rc);
  EXPECT_EQ(rc, 0);
  auto logs = c.Logs("info");
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](auto& l) { return l.starts_with("read back and compared: "); }));
  auto progress = c.OfType("progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress[0]["phase"], "check");
  EXPECT_EQ(progress[0]["message"], "blocks");
  bool verifyOpening = false;
  for (auto& p : progress)
    if (p["phase"] == "verify" && p["bytes_total"] == all) verifyOpening = true;
  EXPECT_TRUE(verifyOpening);
  // The pin is gone again.
  EXPECT_TRUE(std::filesystem::is_empty(b.repo + "/pins") || !std::filesystem::exists(b.repo + "/pins"));
}

// Onto an image file and onto a loop device, a disk of the kernel's that
// takes transfers without buffering only at whole sectors.
TEST(DiskRestore, SameSizeGivesTheSavedDiskByteForByte) {
  for (bool loopDevice : {false, true}) {
    SCOPED_TRACE(loopDevice ? "loop device" : "image file");
    sameSizeRestore(loopDevice);
  }
}

TEST(DiskRestore, LargerGPTDiskGrowsWindowsAndMovesTheRecoveryToTheEnd) {
  Bench b;
  std::string src = gptSource(b);
  DiskInfo saved = b.backup(src, "p1");
  const int64_t size = 512 * MiB;
  std::string dest = b.blank("dest.img", size);
  b.machine({dest});
  Captured c;
  auto a = runRestore(b, b.params("p1", "HD1"), c);
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE((**a).contains("grown")) << (**a).dump();
  EXPECT_EQ((**a)["grown"]["partition"], 3);
  int rc = 0;
  std::string verify = sh("sgdisk -v " + dest, &rc);
  EXPECT_EQ(rc, 0) << verify;
  EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;

  // Recovery (partition 4, 16 MiB) ends at the last whole MiB before the GPT backup.
  const int64_t reStart = partStart(dest, 4);
  EXPECT_EQ(reStart, size - MiB - 16 * MiB);
  const int64_t winLen = (**a)["grown"]["to_bytes"];
  EXPECT_EQ(partStart(dest, 3) + winLen, reStart);
  auto grownLogs = c.Logs("info");
  EXPECT_NE(std::find(grownLogs.begin(), grownLogs.end(),
                      "partition 3 grows from 56 MB to " + std::to_string(winLen / MiB) + " MB"),
            grownLogs.end());

  // The fix-ups ran without a warning: the file system was grown and the
  // Windows partition had a letter for a while.
  EXPECT_EQ(c.Logs("warn"), std::vector<std::string>{});
  auto infos = c.Logs("info");
  EXPECT_NE(std::find(infos.begin(), infos.end(), "diskpart: DiskPart successfully extended the file system on the volume."),
            infos.end());
  EXPECT_NE(std::find(infos.begin(), infos.end(), "diskpart: DiskPart successfully assigned the drive letter or mount point."),
            infos.end());
  // The grown NTFS fills its partition and is sound.
  std::string loop = sh("losetup -f --show -o " + std::to_string(partStart(dest, 3)) + " --sizelimit " +
                        std::to_string(winLen) + " " + dest);
  loop = std::string(base::TrimSpace(loop));
  std::string ntfs = sh("ntfsresize -i -f " + loop + " 2>&1; losetup -d " + loop);
  EXPECT_NE(ntfs.find("Current volume size: "), std::string::npos) << ntfs;
  EXPECT_NE(ntfs.find("Current device size: " + std::to_string(winLen) + " bytes"), std::string::npos) << ntfs;

  // Both NTFS volumes mount with ntfs-3g and hold the saved files.
  auto listing = [&](const std::string& image, int64_t offset, int64_t length) {
    const std::string mnt = b.dir + "/mnt";
    int rc = 0;
    std::string loop(base::TrimSpace(sh("losetup -f --show -r -o " + std::to_string(offset) + " --sizelimit " +
                                        std::to_string(length) + " " + image, &rc)));
    EXPECT_EQ(rc, 0) << loop;
    std::string out = sh("mkdir -p " + mnt + " && ntfs-3g -o ro " + loop + " " + mnt + " 2>&1 && cd " + mnt +
                             " && find . -type f -printf '%p %s\\n' | sort && find . -type f | sort | xargs md5sum 2>&1",
                         &rc);
    EXPECT_EQ(rc, 0) << out;
    sh("umount " + mnt + "; losetup -d " + loop);
    return out;
  };
  for (int n : {3, 4}) {
    SCOPED_TRACE(n);
    const auto& sp = *std::find_if(saved.disk.Partitions.begin(), saved.disk.Partitions.end(),
                                   [&](const auto& p) { return p.Number == n; });
    const int64_t len = n == 3 ? winLen : sp.Length;
    std::string got = listing(dest, partStart(dest, n), len), want = listing(src, sp.Offset, sp.Length);
    EXPECT_FALSE(got.empty());
    EXPECT_EQ(got, want);
  }

  // Each partition but the grown one holds the saved bytes; the moved
  // one's boot sector and its backup copy know their new place.
  for (const auto& p : saved.disk.Partitions) {
    SCOPED_TRACE(p.Number);
    if (p.Number == 3) continue;
    const int64_t at = partStart(dest, p.Number);
    std::string want = readRange(src, p.Offset, p.Length), got = readRange(dest, at, p.Length);
    ASSERT_EQ(got.size(), want.size());
    if (p.Number == 4) {
      for (int64_t off : {int64_t{0}, p.Length - 512}) {
        uint32_t hidden = base::Le32(reinterpret_cast<const uint8_t*>(got.data() + off + 0x1C));
        EXPECT_EQ(hidden, static_cast<uint32_t>(at / 512)) << off;
        std::copy_n(want.data() + off + 0x1C, 4, got.data() + off + 0x1C);
      }
    }
    EXPECT_TRUE(got == want);
  }
}

TEST(DiskRestore, LargerMBRDiskGrowsTheNTFSPartition) {
  Bench b;
  std::string src = mbrSource(b);
  DiskInfo saved = b.backup(src, "m1");
  ASSERT_EQ(saved.disk.Style, "mbr");
  std::string dest = b.blank("dest.img", 512 * MiB);
  b.machine({dest});
  Captured c;
  Json params = b.params("m1", "HD1");
  params["no_verify"] = true;
  auto a = runRestore(b, params, c);
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE((**a).contains("grown")) << (**a).dump();
  EXPECT_EQ((**a)["grown"]["partition"], 1);
  for (auto& p : c.OfType("progress")) EXPECT_NE(p["phase"], "verify") << "no read-back asked for";
  for (auto& l : c.Logs("info")) EXPECT_FALSE(l.starts_with("read back and compared"));
  std::string dump = sh("sfdisk -d " + dest);
  EXPECT_NE(dump.find("label-id: 0x1badcafe"), std::string::npos) << dump;
  const int64_t fatStart = partStart(dest, 2, "sfdisk");
  EXPECT_EQ(fatStart, 512 * MiB - 16 * MiB);
  EXPECT_TRUE(readRange(dest, fatStart, 16 * MiB) == readRange(src, 104448 * 512, 16 * MiB));
  EXPECT_EQ(c.Logs("warn"), std::vector<std::string>{});
  int rc = 0;
  sh("sfdisk --verify " + dest, &rc);
  EXPECT_EQ(rc, 0);
}

TEST(DiskRestore, RefusalsLeaveTheDestinationUntouched) {
  Bench b;
  std::string src = gptSource(b);
  DiskInfo saved = b.backup(src, "p1");
  b.backup(src, "folders", "files");
  std::string small = b.blank("small.img", saved.disk.Size - 16 * MiB);
  std::string sys = b.blank("sys.img", saved.disk.Size);
  sh("cp --sparse=always " + src + " " + sys);
  std::string ok = b.blank("ok.img", saved.disk.Size);
  const std::vector<FailureCase> cases = {
      {"what Disk", [](Json& p) { p["what"] = "Disk"; }, "unsupported", "this plugin restores whole disks"},
      {"what empty", [](Json& p) { p.erase("what"); }, "unsupported", "this plugin restores whole disks"},
      {"no key", [](Json& p) { p["encryption"]["key"] = ""; }, "invalid_params", "the key is missing"},
      {"no such point", [](Json& p) { p["restore_point"]["id"] = "nope"; }, "not_found", ""},
      {"folder point", [](Json& p) { p["restore_point"]["id"] = "folders"; }, "unsupported",
       "the point holds single folders, not a whole disk"},
      {"no such source", [](Json& p) { p["source"] = "Disk7"; }, "invalid_params", "the point has no disk Disk7"},
      {"HD0", [](Json& p) { p["destination"] = "HD0"; }, "invalid_params", "the destination is a disk like HD2"},
      {"HD", [](Json& p) { p["destination"] = "HD"; }, "invalid_params", "the destination is a disk like HD2"},
      {"HDx", [](Json& p) { p["destination"] = "HDx"; }, "invalid_params", "the destination is a disk like HD2"},
      {"SDA", [](Json& p) { p["destination"] = "SDA"; }, "invalid_params", "the destination is a disk like HD2"},
      {"no disk 9", [](Json& p) { p["destination"] = "hd9"; }, "invalid_params", "there is no disk HD9"},
      {"system disk", [](Json& p) { p["destination"] = "HD2"; }, "invalid_params",
       "the destination is the disk this Windows runs from"},
      {"too small", [](Json& p) { p["destination"] = "HD1"; }, "invalid_params",
       "the destination has 112 MB, the point needs at least 123 MB"},
  };
  b.machine({small, sys, ok}, 512, sys);
  expectFailures(b, "HD3", cases);
  std::string left = readRange(small, 0, saved.disk.Size);
  EXPECT_TRUE(std::all_of(left.begin(), left.end(), [](char x) { return x == 0; })) << "nothing was written";
}

TEST(DiskRestore, OtherSectorSizeAndTheRepositoryDiskAreRefused) {
  Bench b;
  std::string src = gptSource(b);
  b.backup(src, "p1");
  std::string dest = b.blank("dest.img", 256 * MiB);
  b.machine({dest}, 4096);
  Captured c;
  auto a = runRestore(b, b.params("p1", "HD1"), c);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "the destination has sectors of 4096 bytes, the point 512");

  // A disk whose volume holds the repository's drive is not overwritten.
  std::string repoDisk = b.dir + "/repo.img";
  sh("cp --sparse=always " + src + " " + repoDisk);
  Json disks = Json::array({{{"number", 0},
                             {"image", repoDisk},
                             {"volumes", Json::array({{{"partition", 3}, {"letters", {"D:\\"}}}})}}});
  b.use(Json{{"folders", {{"D:", b.dir + "/d"}}}, {"disks", disks}});
  Captured c2;
  auto a2 = runRestore(b, b.params("p1", "HD1"), c2);
  ASSERT_FALSE(a2);
  EXPECT_EQ(a2.error().Message(), "the destination holds the repository's target");
}

// The failure rows the refusal table above does not reach: parameters,
// the repository, the guarded volumes, a locked volume and a block that
// cannot be read while writing.
TEST(DiskRestore, MoreFailuresAnswerTheirCodeAndMessage) {
  Bench b;
  std::string src = gptSource(b);
  DiskInfo saved = b.backup(src, "p1");
  std::string dest = b.blank("dest.img", saved.disk.Size);
  sh("cp --sparse=always " + src + " " + dest);
  ASSERT_TRUE(base::MkdirAll(b.dir + "/d/Leer"));

  // A volume of the destination that cannot be locked.
  Json disks = Json::array({{{"number", 0},
                             {"image", dest},
                             {"volumes", Json::array({{{"partition", 3}, {"in_use", true}}})}}});
  b.use(Json{{"folders", {{"D:", b.dir + "/d"}}}, {"disks", disks}});
  expectFailures(b, "HD1",
                 {
                     {"no_verify not a boolean", [](Json& p) { p["no_verify"] = "yes"; }, "invalid_params",
                      "the parameters cannot be read", true},
                     {"no repository", [](Json& p) { p["target"]["path"] = "D:\\Leer"; }, "target_unreachable",
                      "no repository at the target", true},
                     {"a volume in use", [](Json&) {}, "target_busy", "win: the volume ", true},
                 });
  EXPECT_TRUE(sh("cmp " + src + " " + dest + " && echo same").find("same") != std::string::npos)
      << "nothing was written";

  // The volumes of the running program and of the state folder are guarded.
  auto found = win::Disks();
  ASSERT_TRUE(found && found->size() == 1);
  std::string volume;
  for (const auto& part : (*found)[0].Partitions)
    if (part.Vol) volume = part.Vol->GUIDPath;
  ASSERT_FALSE(volume.empty());
  for (auto [guarded, message] : std::vector<std::pair<Guarded, std::string>>{
           {{volume, "", ""}, "the destination holds this program (the start medium)"},
           {{"", "", volume}, "the destination holds the plugin's state folder"}}) {
    auto t = chooseTarget("HD1", saved, guarded);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Code(), "invalid_params");
    EXPECT_EQ(t.error().Message(), message);
  }

  // Damaged packs: their block lists are read before anything is written.
  std::string blank = b.blank("blank.img", saved.disk.Size);
  b.machine({blank});
  for (auto& e : std::filesystem::recursive_directory_iterator(b.repo + "/packs")) {
    if (!e.is_regular_file()) continue;
    std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
    const auto size = static_cast<std::streamoff>(e.file_size());
    for (std::streamoff at = 64; at < size; at += 4096) {
      f.seekp(at);
      f.put('\x5a');
    }
  }
  Captured cap;
  auto a = runRestore(b, b.params("p1", "HD1"), cap);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Code(), "verify_failed");
  EXPECT_TRUE(a.error().Message().starts_with("the block list of d0.a0 is damaged: ")) << a.error().Message();
  std::string left = readRange(blank, 0, saved.disk.Size);
  EXPECT_TRUE(std::all_of(left.begin(), left.end(), [](char x) { return x == 0; })) << "nothing was written";
}

TEST(DiskRestore, AMissingBlockFailsBeforeAnythingIsWritten) {
  Bench b;
  std::string src = gptSource(b);
  // The first MiB of the disk goes into the repository with another point
  // first, so the point to restore shares that block; then that point's
  // pack is lost.
  b.single("other", readRange(src, 0, MiB));
  std::vector<std::filesystem::path> lost;
  for (auto& e : std::filesystem::recursive_directory_iterator(b.repo + "/packs"))
    if (e.is_regular_file()) lost.push_back(e.path());
  ASSERT_FALSE(lost.empty());
  DiskInfo saved = b.backup(src, "p1");
  for (auto& p : lost) std::filesystem::remove(p);
  std::string dest = b.blank("dest.img", saved.disk.Size);
  b.machine({dest});
  Captured c;
  auto a = runRestore(b, b.params("p1", "HD1"), c);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Code(), "verify_failed");
  EXPECT_EQ(a.error().Message(), "block 0 of d0.a0 is missing at the target; nothing was written");
}

TEST(DiskRestore, TheSavedDiskStillAttachedLeavesTheCopyOffline) {
  Bench b;
  std::string src = gptSource(b);
  DiskInfo saved = b.backup(src, "p1");
  std::string dest = b.blank("dest.img", 512 * MiB);
  b.machine({src, dest});
  Captured c;
  auto a = runRestore(b, b.params("p1", "HD2"), c);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ((**a)["offline"], "disk 0 of this computer has the same GPT id");
  EXPECT_TRUE(base::PathExists(dest + ".offline"));
  auto warns = c.Logs("warn");
  EXPECT_NE(std::find(warns.begin(), warns.end(),
                      "disk 0 of this computer has the same GPT id; the disk stays offline and is not touched further"),
            warns.end());
  int rc = 0;
  sh("sgdisk -v " + dest, &rc);
  EXPECT_EQ(rc, 0) << "the partition table is written all the same";
}

// Through the plugin program itself, as the console's recovery sends it.
TEST(DiskRestore, ThePluginProgramRestoresOntoALargerDisk) {
  Bench b;
  std::string src = gptSource(b);
  DiskInfo saved = b.backup(src, "p1");
  std::string dest = b.blank("dest.img", 384 * MiB);
  b.machine({dest});
  ::quorvane::testing::PluginRunOptions opts;
  opts.env = {{"QUORVANE_MACHINE", b.dir + "/machine.json"}};
  Json request = {{"type", "request"}, {"op", "restore"}, {"params", b.params("p1", "HD1")}};
  auto a = ::quorvane::testing::RunPlugin(request, opts);
  ASSERT_EQ(a.problem, "");
  ASSERT_EQ(a.result["ok"], true) << a.result.dump();
  EXPECT_EQ(a.exitCode, 0);
  const Json& d = a.result["data"];
  EXPECT_EQ(d["disk"], "HD1");
  EXPECT_EQ(d["grown"]["partition"], 3);
  EXPECT_FALSE(d.contains("windows")) << "the saved disk holds no Windows";
  int rc = 0;
  sh("sgdisk -v " + dest, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(readRange(dest, partStart(dest, 1), 34 * MiB) == readRange(src, MiB, 34 * MiB)) << "the EFI system partition";

  request["params"]["destination"] = "HD0";
  auto refused = ::quorvane::testing::RunPlugin(request, opts);
  EXPECT_EQ(refused.result["ok"], false);
  EXPECT_EQ(refused.result["error"], (Json{{"code", "invalid_params"},
                                           {"message", "the destination is a disk like HD2"},
                                           {"retryable", false}}));
}

// The failures while the disk is written, through the plugin program: a
// block that cannot be opened, a block list that names a block of another
// size, and a destination that fails forcing its writes to the medium or
// taking its partition table.
TEST(DiskRestore, FailuresWhileWritingAnswerTheirCodeAndMessage) {
  struct Case {
    std::string name;
    std::function<void(Bench&)> beforeBackup, afterBackup;
    std::vector<std::string> fail;  // the destination's failing steps
    std::string code, message;      // the message's start
  };
  const std::vector<Case> cases = {
      {"a damaged block", {},
       [](Bench& b) {
         // The sealed bytes of the disk's first MiB change inside its pack.
         auto backend = *repobackend::NewLocalBackend(b.repo);
         std::shared_ptr<imagerepo::Index> index = std::move(*imagerepo::LoadIndexLean(*backend));
         auto ring = std::make_shared<imagerepo::Ring>(b.keys);
         auto pt = imagerepo::OpenPoint(backend, ring, index, kDevice, "p1");
         ASSERT_TRUE(pt) << pt.error().Message();
         auto r = (*pt)->Stream("d0.a0");
         ASSERT_TRUE(r);
         auto e = r->Entry(0);
         ASSERT_TRUE(e && e->Data);
         auto loc = index->Lookup(e->ID);
         ASSERT_TRUE(loc);
         std::fstream f(b.repo + "/" + imagerepo::packNameOf(loc->Pack), std::ios::in | std::ios::out | std::ios::binary);
         ASSERT_TRUE(f);
         f.seekg(loc->Offset + loc->Length / 2);
         char c = 0;
         f.get(c);
         f.seekp(loc->Offset + loc->Length / 2);
         f.put(static_cast<char>(c ^ 0x5a));
       },
       {}, "verify_failed", "block 0 of d0.a0 cannot be read: "},
      {"a block of another size",
       [](Bench& b) {
         // A block of 4 KiB in the repository, named by the list of the
         // recovery partition as its first block of 1 MiB.
         auto bytes = ::quorvane::testing::RandomBytes(4096, 5);
         auto id = b.keys->BlockID(imagerepo::KindData, bytes);
         auto backend = *repobackend::NewLocalBackend(b.repo);
         imagerepo::WriterOptions o;
         o.Point = "small";
         o.Device = kDevice;
         auto w = imagerepo::NewWriter(backend, b.keys, o);
         ASSERT_TRUE(w);
         auto s = (*w)->Stream("x", 4096);
         ASSERT_TRUE(s);
         ASSERT_TRUE((*s)->PutPrepared(0, bytes, {}, true, id));
         ASSERT_TRUE((*w)->Commit());
         b.idOf = [id](const std::string& stream, int64_t i) -> std::optional<imagerepo::ID> {
           if (stream == "d0.p4" && i == 0) return id;
           return std::nullopt;
         };
       },
       {}, {}, "verify_failed", "a block has the wrong size"},
      {"the flush fails", {}, {}, {"flush"}, "provider_error", "flushing the disk: "},
      {"the partition table cannot be written", {}, {}, {"layout"}, "provider_error", "writing the partition table: "},
      {"the flush after the partition table fails", {}, {}, {"flush-after-layout"}, "provider_error",
       "flushing the disk: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    std::string src = gptSource(b);
    if (c.beforeBackup) c.beforeBackup(b);
    b.backup(src, "p1");
    if (c.afterBackup) c.afterBackup(b);
    // A larger disk, so that the partition table is written.
    std::string dest = b.blank("dest.img", 384 * MiB);
    Json disk = {{"number", 0}, {"image", dest}, {"model", "QV Disk"}};
    if (!c.fail.empty()) disk["fail"] = c.fail;
    b.use(Json{{"folders", {{"D:", b.dir + "/d"}}}, {"disks", Json::array({disk})}});
    ::quorvane::testing::PluginRunOptions opts;
    opts.env = {{"QUORVANE_MACHINE", b.dir + "/machine.json"}};
    Json request = {{"type", "request"}, {"op", "restore"}, {"params", b.params("p1", "HD1")}};
    auto a = ::quorvane::testing::RunPlugin(request, opts);
    ASSERT_EQ(a.problem, "");
    ASSERT_EQ(a.result["ok"], false) << a.result.dump();
    EXPECT_EQ(a.result["error"]["code"], c.code) << a.result.dump();
    EXPECT_TRUE(a.result["error"]["message"].get<std::string>().starts_with(c.message)) << a.result.dump();
    EXPECT_EQ(a.result["error"]["retryable"], false);
  }
}

// ---- the pipeline and the read-back on a device of our own ----

// A device in memory that can fail a write at one offset, read back other
// bytes at chosen offsets, or fail reading.
struct MemDisk : DiskIO {
  std::mutex mu;
  std::vector<uint8_t> bytes;
  int64_t failWriteAt = -1, failReadAt = -1;
  std::set<int64_t> garbled;
  int writes = 0, writesAfterFailure = 0;
  bool failed = false;
  // As a device opened without buffering: buffers at whole sectors only.
  bool unbuffered = false;
  std::function<void(int)> onWrite;
  explicit MemDisk(int64_t size) : bytes(static_cast<size_t>(size)) {}
  base::Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t offset) const override {
    if (offset == failReadAt) return base::Failf("input/output error");
    std::copy_n(bytes.begin() + offset, buf.size(), buf.begin());
    if (garbled.contains(offset)) buf[0] ^= 1;
    return buf.size();
  }
  base::Result<size_t> WriteAt(std::span<const uint8_t> buf, int64_t offset) override {
    if (unbuffered && reinterpret_cast<uintptr_t>(buf.data()) % 4096 != 0) return base::Failf("invalid parameter");
    writes++;
    if (failed) writesAfterFailure++;
    if (onWrite) onWrite(writes);
    if (offset == failWriteAt) {
      failed = true;
      return base::Failf("no space left on device");
    }
    std::copy(buf.begin(), buf.end(), bytes.begin() + offset);
    return buf.size();
  }
};

// A point of one stream of `blocks` random blocks (the last one short),
// with a hole at block 1 and a zero block at block 2.
struct OneStream {
  Bench b;
  int64_t size;
  std::shared_ptr<imagerepo::Backend> backend;
  std::shared_ptr<imagerepo::Ring> ring;
  std::shared_ptr<imagerepo::Index> index;
  std::shared_ptr<imagerepo::Point> point;
  std::optional<imagerepo::StreamReader> reader;
  std::vector<uint8_t> data;

  explicit OneStream(int64_t blocks) : size(blocks * MiB - 4096) {
    auto opened = repobackend::NewLocalBackend(b.repo);
    backend = *opened;
    imagerepo::WriterOptions o;
    o.Point = "s1";
    o.Device = kDevice;
    auto w = imagerepo::NewWriter(backend, b.keys, o);
    auto s = (*w)->Stream("d0.p1", size);
    auto bytes = ::quorvane::testing::RandomBytes(static_cast<size_t>(size), 7);
    std::fill_n(bytes.begin() + 2 * MiB, MiB, 0);
    data = bytes;
    for (int64_t i = 0; i * MiB < size; i++) {
      if (i == 1) continue;
      std::span<const uint8_t> plain(bytes.data() + i * MiB, static_cast<size_t>(std::min(MiB, size - i * MiB)));
      EXPECT_TRUE((*s)->PutPrepared(i, plain, {}, true, b.keys->BlockID(imagerepo::KindData, plain)));
    }
    EXPECT_TRUE((*w)->Commit());
    ring = std::make_shared<imagerepo::Ring>(b.keys);
    index = std::move(*imagerepo::LoadIndexLean(*backend));
    point = std::move(*imagerepo::OpenPoint(backend, ring, index, kDevice, "s1"));
    reader.emplace(std::move(*point->Stream("d0.p1")));
  }
  DiskInfo disk() {
    DiskInfo d;
    d.disk.Size = size + 2 * MiB;
    win::Partition p;
    p.Number = 1;
    p.Offset = MiB;
    p.Length = size;
    d.disk.Partitions = {p};
    d.streams[1].stream = "d0.p1";
    return d;
  }
};

TEST(WriteStream, WritesBlocksInPlaceAndReadsThemBack) {
  OneStream s(40);
  MemDisk dev(s.size + 2 * MiB);
  std::fill(dev.bytes.begin(), dev.bytes.end(), 0xEE);
  Captured c;
  ProgressCounter counter(s.size, c.out);
  ASSERT_TRUE(writeStream(dev, *s.reader, MiB, *s.ring, *s.backend, *s.index, counter, {}));
  EXPECT_EQ(counter.done(), s.size - MiB) << "the hole is not counted";
  EXPECT_EQ(dev.writes, 39);
  // The hole keeps the old bytes; everything else is the stream.
  EXPECT_TRUE(std::all_of(dev.bytes.begin() + 2 * MiB, dev.bytes.begin() + 3 * MiB, [](uint8_t x) { return x == 0xEE; }));
  EXPECT_TRUE(std::equal(s.data.begin(), s.data.begin() + MiB, dev.bytes.begin() + MiB));
  EXPECT_TRUE(std::equal(s.data.begin() + 2 * MiB, s.data.end(), dev.bytes.begin() + 3 * MiB));
  EXPECT_EQ(c.OfType("progress").at(0)["phase"], "backup");

  std::map<std::string, imagerepo::StreamReader> readers;
  readers.emplace("d0.p1", *s.reader);
  DiskInfo d = s.disk();
  LayoutPlan plan = planLayout(d.disk, d.disk.Size, false);
  Captured v;
  ASSERT_TRUE(verifyDisk(dev, d, readers, *s.b.keys, v.out, plan));
  EXPECT_EQ(v.Logs("info"), (std::vector<std::string>{"read back and compared: 38 MB"}));
}

TEST(WriteStream, AWriteErrorStopsAtOnce) {
  OneStream s(60);
  MemDisk dev(s.size + 2 * MiB);
  dev.failWriteAt = MiB + 5 * MiB;
  Captured c;
  ProgressCounter counter(s.size, c.out);
  auto r = writeStream(dev, *s.reader, MiB, *s.ring, *s.backend, *s.index, counter, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), "provider_error");
  EXPECT_EQ(r.error().Message(), "writing at 6291456: no space left on device");
  EXPECT_EQ(dev.writesAfterFailure, 0);
}

TEST(WriteStream, CancelWritesWhatIsQueuedThenFails) {
  OneStream s(120);
  MemDisk dev(s.size + 2 * MiB);
  Captured c;
  dev.onWrite = [&](int n) {
    if (n == 3) c.out.cancel();
  };
  ProgressCounter counter(s.size, c.out);
  auto r = writeStream(dev, *s.reader, MiB, *s.ring, *s.backend, *s.index, counter, c.out.cancelToken());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), "cancelled");
  EXPECT_EQ(r.error().Message(), "cancelled; the disk is only partly written");
  EXPECT_GE(dev.writes, 3);
  EXPECT_LT(dev.writes, 60) << "the producer stopped at the cancel";
}

// The medium takes the writes while the pipeline still runs, and a flush
// that failed in the background is not lost when the last one succeeds.
TEST(FlushingIO, FlushesBehindTheWriterAndKeepsTheFirstFailure) {
  OneStream s(40);
  MemDisk mem(s.size + 2 * MiB);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> writesAtFlush;
  int written = 0;
  int failAt = 0;  // the flush that fails, counted from 1; 0 for none
  // The twentieth write waits for a flush: one must come while the writer
  // is still at work.
  struct Waiting : DiskIO {
    std::function<void()> before;
    DiskIO& to;
    Waiting(DiskIO& d, std::function<void()> b) : before(std::move(b)), to(d) {}
    base::Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t offset) const override { return to.ReadAt(buf, offset); }
    base::Result<size_t> WriteAt(std::span<const uint8_t> buf, int64_t offset) override {
      before();
      return to.WriteAt(buf, offset);
    }
  } dev(mem, [&] {
    std::unique_lock lock(mu);
    if (++written == 20) cv.wait(lock, [&] { return !writesAtFlush.empty(); });
  });
  auto flush = [&]() -> base::Status {
    std::lock_guard lock(mu);
    writesAtFlush.push_back(written);
    cv.notify_all();
    if (static_cast<int>(writesAtFlush.size()) == failAt) return base::Failf("input/output error");
    return base::Ok();
  };
  {
    FlushingIO io(dev, flush, 8 * MiB);
    Captured c;
    ProgressCounter counter(s.size, c.out);
    ASSERT_TRUE(writeStream(io, *s.reader, MiB, *s.ring, *s.backend, *s.index, counter, {}));
    ASSERT_TRUE(io.Flush());
  }
  ASSERT_GE(writesAtFlush.size(), 2u);
  // The twentieth write waits for it, so a flush that comes late still
  // counts it: the writer has not written it yet.
  EXPECT_LE(writesAtFlush.front(), 20) << "the first flush comes while blocks are still written";
  EXPECT_EQ(writesAtFlush.back(), 39) << "the last flush comes after every write";

  writesAtFlush.clear();
  written = 0;
  failAt = 1;
  FlushingIO io(dev, flush, 8 * MiB);
  Captured c;
  ProgressCounter counter(s.size, c.out);
  ASSERT_TRUE(writeStream(io, *s.reader, MiB, *s.ring, *s.backend, *s.index, counter, {}));
  auto r = io.Flush();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "input/output error");
  EXPECT_GE(writesAtFlush.size(), 2u) << "the last flush still ran";
}

// Through a handle without buffering every write is on the device when it
// returns: the read-back may follow it at once, and nothing is flushed but
// at the end. The blocks, zero blocks included, reach it in buffers it
// can take.
TEST(FlushingIO, WritesThatReachTheDeviceAreCoveredAsTheyReturn) {
  OneStream s(12);
  MemDisk dev(s.size + 2 * MiB);
  dev.unbuffered = true;
  int flushes = 0;
  std::vector<bool> coveredAtWrite;
  FlushingIO* seen = nullptr;
  // Each write finds the ones before it covered, without a flush; asked
  // with a stopped token, so that the answer is the state, not a wait.
  std::stop_source now;
  now.request_stop();
  dev.onWrite = [&](int n) {
    if (n > 1) coveredAtWrite.push_back(seen->waitFlushed((n - 1) * int64_t{MiB}, now.get_token()));
  };
  FlushingIO io(dev, [&] {
    flushes++;
    return base::Ok();
  }, 0);
  seen = &io;
  Captured c;
  ProgressCounter counter(s.size, c.out);
  ASSERT_TRUE(writeStream(io, *s.reader, MiB, *s.ring, *s.backend, *s.index, counter, {}));
  EXPECT_EQ(dev.writes, 11) << "every block but the hole";
  EXPECT_EQ(std::count(coveredAtWrite.begin(), coveredAtWrite.end(), true), 10);
  EXPECT_EQ(flushes, 0);
  ASSERT_TRUE(io.Flush());
  EXPECT_EQ(flushes, 1);
  for (int64_t i = 0; i < 12; i++) {
    if (i == 1) continue;
    const int64_t len = std::min(MiB, s.size - i * MiB);
    EXPECT_TRUE(std::equal(s.data.begin() + i * MiB, s.data.begin() + i * MiB + len, dev.bytes.begin() + MiB + i * MiB))
        << "block " << i;
  }
}

// The writer waits while it is the lead or more ahead of what a flush has
// covered, and a failing flush never leaves it waiting.
TEST(FlushingIO, HoldsTheWriterBackToItsLeadOverTheFlushes) {
  constexpr int kWrites = 12, kLeadBlocks = 4;
  const std::vector<uint8_t> block(MiB, 7);
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "failing flushes" : "slow flushes");
    MemDisk mem(kWrites * MiB);
    std::mutex mu;
    std::condition_variable cv;
    int writes = 0, started = 0, released = 0, covered = 0, worstLead = 0;
    bool done = false;
    // Each write notes how far it is ahead of what the finished flushes
    // can have covered at most: the writes before they began.
    mem.onWrite = [&](int n) {
      std::lock_guard lock(mu);
      writes = n;
      worstLead = std::max(worstLead, n - covered);
      cv.notify_all();
    };
    auto flush = [&]() -> base::Status {
      std::unique_lock lock(mu);
      if (failing) return base::Failf("input/output error");
      const int mine = ++started, before = writes;
      cv.notify_all();
      cv.wait(lock, [&] { return released >= mine; });
      covered = std::max(covered, before);
      return base::Ok();
    };
    FlushingIO io(mem, flush, MiB, kLeadBlocks * MiB);
    base::Status last = base::Ok();
    std::thread writer([&] {
      for (int i = 0; i < kWrites; i++) EXPECT_TRUE(io.WriteAt(block, i * MiB));
      last = io.Flush();
      std::lock_guard lock(mu);
      done = true;
      cv.notify_all();
    });
    {
      std::unique_lock lock(mu);
      // The first flush is held until the writer has gone as far as it may;
      // given a moment more, it still goes no further.
      if (!failing) {
        cv.wait(lock, [&] { return writes >= kLeadBlocks; });
        cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return writes > kLeadBlocks; });
        EXPECT_EQ(writes, kLeadBlocks) << "the writer waits for a flush once it is the lead ahead";
      }
      for (;;) {
        cv.wait(lock, [&] { return done || started > released; });
        if (done) break;
        released++;
        cv.notify_all();
      }
    }
    writer.join();
    EXPECT_EQ(mem.writes, kWrites);
    if (failing) {
      ASSERT_FALSE(last);
      EXPECT_EQ(last.error().Message(), "input/output error");
    } else {
      EXPECT_TRUE(last);
      EXPECT_LE(worstLead, kLeadBlocks) << "a write went beyond the lead";
      EXPECT_GE(started, 3) << "the flushes came behind the writer";
    }
  }
}

TEST(VerifyDisk, CountsDifferencesAndFailsOnReadErrors) {
  OneStream s(12);
  MemDisk dev(s.size + 2 * MiB);
  Captured c;
  ProgressCounter counter(s.size, c.out);
  ASSERT_TRUE(writeStream(dev, *s.reader, MiB, *s.ring, *s.backend, *s.index, counter, {}));
  std::map<std::string, imagerepo::StreamReader> readers;
  readers.emplace("d0.p1", *s.reader);
  DiskInfo d = s.disk();
  LayoutPlan plan = planLayout(d.disk, d.disk.Size, false);
  // Six blocks differ, the zero block among them; the hole is not read.
  for (int64_t i : {0, 1, 2, 3, 5, 7, 9}) dev.garbled.insert(MiB + i * MiB);
  Captured v;
  auto r = verifyDisk(dev, d, readers, *s.b.keys, v.out, plan);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), "verify_failed");
  EXPECT_EQ(r.error().Message(), "6 blocks read back different from the point");
  EXPECT_EQ(v.Logs("error"), (std::vector<std::string>{"d0.p1 block 0 reads back different", "d0.p1 block 2 reads back different",
                                                       "d0.p1 block 3 reads back different", "d0.p1 block 5 reads back different",
                                                       "d0.p1 block 7 reads back different"}));
  dev.garbled.clear();
  dev.failReadAt = MiB + 11 * MiB;
  Captured v2;
  auto r2 = verifyDisk(dev, d, readers, *s.b.keys, v2.out, plan);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Code(), "provider_error");
  EXPECT_EQ(r2.error().Message(), "reading back: input/output error");

  // Blocks are looked at in order although read ahead: the difference
  // before the read error is logged, the one after it is not.
  dev.garbled = {MiB + 3 * MiB, MiB + 9 * MiB};
  dev.failReadAt = MiB + 5 * MiB;
  Captured v3;
  auto r3 = verifyDisk(dev, d, readers, *s.b.keys, v3.out, plan);
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().Code(), "provider_error");
  EXPECT_EQ(v3.Logs("error"), (std::vector<std::string>{"d0.p1 block 3 reads back different"}));
}

// The read-back reads the disk, not the cache's copy of what was written:
// on a loop device the test changes the backing file after the write, below
// the device's page cache, and the check sees it.
TEST(VerifyDisk, ReadsTheDiskBelowTheCache) {
  OneStream s(8);
  const int64_t size = s.size + 2 * MiB;
  std::string backing = s.b.blank("backing.img", size);
  int rc = 0;
  std::string loop(base::TrimSpace(sh("losetup -f --show " + backing, &rc)));
  ASSERT_EQ(rc, 0) << "a loop device is needed (losetup, as root): " << loop;
  base::ScopeExit detach([&] { sh("losetup -d " + loop); });
  s.b.machine({loop});

  auto dev = win::OpenDevice("\\\\.\\PhysicalDrive0", true);
  ASSERT_TRUE(dev) << dev.error().Message();
  ASSERT_EQ((*dev)->Size(), size);
  DeviceIO io(**dev);
  Captured c;
  ProgressCounter counter(s.size, c.out);
  ASSERT_TRUE(writeStream(io, *s.reader, MiB, *s.ring, *s.backend, *s.index, counter, {}));
  ASSERT_TRUE((*dev)->Flush());

  // Blocks 3 and 5 lose bytes on their way to the medium.
  {
    std::fstream f(backing, std::ios::in | std::ios::out | std::ios::binary);
    for (int64_t block : {3, 5}) {
      f.seekp(MiB + block * MiB + 4096);
      f.write(std::string(512, '\xff').data(), 512);
    }
  }

  std::map<std::string, imagerepo::StreamReader> readers;
  readers.emplace("d0.p1", *s.reader);
  DiskInfo d = s.disk();
  LayoutPlan plan = planLayout(d.disk, d.disk.Size, false);
  auto back = win::OpenDevice("\\\\.\\PhysicalDrive0", false, win::Buffering::None);
  ASSERT_TRUE(back) << back.error().Message();
  DeviceIO backIO(**back);
  Captured v;
  auto r = verifyDisk(backIO, d, readers, *s.b.keys, v.out, plan);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), "verify_failed");
  EXPECT_EQ(r.error().Message(), "2 blocks read back different from the point");
  EXPECT_EQ(v.Logs("error"),
            (std::vector<std::string>{"d0.p1 block 3 reads back different", "d0.p1 block 5 reads back different"}));

  // Without buffering, the address of the buffer is whole sectors too, as
  // Windows asks.
  std::vector<uint8_t> odd(4096 + 1);
  auto misaligned = (*back)->ReadAt(std::span(odd).subspan(1), 0);
  EXPECT_FALSE(misaligned);
  win::AlignedBuffer ok(4096);
  EXPECT_TRUE((*back)->ReadAt(ok.span(), 0));
}


// A disk whose writes reach the medium only with a flush; the read-back
// reads the medium. A block read before a flush covered it reads back as
// the old bytes and differs.
struct CachedDisk {
  std::mutex mu;
  MemDisk medium;
  std::map<int64_t, std::vector<uint8_t>> cache;
  int64_t failWriteAt = -1;
  int writes = 0, readsWhileWriting = 0;
  std::condition_variable readBeside;
  bool writing = true;
  explicit CachedDisk(int64_t size) : medium(size) { std::fill(medium.bytes.begin(), medium.bytes.end(), 0xEE); }
  base::Status flush() {
    std::lock_guard lock(mu);
    for (auto& [at, b] : cache) std::copy(b.begin(), b.end(), medium.bytes.begin() + at);
    cache.clear();
    return base::Ok();
  }
  struct Writes : DiskIO {
    CachedDisk& d;
    explicit Writes(CachedDisk& c) : d(c) {}
    base::Result<size_t> ReadAt(std::span<uint8_t>, int64_t) const override { return base::Failf("not read here"); }
    base::Result<size_t> WriteAt(std::span<const uint8_t> buf, int64_t offset) override {
      std::lock_guard lock(d.mu);
      d.writes++;
      if (offset == d.failWriteAt) return base::Failf("no space left on device");
      d.cache[offset].assign(buf.begin(), buf.end());
      return buf.size();
    }
  };
  struct Reads : DiskIO {
    CachedDisk& d;
    explicit Reads(CachedDisk& c) : d(c) {}
    base::Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t offset) const override {
      std::lock_guard lock(d.mu);
      if (d.writing) d.readsWhileWriting++;
      d.readBeside.notify_all();
      return d.medium.ReadAt(buf, offset);
    }
    base::Result<size_t> WriteAt(std::span<const uint8_t>, int64_t) override { return base::Failf("read-only"); }
  };
};

// The read-back runs beside the writing, each block only after a flush
// covered it, and says nothing before the writing has ended well.
TEST(WriteAndCheck, ReadsBackBesideTheWritingWhatAFlushCovered) {
  OneStream s(40);
  DiskInfo d = s.disk();
  LayoutPlan plan = planLayout(d.disk, d.disk.Size, false);
  std::map<std::string, imagerepo::StreamReader> readers;
  readers.emplace("d0.p1", *s.reader);
  struct Case {
    const char* name;
    std::set<int64_t> garbled;  // blocks the medium changes
    int64_t failWriteAt;
    std::string code, message;
    std::vector<std::string> errors;
  };
  const std::vector<Case> cases = {
      {"clean", {}, -1, "", "", {}},
      {"two blocks differ", {3, 30}, -1, "verify_failed", "2 blocks read back different from the point",
       {"d0.p1 block 3 reads back different", "d0.p1 block 30 reads back different"}},
      // The read-back may have seen block 3 differ before the writing fails
      // at block 35: only the write error is told.
      {"a write error", {3}, MiB + 35 * MiB, "provider_error", "writing at 37748736: no space left on device", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CachedDisk disk(s.size + 2 * MiB);
    disk.failWriteAt = c.failWriteAt;
    for (int64_t i : c.garbled) disk.medium.garbled.insert(MiB + i * MiB);
    CachedDisk::Writes w(disk);
    CachedDisk::Reads r(disk);
    // The writer waits at block 30 until the read-back has read something
    // (a minute at most: without a read the check below fails).
    struct Slow : DiskIO {
      DiskIO& to;
      CachedDisk& d;
      Slow(DiskIO& t, CachedDisk& c) : to(t), d(c) {}
      base::Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t offset) const override { return to.ReadAt(buf, offset); }
      base::Result<size_t> WriteAt(std::span<const uint8_t> buf, int64_t offset) override {
        if (offset == MiB + 30 * MiB) {
          std::unique_lock lock(d.mu);
          d.readBeside.wait_for(lock, std::chrono::minutes(1), [&] { return d.readsWhileWriting > 0; });
        }
        return to.WriteAt(buf, offset);
      }
    };
    Captured out;
    ProgressCounter counter(s.size, out.out);
    auto result = [&] {
      // The flushing layer sits below the waiting one, as the device does.
      Slow slow(w, disk);
      FlushingIO top(slow, [&] { return disk.flush(); }, 4 * MiB);
      auto st = writeAndCheck(top, &r, d, plan, readers, *s.b.keys, *s.ring, *s.backend, *s.index, counter, s.size,
                              out.out);
      std::lock_guard lock(disk.mu);
      disk.writing = false;
      return st;
    }();
    if (c.code.empty()) {
      ASSERT_TRUE(result) << result.error().Message();
      EXPECT_EQ(out.Logs("info"), (std::vector<std::string>{"read back and compared: 38 MB"}));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().Code(), c.code);
      EXPECT_EQ(result.error().Message(), c.message);
    }
    EXPECT_EQ(out.Logs("error"), c.errors);
    EXPECT_GT(disk.readsWhileWriting, 0) << "the read-back ran beside the writing";
    // Nothing of the read-back comes before its opening line.
    std::lock_guard lock(out.mu);
    bool opened = false;
    for (const auto& l : out.lines) {
      if (l["type"] == "progress" && l["phase"] == "verify") opened = true;
      if (l["type"] == "log") {
        EXPECT_TRUE(opened) << l.dump();
      }
    }
  }
}

}  // namespace
}  // namespace quorvane::diskrestore
