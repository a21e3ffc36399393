/*
 * Checks the parts of change detection that need no volume: folder names, the sample size, the
 * block-hash encoding, the state files on disk and the exact JSON and summary texts. The save
 * tests build records with recordWithState, write them through saveState into a temporary folder
 * of their own and read them back with loadState and the two hash loaders. The remaining tests
 * work in memory and compare whole strings, so a renamed key, a changed order or a different
 * omission rule fails here.
 */
#include "internal/engine/backup/change_detection.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/file.h"
#include "internal/image/win/standin/testmachine.h"

namespace quorvane::backup {
namespace {

// The two bytes of the UTF-8 letter become one "_", not two: after "Job_1" one stands for the
// slash and one for the letter. An id such as "../x" therefore stays a single folder name below
// the given one.
TEST(ChangeState, JobFolderNames) {
  EXPECT_EQ(jobStateDir("/s", ""), "/s");
  EXPECT_EQ(jobStateDir("/s", "Job 1/\xC3\xA4"), "/s/job-Job_1__");
  EXPECT_EQ(jobStateDir("/s", "a-b_c.d"), "/s/job-a-b_c_d");
  EXPECT_EQ(jobStateDir("/s", "../x"), "/s/job-___x");
}

// A hundredth of 100 is 1, which the minimum raises to 64; for 10 and 40 that minimum is cut back
// to the candidates there are. The hundredth takes over from 6500 candidates on, so 10000 gives
// 100.
TEST(ChangeState, SampleSizes) {
  for (auto [n, k] : std::vector<std::pair<size_t, size_t>>{{0, 0}, {10, 10}, {40, 40}, {100, 64}, {10000, 100}}) {
    EXPECT_EQ(sampleSize(n), k) << n;
  }
}

TEST(ChangeState, BlockHashFilesDropWhatDoesNotFit) {
  BlockHashes h(10);
  h.set(0, 7);
  h.set(9, 0xFFFFFFFFFFFFFFFFULL);
  h.set(10, 1);  // beyond the partition: not kept
  auto bytes = h.encode();
  // Two records of 16 bytes, an 8-byte block number and an 8-byte hash each; a kept block 10 would
  // make it 48.
  ASSERT_EQ(bytes.size(), 32u);
  bytes.push_back(0xAB);  // a trailing piece is ignored
  auto back = BlockHashes::decode(bytes, 10);
  EXPECT_TRUE(back.has(0) && back.has(9));
  EXPECT_FALSE(back.has(1));
  EXPECT_EQ(back.get(9), 0xFFFFFFFFFFFFFFFFULL);
  // A missing block reads 0 just like a stored hash of 0, so only has() tells the two apart.
  EXPECT_EQ(back.get(5), 0u);
  // Read into a smaller partition, the far block is dropped.
  auto small = BlockHashes::decode(bytes, 5);
  EXPECT_TRUE(small.has(0));
  EXPECT_FALSE(small.has(9));
}

// A small record for saveState. The stream is fixed and the point varies, so two calls yield
// states that replace each other under the same S.json but name different hash files.
Detection recordWithState(const std::string& point) {
  Detection d;
  VolumeState s;
  s.Point = point;
  s.Stream = "d0.p3";
  s.Serial = 42;
  s.ClusterSize = 4096;
  s.OpenDirty = {70, 71};
  s.meta = BlockHashes(4);
  s.meta.set(1, 11);
  // Sized but without a value in any block, so these two are saved as empty files, unlike meta
  // with its one record.
  s.owner = BlockHashes(4);
  s.chosen = BlockHashes(4);
  d.state = s;
  d.fingerprints = {0, 5, 6};
  return d;
}

TEST(ChangeState, SavedStateNamesItsFilesAndReplacesTheOldOnes) {
  std::string dir = standin::testing::TempFolder("qv-state-") + "/image-state/r";
  EXPECT_FALSE(loadState(dir, "d0.p3"));
  ASSERT_TRUE(saveState(dir, recordWithState("p1")));
  auto s = loadState(dir, "d0.p3");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Point, "p1");
  EXPECT_EQ(s->Serial, 42u);
  EXPECT_EQ(s->OpenDirty, (std::vector<uint64_t>{70, 71}));
  // Stream, point and suffix make up the name, so the files of a new point do not overwrite those
  // the current S.json still names.
  EXPECT_EQ(s->Fingerprints, "d0.p3.p1.fp");
  auto fp = loadFingerprints(dir, *s, 100);
  ASSERT_TRUE(fp);
  EXPECT_EQ(*fp, (std::vector<uint64_t>{0, 5, 6}));
  EXPECT_EQ(loadFingerprints(dir, *s, 2)->size(), 2u);  // bounded by the volume's records
  auto meta = loadBlockHashes(dir, s->MetaHashes, 4);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->get(1), 11u);
  EXPECT_TRUE(loadBlockHashes(dir, s->ChosenHashes, 4)->empty());  // an empty file is an empty map
  // No name gives no value, whereas the empty file above gives a map without entries; callers must
  // keep the two apart.
  EXPECT_FALSE(loadBlockHashes(dir, "", 4));

