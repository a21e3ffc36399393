#include "internal/console/daily/plan_views.h"

#include "internal/console/daily/status.h"
#include "internal/console/due/when_state.h"
#include "internal/console/settings/config.h"
#include "internal/console/shell/localtime.h"
#include "internal/trigger/decide.h"

namespace quorvane::daily {

using due::loadWhenStateOf;
using due::readLastRun;
using due::WhenState;
using settings::BackupJob;
using settings::Config;
using settings::loadConfig;
using settings::plans;
using settings::staleAfter;
using shell::localRFC3339;

namespace {

int rank(std::string_view state) {
  if (state == "ok") return 1;
  if (state == "old") return 2;
  if (state == "never") return 3;
  if (state == "failed") return 4;
  return 0;
}

std::optional<trigger::Schedule> scheduleOfPlan(const BackupJob& p) {
  if (!p.schedule) return std::nullopt;
  auto s = trigger::scheduleOf(*p.schedule);
  if (!s) return std::nullopt;
  return *s;
}

}  // namespace

WorstJob worstJob(const Config& c, base::TimePoint now) {
  auto list = plans(c);
  std::optional<WorstJob> answer;
  for (const auto& p : list) {
    WorstJob w{.plan = p, .last = {}, .state = ""};
    if (auto r = readLastRun(p.id)) {
      w.last = *r;
      if (!r->ok) {
        w.state = "failed";
      } else {
        auto good = r->good();
        w.state = good && now - *good > staleAfter(p) ? "old" : "ok";
      }
    } else {
      w.state = "never";
      // A new scheduled plan beside others waits for its first run rather
      // than counting as never backed up.
      if (list.size() > 1 && p.schedule) {
        auto since = loadWhenStateOf(p.id).state.Since;
        if (since && now - *since < staleAfter(p)) w.state = "ok";
      }
    }
    if (!answer || rank(w.state) > rank(answer->state) ||
        (w.state == answer->state && w.last.at > answer->last.at)) {
      answer = std::move(w);
    }
  }
  if (!answer) return WorstJob{.plan = {}, .last = {}, .state = "never"};
  if (answer->state == "ok" && answer->last.at == base::TimePoint{}) answer->state = "never";
  return *answer;
}

std::vector<base::OrderedJson> jobInfos(const Config& c, base::TimePoint now) {
  std::vector<base::OrderedJson> out;
  for (const auto& p : plans(c)) {
    base::OrderedJson o = ToJson(p);
    WhenState w = loadWhenStateOf(p.id);
    auto sched = scheduleOfPlan(p);
    if (sched) {
      if (auto next = trigger::nextRun(w.state.Since, w.state.LastStarted, now, *sched)) o["nextRun"] = localRFC3339(*next);
    }
    if (auto r = readLastRun(p.id)) o["lastRun"] = ToJson(*r);
    o["staleAfterHours"] = staleAfter(p).count();
    if (w.state.Since) o["since"] = localRFC3339(*w.state.Since);
    if (p.schedule && w.lookedAt) {
      if (!w.waiting.empty()) o["waiting"] = w.waiting;
      o["lookedAt"] = localRFC3339(*w.lookedAt);
      if (w.targetSeen) o["targetSeen"] = *w.targetSeen;
      if (!w.skipped.empty() && w.skippedUntil && now < *w.skippedUntil) {
        o["skipped"] = w.skipped;
        if (w.skippedAt) o["skippedAt"] = localRFC3339(*w.skippedAt);
        o["skippedUntil"] = localRFC3339(*w.skippedUntil);
      }
    }
    out.push_back(std::move(o));
  }
  return out;
}

base::Status jobsCmd(const std::vector<std::string>&) {
  Config c;
  QV_TRY(loadConfig(c));
  printJobs(c);
  return base::Ok();
}

}  // namespace quorvane::daily
