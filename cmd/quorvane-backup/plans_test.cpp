#include "cmd/quorvane-backup/plans.h"

#include <gtest/gtest.h>

#include "cmd/quorvane-backup/config.h"
#include "cmd/quorvane-backup/test_env.h"

namespace quorvane::backupcli {
namespace {

using testing::TempHome;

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
  EXPECT_EQ(list[1].kind, "files");
  EXPECT_EQ(title(list[1]), "Wichtige Ordner");

  c.noImage = true;
  list = plans(c);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "f1");
}

TEST(Plans, LookupByIdOrTitle) {
  TempHome home;
  Config c;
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
    EXPECT_EQ(p ? p->id : "", k.want) << k.ask;
  }
  c.noImage = true;
  c.jobs.clear();
  EXPECT_FALSE(plan(c, ""));
}

TEST(EqualFold, SimpleCaseFolding) {
  EXPECT_TRUE(equalFold("Straße", "STRAßE"));
  EXPECT_FALSE(equalFold("Straße", "STRASSE"));  // full folding is not simple folding
  EXPECT_TRUE(equalFold("ΣΊΣΥΦΟΣ", "σίσυφος"));   // final sigma folds to sigma
  EXPECT_TRUE(equalFold("ŁÓDŹ", "łódź"));
  EXPECT_TRUE(equalFold("\xE2\x84\xAA", "k"));   // Kelvin sign
  EXPECT_FALSE(equalFold("a", "ab"));
  EXPECT_FALSE(equalFold("\xC3", "\xC4"));       // broken bytes only equal themselves
  EXPECT_TRUE(equalFold("\xC3", "\xC3"));
}

}  // namespace
}  // namespace quorvane::backupcli
