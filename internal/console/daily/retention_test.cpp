/*
 * Checks which points the keep rules give up, and what `prune` asks of the plugin once they have
 * been chosen. The Retention tests call toKeep and tooOld directly on hand-made lists in which
 * each id tells day and hour. The Pruning tests run pruneNow on the test computer and compare its
 * output, its error and the requests recorded in requests_. They also pin the order list, delete,
 * prune, and that a warning or a held lock stops the command before its first request.
 */
#include "internal/console/daily/retention.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/console/daily/daily_test_env.h"
#include "internal/console/engineclient/lock.h"
#include "internal/console/keys/keys.h"

namespace quorvane::daily {

using engineclient::backupLock;
using keys::targetOfConfig;
using settings::Config;
using settings::writeFileAtomic;

namespace {

using daily::testing::CaptureOutput;
using ::testing::HasSubstr;

// A point made at a local time of Europe/Berlin in December 2026 (+01:00).
PointItem at(std::string id, int day, int hour, int minute = 0, std::string job = "") {
  PointItem p;
  p.id = std::move(id);
  auto t = base::ParseTimeOrZero(fmt::format("2026-12-{:02d}T{:02d}:{:02d}:00+01:00", day, hour, minute));
  p.createdAt = **t;
  if (!job.empty()) {
    p.content = "files";
    p.job = settings::testing::folderPlan(std::move(job));
  }
  return p;
}

std::vector<std::string> names(const std::vector<PointItem>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.id);
  return out;
}

TEST(Retention, RulesKeepWhatTheTableSays) {
  settings::testing::TempHome home;
  home.env.Put("TZ", "Europe/Berlin");
  using V = std::vector<std::string>;
  // Newest first, as the list gives them. 28 December 2026 is a Monday.
  std::vector<PointItem> week = {at("mo10", 28, 10), at("mo08", 28, 8),  at("so20", 27, 20), at("so09", 27, 9),
                                 at("sa12", 26, 12), at("mi12", 23, 12), at("nov", 1, 12)};
  // 1 December 12:00 less 30 days is 1 November 12:00, a Sunday, so this point has a month and a
  // week of its own.
  week.back().createdAt -= std::chrono::hours(24 * 30);  // 1 November
  // A day, week or month rule also keeps everything within 24 hours of the newest point: from mo10
  // that covers mo08 and so20 (14 hours), but not so09 (25 hours). A count alone has no such
  // window. Only periods that hold a point are counted, so "keep weeks 3" passes over the empty
  // weeks and reaches nov.
  struct {
    const char* name;
    KeepRules rules;
    V chosen;  // what the rules give up, in list order
  } cases[] = {
      {"no rule keeps all", {0, 0, 0, 0}, {}},
      {"negative rules keep all", {-1, -3, 0, 0}, {}},
      {"keep points 3", {3, 0, 0, 0}, {"so09", "sa12", "mi12", "nov"}},
      {"keep days 2", {0, 2, 0, 0}, {"so09", "sa12", "mi12", "nov"}},
      {"keep days 3", {0, 3, 0, 0}, {"so09", "mi12", "nov"}},
      {"keep weeks 1", {0, 0, 1, 0}, {"so09", "sa12", "mi12", "nov"}},
      {"keep weeks 2", {0, 0, 2, 0}, {"so09", "sa12", "mi12", "nov"}},
      {"keep weeks 3", {0, 0, 3, 0}, {"so09", "sa12", "mi12"}},
      {"keep months 1", {0, 0, 0, 1}, {"so09", "sa12", "mi12", "nov"}},
      {"keep months 2", {0, 0, 0, 2}, {"so09", "sa12", "mi12"}},
      {"points and days together", {1, 1, 0, 0}, {"so09", "sa12", "mi12", "nov"}},
      {"points beyond the 24 hours", {4, 1, 0, 0}, {"sa12", "mi12", "nov"}},
      {"more periods than there are", {0, 50, 0, 0}, {"so09"}},
  };
  for (const auto& c : cases) {
    auto keep = toKeep(week, c.rules);
    V chosen;
    for (const auto& p : week) {
      if (!keep.count(p.id)) chosen.push_back(p.id);
    }
    EXPECT_EQ(chosen, c.chosen) << c.name;
  }

  // Equal times keep the list's order; an unsorted list is sorted first.
  std::vector<PointItem> same = {at("b", 28, 10), at("a", 28, 10), at("old", 20, 10), at("c", 28, 11)};
  // Sorted, the list is c (11:00), b, a (both 10:00), old. Two points are kept, and b wins over a
  // because it stood first.
  EXPECT_EQ(toKeep(same, {2, 0, 0, 0}), (std::set<std::string>{"c", "b"}));
}

// The image plan keeps one point (i3) and the folder plan two (f3, f2), each counting its own
// points only. The gone points name a plan the configuration lacks, so they stay however many
// there are.
TEST(Retention, EachPlanJudgesItsOwnPointsAndStraysStay) {
  settings::testing::TempHome home;
  home.env.Put("TZ", "Europe/Berlin");
  Config c;
  c.keepPoints = 1;
  c.jobs = {settings::testing::folderPlan("f0000000001")};
  c.jobs[0].keepPoints = 2;
  std::vector<PointItem> list = {at("i3", 28, 12),
                                 at("f3", 28, 11, 0, "f0000000001"),
                                 at("i2", 28, 10),
                                 at("f2", 28, 9, 0, "f0000000001"),
                                 at("gone2", 28, 8, 0, "f0000000999"),
                                 at("f1", 28, 7, 0, "f0000000001"),
                                 at("i1", 28, 6),
                                 at("gone1", 28, 5, 0, "f0000000999")};
  PointItem stray = at("stray", 1, 1);
  stray.content = "files";  // a folder point without its plan record
  list.push_back(stray);
  EXPECT_EQ(names(tooOld(list, c)), (std::vector<std::string>{"i2", "i1", "f1"}));
  // Without the image plan, the i points belong to no configured plan and are kept as well.
  c.noImage = true;
  EXPECT_EQ(names(tooOld(list, c)), (std::vector<std::string>{"f1"}));
}

class Pruning : public daily::testing::DailyComputer {};

TEST_F(Pruning, PruneDeletesWhatTheRulesGiveUpAndPrunesTheRepository) {
  configure([](Config& c) { c.keepPoints = 1; });
  point("p1");
  point("p2");
  point("p3");
  CaptureOutput out;
  ASSERT_TRUE(pruneNow({})) << out.Out() << out.Err();
  EXPECT_EQ(out.Out(), "Aufgeräumt: 2 alte Punkte gelöscht.\n");
  // Both points go in a single delete request, and the prune follows it.
  EXPECT_EQ(ops(), (std::vector<std::string>{"list", "delete", "prune"}));
  auto left = listPoints(kKey, *targetOfConfig(config()));
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);

