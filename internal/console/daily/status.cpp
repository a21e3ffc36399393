/*
 * Prints the protection report from the configuration, the stored keys, the last-run records, the
 * ransomware warning and the state file. status loads the configuration first and then picks one
 * of two forms: a single image plan gets flat lines, anything else goes through printJobs with one
 * block per plan. Only a configuration that fails to load makes the command fail; other trouble
 * becomes a line of the report or leaves one out.
 */
#include "internal/console/daily/status.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>

#include "internal/base/clock.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/console/due/runs.h"
#include "internal/console/keys/keys.h"
#include "internal/console/keys/secrets.h"
#include "internal/console/keys/targets.h"
#include "internal/console/settings/config.h"
#include "internal/console/shell/localtime.h"
#include "internal/console/tasks/tasks.h"
#include "internal/console/tasks/warnings.h"
#include "internal/lang/lang.h"

namespace quorvane::daily {

using due::readLastRun;
using due::scheduleText;
using due::staleAfterFor;
using due::waitingText;
using keys::describeTarget;
using keys::loadSecrets;
using keys::targetOfConfig;
using settings::Config;
using settings::content;
using settings::loadConfig;
using settings::plans;
using settings::publicPath;
using settings::sourcesText;
using settings::staleAfter;
using settings::title;
using shell::fullTime;
using shell::shortTime;
using tasks::loadSuspicion;
using tasks::programNow;
using tasks::reasonsText;

namespace {
using std::chrono::hours;

// A missing key, a value that is no string, text that does not parse and the zero time all give
// nullopt, so callers need a single check.
std::optional<base::TimePoint> timeOf(const base::Json& j, std::string_view key) {
  if (!j.contains(key) || !j[std::string(key)].is_string()) return std::nullopt;
  auto t = base::ParseTimeOrZero(j[std::string(key)].get<std::string>());
  if (!t || !*t) return std::nullopt;
  return **t;
}
}  // namespace

// A negative age, as after a clock set back, counts as 0. Hours are not folded into days, and only
// leading zero units are dropped: 7500 seconds give 2h5m0s.
std::string ageText(std::chrono::seconds age) {
  int64_t s = std::max<int64_t>(age.count(), 0);
  int64_t h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, sec);
  if (m > 0) return fmt::format("{}m{}s", m, sec);
  return fmt::format("{}s", sec);
}

void printJobs(const Config& c) {
  auto now = programNow();
  for (const auto& p : plans(c)) {
    std::cout << fmt::format("{}  ({})\n", title(p), p.id);
    std::cout << "  " << lang::T("Inhalt:") << " " << content(p) << "\n";
    std::cout << "  " << lang::T("Zeitplan:") << " " << scheduleText(p.schedule) << "\n";
    auto r = readLastRun(p.id);
    if (!r) {
      std::cout << "  " << lang::T("Letzte Sicherung: noch keine") << "\n";
    } else if (r->ok) {
      std::cout << "  " << lang::T("Letzte Sicherung:") << " " << fullTime(r->at) << "\n";
      auto good = r->good();
      // The limit itself does not warn yet: with 72 hours allowed, a success exactly 72 hours old
      // is still in time.
      if (good && now - *good > staleAfter(p)) {
        std::cout << "  "
                  << lang::F("WARNUNG: seit mehr als {} Stunden keine erfolgreiche Sicherung.\n", staleAfter(p).count());
      }
    } else {
      std::cout << "  " << lang::T("Letzte Sicherung GESCHEITERT:") << " " << fullTime(r->at) << " " << r->error
                << "\n";
    }
  }
}

base::Status status(const std::vector<std::string>&) {
  // Reading only: an older scheduled task is taken over by commands that
  // write, never by a look at the state.
  Config c;
  QV_TRY(loadConfig(c));
  auto t = targetOfConfig(c);
  // A target that cannot be determined leaves the text after the label empty, and the report goes
  // on.
  std::cout << lang::T("Ablage:  ") << (t ? describeTarget(*t) : std::string()) << "\n";
  auto list = plans(c);
  // The flat form reads sources, keepPoints and schedule from the configuration itself and the run
  // record "image", so it fits the image plan only. A lone folder plan with noImage set therefore
  // takes the list form too.
  bool listForm = list.size() >= 2 || c.noImage;
  if (!listForm) {
    std::cout << lang::T("Quellen:") << " " << sourcesText(c.sources.value_or(std::vector<std::string>{})) << " "
              << lang::T("· behalten:") << " " << c.keepPoints << "\n";
  }
  auto s = loadSecrets();
  if (s.error) {
    std::cout << lang::T("Schlüssel:") << " " << s.error->Message() << "\n";
  } else {
    std::cout << lang::T("Schlüssel: auf diesem Rechner hinterlegt") << "\n";
  }
  auto now = base::RealClock().Now();
  if (listForm) {
    printJobs(c);
  } else if (auto r = readLastRun("image")) {
    if (r->ok) {
      // Rounding to whole minutes makes the seconds always 0: an age of 2h5m10s is shown as
      // 2h5m0s, and one of 29 seconds as 0s.
      auto age = std::chrono::round<std::chrono::minutes>(now - r->at);
      std::cout << lang::F("Letzte Sicherung: {} (vor {}), Punkt {}\n", fullTime(r->at),
                           ageText(std::chrono::duration_cast<std::chrono::seconds>(age)), r->point);
    } else {
      std::cout << lang::F("Letzte Sicherung GESCHEITERT: {} – {}\n", fullTime(r->at), r->error);
    }
    auto span = staleAfterFor(c);
    auto good = r->good();
    // Runs after a failed backup as well, because the record still carries the last success. A
    // failure an hour ago with a success two hours ago stays quiet, while a plan that never
    // succeeded always warns.
    if (!good || now - *good > span) {
      std::cout << lang::F("WARNUNG: seit mehr als {} Stunden keine erfolgreiche Sicherung.\n", span.count());
    }
  } else {
    std::cout << lang::T("Letzte Sicherung: noch keine") << "\n";
  }
  if (auto w = loadSuspicion()) {
    std::cout << lang::F("ACHTUNG: Sicherung {} vom {} zeigt Zeichen von Ransomware: {}.\n", w->point, fullTime(w->at),
                         reasonsText(w->reasons));
    std::cout << lang::T("Alte Punkte bleiben erhalten, bis Sie mit explain -note \"<Grund>\" bestätigen.") << "\n";
  }
  // In the list form printJobs has already shown each plan's schedule.
  if (!listForm) {
    std::cout << lang::T("Zeitplan:") << " " << scheduleText(c.schedule) << "\n";
    if (tasks::nothingStartsPlans()) std::cout << lang::T("Hinweis: kein Dienst läuft, der die Pläne startet; geplante Sicherungen beginnen nicht.") << "\n";
    if (c.schedule) {
      auto text = base::ReadFile(publicPath("state.json"));
      // An unreadable state file becomes an empty value, which is no object, so the waiting line
      // is left out without an error.
      auto j = text ? base::ParseJson(*text) : base::Result<base::Json>(base::Json());
      if (j && j->is_object()) {
        std::string waiting = (*j).contains("waiting") && (*j)["waiting"].is_string()
                                  ? (*j)["waiting"].get<std::string>()
                                  : std::string();
        auto looked = timeOf(*j, "lookedAt");
        if (!waiting.empty() && looked) {
          std::cout << lang::F("Zuletzt geschaut {}: wartet ({}).\n", shortTime(*looked), waitingText(waiting));
        }
      }
    }
  }
  return base::Ok();
}

}  // namespace quorvane::daily
