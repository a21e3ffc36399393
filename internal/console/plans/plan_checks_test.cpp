/*
 * Runs the plan checks against invented drives, so the results do not depend on the disks of the
 * machine. The PlanChecks fixture puts FakeDrives in place before each of its tests and restores
 * the real layer afterwards. One table holds plans that checkJob must refuse, and a longer test
 * follows accepted plans into their stored form. checkFolder and targetInFolder are also called
 * directly, for cases that are easier to state without a whole plan. The sentences of jobProblem
 * need no drives and stand outside the fixture.
 */
#include "internal/console/plans/plan_checks.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "internal/base/winpath.h"
#include "internal/console/settings/config.h"
#include "internal/console/settings/test_env.h"
#include "internal/tarvopipe/problem.h"

namespace quorvane::plans {

using settings::BackupJob;
using settings::Config;
using tarvopipe::isProblem;
using tarvopipe::problem;
using tarvopipe::problemParam;

namespace {

using settings::testing::TempHome;

// Drives as a test lays them out: C: and D: are NTFS, E: a FAT32 stick, N: a
// network drive; only the folders listed exist.
class FakeDrives : public DriveLayer {
 public:
  // "D:\" is listed so that a plan saving the whole drive passes checkFolder and gets as far as
  // targetInFolder.
  std::set<std::string> folders = {"C:\\Daten", "C:\\Users\\Mirel\\Documents", "D:\\Fotos", "E:\\Bilder",
                                   "D:\\Sicherung", "D:\\"};
  // An exact comparison is enough here and in the map below, since checkFolder passes the root in
  // capitals.
  bool remote(const std::string& root) override { return root == "N:\\"; }
  base::Result<std::string> fileSystem(const std::string& root) override {
    // Q: is left out on purpose: the error for it becomes folder_missing for a new folder. N:
    // needs no entry, because remote() already refuses it.
    static const std::map<std::string, std::string> fs = {{"C:\\", "NTFS"}, {"D:\\", "NTFS"}, {"E:\\", "FAT32"}};
    auto it = fs.find(root);
    if (it == fs.end()) return base::Failf("no such drive");
    return it->second;
  }
  base::Result<bool> exists(const std::string& folder) override {
    // Plays a look-up that gives no answer, which is different from the answer false.
    if (folder.starts_with("C:\\Geheim")) return base::Failf("access denied");
    for (const auto& f : folders)
      if (base::winpath::Equal(f, folder)) return true;
    // Generated folders of the many-folder cases.
    return folder.starts_with("C:\\Daten\\");
  }
};

// Gives each test a configuration with a local target on D: and the invented drives, plus a helper
// that builds a valid folder plan to vary.
class PlanChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    useDrives(std::make_unique<FakeDrives>());
    // The forward slash is deliberate: targetInFolder has to bring it into the form of the folders
    // before comparing.
    c.target = base::OrderedJson{{"type", "local"}, {"path", "D:/Sicherung"}};
    c.sources = std::vector<std::string>{"system"};
    c.keepPoints = 14;
  }
  // The layer belongs to the whole process, so a test run later would still see the invented
  // drives without this.
  void TearDown() override { useDrives(nullptr); }
  static BackupJob folders(std::vector<std::string> f, std::string name = "") {
    BackupJob j;
    // Tests that put such a plan into c.jobs give it another id. With the same id checkJob would
    // take the two for one plan and skip the name comparison.
    j.id = "f0123456789";
    j.kind = "files";
    j.name = std::move(name);
    j.folders = std::move(f);
    return j;
  }
  TempHome home;
  Config c;
};

// "" stands for no problem, so a failed expectation prints the code that came instead.
std::string codeOf(const std::optional<base::Error>& p) { return p ? p->Code() : ""; }

