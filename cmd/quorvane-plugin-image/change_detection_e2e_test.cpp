// Change detection through the real plugin binary: backups of a copy of
// the test machine whose C: volume is changed between them through ntfs-3g
// (with the journal records Windows would write) and by raw writes that no
// journal names.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <random>

#include "cmd/quorvane-plugin-image/repo_access.h"
#include "imagerepo/index.h"
#include "imagerepo/point.h"
#include "internal/base/file.h"
#include "internal/image/win/device.h"
#include "internal/image/win/disk.h"
#include "internal/image/win/standin/journalfile.h"
#include "internal/image/win/standin/testmachine.h"
#include "internal/repobackend/repo_backend.h"
#include "tests/support/plugin_driver.h"

namespace quorvane::pluginimage {
namespace {

namespace machine = standin::testing;
using quorvane::testing::PluginAnswer;
using quorvane::testing::RunPlugin;

// The plugin gets this key in its parameters and readsBack derives its own keys from it, so both
// sides must use the same constant.
const std::string kKey = "the repository key";
// The id of the journal the constructor creates. LostKnowledgeGivesItsReason uses this id plus one
// to make a journal that counts as a different one.
constexpr uint64_t kJournalID = 0x51AB;

// A machine of its own (the tests change its disk) with a journal on C:.
struct Machine {
  // Members are initialised in the order they are declared, and the paths below are built from dir
  // and copy, so these two must stay first.
  std::string dir = machine::TempFolder("qv-changes-");
  std::string copy = machine::CopyMachine();
  std::string image = copy + "/gpt.img";
  // The journal of partition 3 lies beside the image under the image's name. change appends to it,
  // and the lost-knowledge cases recreate or remove it.
  std::string journal = image + ".p3.usn";
  std::string state = dir + "/state";
  std::string description = dir + "/machine.json";
  // The same place the plugin reaches as T:\Sicherung: the constructor maps T: to dir/t. readsBack
  // opens it directly, without the plugin.
  std::string repo = dir + "/t/Sicherung/image";
  win::Partition c;

  // The description has to be on disk before UseMachine points this process at it, and only then
  // can win::Disks find partition 3. The checks are EXPECT because googletest's fatal ASSERT
  // cannot be used in a constructor, hence the explicit return when the disks cannot be read.
  Machine() {
    auto desc = *base::ParseJson(*base::ReadFile(copy + "/machine.json"));
    // The copied description names its images relative to its own folder. The new one is written
    // to dir instead, so each name gets the copy's path in front.
    for (auto& disk : desc["disks"]) disk["image"] = copy + "/" + disk["image"].get<std::string>();
    desc["folders"] = {{"T:", dir + "/t"}};
    desc["shadow_dir"] = dir + "/shadows";
    EXPECT_TRUE(base::MkdirAll(dir + "/t/Sicherung"));
    EXPECT_TRUE(base::WriteFileAtomic(description, desc.dump()));
    EXPECT_TRUE(standin::journalfile::Create(journal, kJournalID));
    machine::UseMachine(description);
    auto disks = win::Disks();
    EXPECT_TRUE(disks) << disks.error().Message();
    if (!disks) return;
    for (const auto& d : *disks)
      if (d.Number == 0)
        for (const auto& p : d.Partitions)
          if (p.Number == 3) c = p;
    // onVolume, record, rawWrite and readsBack take their offsets or sizes from c, so a machine
    // without this partition has to show up here.
    EXPECT_GT(c.Length, 0);
  }

