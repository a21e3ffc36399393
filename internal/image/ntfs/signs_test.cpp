/*
 * Checks Compare, LooksLikeNote and Activity::Add against file lists written out by hand, with no
 * volume behind them. F and D make single entries, Compare takes a previous and a current list of
 * them, and ExpectCounts holds the six counters of the result against one row of numbers. Example
 * texts and notes are checked apart from the counters, since their order and their upper limits
 * matter too. The tests share no state, so they can run in any order.
 */
#include "internal/image/ntfs/signs.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"

namespace quorvane::ntfs {
namespace {

// Two entries built with the same defaults differ just in what a test spells out, so each count
// can be traced to one cause. The default sequence of 0 leaves it to the names whether two entries
// are the same file.
Info F(uint64_t rec, uint64_t parent, const std::string& name, int64_t size = 10, int64_t mod = 100, uint16_t seq = 0) {
  return Info{.Record = rec, .Parent = parent, .Sequence = seq, .Name = name, .Size = size, .Modified = mod};
}
Info D(uint64_t rec, uint64_t parent, const std::string& name) {
  Info i = F(rec, parent, name, 0, 0);
  i.Directory = true;
  return i;
}

// Braced rows fill the fields in this order, so {1, 0, 0, 0, 1, 1} reads as one file, one changed
// extension and one known extension.
struct Counts {
  int64_t files, added, changed, deleted, ext, known;
};
void ExpectCounts(const Activity& a, Counts c) {
  EXPECT_EQ(a.Files, c.files);
  EXPECT_EQ(a.New, c.added);
  EXPECT_EQ(a.Changed, c.changed);
  EXPECT_EQ(a.Deleted, c.deleted);
  EXPECT_EQ(a.ExtChanged, c.ext);
  EXPECT_EQ(a.KnownExt, c.known);
}

TEST(Compare, RenamesAndChanges) {
  // a.docx -> a.docx.locked in the root folder.
  auto a = Compare({F(40, 5, "a.docx")}, {F(40, 5, "a.docx.locked")});
  // The rename keeps its record, so it is neither new nor deleted, and equal size and time keep it
  // out of the changed files.
  ExpectCounts(a, {1, 0, 0, 0, 1, 1});
  // The three escaped bytes are the UTF-8 form of a right arrow. Parent 5 is the root folder of an
  // NTFS volume, shown as a single backslash.
  EXPECT_EQ(a.Examples, std::vector<std::string>{"a.docx \xE2\x86\x92 a.docx.locked in \\"});
  // Case-only rename: nothing; with a new size: one change.
  ExpectCounts(Compare({F(40, 5, "Report.TXT")}, {F(40, 5, "report.txt")}), {1, 0, 0, 0, 0, 0});
  ExpectCounts(Compare({F(40, 5, "Report.TXT")}, {F(40, 5, "report.txt", 11)}), {1, 0, 1, 0, 0, 0});
  // Letters beyond ASCII too, as Windows compares names.
  ExpectCounts(Compare({F(40, 5, "ÜBERSICHT.TXT")}, {F(40, 5, "übersicht.txt")}), {1, 0, 0, 0, 0, 0});
  // The old name must be found at the start of the new one despite the different case, or this
  // would count as one new and one deleted file.
  ExpectCounts(Compare({F(40, 5, "ŁÓDŹ.DOCX")}, {F(40, 5, "łódź.docx.locked")}), {1, 0, 0, 0, 1, 1});
  // Same name, new time.
  ExpectCounts(Compare({F(40, 5, "x.txt")}, {F(40, 5, "x.txt", 10, 101)}), {1, 0, 1, 0, 0, 0});
  // A reused record: sequence changed, so unrelated whatever the names.
  ExpectCounts(Compare({F(40, 5, "photo.jpg", 10, 100, 3)}, {F(40, 5, "notes.txt", 10, 100, 4)}), {1, 1, 0, 1, 0, 0});
  // The shared stem "photo" does not link the two, because both sequences are set and differ.
  ExpectCounts(Compare({F(40, 5, "photo.jpg", 10, 100, 3)}, {F(40, 5, "photo.png", 10, 100, 4)}), {1, 1, 0, 1, 0, 0});
  // Sequence 0 on one side compares the names.
  ExpectCounts(Compare({F(40, 5, "photo.jpg", 10, 100, 0)}, {F(40, 5, "notes.txt", 10, 100, 4)}), {1, 1, 0, 1, 0, 0});
  // With no sequence to go by, the equal stem makes this one file with a new extension, while
  // photo.jpg and notes.txt above share no stem and count as one deleted and one new.
  ExpectCounts(Compare({F(40, 5, "photo.jpg", 10, 100, 0)}, {F(40, 5, "photo.png", 10, 100, 4)}), {1, 0, 0, 0, 1, 0});
  // The old name begins with the new one and a full stop.
  ExpectCounts(Compare({F(40, 5, "data.csv.bak")}, {F(40, 5, "data.csv")}), {1, 0, 0, 0, 1, 0});
  // A new file with a known extension.
  ExpectCounts(Compare({}, {F(41, 5, "x.WNCRY")}), {1, 1, 0, 0, 0, 1});
  // Directory turned into a file, file turned into a directory.
  ExpectCounts(Compare({D(50, 5, "d")}, {F(50, 5, "d")}), {1, 1, 0, 0, 0, 0});
  // Files counts the current list without its folders, hence 0 here, while the old file is gone
  // and counts as deleted.
  ExpectCounts(Compare({F(50, 5, "d")}, {D(50, 5, "d")}), {0, 0, 0, 1, 0, 0});
  ExpectCounts(Compare({F(1, 5, "a"), F(2, 5, "b")}, {}), {0, 0, 0, 2, 0, 0});
}

TEST(Compare, ExamplesNamePaths) {
  // No folder is listed here, so the paths expected below can come just from the folders of the
  // current list: 21 lies in 20, which lies in the root.
  const std::vector<Info> prev = {F(60, 21, "r1.docx"), F(61, 21, "r2.docx"), F(62, 5, "r3.docx"), F(63, 5, "r4.docx")};
  const std::vector<Info> cur = {D(20, 5, "Documents"), D(21, 20, "Reports"), F(60, 21, "r1.docx.locked"),
                                 F(61, 21, "r2.docx.x"),  F(62, 5, "r3.pdf"),   F(63, 5, "r4.docx.locked")};
  auto a = Compare(prev, cur);
  // All four extensions changed, but .x and .pdf are not known ones, which leaves the two .locked
  // files.
  ExpectCounts(a, {4, 0, 0, 0, 4, 2});
  // The fourth rename is counted but gets no example, as the list is full at three.
  EXPECT_EQ(a.Examples, (std::vector<std::string>{"r1.docx \xE2\x86\x92 r1.docx.locked in \\Documents\\Reports",
                                                  "r2.docx \xE2\x86\x92 r2.docx.x in \\Documents\\Reports",
                                                  "r3.docx \xE2\x86\x92 r3.pdf in \\"}));
  // A folder loop ends after 64 folders.
  auto loop = Compare({F(70, 30, "a.doc")}, {D(30, 31, "x"), D(31, 30, "y"), F(70, 30, "a.doc.locked")});
  // Folders 30 and 31 are each other's parent, so the way up never meets the root. 64 folders of
  // two bytes each plus about 26 bytes for the names stay well below 400.
  ASSERT_EQ(loop.Examples.size(), 1u);
  EXPECT_LT(loop.Examples[0].size(), 400u);
}

TEST(Compare, Notes) {
  std::vector<Info> cur;
  // Puts one name into the given number of folders, with parents from 1000 up. The first copy
  // keeps its spelling and the others are in lower case, so the expected counts hold just if case
  // is ignored and the first spelling is the one shown.
  auto spread = [&](const std::string& name, int dirs, uint64_t first) {
    for (int i = 0; i < dirs; ++i) cur.push_back(F(first + i, 1000 + i, i == 0 ? name : [&] {
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return lower;
    }()));
  };
  spread("HOW_TO_DECRYPT.png", 12, 10000);
  // Nine folders are one too few; plain.txt below shows that ten are enough.
  spread("nine.txt", 9, 20000);
  // Despite 500 folders this name must not appear among the notes, nor may the ~$ name after it.
  spread("desktop.ini", 500, 30000);
  spread("~$lock.docx", 20, 40000);
  spread("plain.txt", 10, 50000);
  // Added before a.txt with the same count, yet expected after it: ties are ordered by name.
  spread("b.txt", 11, 60000);
  spread("a.txt", 11, 70000);
  spread("unlock.png", 30, 80000);
  // Reaches ten folders like plain.txt but sorts behind it, so it is the sixth note and is cut
  // off.
  spread("z.txt", 10, 90000);
  auto a = Compare({}, cur);
  ASSERT_EQ(a.Notes.size(), 5u);
  EXPECT_EQ(a.Notes[0], (Note{"unlock.png", 30, false}));
  EXPECT_EQ(a.Notes[1], (Note{"HOW_TO_DECRYPT.png", 12, true}));
  EXPECT_EQ(a.Notes[2], (Note{"a.txt", 11, false}));
  EXPECT_EQ(a.Notes[3], (Note{"b.txt", 11, false}));
  EXPECT_EQ(a.Notes[4], (Note{"plain.txt", 10, false}));
  // The same parent twice counts once.
  auto same = Compare({}, {F(1, 7, "n.txt"), F(2, 7, "n.txt"), F(3, 8, "n.txt")});
  EXPECT_TRUE(same.Notes.empty());
}

TEST(LooksLikeNote, Keywords) {
  EXPECT_TRUE(LooksLikeNote("HOW_TO_DECRYPT.png"));
  // The word "unlock" needs a text type such as .txt to count; a picture of that name does not.
  EXPECT_FALSE(LooksLikeNote("unlock.png"));
  EXPECT_TRUE(LooksLikeNote("unlock.txt"));
  EXPECT_TRUE(LooksLikeNote("help_me.html"));
  EXPECT_TRUE(LooksLikeNote("your_files_unlock.png"));  // "your_files" comes first and needs no text
  EXPECT_FALSE(LooksLikeNote("instructions.pdf"));
  EXPECT_TRUE(LooksLikeNote("Instructions.RTF"));
  EXPECT_TRUE(LooksLikeNote("!!!READ!!!"));
  EXPECT_FALSE(LooksLikeNote("holiday.jpg"));
}

TEST(Activity, Add) {
  Activity a, b;
  a.Files = 1;
  a.New = 2;
  a.Examples = {"e1", "e2"};
  a.Notes = {{"x", 10, false}, {"y", 20, false}};
  b.Files = 10;
  b.Deleted = 3;
  b.KnownExt = 4;
  b.Examples = {"e3", "e4"};
  // The two notes named x are not summed to 30: the one with 20 folders and its flag is kept, and
  // the one with 10 falls behind the five best.
  b.Notes = {{"x", 20, true}, {"z", 15, false}, {"w", 11, false}, {"v", 12, false}};
  a.Add(b);
  EXPECT_EQ(a.Files, 11);
  EXPECT_EQ(a.New, 2);
  EXPECT_EQ(a.Deleted, 3);
  EXPECT_EQ(a.KnownExt, 4);
  // Examples are topped up to three in order, so e4 finds no room.
  EXPECT_EQ(a.Examples, (std::vector<std::string>{"e1", "e2", "e3"}));
  ASSERT_EQ(a.Notes.size(), 5u);
  // Stable by count: the first volume's note of 20 stays before the second's.
  EXPECT_EQ(a.Notes[0], (Note{"y", 20, false}));
  EXPECT_EQ(a.Notes[1], (Note{"x", 20, true}));
  EXPECT_EQ(a.Notes[2].Name, "z");
  EXPECT_EQ(a.Notes[3].Name, "v");
  EXPECT_EQ(a.Notes[4].Name, "w");
  // Plain nlohmann JSON sorts its keys, whereas the ordered kind below keeps the order in which
  // the fields are declared; both go through the same to_json template.
  nlohmann::json j = a.Notes[1];
  EXPECT_EQ(j.dump(), R"({"dirs":20,"name":"x","pattern":true})");
  base::OrderedJson ordered = a.Notes[1];
  EXPECT_EQ(ordered.dump(), R"({"name":"x","dirs":20,"pattern":true})");
}

}  // namespace
}  // namespace quorvane::ntfs