TEST_F(PlanChecks, RefusalsGiveTheirCodeAndParams) {
  c.jobs = {folders({"C:\\Daten"}, "Daten")};
  // Differs from the id of the plans under test, so "DATEN" meets this plan's "Daten" as a foreign
  // name.
  c.jobs[0].id = "faaaaaaaaaa";
  struct Case {
    const char* what;
    BackupJob j;
    const char* code;
    std::vector<std::pair<std::string, std::string>> params;
  };
  // Takes a valid plan by value, changes it and returns it, so a case shows just what sets it
  // apart.
  auto with = [](BackupJob j, auto change) {
    change(j);
    return j;
  };
  std::vector<std::string> many;
  // 101 different folders, one above the limit. FakeDrives reports them all as existing, so the
  // count is what refuses the plan.
  for (int i = 0; i < 101; i++) many.push_back("C:\\Daten\\" + std::to_string(i));
  // Where a case is not about folders, its folder is valid or is not reached, so the refusal comes
  // from the field named. "kompletter rechner" collides although c.jobs holds only "Daten":
  // settings::plans also yields the whole-computer plan for this configuration.
  std::vector<Case> cases = {
      {"unknown kind", with(folders({"C:\\Daten"}), [](auto& j) { j.kind = "disk"; }), "bad_request", {}},
      {"id image with kind files", with(folders({"C:\\Daten"}), [](auto& j) { j.id = "image"; }), "bad_request", {}},
      {"kind image with another id", with(folders({}), [](auto& j) { j.kind = "image"; }), "bad_request", {}},
      {"id of three characters", with(folders({"C:\\Daten"}), [](auto& j) { j.id = "f12"; }), "bad_request", {}},
      {"id with a capital", with(folders({"C:\\Daten"}), [](auto& j) { j.id = "fABCD"; }), "bad_request", {}},
      {"id naming a path", with(folders({"C:\\Daten"}), [](auto& j) { j.id = "../../x"; }), "bad_request", {}},
      {"name of 65 characters", folders({"C:\\Daten"}, std::string(65, 'x')), "job_name", {}},
      {"name with a control character", folders({"C:\\Daten"}, "a\tb"), "job_name", {}},
      {"name with C1 control", folders({"C:\\Daten"}, "a\xC2\x85"), "job_name", {}},
      {"name of another plan", folders({"C:\\Daten"}, "DATEN"), "job_name_used", {{"name", "DATEN"}}},
      {"default title of the whole computer", folders({"C:\\Daten"}, "kompletter rechner"), "job_name_used",
       {{"name", "kompletter rechner"}}},
      {"exclusion not on a drive", with(folders({"C:\\Daten"}), [](auto& j) { j.exclude = {"*.tmp"}; }),
       "exclude_invalid", {{"pattern", "*.tmp"}}},
      {"exclusion of a whole drive", with(folders({"C:\\Daten"}), [](auto& j) { j.exclude = {"D:\\*"}; }),
       "exclude_whole_drive", {{"pattern", "D:\\*"}}},
      {"keep days out of range", with(folders({"C:\\Daten"}), [](auto& j) { j.keepDays = 1001; }), "keep_range",
       {{"max", "1000"}}},
      {"stale days out of range", with(folders({"C:\\Daten"}), [](auto& j) { j.staleDays = -1; }), "stale_range",
       {{"max", "365"}}},
      {"keep points below 0", with(folders({"C:\\Daten"}), [](auto& j) { j.keepPoints = -1; }), "keep_range",
       {{"max", "1000"}}},
      {"keep points above 1000", with(folders({"C:\\Daten"}), [](auto& j) { j.keepPoints = 1001; }), "keep_range",
       {{"max", "1000"}}},
      {"a schedule that cannot run",
       with(folders({"C:\\Daten"}),
            [](auto& j) { j.schedule = base::OrderedJson{{"kind", "interval"}, {"minutes", 5}}; }),
       "internal", {{"detail", "-every: 15 bis 1440 Minuten"}}},
      {"a schedule with a bad time",
       with(folders({"C:\\Daten"}), [](auto& j) { j.schedule = base::OrderedJson{{"kind", "daily"}, {"time", "25:00"}}; }),
       "internal", {{"detail", "Uhrzeit als HH:MM, z. B. 02:00"}}},
      {"drive without separator", folders({"C:Daten"}), "folder_path", {{"folder", "C:Daten"}}},
      {"UNC path", folders({"\\\\nas\\share\\x"}), "folder_path", {{"folder", "\\\\nas\\share\\x"}}},
      {"network drive", folders({"N:\\Daten"}), "folder_network", {{"folder", "N:\\Daten"}}},
      {"FAT32 stick", folders({"E:\\Bilder"}), "folder_fs", {{"folder", "E:\\Bilder"}, {"fs", "FAT32"}}},
      {"missing folder", folders({"C:\\Fehlt"}), "folder_missing", {{"folder", "C:\\Fehlt"}}},
      {"no such drive", folders({"Q:\\Daten"}), "folder_missing", {{"folder", "Q:\\Daten"}}},
      {"nothing to save", folders({" ", ""}), "job_empty", {}},
      {"101 folders", folders(many), "folders_too_many", {{"max", "100"}}},
      {"the target inside a folder", folders({"d:\\"}), "target_in_folder", {{"folder", "d:\\"}}},
  };
  for (auto& k : cases) {
    BackupJob j = k.j;
    auto p = checkJob(j, c);
    // ASSERT rather than EXPECT, because the lines below dereference p.
    ASSERT_TRUE(p) << k.what;
    EXPECT_TRUE(isProblem(*p)) << k.what;
    EXPECT_EQ(p->Code(), k.code) << k.what;
    // Only the parameters listed are compared; an empty list leaves them untested.
    for (const auto& [key, value] : k.params) EXPECT_EQ(problemParam(*p, key), value) << k.what << " " << key;
  }
}