  // Runs the plugin's backup operation once. The state folder, target and host name are the same
  // in each call, so a run meets the state and the points of the runs before it. UseMachine covers
  // only this test's process; the plugin learns of the machine through QUORVANE_MACHINE.
  PluginAnswer backup(base::Json settings = base::Json::object()) const {
    base::Json params = {
        {"target",
         {{"type", "local"}, {"path", "T:\\Sicherung"}, {"host", ""}, {"port", 0}, {"username", ""},
          {"auth", {{"password", ""}}}, {"host_key", ""}}},
        {"encryption", {{"key", kKey}}},
        {"device", {{"id", ""}, {"hostname", "werkstatt-pc"}}},
        {"sources", {"disk0"}},
        {"settings", std::move(settings)},
        {"state_dir", state}};
    quorvane::testing::PluginRunOptions o;
    o.env["QUORVANE_MACHINE"] = description;
    return RunPlugin({{"type", "request"}, {"v", 1}, {"op", "backup"}, {"params", params}}, o);
  }

  // Runs a shell command over C: taken out of the image and put back.
  void onVolume(const std::string& command) const {
    const std::string part = dir + "/c.part";
    // Partition offsets are in bytes, while dd counts blocks of 512: an offset of 1048576 bytes
    // becomes sector 2048.
    const int64_t sector = c.Offset / 512, count = c.Length / 512;
    int code = -1;
    // The steps are joined by &&, so a failing command never gets its half-changed volume written
    // back. The cd lets a command name the volume simply c.part. conv=notrunc matters on the way
    // back: without it dd would cut the image off at the seek position and lose what follows C:.
    machine::Run({"sh", "-c",
                  fmt::format("dd if='{0}' of='{1}' bs=512 skip={2} count={3} status=none && cd '{4}' && {5} && "
                              "dd if='{1}' of='{0}' bs=512 seek={2} conv=notrunc status=none && rm -f '{1}'",
                              image, part, sector, count, dir, command)},
                 &code);
    ASSERT_EQ(code, 0) << command;
  }
  // The MFT record number of a file of C:.
  uint64_t record(const std::string& path) const {
    // The volume is only read, so nothing is copied back. The semicolon before rm removes the copy
    // even when ntfsinfo fails.
    const std::string part = dir + "/c.part";
    int code = -1;
    std::string outText = machine::Run(
        {"sh", "-c",
         fmt::format("dd if='{0}' of='{1}' bs=512 skip={2} count={3} status=none && ntfsinfo -F '{4}' '{1}' | awk "
                     "'/Dumping Inode/ {{print $3; exit}}'; rm -f '{1}'",
                     image, part, c.Offset / 512, c.Length / 512, path)},
        &code);
    // Throws when ntfsinfo printed no record number, for instance because the path does not exist.
    return std::stoull(outText);
  }
  // Writes a file of C: through ntfs-3g and adds the journal records of it.
  void change(const std::string& path, size_t bytes, uint32_t seed) const {
    // The same seed and size give the same bytes, so a failing run can be repeated.
    std::mt19937 rng(seed);
    std::string data(bytes, '\0');
    for (auto& ch : data) ch = static_cast<char>(rng());
    const std::string local = dir + "/new.bin";
    ASSERT_TRUE(base::WriteFileAtomic(local, data));
    onVolume(fmt::format("ntfscp -q -f c.part '{}' '{}'", local, path));
    // Looked up after the copy, because ntfscp may just have created the file, as with /new1.bin,
    // and it has no record number before that.
    const uint64_t r = record(path);
    // One change leaves two records with the same low reason bits, the second with the top bit set
    // as well. Checks on the number of journal records count on this pair.
    ASSERT_TRUE(standin::journalfile::Append(journal, r, 5, 0x00000002, u"x"));
    ASSERT_TRUE(standin::journalfile::Append(journal, r, 5, 0x80000002, u"x"));
  }
  // Overwrites bytes of the volume directly: no journal record names it.
  void rawWrite(int64_t volumeOffset, size_t bytes, uint8_t value) const {
    // Opening for both reading and writing keeps the image's contents; out alone would empty it.
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(c.Offset + volumeOffset);
    std::string b(bytes, static_cast<char>(value));
    f.write(b.data(), static_cast<std::streamsize>(b.size()));
  }

