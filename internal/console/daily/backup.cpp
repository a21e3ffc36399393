/*
 * Runs backup plans, started by hand or by a schedule, and reports on them in German. backupNow
 * reads the command line and leads either to backupWhenDue or straight to doBackup; the backup
 * lock is taken on both ways before doBackup, which does not take it itself. doBackup turns the
 * settings into JSON parameters, hands them to the plugin, saves the outcome as the last run, and
 * only then judges, prunes and checks. The saved record is the link between the steps: noteCheck
 * reads it back to add the result of the check.
 */
#include "internal/console/daily/backup.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <map>

#include "internal/base/clock.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/console/daily/points.h"
#include "internal/console/daily/retention.h"
#include "internal/console/due/due.h"
#include "internal/console/engineclient/lock.h"
#include "internal/console/engineclient/repo_ops.h"
#include "internal/console/keys/targets.h"
#include "internal/console/settings/config.h"
#include "internal/console/shell/display.h"
#include "internal/console/tasks/notices.h"
#include "internal/console/tasks/tasks.h"
#include "internal/console/tasks/warnings.h"
#include "internal/lang/lang.h"
#include "internal/sysstate/sysstate.h"
#include "internal/trigger/schedule.h"

namespace quorvane::daily {

using due::FileCount;
using due::finishDue;
using due::LastRun;
using due::lookDue;
using due::readLastRun;
using due::RunCheck;
using due::saveLastRun;
using due::writeLastRun;
using engineclient::backupLock;
using engineclient::retryable;
using engineclient::runOp;
using engineclient::stepForService;
using keys::placeText;
using keys::session;
using keys::SessionData;
using settings::BackupJob;
using settings::Config;
using settings::content;
using settings::kProgramName;
using settings::loadConfig;
using settings::named;
using settings::plan;
using settings::plans;
using settings::stateDir;
using shell::lasted;
using shell::size;
using shell::thousands;
using tasks::eventLog;
using tasks::judgeBackup;
using tasks::loadSuspicion;
using tasks::programNow;
using tasks::warnSuspicion;

namespace {
using base::Clock;

// What the plugin reports of one stream it read.
struct VolumeRead {
  std::string mode, reason, volume, role;
  // changed and reused together make up all blocks of the stream; sampleMissed is the part of
  // sampled found changed although no source had named it.
  int64_t changed = 0, reused = 0, sampled = 0, sampleMissed = 0;
};
base::Status DecodeJson(const base::Json& j, VolumeRead& v) {
  return base::ObjectReader(j)
      .Get("mode", v.mode)
      .Get("reason", v.reason)
      .Get("volume", v.volume)
      .Get("role", v.role)
      .Get("changed", v.changed)
      .Get("reused", v.reused)
      .Get("sampled", v.sampled)
      .Get("sampleMissed", v.sampleMissed)
      .Done();
}
struct ProviderRef {
  // Keyed by the name of the stream.
  std::map<std::string, VolumeRead> detection;
};
base::Status DecodeJson(const base::Json& j, ProviderRef& p) {
  return base::ObjectReader(j).Get("detection", p.detection).Done();
}

struct BackupResult {
  std::string id;
  int64_t sourceBytes = 0;
  std::vector<std::string> missingFolders;
  // Its presence also tells printDetection that chosen folders were read, which changes the
  // wording.
  std::optional<FileCount> fileCount;
  ProviderRef providerRef;
};
// The id is the one field read with Require, since a result without it names no point to record or
// check.
base::Status DecodeJson(const base::Json& j, BackupResult& r) {
  return base::ObjectReader(j)
      .Require("id", r.id)
      .Get("source_bytes", r.sourceBytes)
      .Get("missing_folders", r.missingFolders)
      .Get("file_count", r.fileCount)
      .Get("provider_ref", r.providerRef)
      .Done();
}

// The plugin's failure code when none of the chosen folders exists.
constexpr std::string_view kNothingChosen = "nothing_chosen";

// The report for one stream: a single line when only changes were read, otherwise one for the full
// read and perhaps one for a failed sample. The name comes from the role, then the drive letter,
// then the number after the last ".p" (a stream ending in ".p3" is partition 3), and last the
// stream's own name.
std::vector<std::string> lines(const std::string& stream, const VolumeRead& v, bool folders) {
  std::string name;
  if (v.role == "winre") {
    name = lang::T("Windows-Wiederherstellung");
  } else if (!v.volume.empty()) {
    std::string vol = v.volume;
    if (vol.ends_with(':')) vol.pop_back();
    name = lang::F("Laufwerk {}", vol);
  } else if (auto p = stream.rfind(".p"); p != std::string::npos) {
    name = lang::F("Partition {}", stream.substr(p + 2));
  } else {
    name = stream;
  }
  if (v.mode == "incremental") {
    // The total is the sum of both counts: 20 changed and 480 reused read as 20 of 500 blocks.
    return {lang::F("{}: nur Änderungen gelesen ({} von {} Blöcken); Stichprobe von {} unveränderten Blöcken ohne "
                    "Abweichung.",
                    name, thousands(v.changed), thousands(v.changed + v.reused), thousands(v.sampled))};
  }
  std::vector<std::string> out;
  std::string first = folders ? lang::F("{}: gewählte Ordner vollständig gelesen.", name)
                              : lang::F("{}: vollständig gelesen.", name);
  if (std::string why = fullReason(v.reason); !why.empty()) first += " " + lang::F("Grund: {}.", why);
  out.push_back(first);
  if (v.sampleMissed > 0) {
    out.push_back(lang::F("{}: Die Stichprobe fand {} von {} Blöcken geändert, ohne dass eine Quelle sie nannte; "
                          "Punkte seit dem letzten Vollvergleich gelten als unsicher.",
                          name, v.sampleMissed, v.sampled));
  }
  return out;
}

// Empty data, broken JSON and JSON that is no object all give nullopt, so callers have one case to
// handle.
std::optional<base::Json> dataObject(const std::string& data) {
  if (data.empty()) return std::nullopt;
  auto j = base::ParseJson(data);
  if (!j || !j->is_object()) return std::nullopt;
  return *j;
}

// Cuts off fractions: 59.9 seconds count as 59.
int64_t wholeSeconds(Clock::duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }
}  // namespace

PowerState Power() {
  // The one power probe of the system, the same the due look asks.
  auto p = sysstate::Default().Power();
  return {.known = p.Known, .onMains = p.OnMains, .batteryPercent = p.BatteryPercent};
}

// The first match wins. Running on battery beats every setting, so "fast" still becomes "gentle"
// there; an unknown power state counts as mains. A load of "gentle" also beats fullSpeed.
std::string effectiveLoad(const Config& c, const PowerState& power) {
  if (power.known && !power.onMains) return "gentle";
  if (c.load == "gentle") return "gentle";
  if (c.load == "fast" || c.fullSpeed) return "fast";
  return "balanced";
}

// Builds the request from settings, plan and power state. Optional keys are left out rather than
// sent with a neutral value, so a missing key means the feature was not asked for.
base::OrderedJson backupParams(const SessionData& s, const BackupJob& plan, bool verifyAfter,
                               const PowerState& power, int processors) {
  const Config& c = s.cfg;
  base::OrderedJson p;
  p["target"] = s.target;
  p["encryption"] = {{"key", s.backupKey}};
  // No chosen sources are sent as null, not as an empty list.
  p["sources"] = plan.sources.empty() ? base::OrderedJson(nullptr) : base::OrderedJson(plan.sources);
  p["state_dir"] = stateDir();
  p["device"] = {{"id", c.device}, {"hostname", c.label.empty() ? c.device : c.label}};
  base::OrderedJson settings = base::OrderedJson::object();
  // The option of this run can only add the comparison; it cannot switch off one the settings ask
  // for.
  if (c.verifyAfter || verifyAfter) settings["compare_after"] = true;
  if (!c.exclude.empty() && !c.noImage) settings["exclude"] = c.exclude;
  std::string load = effectiveLoad(c, power);
  if (load != "fast") settings["background"] = true;
  // Half the processors but at least one: 8 give 4, and 1 gives 1 instead of 0. "balanced" runs in
  // the background without this limit, "fast" has neither.
  if (load == "gentle") settings["max_workers"] = std::max(1, processors / 2);
  p["settings"] = settings;
  // Only a plan of kind "files" carries folders and its own description; its exclusions travel
  // here, apart from the general ones above.
  if (plan.kind == "files") {
    p["folders"] = {{"folders", plan.folders}, {"outlook", plan.outlook}, {"exclude", plan.exclude},
                    {"private", c.noImage}};
    p["job"] = ToJson(plan);
  }
  // A limit of 0 means unlimited and sends no key.
  if (c.limitMBps > 0) p["limits"] = {{"write_mb_per_second", c.limitMBps}};
  return p;
}

bool serviceRunning() {
  // Test mode never sees a service, so tests of the scheduled start run
  // whatever else runs on the computer.
  return !base::TestMode() && tasks::serviceState().state == 4;
}

base::Status backupWhenDue(std::string_view event) {
  QV_ASSIGN(auto lock, backupLock());
  if (!lock) return base::Ok();  // a backup runs: this start has nothing to do
  // Only the events a schedule can list are noted; anything else on the
  // command line makes a plain look.
  if (!trigger::knownEvent(event)) event = "";
  // Looked up with the lock already held, so the decision and the backup that follows lie under
  // the same lock.
  auto run = lookDue(event, false, false);
  if (!run) return base::Ok();
  // Starts as a function that does nothing, so the call at the end needs no test whether sleep was
  // prevented.
  std::function<void()> awake = [] {};
  if (run->schedule.SleepPrevented()) awake = sysstate::Default().KeepAwake(std::string(kProgramName) + " Sicherung");
  // The status is kept instead of returned at once, because a failed run must also reach finishDue
  // and let the computer sleep again.
  base::Status s = doBackup(run->plan, {}, run->reason);
  // The end is recorded before this process ends, so the next start sees
  // the run finished and never takes it for an interrupted one.
  finishDue(*run, s.has_value(), s ? false : retryable(s.error()));
  awake();
  return s;
}

// Handles three kinds of start: a look at what is due, one named plan, or all plans. Arguments it
// does not know are passed on to doBackup as options.
base::Status backupNow(const std::vector<std::string>& args) {
  std::string job, trigger;
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); i++) {
    const auto& a = args[i];
    // Leaves the loop at once, so arguments after the event are ignored. A running service makes
    // this start a success with nothing done.
    if (a == "-when-due") {
      if (serviceRunning()) return base::Ok();
      std::string event;
      // The event counts only when "-event" comes directly after and has a value; otherwise the
      // look is made without one.
      if (i + 2 < args.size() && args[i + 1] == "-event") event = args[i + 2];
      return backupWhenDue(event);
    }
    // A "-job" without a value is not taken as one and ends up among the options.
    if (a == "-job" && i + 1 < args.size()) {
      job = args[++i];
    } else if (a == "-trigger" && i + 1 < args.size()) {
      trigger = args[++i];
    } else {
      rest.push_back(a);
    }
  }
  // Taken only after the loop, since a start with "-when-due" gets its lock in backupWhenDue.
  QV_ASSIGN(auto lock, takeBackupLock());
  if (job != "all") return doBackup(job, rest, trigger);

  Config c;
  // Saving "all" of a configuration that cannot be read would save nothing
  // and call that a success.
  QV_TRY(loadConfig(c));
  std::optional<base::Error> last;
  // One failed plan does not stop the others. Each error is printed as it happens, and the last is
  // returned so that the whole start counts as failed.
  for (const auto& p : plans(c)) {
    auto s = doBackup(p.id, rest, trigger);
    if (!s) {
      std::cerr << lang::T("Fehler:") << " " << s.error().Message() << "\n" << std::flush;
      last = s.error();
    }
  }
  if (last) return base::Fail(*last);
  return base::Ok();
}