TEST_F(PlanChecks, AcceptedPlansTakeTheirStoredForm) {
  c.jobs = {folders({"C:\\Daten"}, "Daten")};
  c.jobs[0].id = "faaaaaaaaaa";

  // Names: 64 characters pass, blanks only become the default title.
  BackupJob j = folders({"C:\\Daten\\", "c:\\daten", " ", "C:\\Users\\Mirel\\.\\Documents\\..\\Documents"},
                        std::string(64, 'x'));
  EXPECT_EQ(codeOf(checkJob(j, c)), "");
  // The closing separator goes, "c:\daten" falls to the first entry, the blank is skipped, and the
  // "." and ".." parts are resolved.
  EXPECT_EQ(j.folders, (std::vector<std::string>{"C:\\Daten", "C:\\Users\\Mirel\\Documents"}));

  j = folders({"D:\\Fotos"}, "   ");
  j.sources = {"system"};
  j.exclude = {" C:\\x\\*.tmp ", "c:\\X\\*.TMP", ""};
  EXPECT_EQ(codeOf(checkJob(j, c)), "");
  // The default title serves the comparison only; the stored name stays empty.
  EXPECT_EQ(j.name, "");
  // A folder plan loses sources that were handed in with it.
  EXPECT_TRUE(j.sources.empty());
  // The first pattern is trimmed, the second differs from it in case only, and the third is empty,
  // so one remains in the first spelling.
  EXPECT_EQ(j.exclude, std::vector<std::string>{"C:\\x\\*.tmp"});

  // The plan keeps its own title; a plan may be saved under it again.
  j = c.jobs[0];
  // j carries the id of the stored plan, so the comparison of names passes over that plan.
  j.name = "daten";
  EXPECT_EQ(codeOf(checkJob(j, c)), "");

  // Keep points at the edges.
  for (int64_t keep : {0, 1000}) {
    // Built anew on each pass, since checkJob writes into the plan it is given.
    j = folders({"D:\\Fotos"});
    j.keepPoints = keep;
    EXPECT_EQ(codeOf(checkJob(j, c)), "") << keep;
  }

  // Outlook alone is something to save.
  j = folders({});
  j.outlook = true;
  EXPECT_EQ(codeOf(checkJob(j, c)), "");

  // 100 folders pass; 101 entries of which two differ in case only are 100.
  std::vector<std::string> many;
  for (int i = 0; i < 100; i++) many.push_back("C:\\Daten\\d" + std::to_string(i));
  // Dropped as a repeat of "C:\Daten\d7" before the look-up. FakeDrives would not find this
  // spelling, as its prefix test minds the case, so the test also holds the order of the two
  // steps.
  many.push_back("C:\\DATEN\\D7");
  j = folders(many);
  EXPECT_EQ(codeOf(checkJob(j, c)), "");
  EXPECT_EQ(j.folders.size(), 100u);

  // The whole-computer plan: sources cleaned, "system" when none.
  BackupJob img;
  img.id = "image";
  img.kind = "image";
  // A single entry with commas and a blank part, to show that entries are split and not just
  // trimmed.
  img.sources = {"C:, ,disk0"};
  img.folders = {"C:\\Daten"};
  img.outlook = true;
  EXPECT_EQ(codeOf(checkJob(img, c)), "");
  EXPECT_EQ(img.sources, (std::vector<std::string>{"C:", "disk0"}));
  EXPECT_TRUE(img.folders.empty());
  EXPECT_FALSE(img.outlook);
  // Folders and outlook were already reset by the first call, so only the default for empty
  // sources is left to test.
  img.sources.clear();
  EXPECT_EQ(codeOf(checkJob(img, c)), "");
  EXPECT_EQ(img.sources, std::vector<std::string>{"system"});
}

TEST_F(PlanChecks, ASecondUnnamedFolderPlanCollidesWithTheFirst) {
  c.jobs = {folders({"C:\\Daten"})};
  c.jobs[0].id = "faaaaaaaaaa";
  BackupJob j = folders({"D:\\Fotos"});
  // The ids and folders differ; the clash comes from both plans falling back to the same default
  // title.
  auto p = checkJob(j, c);
  EXPECT_EQ(codeOf(p), "job_name_used");
  // The problem names the default title, although neither plan has a name of its own.
  EXPECT_EQ(problemParam(*p, "name"), "Wichtige Ordner");
}

