// Backup plans: the record, the plan list of a configuration and the lookup
// of one plan by id or title.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/timeutil.h"

namespace quorvane::settings {

struct Config;

// One plan. The whole-computer plan has the id "image" and kind "image";
// folder plans have kind "files".
struct BackupJob {
  std::string id;
  std::string kind;
  std::string name;
  std::vector<std::string> sources;
  std::vector<std::string> folders;
  bool outlook = false;
  std::vector<std::string> exclude;
  int64_t keepPoints = 0;
  int64_t keepDays = 0;
  int64_t keepWeeks = 0;
  int64_t keepMonths = 0;
  // Absent: the plan runs only when started by hand.
  std::optional<base::OrderedJson> schedule;
  int64_t staleDays = 0;
};

base::OrderedJson ToJson(const BackupJob& j);
base::Status DecodeJson(const base::Json& j, BackupJob& out);

// The plan's name, else its translated default title.
std::string title(const BackupJob& j);
// What the plan saves, as one line: a folder plan's folders (and
// "Outlook"), else the display text of its sources.
std::string content(const BackupJob& j);
// Source names for people: "system" as the system disk, joined by ", ".
std::string sourcesText(const std::vector<std::string>& sources);

// The plans of a configuration, built anew each time: the whole-computer
// plan from the top-level fields unless noImage is set, then every folder
// plan in stored order (always of kind "files").
std::vector<BackupJob> plans(const Config& c);
// A plan put back into the configuration: the whole-computer plan into the
// top-level fields (and noImage cleared), a folder plan in place of the one
// with its id, else at the end.
void putPlan(Config& c, const BackupJob& j);

// The plan whose id equals `id`, else the first whose title equals it
// ignoring case; an empty id gives the first plan. Not found: nullopt.
std::optional<BackupJob> plan(const Config& c, std::string_view id);

// Equality under simple Unicode case folding (UTF-8 texts).
bool equalFold(std::string_view a, std::string_view b);

// The age of the last successful backup after which the plan counts as old.
std::chrono::hours staleAfter(const BackupJob& j);

// Whether a text may name a folder plan and so a file: 4 to 32 lower-case
// ASCII letters and digits.
bool validJobID(std::string_view id);

// Per-plan file names: "<prefix>.json" for the whole-computer plan (empty id
// or "image"), else "<prefix>-<id>.json".
std::string jobFile(std::string_view prefix, std::string_view id);
// Whether a plan id may name a file: empty, "image" or a valid folder-plan id.
bool planFileId(std::string_view id);
// The sign history (data folder) and the schedule state (public folder);
// empty for an id that may not name a file.
std::string signsFile(std::string_view id);
std::string whenStateFile(std::string_view id);
// Every folder plan's per-plan file that exists: data folder first, then the
// public folder; in each "last", "state", "signs".
std::vector<std::string> jobStateFiles();

// The text prefixed with the plan's title when the computer has several
// plans.
std::string named(const Config& c, const BackupJob& j, std::string_view text);
// A fresh folder-plan id: "f" and 10 lower-case hexadecimal digits.
std::string newJobID();
// The plan's title when the computer has several plans, else "".
std::string jobLabel(std::string_view id);
// The plan a backup command line belongs to.
std::string planOfArgs(const std::vector<std::string>& args);

}  // namespace quorvane::settings
