/*
 * Makes the changes to the stored plans and brings what depends on them into line. A change to
 * config.json goes through changeConfig, which reloads the file under a lock shared between
 * processes, so decisions are taken on the file's current state. After the write come the plan's
 * start time or its per-plan files, and last the scheduled tasks, laid out from the schedules of
 * all plans. Removing a plan's points happens before the configuration changes, so a failure there
 * keeps the plan.
 */
#include "internal/console/plans/plan_store.h"

#include "internal/base/file.h"
#include "internal/console/due/when_state.h"
#include "internal/console/engineclient/plugin.h"
#include "internal/console/keys/keys.h"
#include "internal/console/plans/plan_checks.h"
#include "internal/console/tasks/tasks.h"
#include "internal/lang/lang.h"
#include "internal/tarvopipe/problem.h"

namespace quorvane::plans {

using due::loadWhenStateOf;
using due::saveWhenStateOf;
using due::WhenState;
using engineclient::backupLock;
using engineclient::NamedMutex;
using engineclient::PluginAnswer;
using engineclient::runPlugin;
using engineclient::waitNamedMutex;
using keys::session;
using keys::SessionData;
using settings::BackupJob;
using settings::Config;
using settings::jobFile;
using settings::kProgramName;
using settings::loadConfig;
using settings::plan;
using settings::planFileId;
using settings::publicPath;
using settings::putPlan;
using settings::saveConfig;
using settings::signsFile;
using settings::stateDir;
using settings::whenStateFile;
using tarvopipe::problem;
using tasks::layOutTasks;
using tasks::programNow;
using tasks::removeTasks;

namespace {

// Points of a plan: the plan id each point belongs to.
std::string pointJobID(const base::Json& item) {
  // An id in "job" decides. Without one, a point with a non-empty "content" belongs to no plan and
  // gets "", which matches no plan's id; a point with neither counts as the whole computer's. So
  // {"content":"x"} gives "" and {} gives "image".
  if (auto job = item.find("job"); job != item.end() && job->is_object()) {
    if (auto id = job->find("id"); id != job->end() && id->is_string() && !id->get<std::string>().empty())
      return id->get<std::string>();
  }
  if (auto c = item.find("content"); c != item.end() && c->is_string() && !c->get<std::string>().empty()) return "";
  return "image";
}

// Lists the points at the target, picks those of the plan, deletes them in one call and prunes.
// The first error ends it, and removeJob then leaves the configuration as it is.
base::Status deletePointsOf(const SessionData& sd, const std::string& planId) {
  base::OrderedJson target = sd.target;
  base::OrderedJson listParams{{"target", target},
                               {"encryption", {{"key", sd.backupKey}}},
                               {"state_dir", stateDir()}};
  PluginAnswer listed = runPlugin("list", listParams);
  if (listed.err) return base::Fail(*listed.err);
  base::OrderedJson ids = base::OrderedJson::array();
  for (const auto& text : listed.items) {
    auto item = base::ParseJson(text);
    // An entry that cannot be read, or has no id to delete by, is passed over and its point stays.
    if (!item || !item->is_object()) continue;
    auto id = item->find("id");
    if (id == item->end() || !id->is_string()) continue;
    if (pointJobID(*item) == planId) ids.push_back(base::OrderedJson{{"id", id->get<std::string>()}});
  }
  // A plan that has never run has no points, and neither deleting nor pruning is needed.
  if (ids.empty()) return base::Ok();
  PluginAnswer deleted = runPlugin("delete", base::OrderedJson{{"target", target}, {"restore_points", ids}});
  if (deleted.err) return base::Fail(*deleted.err);
  // The deletion leaves unreferenced data behind; pruning gives it back.
  PluginAnswer pruned = runPlugin("prune", listParams);
  if (pruned.err) return base::Fail(*pruned.err);
  return base::Ok();
}

// Compares the id alone, unlike plan(), which also finds a plan by its title. Under the lock this
// matters: another plan that now bears the title must not be taken for the one meant.
std::optional<BackupJob> exactly(const Config& c, std::string_view id) {
  for (auto& p : settings::plans(c))
    if (p.id == id) return p;
  return std::nullopt;
}

// The last-run record's path, by the rule of every per-plan file.
std::string lastRunPath(std::string_view id) {
  // An empty path tells removeJob that there is no file to delete for this id.
  if (!planFileId(id)) return "";
  return publicPath(jobFile("last", id));
}

// Schedules are compared as JSON text. No schedule is the empty text, which no JSON value prints
// as, so adding or dropping a schedule counts as a change.
std::string scheduleKey(const std::optional<base::OrderedJson>& s) { return s ? s->dump() : ""; }

}  // namespace

// On Windows the prefix "Global\" makes the name valid across all sessions, so a service and a
// console program meet at the same lock. A wait of 30 seconds without getting it is reported as a
// message to try again.
base::Result<std::unique_ptr<NamedMutex>> configLock() {
  QV_ASSIGN(auto m, waitNamedMutex(std::string("Global\\") + std::string(kProgramName) + "-config",
                                   std::chrono::seconds(30)));
  if (!m) return base::Failf(lang::T("die Einstellungen werden gerade anderswo geändert; bitte gleich noch einmal"));
  return m;
}

bool suspicionOpen() { return base::PathExists(publicPath("suspicion.json")); }

base::Status changeConfig(Config& c, const std::function<base::Status(Config&)>& change) {
  QV_ASSIGN(auto lock, configLock());
  // The change goes into the file as it is now, so a writer that came in
  // between keeps its change.
  Config fresh;
  QV_TRY(loadConfig(fresh));
  QV_TRY(change(fresh));
  QV_TRY(saveConfig(fresh));
  // Assigned after the write has succeeded, so after an error the caller still holds its old
  // configuration.
  c = std::move(fresh);
  return base::Ok();
}

base::Status saveJob(Config& c, BackupJob j) {
  std::optional<BackupJob> old;
  QV_TRY(changeConfig(c, [&](Config& fresh) -> base::Status {
    // Comes before putPlan because the check also tidies the plan: " Daten " is stored as "Daten".
    if (auto p = checkJob(j, fresh)) return base::Fail(*p);
    // No match means a new plan and one match a replacement. With two or more entries of the same
    // id it is open which one is meant, so nothing is written.
    size_t same = 0;
    for (const auto& e : fresh.jobs) same += e.id == j.id;
    if (same > 1) return base::Fail(problem("bad_request"));
    // Taken before putPlan overwrites the entry; the comparison of schedules below needs the old
    // one.
    old = exactly(fresh, j.id);
    putPlan(fresh, j);
    return base::Ok();
  }));
  // A new plan or a changed schedule counts from now on. Saving other fields, such as the keep
  // counts, must not restart the clock, or a due run would be put off by each edit.
  if (!old || scheduleKey(old->schedule) != scheduleKey(j.schedule)) {
    WhenState w = loadWhenStateOf(j.id);
    w.state.Since = programNow();
    saveWhenStateOf(j.id, w);
  }
  return layOutAll(c);
}

base::Status removeJob(std::string_view id, bool withPoints) {
  SessionData sd;
  QV_TRY(session(sd));
  std::optional<BackupJob> p;
  // An empty id is not looked up and ends as job_unknown.
  if (!id.empty()) p = plan(sd.cfg, id);
  if (!p) return base::Fail(problem("job_unknown"));
  if (settings::plans(sd.cfg).size() == 1) return base::Fail(problem("job_last"));
  // Declared outside the block so that the backup lock, once taken, is held until the function
  // returns. No backup can then add points between their deletion and the plan's removal.
  std::unique_ptr<NamedMutex> backup;
  if (withPoints) {
    QV_ASSIGN(backup, backupLock());
    if (!backup) return base::Failf(lang::T("eine Sicherung dieses Rechners läuft bereits"));
    // While a warning is open, older points may be what is needed to recover, so they are not
    // deleted; removing the plan alone is still possible.
    if (suspicionOpen()) return base::Fail(problem("job_suspicion"));
    QV_TRY(deletePointsOf(sd, p->id));
  }
  QV_TRY(changeConfig(sd.cfg, [&](Config& fresh) -> base::Status {
    // Another writer may have removed plans meanwhile; the last one stays.
    if (!exactly(fresh, p->id)) return base::Fail(problem("job_unknown"));
    if (settings::plans(fresh).size() == 1) return base::Fail(problem("job_last"));
    // The whole-computer plan is made of fields of the configuration, so it is switched off by a
    // flag. Its keep counts stay for when it returns, but its schedule goes.
    if (p->id == "image") {
      fresh.noImage = true;
      fresh.schedule.reset();
    } else {
      std::erase_if(fresh.jobs, [&](const BackupJob& e) { return e.id == p->id; });
    }
    return base::Ok();
  }));
  // A file may not exist, for instance when the plan never ran, so the results are ignored.
  for (const std::string& f : {lastRunPath(p->id), whenStateFile(p->id), signsFile(p->id)})
    if (!f.empty()) (void)base::RemoveFile(f);
  return layOutAll(sd.cfg);
}

// Only events are merged. With a daily 02:00 first, then events logon and target, then weekly
// 03:00 with target, the result is daily 02:00 with logon and target. A schedule that cannot be
// read is passed over.
std::optional<trigger::Schedule> mergedSchedule(const Config& c) {
  std::optional<trigger::Schedule> merged;
  for (const auto& p : settings::plans(c)) {
    if (!p.schedule) continue;
    auto s = trigger::scheduleOf(*p.schedule);
    if (!s) continue;
    if (!merged) {
      merged = *s;
      continue;
    }
    for (const auto& e : s->Events)
      if (!merged->Has(e)) merged->Events.push_back(e);
  }
  return merged;
}

base::Status layOutAll(const Config& c) {
  auto merged = mergedSchedule(c);
  if (!merged) {
    removeTasks();
    return base::Ok();
  }
  return layOutTasks(*merged);
}

// The body decides along with the stored plans; the second parameter has no influence.
int jobSaveLevel(const Config& c, bool, std::string_view body) {
  auto j = base::ParseJson(body);
  if (!j || !j->is_object()) return 3;
  BackupJob b;
  if (!base::DecodeValue(*j, b, "job")) return 3;
  std::string id = b.id;
  // The id the handler will use: an image plan without id stands for the
  // whole-computer plan, which then may already exist.
  if (id.empty() && b.kind == "image") id = "image";
  if (id.empty()) return 2;
  // Finds a plan by title too, so a body whose id is "fotos" needs the level for changing the plan
  // called Fotos.
  auto existing = plan(c, id);
  if (!existing) return 2;
  return 3;
}

}  // namespace quorvane::plans