TEST_F(PlanChecks, AKnownFolderMayBeMissingButNotElsewhere) {
  BackupJob old = folders({"C:\\Weg", "E:\\Bilder"});
  old.id = "faaaaaaaaaa";
  old.name = "Alt";
  c.jobs = {old};
  // Matches the stored "C:\Weg" despite the case. Together with the shared id this makes the
  // folder known, so its absence is accepted.
  BackupJob j = folders({"c:\\weg"}, "Alt");
  j.id = "faaaaaaaaaa";
  EXPECT_EQ(codeOf(checkJob(j, c)), "");
  // A drive that is gone is no reason to block a change either.
  j = folders({"Q:\\Daten"});
  EXPECT_EQ(codeOf(checkFolder("Q:\\Daten", true)), "");
  // Being known excuses a missing folder or drive, not a file system that can be read and is the
  // wrong one.
  EXPECT_EQ(codeOf(checkFolder("E:\\Bilder", true)), "folder_fs");
  EXPECT_EQ(codeOf(checkFolder("N:\\Bilder", true)), "folder_network");
  // An answer other than "missing" when looking the folder up passes.
  EXPECT_EQ(codeOf(checkFolder("C:\\Geheim", false)), "");
  // The explicit length of 6 keeps the NUL and the "b"; from the literal alone the string would
  // end at "C:\a" and test something else.
  EXPECT_EQ(codeOf(checkFolder(std::string("C:\\a\0b", 6), false)), "folder_path");
  // 3 + 998 characters make 1001, one more than checkFolder accepts.
  EXPECT_EQ(codeOf(checkFolder("C:\\" + std::string(998, 'a'), false)), "folder_path");
}

TEST_F(PlanChecks, TargetInFolder) {
  base::OrderedJson local{{"type", "local"}, {"path", "D:/Sicherung"}};
  // No type at all, which has to be treated like "local".
  base::OrderedJson untyped{{"path", "D:\\Sicherung\\"}};
  base::OrderedJson sftp{{"type", "sftp"}, {"path", "D:/Sicherung"}};
  // The first case matches only its second folder, and "D:\Sich" shares letters with the target
  // but no whole path part. The folder is expected back in the spelling of the plan.
  struct {
    std::vector<std::string> folders;
    const base::OrderedJson* target;
    const char* folder;  // "" = no problem
  } cases[] = {
      {{"C:\\Daten", "d:\\"}, &local, "d:\\"},
      {{"D:\\Sich"}, &local, ""},
      {{"D:\\Sicherung"}, &local, "D:\\Sicherung"},
      {{"d:\\SICHERUNG\\"}, &untyped, "d:\\SICHERUNG\\"},
      {{"D:\\"}, &sftp, ""},
  };
  for (const auto& k : cases) {
    auto p = targetInFolder(k.folders, *k.target);
    EXPECT_EQ(p ? problemParam(*p, "folder") : "", k.folder) << k.target->dump();
    if (p) {
      EXPECT_EQ(p->Code(), "target_in_folder");
    }
  }
}

TEST(JobProblem, TurnsPlanProblemsIntoSentences) {
  TempHome home;
  // keep_range and bad_request have no sentence, so the code itself is their message. The last
  // case carries the code job_last without being a problem record and must keep its text.
  struct {
    base::Error in;
    const char* text;
  } cases[] = {
      {problem("job_name_used", {{"name", "Fotos"}}), "einen Auftrag „Fotos“ gibt es schon"},
      {problem("folder_path", {{"folder", "C:x"}}), "C:x ist kein vollständiger Pfad wie C:\\Users\\Mirel\\Documents"},
      {problem("folder_fs", {{"folder", "E:\\B"}, {"fs", "FAT32"}}),
       "E:\\B liegt auf einem Laufwerk mit FAT32; Ordner lassen sich nur von NTFS-Laufwerken sichern"},
      {problem("folder_network", {{"folder", "N:\\B"}}),
       "N:\\B ist ein Netzlaufwerk; gesichert werden nur Laufwerke dieses Rechners"},
      {problem("folder_missing", {{"folder", "C:\\F"}}), "den Ordner C:\\F gibt es nicht"},
      {problem("job_empty"), "bitte mindestens einen Ordner oder -outlook angeben"},
      {problem("target_in_folder", {{"folder", "D:\\"}}), "die Ablage liegt in D:\\; sie würde sich selbst sichern"},
      {problem("job_last"), "der letzte Auftrag lässt sich nicht löschen"},
      {problem("job_suspicion"), "Eine Warnung ist offen: Alte Punkte bleiben erhalten."},
      {problem("keep_range", {{"max", "1000"}}), "keep_range"},
      {problem("bad_request"), "bad_request"},
      {base::Error::Coded("job_last", "not a problem record", false), "not a problem record"},
  };
  for (const auto& k : cases) EXPECT_EQ(jobProblem(k.in).Message(), k.text);
  // The English texts come from the catalog.
  ASSERT_TRUE(lang::Set("en"));
  // Only asks that the text differs from the German one, so the catalog's wording can change
  // freely.
  EXPECT_NE(jobProblem(problem("job_last")).Message(), "der letzte Auftrag lässt sich nicht löschen");
}

}  // namespace
}  // namespace quorvane::plans
