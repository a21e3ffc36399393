#include "internal/console/daily/notify.h"

#include "internal/console/daily/plan_views.h"
#include "internal/console/settings/config.h"
#include "internal/console/shell/localtime.h"
#include "internal/console/tasks/notices.h"
#include "internal/console/tasks/tasks.h"
#include "internal/lang/lang.h"

namespace quorvane::daily {

using settings::Config;
using settings::kProgramName;
using settings::loadConfig;
using settings::named;
using shell::layoutTime;
using tasks::cutChars;
using tasks::programNow;
using tasks::toast;

Reminder reminderFor(const Config& c, base::TimePoint now) {
  WorstJob w = worstJob(c, now);
  Reminder r;
  if (w.state == "old") {
    base::TimePoint good = w.last.good().value_or(base::TimePoint{});
    auto days = std::chrono::duration_cast<std::chrono::hours>(now - good).count() / 24;
    r.title = lang::T("Sicherung veraltet");
    r.text = lang::F("Die letzte gelungene Sicherung ist vom {} (vor {} Tagen).", layoutTime(good, lang::T("DD.MM.YYYY")),
                     days);
  } else if (w.state == "never") {
    r.title = lang::T("Noch keine Sicherung");
    r.text = lang::T("Dieser Rechner wurde noch nicht gesichert.");
  } else if (w.state == "failed") {
    r.title = lang::T("Sicherung gescheitert");
    r.text = lang::F("Am {}: {}", layoutTime(w.last.at, lang::T("DD.MM. um hh:mm")), cutChars(w.last.error, 160));
  } else {
    return {};
  }
  r.title = std::string(kProgramName) + ": " + r.title;
  r.text = named(c, w.plan, r.text);
  return r;
}

base::Status notify(const std::vector<std::string>&) {
  Config c;
  // Without a readable configuration the computer counts as one whose
  // whole-computer plan never ran.
  if (!loadConfig(c)) c = Config{};
  Reminder r = reminderFor(c, programNow());
  if (r.title.empty()) return base::Ok();
  return toast(r.title, r.text);
}

}  // namespace quorvane::daily
