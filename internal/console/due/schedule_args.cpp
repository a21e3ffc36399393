/*
 * Turns command arguments into a schedule, a schedule back into arguments, and schedules and
 * waiting causes into text. parseSchedule collects the raw option values first, then picks the
 * kind from the interval, the time and the events, and at last checks and copies the remaining
 * options; the first problem ends it with an error. scheduleArgs relies on the same defaults, so
 * an option it leaves out must mean the same when parsed again. A new option therefore needs a
 * place in both.
 */
#include "internal/console/due/schedule_args.h"

#include <charconv>

#include "internal/base/strings.h"
#include "internal/console/settings/config.h"
#include "internal/console/settings/plans.h"
#include "internal/console/shell/flags.h"
#include "internal/lang/lang.h"

namespace quorvane::due {

using settings::Config;
using settings::plan;
using settings::staleAfter;
using shell::FlagSet;

namespace {

// Succeeds only when the whole text is one number: 30 is read, while 30x, a leading blank or a
// value too large for int64_t is refused. After a refusal out may already hold the leading part,
// 30 for 30x, so callers must look at the result first.
bool readInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// readInt accepts a minus sign, so readTime asks for bare digits first; without this, 2:-5 would
// give the minute -5, which the upper limits let through.
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// "H:MM" or "HH:MM" within a day, as "HH:MM".
std::optional<std::string> readTime(std::string_view t) {
  auto colon = t.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // The split is at the first colon, so 02:00:00 leaves 00:00 as the minutes and fails on their
  // length; 2:00 passes and comes out as 02:00.
  std::string_view h = t.substr(0, colon), m = t.substr(colon + 1);
  if (h.empty() || h.size() > 2 || !allDigits(h) || m.size() != 2 || !allDigits(m)) return std::nullopt;
  int64_t hh = 0, mm = 0;
  if (!readInt(h, hh) || !readInt(m, mm) || hh > 23 || mm > 59) return std::nullopt;
  return fmt::format("{:02d}:{:02d}", hh, mm);
}

// A name in double quotes with its special characters escaped.
std::string quotedName(std::string_view s) {
  std::string out = "\"";
  // Read as unsigned, the bytes of a UTF-8 letter stay above 0x7f and are copied unchanged; as
  // negative values they would count as control characters.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string dayName(int64_t d) {
  static constexpr std::string_view names[] = {lang::N("Mo"), lang::N("Di"), lang::N("Mi"), lang::N("Do"),
                                               lang::N("Fr"), lang::N("Sa"), lang::N("So")};
  // A day outside the week (a file edited by hand) is shown as its number.
  if (d < 1 || d > 7) return std::to_string(d);
  return lang::T(names[d - 1]);
}

std::string eventText(std::string_view e) {
  if (e == "boot") return lang::T("nach dem Start");
  if (e == "resume") return lang::T("nach dem Aufwachen");
  if (e == "logon") return lang::T("bei der Anmeldung");
  if (e == "logoff") return lang::T("bei der Abmeldung");
  if (e == "lock") return lang::T("beim Sperren");
  if (e == "target") return lang::T("wenn das Ziel angeschlossen wird");
  if (e == "network") return lang::T("wenn das Netz wieder da ist");
  return std::string(e);
}

}  // namespace

base::Result<trigger::Schedule> parseSchedule(const std::vector<std::string>& argsIn, std::ostream* flagErrors) {
  std::vector<std::string> args = argsIn;
  std::string timeText;
  bool haveTime = false;
  // A leading time is taken out before the option parser runs. Both 02:00 -days 1 and -days 1
  // 02:00 are accepted; the second form is picked up from rest below.
  if (!args.empty() && !args.front().starts_with("-")) {
    timeText = args.front();
    haveTime = true;
    args.erase(args.begin());
  }
  std::string days, events, retry;
  // The -1 stands for not given, because 0 is a real answer for these two: -min-gap 0 is stored as
  // 0, while without the option the field stays unset.
  int64_t startDelay = -1, minGap = -1, maxAge = 0, minBattery = 0, every = 0;
  bool acPower = false, notMetered = false, noKeepAwake = false, ejectAfter = false;
  FlagSet fs;
  if (flagErrors) fs.Output(flagErrors);
  fs.String("days", &days, "weekdays 1 (Monday) to 7, e.g. 1,2,3,4,5");
  fs.String("events", &events, "boot,resume,logon,logoff,lock,target,network");
  fs.Int("start-delay", &startDelay, "minutes to wait after start-up (default 5)");
  fs.Int("min-gap", &minGap, "minutes at least between two backups on events (default 240)");
  fs.Int("max-age", &maxAge, "hours: an older last backup starts one by itself (default 72 with events only)");
  fs.Bool("ac-power", &acPower, "only on mains power");
  fs.Bool("not-metered", &notMetered, "not on a metered connection");
  fs.Int("min-battery", &minBattery, "battery at least this full (percent)");
  fs.Bool("no-keep-awake", &noKeepAwake, "let the computer sleep during the backup");
  fs.Bool("eject-after", &ejectAfter, "eject the USB disk after the backup");
  fs.String("retry", &retry, "retry after a passing error: every MIN for H hours, e.g. 30/6");
  fs.Int("every", &every, "minutes between two backups, e.g. 60 (hourly), at least 15");
  QV_ASSIGN(auto rest, fs.Parse(args));
  if (rest.size() == 1 && !haveTime) {
    timeText = rest.front();
    haveTime = true;
  } else if (!rest.empty()) {
    return base::Failf(lang::F("unerwartet: {}", base::Join(rest, " ")));
  }

  trigger::Schedule s;
  if (!events.empty() || fs.Seen("events")) {
    for (auto part : base::Split(events, ",")) {
      std::string name(base::TrimSpace(part));
      if (!trigger::knownEvent(name))
        return base::Failf(
            lang::F("unbekanntes Ereignis {} (boot, resume, logon, logoff, lock, target, network)", quotedName(name)));
      // Repeats are dropped and the first order is kept: boot, logon, boot becomes boot, logon.
      // Names are trimmed, but their case counts, so Boot is refused.
      if (!s.Has(name)) s.Events.push_back(name);
    }
  }
  // Zero or a negative number counts as no interval. Then a time makes the schedule daily, or
  // weekly with -days, and events alone make it an events schedule; events may also accompany a
  // time or an interval without changing the kind.
  if (every <= 0) {
    if (!haveTime) {
      if (s.Events.empty()) return base::Failf(lang::T("Uhrzeit (HH:MM) oder -events angeben, oder schedule off"));
      s.Kind = "events";
    } else {
      auto t = readTime(timeText);
      if (!t) return base::Failf(lang::T("Uhrzeit als HH:MM, z. B. 02:00"));
      s.Time = *t;
      s.Kind = "daily";
      if (fs.Seen("days")) {
        s.Kind = "weekly";
        for (auto part : base::Split(days, ",")) {
          int64_t d = 0;
          if (!readInt(base::TrimSpace(part), d) || d < 1 || d > 7)
            return base::Failf(lang::T("-days: Wochentage 1 (Montag) bis 7"));
          s.Days.push_back(d);
        }
      }
    }
  } else {
    if (haveTime) return base::Failf(lang::T("-every und eine Uhrzeit schließen sich aus"));
    if (every < 15 || every > 1440) return base::Failf(lang::T("-every: 15 bis 1440 Minuten"));
    s.Kind = "interval";
    s.Minutes = every;
  }
  // A negative delay is treated like a missing one, so -3 leaves the field unset and only values
  // above 120 are refused.
  if (startDelay >= 0) {
    if (startDelay > 120) return base::Failf(lang::T("-start-delay: höchstens 120 Minuten"));
    s.StartupDelayMinutes = startDelay;
  }
  if (minGap >= 0) {
    // The lower limit applies to these four events, and just when a gap is given: logon with 20 is
    // refused, boot with 0 passes, and logon without -min-gap leaves the field unset.
    bool frequent = s.Has("logon") || s.Has("logoff") || s.Has("lock") || s.Has("target");
    if (frequent && minGap < 30)
      return base::Failf(lang::T("-min-gap: bei Anmelden, Abmelden, Sperren und Ziel mindestens 30 Minuten"));
    s.MinGapMinutes = minGap;
  }
  if (maxAge < 0 || maxAge > 8760) return base::Failf(lang::T("-max-age: 0 bis 8760 Stunden"));
  s.MaxAgeHours = maxAge;
  if (minBattery < 0 || minBattery > 100) return base::Failf(lang::T("-min-battery: 0 bis 100"));
  s.Conds.ACPower = acPower;
  s.Conds.MinBattery = minBattery;
  s.Conds.NotMetered = notMetered;
  if (noKeepAwake) s.PreventSleep = false;
  s.EjectAfter = ejectAfter;
  if (fs.Seen("retry")) {
    auto parts = base::Split(retry, "/");
    // The hours may be left out: 30 means 30/6.
    int64_t minutes = 0, hours = 6;
    bool ok = readInt(parts[0], minutes);
    if (parts.size() == 2) ok = ok && readInt(parts[1], hours);
    if (!ok || minutes < 5 || minutes > 1440 || hours < 1 || hours > 168)
      return base::Failf(lang::T("-retry: MINUTEN/STUNDEN, z. B. 30/6"));
    s.RetryPolicy = trigger::Retry{minutes, hours};
  }
  return s;
}

std::vector<std::string> scheduleArgs(const trigger::Schedule& s) {
  std::vector<std::string> a;
  auto join = [](const auto& list) {
    std::vector<std::string> parts;
    for (const auto& x : list) parts.push_back(fmt::format("{}", x));
    return base::Join(parts, ",");
  };
  // Interval and events schedules are written without a time, since parseSchedule refuses a time
  // beside -every and would read one beside -events as daily.
  if (s.Kind == "interval") {
    a.insert(a.end(), {"-every", std::to_string(s.Minutes)});
  } else if (s.Kind != "events") {
    a.push_back(s.Time);
  }
  if (s.Kind == "weekly") a.insert(a.end(), {"-days", join(s.Days)});
  if (!s.Events.empty()) a.insert(a.end(), {"-events", join(s.Events)});
  // The test is for presence, not for a value above zero: a stored 0 must be written out, or
  // parsing would bring back an unset field. MaxAgeHours needs no such care, as 0 is its default.
  if (s.StartupDelayMinutes) a.insert(a.end(), {"-start-delay", std::to_string(*s.StartupDelayMinutes)});
  if (s.MinGapMinutes) a.insert(a.end(), {"-min-gap", std::to_string(*s.MinGapMinutes)});
  if (s.MaxAgeHours > 0) a.insert(a.end(), {"-max-age", std::to_string(s.MaxAgeHours)});
  if (s.Conds.ACPower) a.push_back("-ac-power");
  if (s.Conds.NotMetered) a.push_back("-not-metered");
  if (s.Conds.MinBattery > 0) a.insert(a.end(), {"-min-battery", std::to_string(s.Conds.MinBattery)});
  // Unset and true both give no argument; just a stored false has an option to express it.
  if (s.PreventSleep && !*s.PreventSleep) a.push_back("-no-keep-awake");
  if (s.EjectAfter) a.push_back("-eject-after");
  if (s.RetryPolicy)
    a.insert(a.end(), {"-retry", fmt::format("{}/{}", s.RetryPolicy->EveryMinutes, s.RetryPolicy->ForHours)});
  return a;
}

std::string scheduleText(const std::optional<trigger::Schedule>& s) {
  if (!s) return lang::T("keiner");
  std::vector<std::string> parts;
  if (s->Kind == "daily") {
    parts.push_back(lang::F("täglich um {}", s->Time));
  } else if (s->Kind == "weekly") {
    std::vector<std::string> names;
    for (auto d : s->Days) names.push_back(dayName(d));
    parts.push_back(lang::F("{} um {}", base::Join(names, ", "), s->Time));
  } else if (s->Kind == "interval") {
    // Whole hours are shown as hours, so 120 gives 2 and 90 stays in minutes.
    if (s->Minutes % 60 == 0) {
      parts.push_back(lang::F("alle {} Stunde(n)", s->Minutes / 60));
    } else {
      parts.push_back(lang::F("alle {} Minuten", s->Minutes));
    }
  }
  if (!s->Events.empty()) {
    std::vector<std::string> ev;
    for (const auto& e : s->Events) ev.push_back(eventText(e));
    parts.push_back(base::Join(ev, ", "));
  }
  // MaxAge() is asked instead of the stored MaxAgeHours because it fills in the default: a
  // schedule with events alone stores 0 but shows 72 hours.
  if (s->MaxAge().count() > 0) parts.push_back(lang::F("spätestens nach {} Stunden", s->MaxAge().count()));
  std::string text = base::Join(parts, "; ");
  std::vector<std::string> conds;
  if (s->Conds.ACPower) conds.push_back(lang::T("am Netzteil"));
  if (s->Conds.MinBattery > 0) conds.push_back(lang::F("Akku ab {} %", s->Conds.MinBattery));
  if (s->Conds.NotMetered) conds.push_back(lang::T("nicht über getaktete Verbindung"));
  if (!conds.empty()) text += lang::F(" (nur {})", base::Join(conds, ", "));
  return text;
}

std::string scheduleText(const std::optional<base::OrderedJson>& s) {
  // The optional is spelled out to choose the overload above; std::nullopt would fit both and not
  // compile.
  if (!s) return scheduleText(std::optional<trigger::Schedule>());
  auto typed = trigger::scheduleOf(*s);
  if (!typed) return scheduleText(std::optional<trigger::Schedule>());
  return scheduleText(std::optional<trigger::Schedule>(*typed));
}

std::string waitingText(std::string_view cause) {
  if (cause == "target") return lang::T("Ziel nicht erreichbar");
  if (cause == "battery") return lang::T("Akku oder kein Netzteil");
  if (cause == "metered") return lang::T("getaktete Verbindung");
  if (cause == "startup_delay") return lang::T("kurz nach dem Start");
  if (cause == "spread") return lang::T("Startfenster");
  return std::string(cause);
}

std::chrono::hours staleAfterFor(const Config& c) {
  auto first = plan(c, "");
  if (!first) return std::chrono::hours(72);
  return staleAfter(*first);
}

}  // namespace quorvane::due