// Runs one plan from start to finish; the caller must hold the backup lock. An error of the plugin
// or an unreadable result is recorded and returned, while trouble after the record is saved leaves
// the run marked as successful.
base::Status doBackup(std::string_view planName, const std::vector<std::string>& options, std::string_view trigger) {
  SessionData s;
  QV_TRY(session(s));
  auto found = plan(s.cfg, planName);
  if (!found) {
    return base::Failf(lang::F("keinen Auftrag „{}“ gefunden (siehe „{} jobs“)", std::string(planName), kProgramName));
  }
  const BackupJob& pl = *found;
  auto start = base::RealClock().Now();
  base::TimePoint startAt = programNow();
  stepForService("snapshot");
  // Flushed so that the line is out before the operation begins.
  std::cout << lang::F("Sichere {} nach {}", content(pl), placeText(s.target)) << "\n" << std::flush;

  bool verifyAfter = std::find(options.begin(), options.end(), "-verify-after") != options.end();
  auto params = backupParams(s, pl, verifyAfter, Power(), logicalProcessors());
  auto a = runOp("backup", params, true);

  LastRun rec;
  // The program's clock, so a run at a set moment of test mode is recorded
  // at that moment; durations are measured on the real one.
  rec.at = startAt;
  rec.seconds = wholeSeconds(base::RealClock().Now() - start);
  rec.trigger = std::string(trigger);
  // The image plan is recorded under an empty job name.
  rec.job = pl.id == "image" ? "" : pl.id;

  BackupResult res;
  // Errors of the operation and unreadable results meet in one variable, so both go through the
  // same recording below.
  std::optional<base::Error> failure = a.err;
  if (!failure) {
    auto j = dataObject(a.data);
    // The id is printed, stored and passed on to the check, so one that is not a plain name makes
    // the whole result unreadable.
    if (!j || !base::DecodeValue(*j, res) || !base::IsPlainName(res.id)) {
      failure = base::Error::New(lang::T("das Plugin hat ein unlesbares Ergebnis der Sicherung gemeldet"));
    }
  }
  if (failure) {
    if (failure->Code() == kNothingChosen) {
      failure = base::Error::New(lang::T("Von den gewählten Ordnern ist keiner da. Bitte den Auftrag prüfen."));
    }
    rec.ok = false;
    rec.error = failure->Message();
    // Carries the last success over a failure. It must be read before saveLastRun stores the new
    // record. After a success on Monday and failures on Tuesday and Wednesday, the record still
    // names Monday: Tuesday may take it from the time of the successful run, Wednesday from
    // lastSuccess.
    if (auto prev = readLastRun(pl.id)) {
      if (prev->lastSuccess) {
        rec.lastSuccess = prev->lastSuccess;
      } else if (prev->ok) {
        rec.lastSuccess = prev->at;
      }
    }
    saveLastRun(rec);
    eventLog(named(s.cfg, pl, lang::F("Sicherung gescheitert: {}", rec.error)));
    return base::Fail(*failure);
  }

  rec.ok = true;
  rec.point = res.id;
  rec.bytes = res.sourceBytes;
  rec.missing = res.missingFolders;
  rec.files = res.fileCount;
  rec.lastSuccess = rec.at;
  // Saved before the steps that follow, so a failure in pruning cannot lose the new point, and
  // noteCheck finds the record to add to.
  saveLastRun(rec);
  std::cout << lang::F("Gesichert: {} in {} (Punkt {}).", size(res.sourceBytes), lasted(base::RealClock().Now() - start), res.id)
            << "\n";
  printDetection(a.data);
  printFolders(rec);

  if (!s.cfg.ransomCheckOff) {
    auto reasons = judgeBackup(pl.id, res.id, a.data);
    if (!reasons.empty()) warnSuspicion(res.id, reasons);
  }
  // Asked whatever this run's own judgement was, so a warning still open from earlier also ends
  // the run here. Neither pruning nor the check takes place then, and no old point is removed
  // while the warning stands.
  if (loadSuspicion()) {
    std::cout << lang::T("Eine Warnung ist offen: Alte Punkte bleiben erhalten.") << "\n";
    return base::Ok();
  }
  if (!s.cfg.autoPruneOff) {
    if (auto t = tidy(); !t) {
      // A target that forbids removal would fail every backup here; its
      // points stay and the check still runs.
      if (t.error().Code() != "unsupported") return t;
      std::cout << lang::T("Diese Ablage erlaubt kein Löschen; alte Punkte bleiben erhalten.") << "\n";
    }
  }
  // Returns nothing: a failed check is printed and noted, but the backup itself still counts as
  // done.
  if (!s.cfg.autoVerifyOff) autoVerify(pl.id, res.id);
  return base::Ok();
}

