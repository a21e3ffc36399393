#include "cmd/quorvane-backup/plans.h"

#include <algorithm>

#include "cmd/quorvane-backup/config.h"
#include "internal/base/strings.h"
#include "internal/lang/lang.h"

namespace quorvane::backupcli {

namespace casefold {
extern const uint32_t kTable[][2];
extern const size_t kTableSize;
}  // namespace casefold

namespace {
// Next code point of a UTF-8 text; a byte that starts no valid sequence
// stands for itself above the Unicode range, so it only equals itself.
uint32_t nextRune(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b < 0x80) {
    i += 1;
    return b;
  }
  if (b >= 0xC2 && b < 0xE0 && cont(1)) {
    uint32_t r = (static_cast<uint32_t>(b & 0x1F) << 6) | at(1);
    i += 2;
    return r;
  }
  if (b >= 0xE0 && b < 0xF0 && cont(1) && cont(2)) {
    uint32_t r = (static_cast<uint32_t>(b & 0x0F) << 12) | (at(1) << 6) | at(2);
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) {
      i += 3;
      return r;
    }
  }
  if (b >= 0xF0 && b < 0xF5 && cont(1) && cont(2) && cont(3)) {
    uint32_t r = (static_cast<uint32_t>(b & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
    if (r >= 0x10000 && r <= 0x10FFFF) {
      i += 4;
      return r;
    }
  }
  i += 1;
  return 0x110000 + b;
}

uint32_t fold(uint32_t r) {
  const auto* end = casefold::kTable + casefold::kTableSize;
  const auto* it = std::lower_bound(casefold::kTable, end, r, [](const uint32_t* e, uint32_t v) { return e[0] < v; });
  return it != end && (*it)[0] == r ? (*it)[1] : r;
}
}  // namespace

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, k = 0;
  while (i < a.size() && k < b.size()) {
    if (fold(nextRune(a, i)) != fold(nextRune(b, k))) return false;
  }
  return i == a.size() && k == b.size();
}

base::OrderedJson ToJson(const backupJob& j) {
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

base::Status DecodeJson(const base::Json& j, backupJob& out) {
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

std::string title(const backupJob& j) {
  if (!j.name.empty()) return j.name;
  return j.kind == "files" ? lang::T("Wichtige Ordner") : lang::T("Kompletter Rechner");
}

std::string content(const backupJob& j) {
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

std::vector<backupJob> plans(const config& c) {
  std::vector<backupJob> out;
  if (!c.noImage) {
    backupJob img;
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
  for (backupJob j : c.jobs) {
    j.kind = "files";
    out.push_back(std::move(j));
  }
  return out;
}

std::optional<backupJob> plan(const config& c, std::string_view id) {
  auto list = plans(c);
  if (id.empty()) {
    if (list.empty()) return std::nullopt;
    return list.front();
  }
  for (auto& p : list) {
    if (p.id == id || equalFold(title(p), id)) return p;
  }
  return std::nullopt;
}

}  // namespace quorvane::backupcli
