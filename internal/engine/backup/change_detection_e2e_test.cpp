// Change detection through the real plugin binary: backups of a copy of
// the test machine whose C: volume is changed between them through ntfs-3g
// (with the journal records Windows would write) and by raw writes that no
// journal names.
#include "internal/engine/backup/change_machine_test.h"

using namespace quorvane::snapsource;


namespace quorvane::backup {
namespace {

using namespace changetest;

TEST(ChangeDetection, FirstFullThenIncrementalAndSamplesCatchUnnamedChanges) {
  Machine m;
  auto first = m.backup();
  ASSERT_EQ(first.result["ok"], true) << first.result.dump();
  auto d = m.detection(first);
  ASSERT_TRUE(d.is_object()) << first.result.dump();
  EXPECT_EQ(d["mode"], "full_compare");
  EXPECT_EQ(d["reason"], "first backup of this volume");
  EXPECT_EQ(d["volume"], "C:");
  // The state files are there, S.json naming them.
  std::string folder;
  for (auto& e : std::filesystem::directory_iterator(m.state + "/image-state")) folder = e.path().string();
  ASSERT_FALSE(folder.empty());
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
  d = m.detection(second);
  EXPECT_EQ(d["mode"], "incremental") << d.dump() << base::Json(logsOf(second)).dump();
  EXPECT_GT(d["reused"].get<int64_t>(), 0);
  EXPECT_GT(d["changed"].get<int64_t>(), 0);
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
  m.rawWrite(extents->front().Lcn * 4096, 4096, 0x5A);
  auto third = m.backup();
  ASSERT_EQ(third.result["ok"], true) << third.result.dump();
  d = m.detection(third);
  EXPECT_EQ(d["mode"], "full_compare") << d.dump();
  EXPECT_EQ(d["reason"], "the sample found a change no source named");
  EXPECT_GE(d["sampleMissed"].get<int>(), 1);
  ASSERT_TRUE(d["missed"].is_array());
  ASSERT_TRUE(third.result["data"].contains("warnings")) << third.result.dump();
  auto logs = logsOf(third);
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const std::string& l) {
    return l.starts_with("d0.p3: unnamed but changed block ") && l.find("\"plain.bin\"") != std::string::npos;
  })) << base::Json(logs).dump();
  m.readsBack(third.result["data"]["id"]);
  auto fourth = m.backup();
  ASSERT_EQ(fourth.result["ok"], true) << fourth.result.dump();
  EXPECT_EQ(m.detection(fourth)["reason"], "first backup of this volume");

  // An interval of 1 compares every time.
  auto fifth = m.backup({{"full_compare_every", 1}});
  ASSERT_EQ(fifth.result["ok"], true) << fifth.result.dump();
  EXPECT_EQ(m.detection(fifth)["reason"], "full comparison every 1 backups");
}


// Each way the knowledge of the last backup can be lost gives its reason.
TEST(ChangeDetection, LostKnowledgeGivesItsReason) {
  Machine m;
  ASSERT_EQ(m.backup().result["ok"], true);
  std::string folder;
  for (auto& e : std::filesystem::directory_iterator(m.state + "/image-state")) folder = e.path().string();
  ASSERT_FALSE(folder.empty());
  auto state = [&] { return *base::ParseJson(*base::ReadFile(folder + "/d0.p3.json")); };
  struct Case {
    const char* what;
    std::function<void()> lose;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"fingerprints file gone",
       [&] { std::filesystem::remove(folder + "/" + state()["fingerprints"].get<std::string>()); },
       "fingerprints of the last backup are missing"},
      {"another point named",
       [&] {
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
    auto d = m.detection(a);
    EXPECT_EQ(d["mode"], "full_compare");
    EXPECT_EQ(d["reason"], c.reason) << d.dump();
    m.readsBack(a.result["data"]["id"]);
  }
}


}  // namespace
}  // namespace quorvane::backup
