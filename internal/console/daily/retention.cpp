/*
 * Decides which restore points have outlived their plan's keep rules and removes them from the
 * repository. The command takes the backup lock, opens the session, stops if a suspicion is
 * recorded, and then lists the points. Each plan's points are weighed on their own, and what no
 * rule keeps goes to the engine as one delete, followed by a prune.
 */
#include "internal/console/daily/retention.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>

#include "internal/console/engineclient/lock.h"
#include "internal/console/engineclient/repo_ops.h"
#include "internal/console/keys/keys.h"
#include "internal/console/shell/localtime.h"
#include "internal/console/tasks/warnings.h"
#include "internal/lang/lang.h"

namespace quorvane::daily {

using engineclient::backupLock;
using engineclient::NamedMutex;
using engineclient::repoParams;
using engineclient::runOp;
using keys::session;
using keys::SessionData;
using settings::Config;
using settings::plans;
using shell::IsoWeek;
using shell::isoWeekOf;
using tasks::loadSuspicion;
using tasks::reasonsText;

namespace {
// The newest point of each of the first `count` periods met, newest first.
void keepPeriods(const std::vector<const PointItem*>& sorted, int64_t count,
                 const std::function<int64_t(const base::LocalParts&)>& period, std::set<std::string>& keep) {
  if (count <= 0) return;
  int64_t seen = 0;
  std::optional<int64_t> last;
  // Relies on the newest-first order: points of one period are neighbours, so comparing with the
  // last key is enough. Periods without points do not count. With count 2 and points on the 10th
  // (18:00 and 09:00), 8th and 7th, the 18:00 point and the 8th stay, and the 7th ends the loop as
  // third period.
  for (const PointItem* p : sorted) {
    int64_t key = period(base::ToLocal(p->createdAt));
    if (last && *last == key) continue;
    if (++seen > count) break;
    last = key;
    keep.insert(p->id);
  }
}
}  // namespace

std::set<std::string> toKeep(const std::vector<PointItem>& points, const KeepRules& r) {
  std::set<std::string> keep;
  // Without any positive rule everything is kept, so a plan with no limits never loses a point.
  if (r.points <= 0 && r.days <= 0 && r.weeks <= 0 && r.months <= 0) {
    for (const auto& p : points) keep.insert(p.id);
    return keep;
  }
  std::vector<const PointItem*> sorted;
  for (const auto& p : points) sorted.push_back(&p);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const PointItem* a, const PointItem* b) { return a->createdAt > b->createdAt; });
  if (sorted.empty()) return keep;
  for (int64_t i = 0; i < r.points && i < static_cast<int64_t>(sorted.size()); i++) keep.insert(sorted[i]->id);
  // Each count is raised to at least 0 before adding, or days -1 and weeks 1 would cancel out and
  // skip this step.
  if (std::max<int64_t>(r.days, 0) + std::max<int64_t>(r.weeks, 0) + std::max<int64_t>(r.months, 0) > 0) {
    auto newest = sorted.front()->createdAt;
    for (const PointItem* p : sorted) {
      // The 24 hours run back from the newest point, not from the current time, so a long pause in
      // backups does not shrink this set. A point exactly 24 hours older is not covered.
      if (newest - p->createdAt < std::chrono::hours(24)) keep.insert(p->id);
    }
  }
  keepPeriods(sorted, r.days, [](const base::LocalParts& l) { return (int64_t{l.year} * 100 + l.month) * 100 + l.day; },
              keep);
  keepPeriods(sorted, r.weeks,
              [](const base::LocalParts& l) {
                // The week brings its own year: 30 December 2024 lies in week 1 of 2025 and gives
                // 202501, the same key as 2 January 2025.
                IsoWeek w = isoWeekOf(l.year, l.month, l.day);
                return int64_t{w.year} * 100 + w.week;
              },
              keep);
  keepPeriods(sorted, r.months, [](const base::LocalParts& l) { return int64_t{l.year} * 100 + l.month; }, keep);
  return keep;
}

// Points whose job matches no plan in the configuration are never returned, so they are not
// deleted.
std::vector<PointItem> tooOld(const std::vector<PointItem>& newestFirst, const Config& c) {
  std::vector<PointItem> out;
  for (const auto& plan : plans(c)) {
    std::vector<PointItem> mine;
    for (const auto& p : newestFirst) {
      if (jobID(p) == plan.id) mine.push_back(p);
    }
    auto keep = toKeep(mine, {plan.keepPoints, plan.keepDays, plan.keepWeeks, plan.keepMonths});
    for (auto& p : mine) {
      if (!keep.count(p.id)) out.push_back(std::move(p));
    }
  }
  return out;
}

base::Status deletePoints(std::string_view backupKey, const std::vector<PointItem>& points,
                          const archive::Target& target) {
  // With nothing to delete, the prune is skipped too.
  if (points.empty()) return base::Ok();
  base::OrderedJson del;
  del["target"] = target;
  del["restore_points"] = base::OrderedJson::array();
  for (const auto& p : points) del["restore_points"].push_back({{"id", p.id}});
  if (auto a = runOp("delete", del, false); a.err) return base::Fail(*a.err);
  if (points.size() == 1) {
    std::cout << lang::T("Aufgeräumt: 1 alter Punkt gelöscht.") << "\n";
  } else {
    std::cout << lang::F("Aufgeräumt: {} alte Punkte gelöscht.", points.size()) << "\n";
  }
  if (auto a = runOp("prune", repoParams(backupKey, target), false); a.err) return base::Fail(*a.err);
  return base::Ok();
}

base::Status tidy() {
  SessionData s;
  QV_TRY(session(s));
  // This check comes before any deletion and stops the tidying for all plans, not just the one the
  // suspicious point belongs to.
  if (auto w = loadSuspicion()) {
    return base::Failf(lang::F(
        "die Sicherung {} zeigt Zeichen von Ransomware ({}); bis zur Bestätigung mit explain wird nichts gelöscht",
        w->point, reasonsText(w->reasons)));
  }
  QV_ASSIGN(auto list, listPoints(s.backupKey, s.target));
  return deletePoints(s.backupKey, tooOld(list, s.cfg), s.target);
}

base::Result<std::unique_ptr<NamedMutex>> takeBackupLock() {
  QV_ASSIGN(auto lock, backupLock());
  // A null lock without an error means it is held elsewhere; it becomes an error here, so callers
  // get either a held lock or a failure.
  if (!lock) return base::Fail(ErrBackupRunning.Make());
  return lock;
}

base::Status pruneNow(const std::vector<std::string>&) {
  // tidy takes no lock itself; this variable must live until it returns.
  QV_ASSIGN(auto lock, takeBackupLock());
  return tidy();
}

}  // namespace quorvane::daily