// Translates the plugin's English reasons. Those that go on with details are matched by their
// beginning, the rest in full. An unknown reason comes back as it is, and an empty one stays
// empty, which makes lines leave out the sentence.
std::string fullReason(std::string_view r) {
  if (r == "first backup of this volume") return lang::T("erste Sicherung");
  if (r == "the last point is gone" || r.starts_with("the last point has no stream")) {
    return lang::T("der vorige Punkt fehlt");
  }
  if (r == "another file system on the volume") return lang::T("das Laufwerk wurde neu formatiert");
  if (r == "no change journal") return lang::T("Windows führt dort kein Änderungsprotokoll, das ist normal");
  if (r == "the change journal was recreated" || r == "the change journal overflowed" ||
      r.starts_with("change journal")) {
    return lang::T("das Änderungsprotokoll von Windows reicht nicht bis zur letzten Sicherung zurück");
  }
  if (r.starts_with("full comparison every")) return lang::T("regelmäßiger Vollvergleich");
  if (r == "the sample found a change no source named") return lang::T("die Stichprobe fand eine Abweichung");
  return std::string(r);
}

void printDetection(std::string_view result) {
  auto j = base::ParseJson(result);
  // Only a report is lost here, so a result that cannot be read prints nothing and fails nothing.
  if (!j || !j->is_object()) return;
  std::optional<FileCount> fc;
  ProviderRef pr;
  if (!base::ObjectReader(*j).Get("file_count", fc).Get("provider_ref", pr).Done()) return;
  // std::map keeps the stream names in byte order.
  for (const auto& [stream, v] : pr.detection) {
    for (const auto& l : lines(stream, v, fc.has_value())) std::cout << "  " << l << "\n";
  }
}

