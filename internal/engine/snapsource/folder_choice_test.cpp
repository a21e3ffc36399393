/*
 * Checks the choice of folders from the text of a path up to the JSON that measure returns. The
 * path, exclusion and log line tests use plain strings; the others use the prepared FolderVolume
 * and ExclusionMachine, and one builds a real NTFS image with mkntfs and ntfs-3g. The expected
 * counts and sizes follow from the files on those volumes, so a file added there changes the sums
 * here.
 */
#include "internal/engine/snapsource/folder_choice.h"

#include <gtest/gtest.h>

#include "internal/engine/snapsource/exclusion_machine_test.h"
#include "internal/engine/snapsource/snapsource.h"

using namespace quorvane::protocol;
using quorvane::base::OrderedJson;


namespace quorvane::snapsource {
namespace {

using testing::kFolderVolume;

// The accepted cases cover slashes, doubled separators, "." and ".." parts and a bare root. The
// refused ones lack a drive letter or the backslash after it.
TEST(FolderPath, DriveLetterAndNamesOfCleanedPaths) {
  struct Case {
    std::string_view in;
    bool ok;
    std::string letter;
    std::vector<std::string> names;
  } cases[] = {
      {"c:/Users//Mirel/./Documents", true, "C:", {"Users", "Mirel", "Documents"}},
      {"D:\\", true, "D:", {}},
      {"e:\\a\\..\\b\\", true, "E:", {"b"}},
      {"C:", false, "", {}},
      {"C:relative", false, "", {}},
      {"\\\\host\\share\\x", false, "", {}},
      {"Users\\x", false, "", {}},
      {"", false, "", {}},
  };
  for (const auto& c : cases) {
    auto p = folderPath(c.in);
    ASSERT_EQ(p.has_value(), c.ok) << c.in;
    // The refused cases have nothing more to compare.
    if (!p) continue;
    EXPECT_EQ(p->letter, c.letter) << c.in;
    EXPECT_EQ(p->names, c.names) << c.in;
  }
}

// One matcher is built from all rules at once, so the cases also show that rules for other folders
// do not interfere.
TEST(ExcludeMatch, RulesOfThisVolumeByFolderAndPattern) {
  // The first rule has no drive and so applies to C:. The last has nothing after the drive and is
  // dropped. The rule with "Ä" shows that case is ignored beyond ASCII, in its " /S" as well.
  std::vector<std::string> rules = {"\\Temp\\* /s", "C:\\Data\\*.*", "  C:\\Logs\\*.LOG  ", "D:\\*", "C:\\x\\[ab",
                                    "C:\\Deep\\Ä*.txt /S", "C:"};
  auto m = excludeMatch(rules, "C:");
  struct Case {
    std::string_view folder, name;
    bool excluded;
  } cases[] = {
      {"Temp", "a.txt", true},
      {"temp\\x", "b.txt", true},  // deep
      {"Temporary", "c.txt", false},
      {"Data", "README", true},  // "*.*" takes names without a full stop
      {"Data\\sub", "README", false},
      {"Logs", "app.log", true},
      {"Logs", "app.txt", false},
      {"", "anything", false},  // D:'s rule is another volume's
      {"x", "[ab", false},      // a malformed pattern matches nothing
      {"deep\\more", "ärger.TXT", true},
      {"Deep", "other.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(m(c.folder, c.name), c.excluded) << c.folder << " " << c.name;
  // Without rules nothing is excluded.
  auto none = excludeMatch({}, "C:");
  EXPECT_FALSE(none("Temp", "a.txt"));
}

TEST(DescribeSelection, CountsInTheLogLine) {
  // The size is one byte short of 4 MB, which shows that megabytes are rounded down.
  EXPECT_EQ(describeSelection("C:", {.Files = 12, .Bytes = 3 * 1048576 + 1048575}), "C:: 12 files chosen, 3 MB");
  // Zero files are still printed, while the online and encrypted parts appear because they are
  // above 0.
  EXPECT_EQ(describeSelection("D:", {.Files = 0, .Bytes = 0, .Online = 1, .Encrypted = 2}),
            "D:: 0 files chosen, 0 MB, 1 only online, 2 encrypted by Windows (EFS)");
}

using testing::FolderVolume;

TEST(Choose, NestedFoldersExclusionsLinksAndPlaceholders) {
  FolderVolume v;
  ASSERT_TRUE(v.read.status) << v.read.status.error().Message();
  const auto& t = v.read.tree;
  EXPECT_EQ(t.marks.at(v.rec({"Docs", "cloud.txt"})), FileTree::kMarkOnline);
  EXPECT_FALSE(t.marks.contains(v.rec({"Docs", "cloud2.txt"})));  // its data is on the disk
  // Spelled in another case than the volume has, since names are matched without it.
  auto r = t.resolve(std::vector<std::string>{"docs", "SUB", "C.TXT"});
  ASSERT_TRUE(r);
  // The root, Docs and Sub; the file itself is not among the folders.
  EXPECT_EQ(r->folders.size(), 3u);
  EXPECT_EQ(r->folders.front(), ntfs::kRootRecord);
  EXPECT_FALSE(t.resolve(std::vector<std::string>{"Docs", "nope"}));
  // Sorted by path. The data files under Windows.old and $Recycle.Bin are on the volume too but do
  // not appear.
  EXPECT_EQ(t.outlook(), (std::vector<std::vector<std::string>>{
                             {"Mails", "old.pst"},
                             {"Users", "bob", "AppData", "Roaming", "Microsoft", "Signatures"},
                             {"Users", "bob", "Documents", "mail.PST"},
                         }));

  FolderChoice choice;
  // Two overlapping folders in different spellings, one that does not exist, and one on another
  // drive; the last two must leave no trace in found.
  choice.Folders = {"e:/Docs", "E:\\Docs\\Sub", "E:\\Nope", "D:\\Docs"};
  // The first rule reaches every folder of the volume, the second only the files directly in Temp.
  choice.Exclude = {"\\*.tmp /s", "E:\\Docs\\Temp\\*"};
  auto sel = choose(t, choice, v.vol, "E:");
  // Six ordinary files: two small ones with 5 bytes together and four of 8192, which makes 32773.
  FolderCount docs{.Files = 6, .Bytes = 5 + 4 * 8192, .Online = 1, .Links = 1};
  FolderCount sub{.Files = 1, .Bytes = 8192};
  // The keys are the request's own texts, not cleaned paths.
  EXPECT_EQ(sel.found, (std::map<std::string, FolderCount>{{"e:/Docs", docs}, {"E:\\Docs\\Sub", sub}}));
  EXPECT_EQ(sel.total, docs);  // c.txt counts in both folders, once in total
  EXPECT_TRUE(sel.keep.contains(ntfs::kRootRecord));
  // Temp\x lies below the excluded folder, and that rule has no " /s", so t2.txt stays while
  // t1.txt goes.
  EXPECT_TRUE(sel.keep.contains(v.rec({"Docs", "Temp", "x", "t2.txt"})));
  EXPECT_FALSE(sel.keep.contains(v.rec({"Docs", "Temp", "t1.txt"})));
  EXPECT_FALSE(sel.keep.contains(v.rec({"Docs", "Sub", "skip.tmp"})));
  EXPECT_TRUE(sel.keep.contains(v.rec({"Docs", "Temp"})));  // its subfolders are still walked
  EXPECT_FALSE(sel.keep.contains(v.rec({"Mails"})));
  // Every kept record has its catalog entry, the folders and the root included.
  ASSERT_EQ(sel.entries.size(), sel.keep.size());
  EXPECT_TRUE(std::is_sorted(sel.entries.begin(), sel.entries.end(),
                             [](const auto& a, const auto& b) { return a.Record < b.Record; }));

  // The root chosen, with Outlook data: everything but the recycle bin and
  // "System Volume Information" at the top; Outlook data counted apart.
  FolderChoice all;
  all.Folders = {"E:\\"};
  all.Outlook = true;
  auto every = choose(t, all, v.vol, "E:");
  // Windows.old is left out only by the search for Outlook data; a chosen root takes it in.
  EXPECT_TRUE(every.keep.contains(v.rec({"Windows.old", "x.pst"})));
  EXPECT_FALSE(every.keep.contains(v.rec({"$Recycle.Bin", "y.pst"})));
  EXPECT_FALSE(every.keep.contains(v.rec({"System Volume Information", "z.txt"})));
  // The two data files and one file in the signature folder, 8192 bytes each.
  EXPECT_EQ(every.outlook, (FolderCount{.Files = 3, .Bytes = 3 * 8192}));
  // a, cloud2 and eleven files of 8 KiB; c-link.txt is c.txt again.
  EXPECT_EQ(every.total, (FolderCount{.Files = 13, .Bytes = 5 + 11 * 8192, .Online = 1, .Links = 1}));
  // The Outlook files all lie below the chosen root, so they add nothing to the total.
  EXPECT_EQ(every.found.at("E:\\"), every.total);
}

// ntfs-3g keeps the names of a file with many hard links in extension
// records once its base record is full: a name there still puts the file
// in its folder, and choosing only that folder saves it.
TEST(ReadTree, NamesInExtensionRecordsPutTheFileInTheirFolders) {
  const std::string dir = standin::testing::TempFolder("qv-names-");
  // Starts at a failing value, so the test cannot pass on a code that was never set.
  int code = -1;
  // Needs mkntfs, ntfs-3g and fusermount on the machine. The 40 long link names are there to
  // overflow the base record; "set -e" makes any failing step end the script with an error.
  standin::testing::Run({"sh", "-c",
                         "set -e; cd '" + dir + "'; truncate -s 16M v.img; mkntfs -F -q v.img >/dev/null 2>&1; "
                         "mkdir m; ntfs-3g v.img m; mkdir m/A m/B; echo hi > m/A/f.txt; "
                         "for i in $(seq 1 40); do ln m/A/f.txt m/A/another-name-of-the-same-file-$i.txt; done; "
                         "ln m/A/f.txt m/B/late.txt; fusermount -u m"},
                        &code);
  ASSERT_EQ(code, 0);
  auto src = ntfs::OpenFileSource(dir + "/v.img");
  ASSERT_TRUE(src) << src.error().Message();
  auto read = readTree(**src);
  ASSERT_TRUE(read.status) << read.status.error().Message();
  const auto& t = read.tree;
  auto first = t.resolve(std::vector<std::string>{"A", "f.txt"});
  ASSERT_TRUE(first);
  // The last and the first link, so that names made before and after the base record filled up are
  // both looked up.
  for (const char* name : {"another-name-of-the-same-file-40.txt", "another-name-of-the-same-file-1.txt"}) {
    auto other = t.resolve(std::vector<std::string>{"A", name});
    ASSERT_TRUE(other) << name;
    EXPECT_EQ(other->rec, first->rec);
  }
  auto late = t.resolve(std::vector<std::string>{"B", "late.txt"});
  ASSERT_TRUE(late);
  EXPECT_EQ(late->rec, first->rec);

  win::Volume vol;
  vol.Letters = {"E:\\"};
  vol.FS = "NTFS";
  FolderChoice choice;
  // B holds nothing but the late link, so the file can be chosen only through that name.
  choice.Folders = {"E:\\B"};
  auto sel = choose(t, choice, vol, "E:");
  EXPECT_EQ(sel.found.at("E:\\B").Files, 1);
  // The record was looked up through A but is kept by way of B: both names lead to the same one.
  EXPECT_TRUE(sel.keep.contains(first->rec));
}

TEST(Measure, CountsMissingFoldersAndOutlookFilesOfTheLiveVolumes) {
  testing::ExclusionMachine m;
  ASSERT_TRUE(m.ok());
  Output out{[](std::string_view) {}};
  // The folders cover three ways to be missing: not on its volume, on a drive that does not exist,
  // and not a drive path at all.
  auto a = measure(R"({"folders":["e:/Docs","E:\\Docs\\Sub","E:\\Nope","Q:\\x","relative"],)"
                   R"("exclude":["\\*.tmp /s","E:\\Docs\\Temp\\*"],"outlook":true})",
                   out);
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(a->has_value());
  // Compared as parsed values, so key order plays no part here. The total is Docs plus the Outlook
  // data, 6 + 3 files and 32773 + 24576 = 57349 bytes; Sub lies in Docs and adds nothing.
  EXPECT_EQ(base::Json::parse((*a)->dump()), base::Json::parse(R"({
    "folders": {"E:\\Docs\\Sub": {"files": 1, "bytes": 8192},
                "e:/Docs": {"files": 6, "bytes": 32773, "online": 1, "links": 1}},
    "missing": ["E:\\Nope", "Q:\\x", "relative"],
    "outlook": {"files": 3, "bytes": 24576},
    "outlook_files": [{"path": "E:\\Mails\\old.pst", "size_bytes": 8192},
                      {"path": "E:\\Users\\bob\\Documents\\mail.PST", "size_bytes": 8192}],
    "total": {"files": 9, "bytes": 57349, "online": 1, "links": 1}})"));

  // A string where a list belongs makes the request unreadable, which is an error rather than an
  // empty answer.
  auto bad = measure(R"({"folders":"E:\\"})", out);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Code(), "invalid_params");
  EXPECT_EQ(bad.error().Message(), "the parameters cannot be read");

  // A missing drive is no error: the call succeeds and names the folder as missing.
  auto none = measure(R"({"folders":["X:\\Docs"]})", out);
  ASSERT_TRUE(none);
  EXPECT_EQ((**none)["folders"], OrderedJson::object());
  EXPECT_EQ((**none)["missing"], OrderedJson::array({"X:\\Docs"}));
}

// The console shows measure's answer as it comes: key order stays.
TEST(Measure, AnswerBytes) {
  testing::ExclusionMachine m;
  ASSERT_TRUE(m.ok());
  Output out{[](std::string_view) {}};
  // No exclusions this time, so Sub counts two files where the test above had one.
  auto a = measure(R"({"folders":["E:\\Docs\\Sub","X:\\Docs"],"outlook":true})", out);
  ASSERT_TRUE(a) << a.error().Message();
  // Compared as text. The total is 2 + 3 files and 16384 + 24576 = 40960 bytes, and counts of 0
  // are left out.
  EXPECT_EQ(base::JsonLine(**a),
            R"({"folders":{"E:\\Docs\\Sub":{"files":2,"bytes":16384}},"missing":["X:\\Docs"],)"
            R"("outlook":{"files":3,"bytes":24576},"outlook_files":[{"path":"E:\\Mails\\old.pst","size_bytes":8192},)"
            R"({"path":"E:\\Users\\bob\\Documents\\mail.PST","size_bytes":8192}],)"
            R"("total":{"files":5,"bytes":40960}})");
}

TEST(FolderDisks, PartitionsOfChosenFoldersAndOutlookData) {
  testing::ExclusionMachine m;
  ASSERT_TRUE(m.ok());
  auto disks = win::Disks();
  ASSERT_TRUE(disks) << disks.error().Message();
  FolderChoice c;
  // The first two lie on NTFS partitions of the same disk, in either slash style and case; the
  // third has no volume and the fourth is no path.
  c.Folders = {"d:\\sub", "C:/Windows", "Z:\\x", "nothing"};
  auto chosen = folderDisks(*disks, c);
  ASSERT_EQ(chosen.disks.size(), 1u);
  std::vector<int> parts;
  for (const auto& p : chosen.disks[0].Partitions) parts.push_back(p.Number);
  // One disk comes back with just these two partitions, in the disk's order and not in that of the
  // request.
  EXPECT_EQ(parts, (std::vector<int>{1, 2}));
  EXPECT_EQ(chosen.missing, (std::vector<std::string>{"Z:\\x", "nothing"}));

  EXPECT_EQ(outlookVolumes(*disks), (std::set<std::string>{"E:"}));
  FolderChoice o;
  // Outlook data alone is enough to choose a partition.
  o.Outlook = true;
  auto withOutlook = folderDisks(*disks, o);
  ASSERT_EQ(withOutlook.disks.size(), 1u);
  ASSERT_EQ(withOutlook.disks[0].Partitions.size(), 1u);
  EXPECT_EQ(withOutlook.disks[0].Partitions[0].Number, 4);
  // With no folders named, none can be missing.
  EXPECT_TRUE(withOutlook.missing.empty());
}

TEST(SplitPath, DropsEmptyAndDotParts) {
  // ".." stays, because splitPath only cuts; folderPath has it resolved before it splits.
  EXPECT_EQ(splitPath("\\Users\\.\\x//y\\..\\"), (std::vector<std::string>{"Users", "x", "y", ".."}));
  EXPECT_TRUE(splitPath("").empty());
}

}  // namespace
}  // namespace quorvane::snapsource
