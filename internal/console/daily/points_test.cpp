/*
 * Runs the point commands and compares their printed text, their error messages and the requests
 * sent to the plugin. Some tests create points in a repository and then delete or damage them.
 * Others use script() to lay down the plugin's answer lines, which allows answers that are
 * malformed or hard to provoke. `requests_` and last() show what was sent, and so also that a
 * refused command sent nothing.
 */
#include "internal/console/daily/points.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "internal/console/daily/daily_test_env.h"
#include "internal/console/daily/retention.h"
#include "internal/console/keys/keys.h"

namespace quorvane::daily {

using keys::targetOfConfig;

namespace {

using daily::testing::CaptureOutput;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

class Points : public daily::testing::DailyComputer {
 protected:
  // Changes one byte in the middle of the only pack file and leaves its length alone. It needs
  // exactly one pack, so call it after a single point has been made; the pack must also be longer
  // than 1000 bytes.
  void damageOnlyPack() {
    std::vector<fs::path> packs;
    for (auto& e : fs::recursive_directory_iterator(target_.folder + "/image/packs")) {
      if (e.is_regular_file()) packs.push_back(e.path());
    }
    ASSERT_EQ(packs.size(), 1u);
    std::fstream f(packs[0], std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(1000);
    char c;
    f.get(c);
    // Reading moved the position on by one, so it is set back to overwrite the same byte. A file
    // stream also needs a seek between reading and writing.
    f.seekp(1000);
    // XOR with a value other than zero changes the byte whatever it was.
    f.put(static_cast<char>(c ^ 0x5a));
  }
};

TEST_F(Points, AnEmptyRepositoryListsNothingAndChecksNothing) {
  CaptureOutput out;
  // A repository whose only point was deleted again.
  point("p1");
  PointItem p1;
  p1.id = "p1";
  ASSERT_TRUE(deletePoints(kKey, {p1}, *targetOfConfig(config())));
  out.Clear();
  // Drops the requests made while setting up, so last() below can only find those of the commands
  // under test.
  requests_.clear();
  ASSERT_TRUE(points({}));
  EXPECT_EQ(out.Out(), "Noch keine Punkte.\n");
  out.Clear();
  auto checked = verify({});
  ASSERT_TRUE(checked) << checked.error().Message();
  // verify prints no leading line break itself; it comes with the plugin call, as for restore
  // below.
  EXPECT_EQ(out.Out(), "\nGeprüft: 0 Punkte in Ordnung.\n");
  ASSERT_TRUE(last("verify"));
  // With no ids the request carries null instead of an empty list.
  EXPECT_TRUE(last("verify")->params["restore_points"].is_null());
  auto note = base::Json::parse(fileText("verify.json"));
  EXPECT_EQ(note["ok"], true);
  EXPECT_EQ(note["bad"], 0);
  // Even a check of nothing leaves a note, with ok true and 0 points.
  EXPECT_EQ(note["points"], 0);
  EXPECT_TRUE(std::string(note["at"]).ends_with("Z"));
  EXPECT_TRUE(loadVerifyNote());
}

TEST_F(Points, ListShowsEachPointWithItsPlanAndChecksThemAll) {
  point("disk1", R"({"sources":["system","disk1"],"sourceBytes":1610612736})");
  point("folders1",
        R"({"sources":["C:\\Daten"],"sourceBytes":2048,"content":"files",)"
        R"("job":{"id":"f0123456789","kind":"files","folders":["C:\\Daten","D:\\Fotos"],"outlook":true}})");
  // A folder point without a plan record: it belongs to no plan and is shown by its sources.
  point("stray", R"({"sources":["C:\\Alt"],"sourceBytes":5,"content":"files"})");
  CaptureOutput out;
  ASSERT_TRUE(points({}));
  std::string shown = out.Out();
  // Id, local time, size right-aligned to ten characters, and the display text. The time is
  // matched by its shape only, as it depends on when the test runs.
  std::regex line(R"(^(\S+)  \d\d\.\d\d\.\d{4} \d\d:\d\d  (.{10})  (.*)$)");
  std::map<std::string, std::pair<std::string, std::string>> rows;
  std::istringstream in(shown);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    // Rows are looked up by id, so the test does not depend on the order of points made in quick
    // succession.
    rows[m[1]] = {m[2], m[3]};
  }
  using Row = std::pair<std::string, std::string>;
  // 1610612736 bytes are 1.5 times 1024³.
  EXPECT_EQ(rows["disk1"], (Row{"    1,5 GB", "system, disk1"}));
  // The plan record has no name, so the default title for folder plans appears.
  EXPECT_EQ(rows["folders1"], (Row{"      2 KB", "Wichtige Ordner: C:\\Daten, D:\\Fotos, Outlook"}));
  EXPECT_EQ(rows["stray"], (Row{"      0 KB", "C:\\Alt"}));

