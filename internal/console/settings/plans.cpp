/*
 * Presents the whole-computer plan, kept in the top-level fields of Config, and the folder jobs as
 * one list of BackupJob records. plans builds that list from copies, plan searches it, and putPlan
 * carries a changed record back to where it is stored. Further functions derive titles, the age at
 * which a backup is stale, and the names of each plan's files. jobLabel and planOfArgs load the
 * configuration themselves and go on with defaults when there is none.
 */
#include "internal/console/settings/plans.h"

#include <algorithm>
#include <filesystem>

#include "internal/base/casefold.h"
#include "internal/base/file.h"
#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "internal/console/settings/config.h"
#include "internal/lang/lang.h"
#include "internal/trigger/schedule.h"

namespace quorvane::settings {

bool equalFold(std::string_view a, std::string_view b) { return base::EqualFold(a, b); }

// Only id and kind are written unconditionally; DecodeJson leaves the defaults for whatever is
// left out here.
base::OrderedJson ToJson(const BackupJob& j) {
  base::OrderedJson o;
  o["id"] = j.id;
  o["kind"] = j.kind;
  if (!j.name.empty()) o["name"] = j.name;
  if (!j.sources.empty()) o["sources"] = j.sources;
  if (!j.folders.empty()) o["folders"] = j.folders;
  if (j.outlook) o["outlook"] = true;
  if (!j.exclude.empty()) o["exclude"] = j.exclude;
  if (j.keepPoints) o["keepPoints"] = j.keepPoints;
  if (j.keepDays) o["keepDays"] = j.keepDays;
  if (j.keepWeeks) o["keepWeeks"] = j.keepWeeks;
  if (j.keepMonths) o["keepMonths"] = j.keepMonths;
  if (j.schedule) o["schedule"] = *j.schedule;
  if (j.staleDays) o["staleDays"] = j.staleDays;
  return o;
}

base::Status DecodeJson(const base::Json& j, BackupJob& out) {
  return base::ObjectReader(j)
      .Get("id", out.id)
      .Get("kind", out.kind)
      .Get("name", out.name)
      .Get("sources", out.sources)
      .Get("folders", out.folders)
      .Get("outlook", out.outlook)
      .Get("exclude", out.exclude)
      .Get("keepPoints", out.keepPoints)
      .Get("keepDays", out.keepDays)
      .Get("keepWeeks", out.keepWeeks)
      .Get("keepMonths", out.keepMonths)
      .Get("schedule", out.schedule)
      .Get("staleDays", out.staleDays)
      .Done();
}

std::string title(const BackupJob& j) {
  if (!j.name.empty()) return j.name;
  return j.kind == "files" ? lang::T("Wichtige Ordner") : lang::T("Kompletter Rechner");
}

std::string content(const BackupJob& j) {
  if (j.kind == "files") {
    // Works on a copy, so that "Outlook" does not end up among the plan's folders.
    std::vector<std::string> parts = j.folders;
    if (j.outlook) parts.push_back("Outlook");
    return base::Join(parts, ", ");
  }
  return sourcesText(j.sources);
}

std::string sourcesText(const std::vector<std::string>& sources) {
  std::vector<std::string> parts;
  for (const auto& s : sources) parts.push_back(s == "system" ? lang::T("die Systemplatte (mit Windows)") : s);
  return base::Join(parts, ", ");
}

namespace {
// The fields the whole-computer plan shares with the top-level settings,
// listed once for both ways: f(setting, plan field).
template <class Settings, class Plan, class F>
void eachImageField(Settings& c, Plan& j, F f) {
  // The setting comes first and the plan field second in each pair; plans and putPlan pass
  // functions that copy in opposite directions. Sources are left out because the setting is
  // optional and the plan's list is not, so both callers handle them on their own.
  f(c.imageName, j.name);
  f(c.exclude, j.exclude);
  f(c.keepPoints, j.keepPoints);
  f(c.keepDays, j.keepDays);
  f(c.keepWeeks, j.keepWeeks);
  f(c.keepMonths, j.keepMonths);
  f(c.schedule, j.schedule);
  f(c.staleDays, j.staleDays);
}
}  // namespace

std::vector<BackupJob> plans(const Config& c) {
  std::vector<BackupJob> out;
  if (!c.noImage) {
    BackupJob img;
    img.id = "image";
    img.kind = "image";
    // Absent sources become an empty list; putPlan stores that list as present, so null turns into
    // [] after a round trip.
    img.sources = c.sources.value_or(std::vector<std::string>{});
    eachImageField(c, img, [](const auto& setting, auto& field) { field = setting; });
    out.push_back(std::move(img));
  }
  for (BackupJob j : c.jobs) {
    // The stored kind is overridden, since entries of jobs are folder plans whatever the file
    // says.
    j.kind = "files";
    out.push_back(std::move(j));
  }
  return out;
}

void putPlan(Config& c, const BackupJob& j) {
  if (j.id == "image") {
    // Storing the whole-computer plan also switches it back on.
    c.noImage = false;
    c.sources = j.sources;
    eachImageField(c, j, [](auto& setting, const auto& field) { setting = field; });
    return;
  }
  for (auto& e : c.jobs) {
    if (e.id == j.id) {
      // Replacing in place keeps the order of the jobs, on which the default plan depends when
      // there is no image plan.
      e = j;
      return;
    }
  }
  c.jobs.push_back(j);
}

std::optional<BackupJob> plan(const Config& c, std::string_view id) {
  auto list = plans(c);
  if (id.empty()) {
    if (list.empty()) return std::nullopt;
    // The default is the whole-computer plan or, with noImage set, the first job.
    return list.front();
  }
  for (auto& p : list) {
    // Id and title are tried plan by plan, so the earliest plan matching either one wins.
    if (p.id == id || equalFold(title(p), id)) return p;
  }
  return std::nullopt;
}

}  // namespace quorvane::settings