  // The detection record of C:'s stream in a backup's result.
  static base::Json detection(const PluginAnswer& a) {
    // Gives null when the result has no entry for this stream. Call it only after checking that
    // the backup succeeded, since a failed answer need not have the path down to it.
    return a.result["data"]["provider_ref"]["detection"].value("d0.p3", base::Json());
  }

  // Checks that the point reads back equal to C: in its used clusters.
  void readsBack(const std::string& id) const {
    // Opens the repository afresh and compares the point with the image as it is now, not as it
    // was at backup time. It therefore has to run before the next change to C:.
    auto b = repobackend::NewLocalBackend(repo);
    ASSERT_TRUE(b);
    std::shared_ptr<imagerepo::Backend> backend = *b;
    auto index = imagerepo::LoadIndex(*backend);
    ASSERT_TRUE(index);
    auto point = imagerepo::OpenPoint(backend, std::make_shared<imagerepo::Ring>(*keysFor(kKey)),
                                      std::shared_ptr<imagerepo::Index>(std::move(*index)), "werkstatt-pc", id);
    ASSERT_TRUE(point) << point.error().Message();
    auto s = (*point)->Stream("d0.p3");
    ASSERT_TRUE(s);
    // Both copies of the volume are held whole in memory, which suits only a small test disk.
    std::vector<uint8_t> got(static_cast<size_t>(c.Length)), want(static_cast<size_t>(c.Length));
    ASSERT_EQ(s->ReadAt(got, 0).n, got.size());
    std::ifstream f(image, std::ios::binary);
    f.seekg(c.Offset);
    f.read(reinterpret_cast<char*>(want.data()), c.Length);
    // Windows ends a volume's GUID path with a backslash, which names the root folder; the volume
    // itself is opened without it.
    auto dev = win::OpenDevice(c.Vol->GUIDPath.substr(0, c.Vol->GUIDPath.size() - 1), false);
    ASSERT_TRUE(dev);
    auto bm = *(*dev)->Bitmap();
    const int64_t cs = 4096;
    for (int64_t k = 0; k * cs < c.Length; k++) {
      // Bits count from the lowest of each byte: cluster 19 is bit 3 of byte 2. Clusters from
      // totalClusters on have no bit and count as used, so the end of the partition behind the
      // file system is compared too; testing that first also keeps the index inside the bitmap.
      bool used = k >= bm.totalClusters || ((bm.bits[static_cast<size_t>(k / 8)] >> (k % 8)) & 1);
      // Free clusters may differ, as a point need not hold their contents.
      if (!used) continue;
      ASSERT_TRUE(std::equal(got.begin() + k * cs, got.begin() + (k + 1) * cs, want.begin() + k * cs))
          << "cluster " << k << " of point " << id;
    }
  }
};

std::vector<std::string> logsOf(const PluginAnswer& a) {
  std::vector<std::string> out;
  for (const auto& l : a.OfType("log")) out.push_back(l["message"]);
  return out;
}

// Five backups of one machine in a fixed order: each expectation rests on the state the run before
// it left, so a step cannot be moved or dropped alone.
TEST(ChangeDetection, FirstFullThenIncrementalAndSamplesCatchUnnamedChanges) {
  Machine m;
  auto first = m.backup();
  ASSERT_EQ(first.result["ok"], true) << first.result.dump();
  auto d = Machine::detection(first);
  ASSERT_TRUE(d.is_object()) << first.result.dump();
  EXPECT_EQ(d["mode"], "full_compare");
  EXPECT_EQ(d["reason"], "first backup of this volume");
  EXPECT_EQ(d["volume"], "C:");
  // The state files are there, S.json naming them.
  std::string folder;
  // The folder's name is not known here, so it is taken from the listing, which is expected to
  // hold just one.
  for (auto& e : std::filesystem::directory_iterator(m.state + "/image-state")) folder = e.path().string();
  ASSERT_FALSE(folder.empty());
  // Kept beyond the second backup: its file names are needed again to see that the old files are
  // gone, when the state file already names new ones.
  auto state = base::ParseJson(*base::ReadFile(folder + "/d0.p3.json"));
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["point"], first.result["data"]["id"]);
  for (const char* k : {"fingerprints", "metaHashes", "ownerHashes", "chosenHashes"}) {
    EXPECT_TRUE(std::filesystem::exists(folder + "/" + (*state)[k].get<std::string>())) << k;
  }
  m.readsBack(first.result["data"]["id"]);

