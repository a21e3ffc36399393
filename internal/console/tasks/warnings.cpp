/*
 * Keeps each plan's sign records and the one open ransomware warning as JSON files. judgeBackup
 * compares a result with the stored records, adds it to them and opens a warning if there are
 * reasons and none is open; explain removes that warning once a person gives a reason.
 * warnSuspicion only announces and stores nothing. The warning's file name carries no plan id, so
 * while it stands, signs in another plan open no second one.
 */
#include "internal/console/tasks/warnings.h"

#include <filesystem>
#include <iostream>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/console/engineclient/plugin.h"
#include "internal/console/settings/config.h"
#include "internal/console/shell/flags.h"
#include "internal/console/shell/localtime.h"
#include "internal/console/tasks/notices.h"
#include "internal/lang/lang.h"

namespace quorvane::tasks {

using settings::kProgramName;
using settings::publicPath;
using settings::signsFile;
using settings::ToJson;
using settings::writeFileAtomic;
using shell::FlagSet;
using shell::localRFC3339;

namespace {
using ransomsigns::Reason;
using ransomsigns::Record;

// A missing, unreadable or undecodable history counts as empty, so the next backup is judged as if
// it were the first. Records decoded before a failure are dropped, not returned in part.
std::vector<Record> readSigns(std::string_view planId) {
  auto text = base::ReadFile(signsFile(planId));
  if (!text) return {};
  auto j = base::ParseJson(*text);
  std::vector<Record> out;
  if (!j || !j->is_array() || !base::DecodeValue(*j, out)) return {};
  return out;
}

// The keys have to match those that loadSuspicion reads back.
base::OrderedJson ToJson(const Suspicion& s) {
  base::OrderedJson o;
  o["at"] = localRFC3339(s.at);
  o["point"] = s.point;
  o["reasons"] = base::OrderedJson::array();
  for (const auto& r : s.reasons) o["reasons"].push_back(ransomsigns::ToJson(r));
  return o;
}
}  // namespace

std::optional<Suspicion> loadSuspicion() {
  auto text = base::ReadFile(publicPath("suspicion.json"));
  if (!text) return std::nullopt;
  auto j = base::ParseJson(*text);
  if (!j || !j->is_object()) return std::nullopt;
  Suspicion s;
  std::string at;
  if (!base::ObjectReader(*j).Get("at", at).Get("point", s.point).Get("reasons", s.reasons).Done()) {
    return std::nullopt;
  }
  // A time that does not parse leaves `at` at its default, and the warning still stands.
  if (auto t = base::ParseTimeOrZero(at); t && *t) s.at = **t;
  if (s.reasons.empty()) return std::nullopt;
  return s;
}

std::string reasonsText(const std::vector<Reason>& reasons) {
  std::vector<std::string> texts;
  for (const auto& r : reasons) texts.push_back(r.text);
  return base::Join(texts, "; ");
}

std::vector<Reason> judgeBackup(std::string_view planId, std::string_view pointId, std::string_view result,
                                base::Clock& clock) {
  auto history = readSigns(planId);
  Record current = ransomsigns::Parse(result);
  // Judged before the current record joins the history, so a backup is not compared with itself.
  auto reasons = ransomsigns::Judge(history, current);
  // Newest first, so the resize cuts the oldest: a full history grows by one here and loses its
  // last record.
  history.insert(history.begin(), current);
  if (history.size() > ransomsigns::kHistoryKept) history.resize(ransomsigns::kHistoryKept);
  base::OrderedJson arr = base::OrderedJson::array();
  for (const auto& r : history) arr.push_back(ransomsigns::ToJson(r));
  (void)writeFileAtomic(signsFile(planId), base::JsonLine(arr));
  // The first warning stays until it is confirmed.
  if (!reasons.empty() && !loadSuspicion()) {
    Suspicion s{clock.Now(), std::string(pointId), reasons};
    (void)writeFileAtomic(publicPath("suspicion.json"), base::JsonLine(ToJson(s)));
  }
  // The reasons are returned even if an earlier warning stays open or a write failed, so the
  // caller can still announce them.
  return reasons;
}

void warnSuspicion(std::string_view pointId, const std::vector<Reason>& reasons) {
  std::string text = reasonsText(reasons);
  std::cout << lang::T("ACHTUNG: Die Sicherung zeigt Zeichen von Ransomware:") << " " << text << ".\n"
            << lang::T("Prüfen Sie den Rechner. Ältere Punkte werden nicht gelöscht, bis Sie mit") << "\n"
            << "  " << kProgramName << " explain -note \"<Grund>\"\n"
            << lang::T("bestätigen, dass alles in Ordnung ist.") << "\n"
            << std::flush;
  eventLog(lang::F("Sicherung {} auffällig: {}", std::string(pointId), text));
  // At most 200 characters (not bytes) of it; a toast that cannot be
  // shown leaves the warning on record all the same.
  (void)toast(lang::T("Sicherung auffällig"), cutChars(text, 200));
}

base::Status explain(const std::vector<std::string>& args) {
  std::string note;
  FlagSet fs;
  fs.String("note", &note, lang::N("why the backup was suspect"));
  QV_TRY(fs.Parse(args));
  // Loaded before the removal because the log entry needs its point. With no warning open the
  // command succeeds, even without a note.
  auto s = loadSuspicion();
  if (!s) {
    std::cout << lang::T("Es gibt keine offene Warnung.") << "\n";
    return base::Ok();
  }
  std::string reason(base::TrimSpace(note));
  // A note of blanks only is trimmed to nothing and refused, and the warning stays open.
  if (reason.empty()) return base::Failf(lang::T("bitte einen Grund angeben: explain -note \"<Grund>\""));
  // Removal comes first, so a failure leaves the warning open and no confirmation is logged.
  if (auto st = base::RemoveFile(publicPath("suspicion.json")); !st) return base::Fail(st.error());
  eventLog(lang::F("Warnung zur Sicherung {} bestätigt: {}", s->point, reason));
  std::cout << lang::T("Die Warnung ist bestätigt; alte Punkte werden wieder nach -keep gelöscht.") << "\n";
  return base::Ok();
}

}  // namespace quorvane::tasks
