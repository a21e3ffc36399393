/*
 * Prints the state of this computer's backups and works out the schedule texts and age limits
 * shown there. The status command has two forms: a lone whole-computer plan is written out
 * directly, while several plans, or a configuration with noImage, go through printJobs. Both take
 * their limits from staleAfter and their schedule line from scheduleText, which read the stored
 * schedule through one common view. Once the configuration has loaded, missing or unreadable
 * details are printed or left out and do not fail the command.
 */
#include "cmd/quorvane-backup/status.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>

#include "cmd/quorvane-backup/config.h"
#include "cmd/quorvane-backup/keys.h"
#include "cmd/quorvane-backup/localtime.h"
#include "cmd/quorvane-backup/runs.h"
#include "cmd/quorvane-backup/secrets.h"
#include "cmd/quorvane-backup/targets.h"
#include "cmd/quorvane-backup/warnings.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/lang/lang.h"

namespace quorvane::backupcli {

namespace {
using Clock = std::chrono::system_clock;
using std::chrono::hours;

// The members of a stored schedule that its texts and the age limit read.
struct ScheduleView {
  std::string kind, time;
  // Weekdays count from 1 for Monday to 7 for Sunday, the order of the name table in scheduleText.
  std::vector<int64_t> days;
  int64_t minutes = 0;
  std::vector<std::string> events;
  int64_t maxAgeHours = 0;
  bool acPower = false, notMetered = false;
  int64_t minBattery = 0;
};
// Gives nullopt for an absent schedule and for one that is no JSON object, so callers treat both
// as no schedule. The results of the two readers are dropped: a faulty member does not keep the
// view from being returned.
std::optional<ScheduleView> viewOf(const std::optional<base::OrderedJson>& s) {
  if (!s || !s->is_object()) return std::nullopt;
  base::Json j = base::Json::parse(s->dump());
  ScheduleView v;
  // The conditions are a nested object; an empty one stands in when they are absent, so the second
  // reader has an object to work on.
  base::Json cond = j.contains("conditions") ? j["conditions"] : base::Json::object();
  (void)base::ObjectReader(j)
      .Get("kind", v.kind)
      .Get("time", v.time)
      .Get("days", v.days)
      .Get("minutes", v.minutes)
      .Get("events", v.events)
      .Get("maxAgeHours", v.maxAgeHours)
      .Done();
  (void)base::ObjectReader(cond)
      .Get("acPower", v.acPower)
      .Get("minBattery", v.minBattery)
      .Get("notMetered", v.notMetered)
      .Done();
  return v;
}

std::string eventText(const std::string& e) {
  if (e == "boot") return lang::T("nach dem Start");
  if (e == "resume") return lang::T("nach dem Aufwachen");
  if (e == "logon") return lang::T("bei der Anmeldung");
  if (e == "logoff") return lang::T("bei der Abmeldung");
  if (e == "lock") return lang::T("beim Sperren");
  if (e == "target") return lang::T("wenn das Ziel angeschlossen wird");
  if (e == "network") return lang::T("wenn das Netz wieder da ist");
  // An event without a text of its own is shown under its stored name, so it does not vanish from
  // the schedule line.
  return e;
}

std::string waitingText(const std::string& cause) {
  if (cause == "target") return lang::T("Ziel nicht erreichbar");
  if (cause == "battery") return lang::T("Akku oder kein Netzteil");
  if (cause == "metered") return lang::T("getaktete Verbindung");
  if (cause == "startup_delay") return lang::T("kurz nach dem Start");
  if (cause == "spread") return lang::T("Startfenster");
  return cause;
}

std::optional<base::TimePoint> timeOf(const base::Json& j, std::string_view key) {
  if (!j.contains(key) || !j[std::string(key)].is_string()) return std::nullopt;
  auto t = parseTime(j[std::string(key)].get<std::string>());
  // Covers both a text that cannot be parsed and one that parses but holds no time.
  if (!t || !*t) return std::nullopt;
  return **t;
}
}  // namespace

// Leading units that are zero are left out, later ones stay: 125 seconds give "2m5s", 3600 give
// "1h0m0s". Hours are not split into days, so 90000 seconds give "25h0m0s". A negative age,
// possible after the clock was set back, counts as 0.
std::string ageText(std::chrono::seconds age) {
  int64_t s = std::max<int64_t>(age.count(), 0);
  int64_t h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, sec);
  if (m > 0) return fmt::format("{}m{}s", m, sec);
  return fmt::format("{}s", sec);
}

// The first limit that applies wins: the plan's own staleDays, then maxAgeHours of the schedule,
// then the widest gap between weekly days, and 72 hours for the rest.
hours staleAfter(const BackupJob& p) {
  if (p.staleDays > 0) return hours(24 * p.staleDays);
  auto v = viewOf(p.schedule);
  if (!v) return hours(72);
  if (v->maxAgeHours > 0) return hours(v->maxAgeHours);
  if (v->kind == "weekly" && !v->days.empty()) {
    auto d = v->days;
    std::sort(d.begin(), d.end());
    // The gap starts with the step over the end of the week, which is why the days must be sorted.
    // Days 1 and 4 give 1 - 4 + 7 = 4, more than the 3 between them, so the limit is 24 * (4 + 2)
    // = 144 hours. A single day gives a gap of 7 and 216 hours.
    int64_t gap = d.front() - d.back() + 7;
    for (size_t i = 1; i < d.size(); i++) gap = std::max(gap, d[i] - d[i - 1]);
    return hours(24 * (gap + 2));
  }
  return hours(72);
}

