/*
 * Derives the list of backup plans from a configuration and finds, describes and converts single
 * plans. The whole-computer plan is assembled from top-level fields at each call, so the lookup
 * works on copies and changing a returned plan leaves the configuration as it was.
 */
#include "cmd/quorvane-backup/plans.h"

#include <algorithm>

#include "cmd/quorvane-backup/config.h"
#include "internal/base/casefold.h"
#include "internal/base/strings.h"
#include "internal/lang/lang.h"

namespace quorvane::backupcli {

bool equalFold(std::string_view a, std::string_view b) { return base::EqualFold(a, b); }

// Members at their empty, zero or false default are left out, while id and kind are written even
// when empty. A schedule is written whenever it is present.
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

std::vector<BackupJob> plans(const Config& c) {
  std::vector<BackupJob> out;
  if (!c.noImage) {
    BackupJob img;
    img.id = "image";
    img.kind = "image";
    img.name = c.imageName;
    img.sources = c.sources.value_or(std::vector<std::string>{});
    img.exclude = c.exclude;
    img.keepPoints = c.keepPoints;
    img.keepDays = c.keepDays;
    img.keepWeeks = c.keepWeeks;
    img.keepMonths = c.keepMonths;
    img.schedule = c.schedule;
    img.staleDays = c.staleDays;
    out.push_back(std::move(img));
  }
  // Taken by value because the kind is overwritten: a folder plan stored as "image" still comes
  // out as "files", and the stored record stays untouched.
  for (BackupJob j : c.jobs) {
    j.kind = "files";
    out.push_back(std::move(j));
  }
  return out;
}

std::optional<BackupJob> plan(const Config& c, std::string_view id) {
  auto list = plans(c);
  if (id.empty()) {
    // Reached only with noImage set and no folder plans.
    if (list.empty()) return std::nullopt;
    return list.front();
  }
  // Id and title are tested together, plan by plan, so list order decides. If f1 titled "Fotos"
  // stands before a plan with the id "fotos", asking for "fotos" gives f1.
  for (auto& p : list) {
    if (p.id == id || equalFold(title(p), id)) return p;
  }
  return std::nullopt;
}

}  // namespace quorvane::backupcli