  // Nothing more to delete: no request beyond the list, no output.
  requests_.clear();
  out.Clear();
  ASSERT_TRUE(pruneNow({}));
  EXPECT_EQ(out.Out(), "");
  EXPECT_EQ(ops(), (std::vector<std::string>{"list"}));
}

TEST_F(Pruning, AnOpenWarningOrARunningBackupHoldsEverythingBack) {
  configure([](Config& c) { c.keepPoints = 1; });
  point("p1");
  point("p2");
  ASSERT_TRUE(writeFileAtomic(home_.dir + "/suspicion.json",
                              R"({"at":"2026-12-27T04:00:00+01:00","point":"p2","reasons":[)"
                              R"({"code":"size","text":"3.0-mal so groß wie üblich"},)"
                              R"({"code":"known_ext","text":"25 Dateien mit Endungen bekannter Ransomware"}]})"));
  auto s = pruneNow({});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "die Sicherung p2 zeigt Zeichen von Ransomware (3.0-mal so groß wie üblich; 25 Dateien mit Endungen "
            "bekannter Ransomware); bis zur Bestätigung mit explain wird nichts gelöscht");
  // Not even the list was requested, so the warning is examined before the plugin is needed.
  EXPECT_TRUE(requests_.empty());

  ASSERT_TRUE(base::RemoveFile(home_.dir + "/suspicion.json"));
  // The result must be good and the pointer set before the lock counts as held. It stays held
  // until the test ends, so pruneNow meets a taken lock, and with the warning file gone the lock
  // is the only cause left.
  auto held = backupLock();
  ASSERT_TRUE(held && *held);
  auto busy = pruneNow({});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(), "eine Sicherung dieses Rechners läuft bereits");
  EXPECT_TRUE(busy.error().Is(ErrBackupRunning.Sentinel()));
  EXPECT_TRUE(requests_.empty());
}

// The plugin's error code reaches the caller unchanged. No count is printed for a deletion that
// failed, and no prune follows.
TEST_F(Pruning, ARefusedDeletionIsTheError) {
  configure([](Config& c) { c.keepPoints = 1; });
  point("p1");
  point("p2");
  script("delete", {R"({"type":"result","ok":false,"error":{"code":"unsupported","message":"at this target the )"
                    R"(backup server deletes","retryable":false}})"});
  CaptureOutput out;
  auto s = pruneNow({});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Code(), "unsupported");
  EXPECT_EQ(out.Out(), "");
  EXPECT_EQ(ops(), (std::vector<std::string>{"list", "delete"}));
}

}  // namespace
}  // namespace quorvane::daily
