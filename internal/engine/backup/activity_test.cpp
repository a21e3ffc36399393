/*
 * Runs the file comparison against real snapshot files in a temporary folder and checks what is
 * kept, summed, warned about and written as JSON. The file lists are built in memory, so no NTFS
 * volume is needed. Tests that need a previous list call fileActivity twice on the same state
 * folder: the first call keeps the lists, the second compares with them. Log lines are collected
 * as they are written and filtered for warnings afterwards.
 */
#include "internal/engine/backup/activity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/file.h"
#include "internal/image/ntfs/catalog.h"

using namespace quorvane::protocol;


namespace quorvane::backup {
namespace {

// Sequence and Modified are fixed, so two lists built alike are equal and only what a test alters
// shows up as activity.
ntfs::Info file(uint64_t record, uint64_t parent, std::string name, int64_t size = 100) {
  ntfs::Info i;
  i.Record = record;
  i.Parent = parent;
  i.Sequence = 1;
  i.Name = std::move(name);
  i.Size = size;
  i.Modified = 1000;
  return i;
}
ntfs::Info folder(uint64_t record, uint64_t parent, std::string name) {
  ntfs::Info i = file(record, parent, std::move(name), 0);
  i.Directory = true;
  return i;
}

// A state folder path and an Output that collects its lines. The Output's callback holds `this`,
// so a Rig must stay where it was built.
struct Rig {
  std::string dir = [] {
    // The process id keeps parallel test processes apart, the counter the rigs within one process.
    // The folder is only named here, not created, which lets a test check that nothing was
    // written.
    std::string d = std::filesystem::temp_directory_path() / ("qv-activity-" + std::to_string(::getpid()) + "-" +
                                                              std::to_string(counter++));
    std::filesystem::remove_all(d);
    return d;
  }();
  // Built from `dir`, so it must be declared after it: members are initialised in the order of
  // their declaration.
  std::string state = dir + "/image-state/repo1";
  std::vector<std::string> lines;
  Output out{[this](std::string_view l) { lines.emplace_back(l); }};
  ~Rig() { std::filesystem::remove_all(dir); }
  std::vector<std::string> warnings() const {
    std::vector<std::string> w;
    for (const auto& l : lines) {
      // The result is dereferenced unchecked, so each collected line has to be valid JSON.
      auto j = *base::ParseJson(l);
      if (j["level"] == "warn") w.push_back(j["message"]);
    }
    return w;
  }
  static inline int counter = 0;
};

// A volume with ten folders of three documents each.
std::vector<ntfs::Info> documents(uint64_t base) {
  // Each folder is followed by its files: with base 100, folder 130 holds records 131 to 133, and
  // the last record is 193. Bases 100 and 1000 therefore give lists without a common record.
  std::vector<ntfs::Info> v;
  for (uint64_t d = 0; d < 10; d++) {
    v.push_back(folder(base + d * 10, 5, "Ordner" + std::to_string(d)));
    for (uint64_t f = 1; f <= 3; f++) v.push_back(file(base + d * 10 + f, base + d * 10, "brief" + std::to_string(f) + ".docx"));
  }
  return v;
}

TEST(FileActivity, TheFirstBackupKeepsTheListsAndComparesNothing) {
  Rig g;
  FileLists lists{{"d0.p3", documents(100)}, {"d2.p1", documents(1000)}};
  auto a = fileActivity(g.state, lists, g.out);
  EXPECT_FALSE(a.compared);
  EXPECT_TRUE(g.lines.empty());
  for (const auto& s : {"d0.p3", "d2.p1"}) {
    const std::string path = g.state + "/" + s + ".cat";
    auto bytes = base::ReadFile(path);
    ASSERT_TRUE(bytes) << path;
    auto decoded = ntfs::DecodeSnapshot(base::AsBytes(*bytes));
    ASSERT_TRUE(decoded);
    // Ten folders and thirty files: the snapshot keeps folders too, though the figures count only
    // files.
    EXPECT_EQ(decoded->size(), 40u);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  struct stat st {};
  ASSERT_EQ(::stat(g.state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The record of a first backup ends after `compared`, with no file figures at all.
  EXPECT_EQ(activityResult(a.compared, 5, 2, a.sum).dump(), R"({"new_bytes":5,"dense_bytes":2,"compared":false})");
}

TEST(FileActivity, SumsRenamedExtensionsNotesAndDeletionsOverVolumes) {
  Rig g;
  // This run only lays down the previous lists; the figures checked below come from the second
  // call.
  ASSERT_TRUE(fileActivity(g.state, {{"d0.p3", documents(100)}, {"d2.p1", documents(1000)}}, g.out).compared == false);
  // Volume 1: one extension changed and a note in every folder; volume 2:
  // one extension changed and 20 files deleted.
  auto one = documents(100);
  // Index 0 is the folder, so this is its first file, record 101. It keeps its record number and
  // is counted as a changed extension, not as one file deleted and one new.
  one[1].Name = "brief1.docx.locked";
  // Records 500 to 509 are not in the old list, so they are the ten new files, one in each folder;
  // the note's `dirs` of 10 comes from that spread.
  for (uint64_t d = 0; d < 10; d++) one.push_back(file(500 + d, 100 + d * 10, "HOW_TO_DECRYPT.txt"));
  auto two = documents(1000);
  two[2].Name = "brief2.docx.crypt";
  std::vector<ntfs::Info> kept;
  int64_t dropped = 0;
  for (const auto& i : two) {
    // Folders 1030 to 1090 hold 21 files with records above 1030. The limit drops 20 of them and
    // leaves 1093; the renamed record 1002 lies below the range and stays.
    if (!i.Directory && i.Record > 1030 && dropped < 20) {
      dropped++;
      continue;
    }
    kept.push_back(i);
  }
  const int64_t deleted = dropped;
  auto a = fileActivity(g.state, {{"d0.p3", one}, {"d2.p1", kept}}, g.out);
  ASSERT_TRUE(a.compared);
  EXPECT_EQ(a.sum.ExtChanged, 2);
  EXPECT_EQ(a.sum.Examples.size(), 2u);
  EXPECT_EQ(a.sum.New, 10);
  EXPECT_EQ(a.sum.Deleted, deleted);
  ASSERT_EQ(a.sum.Notes.size(), 1u);
  auto j = activityResult(a.compared, 10, 3, a.sum);
  EXPECT_EQ(j["compared"], true);
  // Works out as 30 + 10 + 30 - 20 = 50 files over both volumes, folders not counted.
  EXPECT_EQ(j["files"], 30 + 10 + 30 - deleted);
  EXPECT_EQ(j["files_new"], 10);
  EXPECT_EQ(j["files_changed"], 0);
  EXPECT_EQ(j["files_deleted"], deleted);
  EXPECT_EQ(j["ext_changed"], 2);
  // Compared with the sum's own figure, so the test does not depend on which extensions count as
  // known.
  EXPECT_EQ(j["known_ext"], a.sum.KnownExt);
  EXPECT_EQ(j["ext_examples"].size(), 2u);
  EXPECT_EQ(j["notes"].dump(), R"([{"name":"HOW_TO_DECRYPT.txt","dirs":10,"pattern":true}])");
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"new_bytes", "dense_bytes", "compared", "files", "files_new",
                                            "files_changed", "files_deleted", "ext_changed", "known_ext",
                                            "ext_examples", "notes"}));
}

TEST(FileActivity, ADamagedListIsSkippedWithAWarningAndHealed) {
  Rig g;
  FileLists lists{{"d0.p3", documents(100)}, {"d2.p1", documents(1000)}};
  (void)fileActivity(g.state, lists, g.out);
  const std::string path = g.state + "/d0.p3.cat";
  auto bytes = *base::ReadFile(path);
  // Half a snapshot is readable but does not decode, which leads to the damage warning and not to
  // the silent path of a missing file.
  ASSERT_TRUE(base::WriteFileAtomic(path, bytes.substr(0, bytes.size() / 2)));
  auto a = fileActivity(g.state, lists, g.out);
  EXPECT_TRUE(a.compared) << "the other volume is compared";
  // Only the thirty files of d2.p1; the stream with the damaged list adds nothing, not even its
  // current files.
  EXPECT_EQ(a.sum.Files, 30);
  EXPECT_EQ(g.warnings(), std::vector<std::string>{"d0.p3: the previous file list is damaged; no comparison this time"});
  EXPECT_TRUE(ntfs::DecodeSnapshot(base::AsBytes(*base::ReadFile(path)))) << "rewritten whole";
}

TEST(FileActivity, WithoutStateFolderNothingIsKept) {
  Rig g;
  auto a = fileActivity("", {{"d0.p3", documents(100)}}, g.out);
  EXPECT_FALSE(a.compared);
  EXPECT_FALSE(std::filesystem::exists(g.dir));
  EXPECT_TRUE(g.lines.empty());
}

TEST(FileActivity, AListThatCannotBeKeptIsAWarning) {
  Rig g;
  ASSERT_TRUE(base::MkdirAll(g.dir));
  // A plain file where a parent folder is needed makes creating the state folder fail. Looking for
  // the previous list fails there too, but silently, so exactly one warning is left.
  ASSERT_TRUE(base::WriteFileAtomic(g.dir + "/image-state", "a file where the folder should be"));
  auto a = fileActivity(g.state, {{"d0.p3", documents(100)}}, g.out);
  EXPECT_FALSE(a.compared);
  auto w = g.warnings();
  ASSERT_EQ(w.size(), 1u);
  // Only the beginning is compared, as the rest is the text of the underlying error.
  EXPECT_TRUE(w[0].starts_with("d0.p3: the file list for the next comparison could not be kept: ")) << w[0];
}

// The result's activity, byte for byte: a compared backup names every
// figure, zeros included; lists only when they hold something.
TEST(ActivityResult, Bytes) {
  ntfs::Activity a;
  EXPECT_EQ(base::JsonLine(activityResult(true, 7, 0, a)),
            R"({"new_bytes":7,"dense_bytes":0,"compared":true,"files":0,"files_new":0,"files_changed":0,)"
            R"("files_deleted":0,"ext_changed":0,"known_ext":0})");
  a.Files = 4;
  a.Examples = {"a.docx -> a.docx.locked"};
  a.Notes = {{"README.txt", 3, false}};
  EXPECT_EQ(base::JsonLine(activityResult(true, 7, 1, a)),
            R"({"new_bytes":7,"dense_bytes":1,"compared":true,"files":4,"files_new":0,"files_changed":0,)"
            R"("files_deleted":0,"ext_changed":0,"known_ext":0,"ext_examples":["a.docx -\u003e a.docx.locked"],)"
            R"("notes":[{"name":"README.txt","dirs":3,"pattern":false}]})");
  // The same filled activity, now marked as not compared: its figures and lists must not reach the
  // output.
  EXPECT_EQ(base::JsonLine(activityResult(false, 7, 1, a)), R"({"new_bytes":7,"dense_bytes":1,"compared":false})");
}

}  // namespace
}  // namespace quorvane::backup