  auto list = listPoints(kKey, *targetOfConfig(config()));
  ASSERT_TRUE(list);
  std::map<std::string, std::string> plans;
  for (const auto& p : *list) plans[p.id] = jobID(p);
  EXPECT_EQ(plans, (std::map<std::string, std::string>{{"disk1", "image"}, {"folders1", "f0123456789"}, {"stray", ""}}));

  out.Clear();
  ASSERT_TRUE(verify({}));
  EXPECT_THAT(out.Out(), HasSubstr("Geprüft: 3 Punkte in Ordnung.\n"));
  EXPECT_EQ(last("verify")->params["restore_points"].size(), 3u);
  EXPECT_EQ(base::Json::parse(fileText("verify.json"))["points"], 3);
}

TEST_F(Points, ADamagedPointFailsTheCheckOfItselfWithoutANote) {
  point("hurt");
  damageOnlyPack();
  CaptureOutput out;
  auto s = verify({"hurt"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "1 Punkt(e) beschädigt; die nächste Sicherung speichert die Blöcke neu");
  EXPECT_THAT(out.Out(), HasSubstr("  beschädigt: hurt 1 damaged blocks\n"));
  // Checking one named point must not leave a note that would speak for all.
  EXPECT_FALSE(fs::exists(home_.dir + "/verify.json"));

  // Checking all of them still leaves the note, saying what was found.
  ASSERT_FALSE(verify({}));
  auto note = base::Json::parse(fileText("verify.json"));
  EXPECT_EQ(note["ok"], false);
  EXPECT_EQ(note["bad"], 1);

  // A name the repository could not hold never reaches the plugin.
  size_t sent = requests_.size();
  auto bad = verify({"../x"});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr("ist kein Name eines Punkts"));
  EXPECT_EQ(requests_.size(), sent);
}

// The list answer holds three items: p1 is good, p2 has a time that does not parse, and the third
// has no id. Only p1 can be sent to the check and it passes, so the 2 damaged points come from the
// list alone, and the note counts 1 + 2 = 3 points.
TEST_F(Points, APointTheListCannotReadCountsAsDamaged) {
  script("list", {R"({"type":"item","data":{"id":"p1","created_at":"2026-12-27T03:24:05Z"}})",
                  R"({"type":"item","data":{"id":"p2","created_at":"gestern"}})",
                  R"({"type":"item","data":{"created_at":"2026-12-27T03:24:05Z"}})",
                  R"({"type":"result","ok":true,"data":{}})"});
  script("verify", {R"({"type":"item","data":{"id":"p1","ok":true}})", R"({"type":"result","ok":true,"data":{}})"});
  CaptureOutput out;
  auto s = verify({});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "2 Punkt(e) beschädigt; die nächste Sicherung speichert die Blöcke neu");
  auto note = base::Json::parse(fileText("verify.json"));
  EXPECT_EQ(note["bad"], 2);
  EXPECT_EQ(note["points"], 3);
}

TEST_F(Points, FilesShowsFoldersAndFilesInColumns) {
  script("browse", {R"({"type":"result","ok":true,"data":{"items":[)"
                    R"j({"name":"Users","dir":true,"label":"(Ordner)","size_bytes":0},)j"
                    R"({"name":"bild.jpg","dir":false,"size_bytes":3145728,"modified":"2026-12-27T03:24:05Z"}],)"
                    R"("truncated":true}})"});
  CaptureOutput out;
  auto none = files({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "welcher Punkt? „quorvane-backup-qov points“ nennt sie");
  ASSERT_TRUE(files({"p1", "C/Users"}));
  // Both rows put the name after 39 characters: 7 for the word or blanks, 12 for the size, 16 for
  // the time and two gaps of 2. 03:24 UTC shows as 04:24 local time.
  EXPECT_EQ(out.Out(), "Ordner                                 Users (Ordner)\n"
                       "             3,0 MB  27.12.2026 04:24  bild.jpg\n"
                       "… gekürzt\n");
  auto& p = last("browse")->params;
  EXPECT_EQ(p["restore_point"], (base::Json{{"id", "p1"}}));
  EXPECT_EQ(p["path"], "C/Users");
  EXPECT_EQ(p["encryption"]["key"], kKey);

  // An answer that does not read lists nothing.
  script("browse", {R"({"type":"result","ok":true,"data":{"items":"many"}})"});
  out.Clear();
  ASSERT_TRUE(files({"p1"}));
  EXPECT_EQ(out.Out(), "");
  EXPECT_EQ(last("browse")->params["path"], "");
}

TEST_F(Points, RestoreChecksItsArgumentsAndReportsWhatCameBack) {
  const std::string usage =
      "restore <punkt> <pfad>… -to <ordner> | -original [-conflict rename|skip|overwrite] [-permissions]";
  // In turn: no destination, -to without its value, no path, both destinations at once, and an
  // option alone.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"p1", "C/a.txt"},
           {"p1", "C/a.txt", "-to"},
           {"p1", "-to", "D:\\Ziel"},
           {"p1", "C/a.txt", "-to", "D:\\Ziel", "-original"},
           {"-original"}}) {
    auto s = restoreFiles(args);
    ASSERT_FALSE(s) << ::testing::PrintToString(args);
    EXPECT_EQ(s.error().Message(), usage);
  }
  // All of them are refused before any request goes out.
  EXPECT_TRUE(requests_.empty());

