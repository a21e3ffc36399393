/*
 * Builds configurations in memory and checks what the plan functions make of them: the list, the
 * lookup, the staleness limit, the file names, the labels and the ids. Tests that compare German
 * titles or file paths first create a TempHome, which sets the language and the data folder.
 * Functions that take a Config see each change at once. jobLabel and planOfArgs take none, so
 * their test saves the configuration after each change.
 */
#include "internal/console/settings/plans.h"

#include <gtest/gtest.h>

#include <optional>
#include <tuple>

#include "internal/console/settings/config.h"
#include "internal/console/settings/test_env.h"

namespace quorvane::settings {

namespace {

using settings::testing::TempHome;

// The kind can be overridden so that a test can store a folder plan under a kind it should not
// have.
BackupJob folderPlan(std::string id, std::string name, std::string kind = "files") {
  BackupJob j;
  j.id = std::move(id);
  j.name = std::move(name);
  j.kind = std::move(kind);
  return j;
}

TEST(Plans, TheWholeComputerPlanComesFromTheTopLevelFields) {
  TempHome home;
  Config c;
  c.sources = std::vector<std::string>{"system"};
  c.exclude = {"*.iso"};
  c.keepPoints = 14;
  c.keepDays = 1;
  c.keepWeeks = 2;
  c.keepMonths = 3;
  c.staleDays = 4;
  c.imageName = "Alles";
  c.schedule = base::OrderedJson{{"kind", "daily"}};
  c.jobs = {folderPlan("f1", "", "image")};  // a folder plan stored with the wrong kind
  auto list = plans(c);
  ASSERT_EQ(list.size(), 2u);
  const auto& img = list[0];
  EXPECT_EQ(img.id, "image");
  EXPECT_EQ(img.kind, "image");
  EXPECT_EQ(img.name, "Alles");
  EXPECT_EQ(img.sources, c.sources.value());
  EXPECT_EQ(img.exclude, c.exclude);
  EXPECT_EQ(std::tuple(img.keepPoints, img.keepDays, img.keepWeeks, img.keepMonths, img.staleDays),
            std::tuple(14, 1, 2, 3, 4));
  EXPECT_EQ(img.schedule, c.schedule);
  EXPECT_TRUE(img.folders.empty());
  // The stored "image" was replaced while the list was built, so a wrong kind in the configuration
  // cannot make a folder plan pass for the whole-computer plan.
  EXPECT_EQ(list[1].kind, "files");
  EXPECT_EQ(title(list[1]), "Wichtige Ordner");

  // The other top-level fields stay filled in; the flag alone takes the plan off the list, and the
  // folder plan moves to the front.
  c.noImage = true;
  list = plans(c);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "f1");
}

TEST(Plans, LookupByIdOrTitle) {
  TempHome home;
  Config c;
  // The third id equals the first title in small letters, so one text can match two plans; the
  // cases expect the one earlier in the list.
  c.jobs = {folderPlan("f1", "Fotos"), folderPlan("f2", "ÄRGER"), folderPlan("fotos", "Andere")};
  struct {
    const char* ask;
    const char* want;  // "" = not found
  } cases[] = {
      {"", "image"},                    // the first plan
      {"image", "image"},
      {"kompletter rechner", "image"},  // the default title in small letters
      {"f2", "f2"},
      {"FOTOS", "f1"},                  // f1 by title comes before the plan with id "fotos"
      {"fotos", "f1"},
      {"ärger", "f2"},                  // letters beyond ASCII fold too
      {"andere", "fotos"},
      {"nichts", ""},
  };
  for (auto& k : cases) {
    auto p = plan(c, k.ask);
    // No plan here has an empty id, so "" can stand for "not found" and both outcomes go through
    // one comparison.
    EXPECT_EQ(p ? p->id : "", k.want) << k.ask;
  }
  // With no plan left, even the empty id has no first plan to fall back on.
  c.noImage = true;
  c.jobs.clear();
  EXPECT_FALSE(plan(c, ""));
}

// Days and maximum age are written only when given, so a bare kind yields a schedule without those
// keys, not one with an empty list or a zero.
base::OrderedJson scheduleJson(std::string kind, std::vector<int64_t> days = {}, int64_t maxAge = 0) {
  base::OrderedJson s{{"kind", kind}};
  if (!days.empty()) s["days"] = days;
  if (maxAge) s["maxAgeHours"] = maxAge;
  return s;
}

// For weekly schedules the expected limit is the widest gap between two scheduled days, across the
// week's end too, plus two days. One day a week gives 7 + 2 = 9 days; Monday, Wednesday and Friday
// have gaps of 2, 2 and 3, so 3 + 2 = 5; Monday and Friday have 4 and 3, so 4 + 2 = 6. That row's
// days 5, 1, 3 are unsorted on purpose: stored order must not matter. Cases without a usable rule
// expect 72 hours.
TEST(Plans, StaleAfterFollowsTheFirstRuleThatApplies) {
  struct Case {
    const char* what;
    int64_t staleDays;
    std::optional<base::OrderedJson> schedule;
    int64_t hours;
  } cases[] = {
      {"stale days win over a schedule", 2, scheduleJson("weekly", {1}), 48},
      {"no schedule", 0, std::nullopt, 72},
      {"maximum age", 0, scheduleJson("daily", {}, 30), 30},
      {"events", 0, scheduleJson("events"), 72},
      {"one day a week", 0, scheduleJson("weekly", {3}), 9 * 24},
      {"Monday, Wednesday, Friday", 0, scheduleJson("weekly", {5, 1, 3}), 5 * 24},
      {"Monday and Friday", 0, scheduleJson("weekly", {1, 5}), 6 * 24},
      {"weekly without days", 0, scheduleJson("weekly"), 72},
      {"daily", 0, scheduleJson("daily"), 72},
      {"interval", 0, scheduleJson("interval"), 72},
      {"a schedule that does not read", 0, base::OrderedJson{{"kind", 5}}, 72},
  };
  for (const auto& k : cases) {
    BackupJob j = folderPlan("f1", "");
    j.staleDays = k.staleDays;
    j.schedule = k.schedule;
    EXPECT_EQ(staleAfter(j).count(), k.hours) << k.what;
  }
}

TEST(Plans, PerPlanFileNames) {
  TempHome home;
  EXPECT_EQ(jobFile("last", ""), "last.json");
  EXPECT_EQ(jobFile("state", "image"), "state.json");
  EXPECT_EQ(jobFile("signs", "f0123456789"), "signs-f0123456789.json");
  EXPECT_EQ(signsFile("f0123456789"), home.dir + "/signs-f0123456789.json");
  // The state file follows the public folder once it exists.
  EXPECT_EQ(whenStateFile("f0123456789"), home.dir + "/state-f0123456789.json");
  // Created only now, so that the expectation above runs without the folder; the location is
  // chosen at each call and not remembered.
  ASSERT_TRUE(base::MkdirAll(home.dir + "/public"));
  EXPECT_EQ(whenStateFile("image"), home.dir + "/public/state.json");
}

TEST(Plans, JobStateFilesListsOnlyFolderPlansFiles) {
  TempHome home;
  ASSERT_TRUE(base::MkdirAll(home.dir + "/public"));
  // Written out of order and mixed with near misses: names without a dash belong to the
  // whole-computer plan or to none, and ".tmp" has the wrong ending. "last-.json" does count,
  // although its id part is empty.
  for (std::string name : {"/signs-f2.json", "/last-f1.json", "/signs.json", "/last-.json", "/lastf1.json",
                           "/public/state-f1.json", "/public/last.json", "/public/last-f1.json",
                           "/public/last-f1.json.tmp"})
    ASSERT_TRUE(base::WriteFileAtomic(home.dir + name, "{}"));
  // The name fits the pattern, but a directory must not be listed.
  ASSERT_TRUE(base::MkdirAll(home.dir + "/public/signs-dir.json"));
  std::vector<std::string> want = {home.dir + "/last-.json", home.dir + "/last-f1.json", home.dir + "/signs-f2.json",
                                   home.dir + "/public/last-f1.json", home.dir + "/public/state-f1.json"};
  auto got = jobStateFiles();
  EXPECT_EQ(got, want);
}

TEST(Plans, NamedLabelAndPlanOfArgs) {
  TempHome home;
  Config c;
  c.target = base::OrderedJson{{"type", "local"}, {"path", "/x"}};
  c.noImage = true;
  ASSERT_TRUE(saveConfig(c));
  // No plan at all.
  EXPECT_EQ(planOfArgs({"backup"}), "image");
  EXPECT_EQ(jobLabel("image"), "");

  c.noImage = false;
  ASSERT_TRUE(saveConfig(c));
  // Copied out of the temporary list, so img stays usable after c.jobs changes below.
  BackupJob img = plans(c).front();
  EXPECT_EQ(named(c, img, "gescheitert"), "gescheitert");
  EXPECT_EQ(jobLabel("image"), "");
  // A trailing -job without a value falls back to the whole-computer plan instead of reading past
  // the end.
  EXPECT_EQ(planOfArgs({"backup", "-job"}), "image");

  c.jobs = {folderPlan("f1", "Fotos")};
  ASSERT_TRUE(saveConfig(c));
  EXPECT_EQ(named(c, img, "gescheitert"), "Kompletter Rechner: gescheitert");
  // An empty text stays empty; a title followed by nothing would look like a message.
  EXPECT_EQ(named(c, img, ""), "");
  EXPECT_EQ(jobLabel("f1"), "Fotos");
  EXPECT_EQ(jobLabel("nichts"), "");
  // The first -job decides; a later one is ignored.
  EXPECT_EQ(planOfArgs({"backup", "-job", "f1", "-job", "f2"}), "f1");
  EXPECT_EQ(planOfArgs({"backup", "-verify-after", "-job"}), "image");
}

TEST(Plans, NewIdsAreFreshAndValid) {
  std::string a = newJobID(), b = newJobID();
  EXPECT_NE(a, b);
  for (const auto& id : {a, b}) {
    ASSERT_EQ(id.size(), 11u);
    EXPECT_EQ(id[0], 'f');
    // The search starts at 1 because the leading "f" was checked above; capital digits would fail
    // here.
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 1), std::string::npos) << id;
    EXPECT_TRUE(validJobID(id));
  }
  // The lengths 3 and 33 lie just outside the limits. The last entry is four bytes long, so it
  // passes the length rule and fails only because two bytes are not ASCII.
  for (const std::string& bad : std::vector<std::string>{"abc", "Abcd", std::string(33, 'a'), "ab-cd", "ab/cd", "", "ab\xC3\xA4"})
    EXPECT_FALSE(validJobID(bad)) << bad;
  EXPECT_TRUE(validJobID(std::string(32, 'z')));
  EXPECT_TRUE(validJobID("a0b1"));
}

TEST(EqualFold, SimpleCaseFolding) {
  EXPECT_TRUE(equalFold("Straße", "STRAßE"));
  EXPECT_FALSE(equalFold("Straße", "STRASSE"));  // full folding is not simple folding
  EXPECT_TRUE(equalFold("ΣΊΣΥΦΟΣ", "σίσυφος"));   // final sigma folds to sigma
  EXPECT_TRUE(equalFold("ŁÓDŹ", "łódź"));
  EXPECT_TRUE(equalFold("\xE2\x84\xAA", "k"));   // Kelvin sign
  EXPECT_FALSE(equalFold("a", "ab"));
  // Decoding both to the same replacement character would make them wrongly equal.
  EXPECT_FALSE(equalFold("\xC3", "\xC4"));       // broken bytes only equal themselves
  EXPECT_TRUE(equalFold("\xC3", "\xC3"));
}

}  // namespace
}  // namespace quorvane::settings
