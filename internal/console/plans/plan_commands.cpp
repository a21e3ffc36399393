/*
 * Carries out the schedule and job commands by turning words and flags into changes of the stored
 * plans. scheduleCmd shows, sets or removes the schedule of the whole-computer plan; a change is
 * stored through changeConfig first and then put into effect by layOutAll. jobCmd starts from a
 * new or a stored BackupJob, lays the flags that were given over it and passes it to saveJob, or
 * has it deleted by removeJob. Problems from storing and removing plans go through jobProblem, so
 * the user reads a sentence and not a code.
 */
#include "internal/console/plans/plan_commands.h"

#include "internal/base/strings.h"
#include "internal/console/due/schedule_args.h"
#include "internal/console/due/when_state.h"
#include "internal/console/keys/keys.h"
#include "internal/console/keys/secrets.h"
#include "internal/console/plans/placement.h"
#include "internal/console/plans/plan_checks.h"
#include "internal/console/plans/plan_store.h"
#include "internal/console/settings/config.h"
#include "internal/console/settings/plans.h"
#include "internal/console/shell/flags.h"
#include "internal/console/tasks/tasks.h"
#include "internal/lang/lang.h"

namespace quorvane::plans {

using due::loadWhenStateOf;
using due::parseSchedule;
using due::saveWhenStateOf;
using due::scheduleText;
using due::WhenState;
using keys::loadSecrets;
using keys::targetOfConfig;
using settings::BackupJob;
using settings::Config;
using settings::content;
using settings::kProgramName;
using settings::loadConfig;
using settings::newJobID;
using settings::plan;
using settings::title;
using shell::FlagSet;
using tasks::programNow;
using tasks::removeTasks;

namespace {

// Failf gives a failed result; error() takes the bare Error out of it, which the callers wrap with
// Fail again.
base::Error usageError() {
  return base::Error(base::Failf(lang::T("job add|edit|remove, z. B.: job add -name Dokumente -folders "
                                         "\"C:\\Users\\Mirel\\Documents;D:\\Projekte\" -outlook -at 18:00 "
                                         "-keep-days 30"))
                         .error());
}

// Blank parts are dropped: "a; ;b" gives two entries, and an empty text gives none, which lets an
// empty flag value clear a list.
std::vector<std::string> splitTrimmed(std::string_view text, std::string_view sep) {
  std::vector<std::string> out;
  for (auto part : base::Split(text, sep)) {
    auto t = base::TrimSpace(part);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// A folder-plan id no plan of the configuration uses yet.
std::string unusedJobID(const Config& c) {
  std::string id = newJobID();
  // Ten tries of 40 random bits each; a clash even once is already rare.
  for (int i = 0; i < 10; i++) {
    bool used = false;
    for (const auto& p : settings::plans(c)) used = used || p.id == id;
    if (!used) break;
    id = newJobID();
  }
  return id;
}

}  // namespace

base::Status scheduleCmd(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() == 1 && args[0] == "off") {
    Config c;
    // Switching off must work even when the configuration cannot be loaded; then there is nothing
    // to edit and only the tasks are removed.
    if (!loadConfig(c)) {
      removeTasks();
    } else {
      // The edit is made on the Config that changeConfig hands in. If storing fails, the function
      // returns here and nothing is laid out anew.
      QV_TRY(changeConfig(c, [](Config& fresh) {
        fresh.schedule.reset();
        return base::Ok();
      }));
      QV_TRY(layOutAll(c));
    }
    out << lang::T("Zeitplan entfernt.") << "\n";
    return base::Ok();
  }
  if (args.empty()) {
    Config c;
    QV_TRY(loadConfig(c));
    out << lang::T("Zeitplan:") << " " << scheduleText(c.schedule) << "\n";
    if (tasks::nothingStartsPlans()) out << lang::T("Hinweis: kein Dienst läuft, der die Pläne startet; geplante Sicherungen beginnen nicht.") << "\n";
    return base::Ok();
  }
  // Parsed before anything is stored, so a mistyped time leaves the old schedule in force.
  QV_ASSIGN(auto s, parseSchedule(args, &err));
  // Secrets that cannot be loaded end the command before the configuration is touched; nothing
  // else of them is used here.
  auto secrets = loadSecrets();
  if (secrets.error) return base::Fail(*secrets.error);
  Config c;
  QV_TRY(changeConfig(c, [&](Config& fresh) -> base::Status {
    // Tested inside the change, on the very configuration about to be edited, and not on a copy
    // loaded earlier.
    if (fresh.noImage)
      return base::Failf(
          lang::T("den kompletten Rechner sichert kein Auftrag; für die anderen: job edit -name <Name> -at HH:MM"));
    fresh.schedule = trigger::ToJson(s);
    return base::Ok();
  }));
  // Loaded and saved around a single change, so the rest of the state survives. It comes after the
  // schedule is stored, so a refused change leaves Since alone.
  WhenState w = loadWhenStateOf("image");
  w.state.Since = programNow();
  saveWhenStateOf("image", w);
  QV_TRY(layOutAll(c));
  out << lang::T("Zeitplan:") << " " << scheduleText(std::optional<trigger::Schedule>(s)) << "\n";
  if (tasks::nothingStartsPlans()) out << lang::T("Hinweis: kein Dienst läuft, der die Pläne startet; geplante Sicherungen beginnen nicht.") << "\n";
  out << lang::F("Das Symbol im Infobereich erscheint ab der nächsten Anmeldung (sofort: {} tray).", kProgramName)
      << "\n";
  return base::Ok();
}

base::Status jobCmd(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) return base::Fail(usageError());
  Config c;
  QV_TRY(loadConfig(c));
  const std::string& word = args.front();