  // The next state: new files, then the old ones go.
  Detection next = recordWithState("p2");
  // saveState learns which files to delete from this list, so it has to be filled from the state
  // loaded before the save.
  next.oldFiles = {s->Fingerprints, s->MetaHashes, s->OwnerHashes, s->ChosenHashes};
  ASSERT_TRUE(saveState(dir, next));
  EXPECT_EQ(loadState(dir, "d0.p3")->Point, "p2");
  for (const auto& f : next.oldFiles) EXPECT_FALSE(std::filesystem::exists(dir + "/" + f)) << f;

  // A state naming files elsewhere reads nothing of them.
  VolumeState evil = *loadState(dir, "d0.p3");
  evil.Fingerprints = "../../etc/passwd";
  EXPECT_FALSE(loadFingerprints(dir, evil, 100));
  // An empty fingerprints file is an empty list, a missing one none.
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/empty.fp", ""));
  evil.Fingerprints = "empty.fp";
  ASSERT_TRUE(loadFingerprints(dir, evil, 100));
  EXPECT_TRUE(loadFingerprints(dir, evil, 100)->empty());
  evil.Fingerprints = "gone.fp";
  EXPECT_FALSE(loadFingerprints(dir, evil, 100));
}

TEST(ChangeState, AFailedSaveLeavesNoStateBehind) {
  std::string dir = standin::testing::TempFolder("qv-state-");
  ASSERT_TRUE(saveState(dir, recordWithState("p1")));
  ASSERT_TRUE(loadState(dir, "d0.p3"));
  // A folder where the next owner hashes go: that write fails.
  ASSERT_TRUE(base::MkdirAll(dir + "/d0.p3.p2.oh"));
  // The entry keeps the folder from being removable as an empty one, so the step of writeAtomic
  // that clears the target path cannot make room for the rename.
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/d0.p3.p2.oh/x", "x"));
  EXPECT_FALSE(saveState(dir, recordWithState("p2")));
  // Even the good state of p1 is given up, not just the new one.
  EXPECT_FALSE(loadState(dir, "d0.p3"));  // the next backup compares in full
  EXPECT_FALSE(std::filesystem::exists(dir + "/d0.p3.p2.fp"));
}

TEST(ChangeState, RecordTextsAndKeys) {
  Detection d;
  // The spaces around the reason are there to show that the summary trims them.
  d.Reason = " first backup of this volume ";
  EXPECT_EQ(detectionSummary("d0.p3", d), "d0.p3: full comparison (first backup of this volume)");
  d.Mode = "incremental";
  d.Reason.clear();
  d.Changed = 3;
  d.JournalRecs = 7;
  d.OpenDirty = 1;
  d.MovedRecords = 2;
  d.Sampled = 64;
  d.Volume = "C:";
  // The map sorts its keys, so "journal" comes before "meta" in the JSON below whatever the order
  // here.
  d.ReadBecause = {{"meta", 2}, {"journal", 1}};
  EXPECT_EQ(detectionSummary("d0.p3", d),
            "d0.p3: only changes: 3 blocks named (journal 7 records, 1 open files, 2 moved records), sample 64 "
            "without difference");
  // Empty texts and lists such as reason, role and missedFiles are left out, while counters stay
  // even at 0.
  EXPECT_EQ(base::JsonLine(detectionJson(d)),
            "{\"mode\":\"incremental\",\"volume\":\"C:\",\"changedBlocks\":3,\"reusedBlocks\":0,\"sampled\":64,"
            "\"sampleMissed\":0,\"journalRecords\":7,\"openDirty\":1,\"movedRecords\":2,"
            "\"readBecause\":{\"journal\":1,\"meta\":2}}");
  // The result uses key names of its own, such as openFiles for openDirty and changed for
  // changedBlocks, and keeps empty values instead of omitting them.
  auto r = detectionResultJson(d);
  EXPECT_EQ(r["openFiles"], 1);
  EXPECT_TRUE(r["missed"].is_null());
  EXPECT_EQ(r["reason"], "");
  EXPECT_EQ(r["changed"], 3);
}