  // Files changed with their journal records: only those are read.
  m.change("/small.txt", 3000, 1);
  m.change("/frag.bin", 512000, 2);
  auto second = m.backup();
  ASSERT_EQ(second.result["ok"], true) << second.result.dump();
  d = Machine::detection(second);
  EXPECT_EQ(d["mode"], "incremental") << d.dump() << base::Json(logsOf(second)).dump();
  EXPECT_GT(d["reused"].get<int64_t>(), 0);
  EXPECT_GT(d["changed"].get<int64_t>(), 0);
  // Two changed files with two records each.
  EXPECT_EQ(d["journalRecords"], 4);
  EXPECT_GT(d["sampled"].get<int>(), 0);
  EXPECT_EQ(d["sampleMissed"], 0);
  EXPECT_FALSE(second.result["data"].contains("warnings"));
  m.readsBack(second.result["data"]["id"]);
  // The old state's files went when the new one was written.
  for (const char* k : {"fingerprints", "metaHashes", "ownerHashes", "chosenHashes"}) {
    EXPECT_FALSE(std::filesystem::exists(folder + "/" + (*state)[k].get<std::string>())) << k;
  }

  // A raw write into plain.bin's clusters that no journal names: the sample
  // finds it, the volume is read in full, the next run compares in full.
  machine::UseMachine(m.description);
  auto extents = win::Clusters("C:\\plain.bin");
  ASSERT_TRUE(extents) << extents.error().Message();
  ASSERT_FALSE(extents->empty());
  // Lcn counts clusters from the start of the volume, so cluster 100 would begin at byte 409600;
  // rawWrite adds the partition's offset. Exactly one cluster of the file is overwritten.
  m.rawWrite(extents->front().Lcn * 4096, 4096, 0x5A);
  auto third = m.backup();
  ASSERT_EQ(third.result["ok"], true) << third.result.dump();
  d = Machine::detection(third);
  EXPECT_EQ(d["mode"], "full_compare") << d.dump();
  EXPECT_EQ(d["reason"], "the sample found a change no source named");
  EXPECT_GE(d["sampleMissed"].get<int>(), 1);
  ASSERT_TRUE(d["missed"].is_array());
  ASSERT_TRUE(third.result["data"].contains("warnings")) << third.result.dump();
  auto logs = logsOf(third);
  // The log must trace the block back to the file whose cluster was overwritten, not just report a
  // number.
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const std::string& l) {
    return l.starts_with("d0.p3: unnamed but changed block ") && l.find("\"plain.bin\"") != std::string::npos;
  })) << base::Json(logs).dump();
  m.readsBack(third.result["data"]["id"]);
  // Nothing changed since the third run, yet the reason is the one given when no state exists:
  // after a missed change the next run has nothing to build on.
  auto fourth = m.backup();
  ASSERT_EQ(fourth.result["ok"], true) << fourth.result.dump();
  EXPECT_EQ(Machine::detection(fourth)["reason"], "first backup of this volume");

  // An interval of 1 compares every time.
  auto fifth = m.backup({{"full_compare_every", 1}});
  ASSERT_EQ(fifth.result["ok"], true) << fifth.result.dump();
  EXPECT_EQ(Machine::detection(fifth)["reason"], "full comparison every 1 backups");
}