  struct {
    std::string answer;
    std::vector<std::string> args;
    std::string out;
    std::string err;  // empty: success
  } cases[] = {
      {R"({"restored":1,"skipped":0})", {"p1", "C/a.txt", "-to", "D:\\Ziel"}, "Zurückgeholt: 1 Datei nach D:\\Ziel.\n", ""},
      {R"({"restored":1234,"skipped":2})", {"-original", "p1", "C/a", "C/b", "-conflict", "skip", "-permissions"},
       "Zurückgeholt: 1.234 Dateien nach Originalort.\n  Übersprungen: 2.\n", ""},
      {R"({"restored":0,"skipped":3})", {"p1", "C/a", "-to", "E:\\"},
       "Zurückgeholt: 0 Dateien nach E:\\.\n  Übersprungen: 3.\n", "keine Datei zurückgeholt; siehe Hinweise"},
      {R"({"restored":0,"skipped":0})", {"p1", "C/a", "-to", "E:\\"}, "Zurückgeholt: 0 Dateien nach E:\\.\n", ""},
      {R"({"restored":"viele"})", {"p1", "C/a", "-to", "E:\\"}, "",
       "die Antwort des Plugins auf das Zurückholen lässt sich nicht lesen"},
  };
  for (const auto& c : cases) {
    script("restore", {R"({"type":"result","ok":true,"data":)" + c.answer + "}"});
    CaptureOutput out;
    auto s = restoreFiles(c.args);
    // The first line break comes with the plugin call and appears even when the answer cannot be
    // read.
    EXPECT_EQ(out.Out(), "\n" + c.out) << c.answer;
    EXPECT_EQ(s ? "" : s.error().Message(), c.err) << c.answer;
  }
  auto& p = last("restore")->params;
  EXPECT_EQ(p["what"], "files");
  EXPECT_EQ(p["files"], (base::Json{"C/a"}));
  // Each case sent one request, so index 1 is the second case, the one with all its options given.
  auto& second = requests_[1].params;
  EXPECT_EQ(second["files"], (base::Json{"C/a", "C/b"}));
  EXPECT_EQ(second["original"], true);
  // With -original the destination is sent empty.
  EXPECT_EQ(second["destination"], "");
  EXPECT_EQ(second["conflict"], "skip");
  EXPECT_EQ(second["permissions"], true);
  EXPECT_EQ(requests_[0].params["conflict"], "");
  EXPECT_EQ(requests_[0].params["permissions"], false);
}

}  // namespace
}  // namespace quorvane::daily
