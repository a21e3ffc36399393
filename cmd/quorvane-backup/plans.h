// Backup plans: the record, the plan list of a configuration and the lookup
// of one plan by id or title.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace quorvane::backupcli {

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

// The plan whose id equals `id`, else the first whose title equals it
// ignoring case; an empty id gives the first plan. Not found: nullopt.
std::optional<BackupJob> plan(const Config& c, std::string_view id);

// Equality under simple Unicode case folding (UTF-8 texts).
bool equalFold(std::string_view a, std::string_view b);

}  // namespace quorvane::backupcli