namespace quorvane::settings {

// The plan's own staleDays goes before the schedule's MaxAgeHours, then come the gaps of a weekly
// schedule, and 72 hours serve as the fallback, also for a schedule that cannot be read.
std::chrono::hours staleAfter(const BackupJob& j) {
  using std::chrono::hours;
  if (j.staleDays > 0) return hours(24 * j.staleDays);
  if (!j.schedule) return hours(72);
  auto s = trigger::scheduleOf(*j.schedule);
  if (!s) return hours(72);
  if (s->MaxAgeHours > 0) return hours(s->MaxAgeHours);
  if (s->Kind == "weekly" && !s->Days.empty()) {
    std::vector<int64_t> days = s->Days;
    std::sort(days.begin(), days.end());
    // The gap across the end of the week: days 1 and 3 give 1 - 3 + 7 = 5, more than the 2 between
    // them, so the limit is (5 + 2) * 24 = 168 hours. A single day gives 7 and thus 216 hours.
    int64_t gap = days.front() - days.back() + 7;
    for (size_t i = 1; i < days.size(); i++) gap = std::max(gap, days[i] - days[i - 1]);
    return hours(24 * (gap + 2));
  }
  return hours(72);
}

// The id becomes part of file names, so separators, dots and capitals are refused.
bool validJobID(std::string_view id) {
  if (id.size() < 4 || id.size() > 32) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// Turns "state" and "f0123456789" into "state-f0123456789.json"; the whole-computer plan has no id
// in its name. The id is not checked here, so signsFile and whenStateFile ask planFileId first.
std::string jobFile(std::string_view prefix, std::string_view id) {
  if (id.empty() || id == "image") return std::string(prefix) + ".json";
  return std::string(prefix) + "-" + std::string(id) + ".json";
}

bool planFileId(std::string_view id) { return id.empty() || id == "image" || validJobID(id); }

std::string signsFile(std::string_view id) {
  if (!planFileId(id)) return "";
  return (std::filesystem::path(baseDir()) / jobFile("signs", id)).string();
}
std::string whenStateFile(std::string_view id) {
  if (!planFileId(id)) return "";
  return publicPath(jobFile("state", id));
}

std::vector<std::string> jobStateFiles() {
  std::vector<std::string> out;
  // Both folders are searched because signs files lie in the data folder and state files in the
  // public one, if it exists. A folder that cannot be listed is skipped.
  for (const std::string& dir : {baseDir(), publicDir()}) {
    auto entries = base::ListFolder(dir);
    if (!entries) continue;
    // The hyphen in the prefixes leaves out the whole-computer plan's own files, such as
    // state.json.
    for (std::string_view prefix : {"last-", "state-", "signs-"}) {
      for (const auto& e : *entries) {
        if (!e.regular || e.name.size() < prefix.size() + 5 || !e.name.starts_with(prefix) || !e.name.ends_with(".json"))
          continue;
        out.push_back((std::filesystem::path(dir) / e.name).string());
      }
    }
  }
  return out;
}

std::string named(const Config& c, const BackupJob& j, std::string_view text) {
  // With a single plan the title would add nothing, and an empty text stays empty.
  if (plans(c).size() > 1 && !text.empty()) return title(j) + ": " + std::string(text);
  return std::string(text);
}

std::string newJobID() { return "f" + base::RandomHex(5); }

std::string jobLabel(std::string_view id) {
  Config c;
  (void)loadConfig(c);
  // Without a config.json the defaults hold just the image plan, so the label is empty.
  auto p = plan(c, id);
  if (p && plans(c).size() > 1) return title(*p);
  return "";
}

std::string planOfArgs(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); i++) {
    if (args[i] != "-job") continue;
    // The value is returned as given, without checking that such a plan exists.
    if (i + 1 < args.size()) return args[i + 1];
    // A closing -job without a value falls through to the default plan.
    break;
  }
  Config c;
  (void)loadConfig(c);
  auto list = plans(c);
  // The list is empty only when noImage is set and there are no jobs.
  if (list.empty()) return "image";
  return list.front().id;
}

}  // namespace quorvane::settings