// Points made from unpredictable mixes of changes must each equal the volume, whether the run was
// incremental or not.
TEST(ChangeDetection, TenBackupsWithRandomChangesReadBackEqual) {
  Machine m;
  // The fixed seed repeats the same files, sizes and contents whenever the same test program runs.
  std::mt19937 rng(20261231);
  // The last two are not among the machine's own files; the first change that picks one creates
  // it.
  const std::vector<std::string> files = {"/small.txt", "/frag.bin", "/b.bin", "/plain.bin", "/new1.bin", "/new2.txt"};
  int incremental = 0;
  for (int run = 0; run < 10; run++) {
    SCOPED_TRACE(run);
    if (run > 0) {
      // One to three changes, which may hit the same file twice.
      const int changes = 1 + static_cast<int>(rng() % 3);
      for (int k = 0; k < changes; k++) {
        const auto& f = files[rng() % files.size()];
        m.change(f, 1 + rng() % 300000, static_cast<uint32_t>(rng()));
      }
    }
    auto a = m.backup();
    ASSERT_EQ(a.result["ok"], true) << a.result.dump();
    auto d = Machine::detection(a);
    if (d["mode"] == "incremental") {
      incremental++;
      EXPECT_GT(d["reused"].get<int64_t>(), 0);
    }
    m.readsBack(a.result["data"]["id"]);
  }
  // The first run and every seventh compare in full; the others reuse.
  EXPECT_EQ(incremental, 8);
}

// Each way the knowledge of the last backup can be lost gives its reason.
TEST(ChangeDetection, LostKnowledgeGivesItsReason) {
  // The cases share one machine and run in order: the backup that ends one case leaves the state
  // the next case spoils. This first backup serves the first case.
  Machine m;
  ASSERT_EQ(m.backup().result["ok"], true);
  std::string folder;
  for (auto& e : std::filesystem::directory_iterator(m.state + "/image-state")) folder = e.path().string();
  ASSERT_FALSE(folder.empty());
  // Read again on each call, because every backup may write a new state with other file names.
  auto state = [&] { return *base::ParseJson(*base::ReadFile(folder + "/d0.p3.json")); };
  struct Case {
    const char* what;
    // Run later from the loop, with the locals captured by reference. It returns void, as ASSERT
    // inside a lambda requires; a failure there leaves only the lambda.
    std::function<void()> lose;
    std::string reason;
  };
  // The order carries meaning. The overflow case keeps the id of the recreated journal, so the id
  // no longer differs and only the overflow can be the reason. In the last case the journal is
  // still missing, which shows that a missing state is reported ahead of a missing journal.
  std::vector<Case> cases = {
      {"fingerprints file gone",
       [&] { std::filesystem::remove(folder + "/" + state()["fingerprints"].get<std::string>()); },
       "fingerprints of the last backup are missing"},
      {"another point named",
       [&] {
         // Only the point's name changes and the files it refers to stay, so the reason can come
         // from nothing but the unknown point.
         auto s = state();
         s["point"] = "20200101_000000_beef";
         ASSERT_TRUE(base::WriteFileAtomic(folder + "/d0.p3.json", s.dump()));
       },
       "the last point is gone"},
      {"journal recreated", [&] { ASSERT_TRUE(standin::journalfile::Create(m.journal, kJournalID + 1)); },
       "the change journal was recreated"},
      {"journal overflowed",
       [&] { ASSERT_TRUE(standin::journalfile::Create(m.journal, kJournalID + 1, 0, int64_t{1} << 40)); },
       "the change journal overflowed"},
      {"journal gone", [&] { std::filesystem::remove(m.journal); }, "no change journal"},
      {"state gone", [&] { std::filesystem::remove(folder + "/d0.p3.json"); }, "first backup of this volume"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A good state first: the run before each case is incremental or full,
    // and then the loss.
    c.lose();
    auto a = m.backup();
    ASSERT_EQ(a.result["ok"], true) << a.result.dump();
    auto d = Machine::detection(a);
    EXPECT_EQ(d["mode"], "full_compare");
    EXPECT_EQ(d["reason"], c.reason) << d.dump();
    // Losing the knowledge may cost time but never data: the point must still equal the volume.
    m.readsBack(a.result["data"]["id"]);
  }
}

}  // namespace
}  // namespace quorvane::pluginimage