hours staleAfterFor(const Config& c) {
  auto p = plan(c, "");
  return p ? staleAfter(*p) : hours(72);
}

// Joins the timing, the events and the latest start with "; " and puts the conditions in brackets
// behind them. The kind "events" adds no timing part, as its event list says it already.
std::string scheduleText(const std::optional<base::OrderedJson>& schedule) {
  auto v = viewOf(schedule);
  if (!v) return lang::T("keiner");
  std::vector<std::string> parts;
  if (v->kind == "daily") {
    parts.push_back(lang::F("täglich um {}", v->time));
  } else if (v->kind == "weekly") {
    static const char* const kDays[] = {lang::N("Mo").data(), lang::N("Di").data(), lang::N("Mi").data(),
                                        lang::N("Do").data(), lang::N("Fr").data(), lang::N("Sa").data(),
                                        lang::N("So").data()};
    std::vector<std::string> names;
    for (auto d : v->days) {
      // The range check keeps the table index valid; other numbers are skipped.
      if (d >= 1 && d <= 7) names.push_back(lang::T(kDays[d - 1]));
    }
    parts.push_back(lang::F("{} um {}", base::Join(names, ", "), v->time));
  } else if (v->kind == "interval") {
    // Whole hours are shown as hours, so 120 minutes become 2 while 90 stay minutes. Zero needs
    // its own test because it divides by 60 as well.
    if (v->minutes > 0 && v->minutes % 60 == 0) {
      parts.push_back(lang::F("alle {} Stunde(n)", v->minutes / 60));
    } else {
      parts.push_back(lang::F("alle {} Minuten", v->minutes));
    }
  }
  if (!v->events.empty()) {
    std::vector<std::string> ev;
    for (const auto& e : v->events) ev.push_back(eventText(e));
    parts.push_back(base::Join(ev, ", "));
  }
  // Schedules driven by events alone get 72 hours when they set no limit, the same figure
  // staleAfter falls back to.
  int64_t maxAge = v->maxAgeHours > 0 ? v->maxAgeHours : (v->kind == "events" ? 72 : 0);
  if (maxAge > 0) parts.push_back(lang::F("spätestens nach {} Stunden", maxAge));
  std::string out = base::Join(parts, "; ");
  std::vector<std::string> cond;
  if (v->acPower) cond.push_back(lang::T("am Netzteil"));
  if (v->minBattery > 0) cond.push_back(lang::F("Akku ab {} %", v->minBattery));
  if (v->notMetered) cond.push_back(lang::T("nicht über getaktete Verbindung"));
  if (!cond.empty()) out += lang::F(" (nur {})", base::Join(cond, ", "));
  return out;
}

void printJobs(const Config& c) {
  // Taken once, so that every plan is measured against the same moment.
  auto now = Clock::now();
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
      // Reached only when the last run succeeded; after a failed one the error line stands alone.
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
  std::cout << lang::T("Ablage:  ") << (t ? describeTarget(*t) : std::string()) << "\n";
  auto list = plans(c);
  // Otherwise the list holds exactly the whole-computer plan, which is why the short form can read
  // the top-level fields and the run record "image".
  bool listForm = list.size() >= 2 || c.noImage;
  if (!listForm) {
    std::cout << lang::T("Quellen:") << " " << sourcesText(c.sources.value_or(std::vector<std::string>{})) << " "
              << lang::T("· behalten:") << " " << c.keepPoints << "\n";
  }
  auto s = loadSecrets();
  // A problem with the stored secrets is shown as the state of the key, and the remaining lines
  // still follow.
  if (s.error) {
    std::cout << lang::T("Schlüssel:") << " " << s.error->Message() << "\n";
  } else {
    std::cout << lang::T("Schlüssel: auf diesem Rechner hinterlegt") << "\n";
  }
  auto now = Clock::now();
  if (listForm) {
    printJobs(c);
  } else if (auto r = readLastRun("image")) {
    if (r->ok) {
      // Rounding to minutes makes the seconds of the age text 0: 3 hours, 5 minutes and 40 seconds
      // read "3h6m0s".
      auto age = std::chrono::round<std::chrono::minutes>(now - r->at);
      std::cout << lang::F("Letzte Sicherung: {} (vor {}), Punkt {}\n", fullTime(r->at),
                           ageText(std::chrono::duration_cast<std::chrono::seconds>(age)), r->point);
    } else {
      std::cout << lang::F("Letzte Sicherung GESCHEITERT: {} – {}\n", fullTime(r->at), r->error);
    }
    auto span = staleAfterFor(c);
    auto good = r->good();
    // Checked after successful and failed runs alike; a record without any good run warns as well.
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
  if (!listForm) {
    std::cout << lang::T("Zeitplan:") << " " << scheduleText(c.schedule) << "\n";
    if (c.schedule) {
      auto text = base::ReadFile(publicPath("state.json"));
      // A file that cannot be read becomes a null value, which fails the object test below, so the
      // waiting line is simply left out.
      auto j = text ? base::ParseJson(*text) : base::Result<base::Json>(base::Json());
      if (j && j->is_object()) {
        std::string waiting = (*j).contains("waiting") && (*j)["waiting"].is_string()
                                  ? (*j)["waiting"].get<std::string>()
                                  : std::string();
        auto looked = timeOf(*j, "lookedAt");
        // The line names both the cause and the time of the look, so it needs both.
        if (!waiting.empty() && looked) {
          std::cout << lang::F("Zuletzt geschaut {}: wartet ({}).\n", shortTime(*looked), waitingText(waiting));
        }
      }
    }
  }
  return base::Ok();
}

}  // namespace quorvane::backupcli