// Tells what a folder backup holds and what it lacks. Each count has its own sentence for exactly
// one file, and counts of 0 for online or encrypted files print nothing. Missing folders are
// listed even when there is no file count.
void printFolders(const LastRun& r) {
  // One file reads as one, as the restore's count does.
  if (r.files) {
    const FileCount& f = *r.files;
    std::cout << "  "
              << (f.files == 1 ? lang::T("1 Datei gesichert.") : lang::F("{} Dateien gesichert.", thousands(f.files)))
              << "\n";
    if (f.online == 1) {
      std::cout << "  " << lang::T("1 Datei liegt nur online (OneDrive) und ist nicht gesichert.") << "\n";
    } else if (f.online > 1) {
      std::cout << "  "
                << lang::F("{} Dateien liegen nur online (OneDrive) und sind nicht gesichert.", thousands(f.online))
                << "\n";
    }
    if (f.encrypted == 1) {
      std::cout << "  " << lang::T("1 Datei hat Windows verschlüsselt (EFS); sie lässt sich nicht zurückholen.")
                << "\n";
    } else if (f.encrypted > 1) {
      std::cout << "  "
                << lang::F("{} Dateien hat Windows verschlüsselt (EFS); sie lassen sich nicht zurückholen.",
                           thousands(f.encrypted))
                << "\n";
    }
  }
  for (const auto& m : r.missing) {
    std::cout << "  " << lang::F("Der Ordner {} ist nicht da und wurde nicht gesichert.", m) << "\n";
  }
}