// The state file's bytes are read by later backups: key order, omissions
// and number forms stay as they are.
TEST(ChangeState, StateFileBytesAndRoundTrip) {
  struct Case {
    const char* name;
    VolumeState s;
    const char* text;
  };
  VolumeState full;
  full.Point = "p1";
  full.Stream = "d0.p3";
  // The largest 64-bit value, which a detour through a signed integer or a double would not bring
  // back digit for digit.
  full.Serial = 18446744073709551615ull;
  full.JournalID = 7;
  full.Cut = -1;
  full.OpenDirty = {5, 9};
  full.SinceFull = 2;
  full.MetaHashes = "d0.p3.p1.mh";
  full.OwnerHashes = "d0.p3.p1.oh";
  full.ChosenHashes = "d0.p3.p1.ch";
  full.Choice = "abc";
  full.ClusterSize = 4096;
  full.Fingerprints = "d0.p3.p1.fp";
  // Leaves the optional fields unset: the hash names and the choice vanish from the text,
  // openDirty becomes null, and the numbers are written as 0.
  VolumeState bare;
  bare.Point = "p2";
  bare.Stream = "d1.p1";
  bare.Fingerprints = "d1.p1.p2.fp";
  const Case cases[] = {
      {"full", full,
       "{\"point\":\"p1\",\"stream\":\"d0.p3\",\"serial\":18446744073709551615,\"journalId\":7,\"cut\":-1,"
       "\"openDirty\":[5,9],\"sinceFull\":2,\"metaHashes\":\"d0.p3.p1.mh\",\"ownerHashes\":\"d0.p3.p1.oh\","
       "\"chosenHashes\":\"d0.p3.p1.ch\",\"choice\":\"abc\",\"clusterSize\":4096,\"fingerprints\":\"d0.p3.p1.fp\"}"},
      {"bare", bare,
       "{\"point\":\"p2\",\"stream\":\"d1.p1\",\"serial\":0,\"journalId\":0,\"cut\":0,\"openDirty\":null,"
       "\"sinceFull\":0,\"clusterSize\":0,\"fingerprints\":\"d1.p1.p2.fp\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::JsonLine(stateJson(c.s)), c.text);
    auto j = base::ParseJson(c.text);
    ASSERT_TRUE(j);
    VolumeState back;
    ASSERT_TRUE(DecodeJson(*j, back));
    // Encoding the decoded state again covers every stored field at once, including a null
    // openDirty that must come back as an empty list.
    EXPECT_EQ(base::JsonLine(stateJson(back)), c.text);
  }
  // A damaged state is an error, so the next backup compares in full.
  auto bad = base::ParseJson("{\"point\":\"p1\",\"cut\":\"x\"}");
  // The text itself is valid JSON; it is the string in the integer field cut that makes DecodeJson
  // fail.
  ASSERT_TRUE(bad);
  VolumeState s;
  EXPECT_FALSE(DecodeJson(*bad, s));
}

// With nothing set, each key still appears. An empty readBecause map turns into null just as the
// empty list of missed files does, and becomes an object once it has an entry.
TEST(ChangeState, ResultRecordBytes) {
  Detection d;
  EXPECT_EQ(base::JsonLine(detectionResultJson(d)),
            "{\"mode\":\"full_compare\",\"reason\":\"\",\"volume\":\"\",\"role\":\"\",\"changed\":0,\"reused\":0,"
            "\"sampled\":0,\"sampleMissed\":0,\"journalRecords\":0,\"movedRecords\":0,\"openFiles\":0,"
            "\"missed\":null,\"readBecause\":null}");
  d.MissedFiles = {"a.txt"};
  d.ReadBecause = {{"meta", 2}};
  d.OpenDirty = 3;
  EXPECT_EQ(base::JsonLine(detectionResultJson(d)),
            "{\"mode\":\"full_compare\",\"reason\":\"\",\"volume\":\"\",\"role\":\"\",\"changed\":0,\"reused\":0,"
            "\"sampled\":0,\"sampleMissed\":0,\"journalRecords\":0,\"movedRecords\":0,\"openFiles\":3,"
            "\"missed\":[\"a.txt\"],\"readBecause\":{\"meta\":2}}");
  // The same record in its stored form: the empty reason, volume and role disappear, and the files
  // stand under missedFiles instead of missed.
  EXPECT_EQ(base::JsonLine(detectionJson(d)),
            "{\"mode\":\"full_compare\",\"changedBlocks\":0,\"reusedBlocks\":0,\"sampled\":0,\"sampleMissed\":0,"
            "\"journalRecords\":0,\"openDirty\":3,\"movedRecords\":0,\"missedFiles\":[\"a.txt\"],"
            "\"readBecause\":{\"meta\":2}}");
}

}  // namespace
}  // namespace quorvane::backup