  // The start values do not show whether a flag was given; fs.Seen tells that further down, so an
  // empty text or a 0 can be meant.
  std::string name, rename, folders, exclude, at, days, sources;
  bool outlook = false, points = false;
  int64_t keep = 0, keepDays = 0, keepWeeks = 0, keepMonths = 0;
  FlagSet fs;
  fs.Output(&err);
  fs.String("name", &name, "name of the job");
  fs.String("rename", &rename, "new name (edit)");
  fs.String("folders", &folders, "folders, separated by ;");
  fs.Bool("outlook", &outlook, "Outlook data files (.pst) and signatures");
  fs.String("exclude", &exclude, "patterns to leave out, separated by ;");
  fs.String("at", &at, "time HH:MM");
  fs.String("days", &days, "weekdays 1 (Monday) to 7, e.g. 1,2,3,4,5");
  fs.Int("keep", &keep, "keep the newest N points");
  fs.Int("keep-days", &keepDays, "keep one point of each of the last N days");
  fs.Int("keep-weeks", &keepWeeks, "keep one point of each of the last N weeks");
  fs.Int("keep-months", &keepMonths, "keep one point of each of the last N months");
  fs.String("sources", &sources, "save whole disks (system, disk0, C:) instead of folders");
  fs.Bool("points", &points, "remove: delete its points too");
  QV_ASSIGN(auto rest, fs.Parse(std::vector<std::string>(args.begin() + 1, args.end())));
  // Comes after parsing, so a faulty flag is reported ahead of an unknown word.
  if (word != "add" && word != "edit" && word != "remove") return base::Fail(usageError());
  // A word left over is a value that lost its flag; storing the plan
  // without it would drop what was meant.
  if (!rest.empty()) return base::Failf(lang::F("unerwartet: {}", base::Join(rest, " ")));

  BackupJob j;
  if (word == "add") {
    j.id = unusedJobID(c);
    j.kind = "files";
    j.name = name;
    // Start value for a new folder plan; giving one of the keep flags replaces it below.
    j.keepDays = 30;
    // -sources makes this the whole-computer plan. There can be only one, so it is allowed only
    // while noImage says that there is none. Id and kind change together, because checkJob refuses
    // one without the other.
    if (fs.Seen("sources")) {
      if (!c.noImage) return base::Failf(lang::T("den kompletten Rechner sichert schon ein Auftrag"));
      j.id = "image";
      j.kind = "image";
      j.keepDays = 0;
      j.keepPoints = 14;
    }
  } else {
    std::optional<BackupJob> found;
    // For edit and remove, -name finds the plan; a new name comes from -rename. An empty name is
    // not looked up.
    if (!name.empty()) found = plan(c, name);
    if (!found) return base::Failf(lang::F("keinen Auftrag „{}“ gefunden (siehe „{} jobs“)", name, kProgramName));
    j = *found;
    if (word == "remove") {
      // Returns before the flags below are applied, so of the plan's own flags only -points
      // matters to a removal.
      QV_TRY(jobProblem(removeJob(j.id, points)));
      out << lang::F("Auftrag „{}“ entfernt.", title(j)) << "\n";
      return base::Ok();
    }
    // Asks Seen and not whether the text is empty: -rename "" takes the name away, and the plan
    // falls back to its default title.
    if (fs.Seen("rename")) j.name = rename;
  }

  // Only fields whose flag was given are replaced, so an edit leaves the others as stored.
  if (fs.Seen("folders")) j.folders = splitTrimmed(folders, ";");
  if (fs.Seen("exclude")) j.exclude = splitTrimmed(exclude, ";");
  if (fs.Seen("outlook")) j.outlook = outlook;
  if (fs.Seen("sources")) j.sources = splitTrimmed(sources, ",");
  // The four rules are set as one group: -keep-days 7 alone also sets the other three to 0, so a
  // new whole-computer plan then loses its 14 points.
  if (fs.Seen("keep") || fs.Seen("keep-days") || fs.Seen("keep-weeks") || fs.Seen("keep-months")) {
    j.keepPoints = keep;
    j.keepDays = keepDays;
    j.keepWeeks = keepWeeks;
    j.keepMonths = keepMonths;
  }
  if (fs.Seen("at")) {
    // Builds the argument list of the schedule command, such as {"18:00", "-days", "1,2"}, so both
    // commands share one parser.
    std::vector<std::string> sargs = {at};
    if (!days.empty()) sargs.insert(sargs.end(), {"-days", days});
    QV_ASSIGN(auto s, parseSchedule(sargs, &err));
    j.schedule = trigger::ToJson(s);
  }

  if (j.kind == "image") {
    // The disks of a whole-computer plan must not hold its own target.
    if (auto t = targetOfConfig(c)) {
      // Needed for whole disks only; a folder plan has its folders compared with the target by
      // targetInFolder.
      if (auto p = targetChecks(base::Join(j.sources, ","), *t)) return base::Fail(jobProblem(*p));
    }
  }
  // The closing message is built from this copy, so whatever saveJob does to j does not show in
  // it.
  BackupJob shown = j;
  QV_TRY(jobProblem(saveJob(c, j)));
  out << lang::F("Auftrag „{}“ gespeichert: {}; {}", title(shown), content(shown), scheduleText(shown.schedule))
      << "\n";
  return base::Ok();
}

}  // namespace quorvane::plans