// Replaces the message for an unreachable target, to make clear that the backup itself is stored;
// other errors pass unchanged.
base::Error checkFailure(const base::Error& err) {
  if (err.Code() == "target_unreachable") {
    return base::Error::New(lang::T("Das Laufwerk oder Ziel der Sicherungen war nicht mehr erreichbar. Die Sicherung "
                                    "ist gespeichert, aber nicht zu Ende geprüft."));
  }
  return err;
}

// Chooses between checking all points and just the new one. Without a note, or with one more than
// 604800 seconds (7 days) old, all are checked: 8 days lead to the full check, 3 days to the new
// point alone.
void autoVerify(std::string_view planId, std::string_view pointId) {
  auto start = base::RealClock().Now();
  stepForService("verify");
  auto note = loadVerifyNote();
  base::Status st = base::Ok();
  if (!note || start - note->at > std::chrono::seconds(604800)) {
    std::cout << lang::T("Prüfe alle Punkte (einmal pro Woche) …") << "\n" << std::flush;
    // The empty list stands for all points.
    st = verify({});
  } else if (!pointId.empty()) {
    std::cout << lang::T("Prüfe den neuen Punkt …") << "\n" << std::flush;
    st = verify({std::string(pointId)});
  } else {
    // No full check is due and there is no new point, so nothing is checked and nothing noted.
    return;
  }
  std::optional<base::Error> err;
  if (!st) {
    err = checkFailure(st.error());
    std::cout << lang::T("Prüfung:") << " " << err->Message() << "\n";
  }
  // Called after success as well, so the record also shows a check that passed.
  noteCheck(planId, pointId, start, err);
}

void noteCheck(std::string_view planId, std::string_view pointId, Clock::time_point start,
               const std::optional<base::Error>& err) {
  auto r = readLastRun(planId);
  // The result belongs to one point. If the plan's record is gone or names another point by now,
  // it is left alone and no event is logged.
  if (!r || r->point != pointId) return;
  r->check = RunCheck{.ok = !err, .seconds = wholeSeconds(base::RealClock().Now() - start), .error = err ? err->Message() : ""};
  if (err) eventLog(lang::F("Prüfung der Sicherung {} gescheitert: {}", std::string(pointId), err->Message()));
  (void)writeLastRun(*r);
}

}  // namespace quorvane::daily
