/*
 * Writes Windows Task Scheduler XML and registers it through schtasks, so that the program is
 * started by time, boot, logon and system events. layOutTasks leads: it returns early without a
 * scheduler, clears the tasks when a service is found, and otherwise hands the XML of taskXML,
 * notifyTaskXML and trayTaskXML to createTask. Names are the program name plus a suffix, and
 * creating and removing must agree on them. In test mode tasks are XML files under tasksDir, and
 * an environment variable can set the time.
 */
#include "internal/console/tasks/tasks.h"

#include <date/tz.h>

#include <filesystem>

#include "internal/base/clock.h"
#include "internal/base/file.h"
#include "internal/base/localtime.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/console/engineclient/lock.h"
#include "internal/console/settings/config.h"
#include "internal/lang/lang.h"

namespace quorvane::tasks {

using settings::baseDir;
using settings::kProgramName;
using settings::writeFileAtomic;

namespace {
constexpr std::string_view kTaskNamespace = "http://schemas.microsoft.com/windows/2004/02/mit/task";

// Leaves the Task element open; each builder closes it. The declared UTF-16 is what utf16File
// produces for schtasks.
std::string head() {
  return fmt::format("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<Task version=\"1.4\" xmlns=\"{}\">\n",
                     kTaskNamespace);
}

// The context must equal the id of the Principal in the same task, "System" or "Users", since that
// link decides the account the command runs under.
std::string action(std::string_view context, std::string_view args) {
  return fmt::format("  <Actions Context=\"{}\"><Exec><Command>{}</Command><Arguments>{}</Arguments></Exec></Actions>\n",
                     context, xmlEscape(base::ExecutablePath()), xmlEscape(args));
}

// The group is given by its SID because its name differs between language editions of Windows.
constexpr std::string_view kUsersPrincipal =
    "  <Principals><Principal id=\"Users\"><GroupId>S-1-5-32-545</GroupId><RunLevel>LeastPrivilege</RunLevel>"
    "</Principal></Principals>\n";

std::string taskName(std::string_view suffix) { return std::string(kProgramName) + std::string(suffix); }

std::string taskFile(std::string_view name) {
  return (std::filesystem::path(tasksDir()) / (std::string(name) + ".xml")).string();
}

}  // namespace

// A task that does not exist is no error here, so layOutTasks can call this for an event that was
// never registered.
void deleteTask(std::string_view name) {
  if (base::TestMode()) {
    (void)base::RemoveFile(taskFile(name));
    return;
  }
  (void)runSchtasks({"/delete", "/tn", std::string(name), "/f"});
}

std::string tasksDir() { return (std::filesystem::path(baseDir()) / "tasks").string(); }

// Single quotes stay as they are, so the result fits element text and double-quoted attributes
// only. Escaping twice changes the text again: "&lt;" becomes "&amp;lt;".
std::string xmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The log and provider names go into the query unescaped, so they must hold no XML specials or
// single quotes.
std::string eventTrigger(std::string_view log, std::string_view provider, int eventId, std::string_view delay) {
  std::string query = fmt::format(
      "<QueryList><Query Id=\"0\" Path=\"{0}\"><Select Path=\"{0}\">*[System[Provider[@Name='{1}'] and "
      "EventID={2}]]</Select></Query></QueryList>",
      log, provider, eventId);
  // Subscription takes the query as text, not as child elements, so the whole query is escaped
  // once more than the XML around it.
  return fmt::format("<EventTrigger><Delay>{}</Delay><Subscription>{}</Subscription></EventTrigger>", delay,
                     xmlEscape(query));
}

// Each key serves three times: as the end of the task name, as the event asked of the schedule and
// as the value of -event. Both layOutTasks and removeTasks walk this table, so a key taken out of
// it leaves its registered task behind. The values are finished XML and must not be escaped again.
const std::vector<std::pair<std::string, std::string>>& eventTriggers() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"logon", "<LogonTrigger><Delay>PT1M</Delay></LogonTrigger>"},
      {"lock", "<SessionStateChangeTrigger><StateChange>SessionLock</StateChange></SessionStateChangeTrigger>"},
      {"logoff", eventTrigger("System", "Microsoft-Windows-Winlogon", 7002, "PT2M")},
      {"resume", eventTrigger("System", "Microsoft-Windows-Power-Troubleshooter", 1, "PT1M")},
      {"target", eventTrigger("Microsoft-Windows-Partition/Diagnostic", "Microsoft-Windows-Partition", 1006, "PT30S")},
      {"network",
       eventTrigger("Microsoft-Windows-NetworkProfile/Operational", "Microsoft-Windows-NetworkProfile", 10000, "PT1M")},
  };
  return table;
}

// Escapes the description and the arguments but inserts the triggers as they are, so those must be
// well-formed XML.
std::string taskXML(std::string_view description, std::string_view triggers, std::string_view args) {
  std::string x = head();
  x += fmt::format("  <RegistrationInfo><Description>{}</Description></RegistrationInfo>\n", xmlEscape(description));
  x += fmt::format("  <Triggers>{}</Triggers>\n", triggers);
  x += "  <Principals><Principal id=\"System\"><UserId>S-1-5-18</UserId><RunLevel>HighestAvailable</RunLevel>"
       "</Principal></Principals>\n";
  // A backup may run for up to 12 hours while the time trigger fires every 15 minutes; IgnoreNew
  // drops those starts instead of running a second copy.
  x += "  <Settings>\n"
       "    <StartWhenAvailable>true</StartWhenAvailable>\n"
       "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
       "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
       "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
       "    <ExecutionTimeLimit>PT12H</ExecutionTimeLimit>\n"
       "    <WakeToRun>false</WakeToRun>\n"
       "  </Settings>\n";
  x += action("System", args);
  x += "</Task>";
  return x;
}

// Expects today as YYYY-MM-DD: "2024-05-06" makes the daily trigger begin at 2024-05-06T12:00:00.
// StartWhenAvailable makes up for a noon at which the computer was off.
std::string notifyTaskXML(std::string_view today) {
  std::string x = head();
  x += fmt::format("  <RegistrationInfo><Description>{}</Description></RegistrationInfo>\n",
                   xmlEscape(std::string(kProgramName) + ": Hinweis, wenn die Sicherung gescheitert oder veraltet ist"));
  x += "  <Triggers>\n"
       "    <LogonTrigger><Delay>PT2M</Delay></LogonTrigger>\n";
  x += fmt::format(
      "    <CalendarTrigger><StartBoundary>{}T12:00:00</StartBoundary><ScheduleByDay><DaysInterval>1</DaysInterval>"
      "</ScheduleByDay></CalendarTrigger>\n",
      today);
  x += "  </Triggers>\n";
  x += kUsersPrincipal;
  x += "  <Settings><StartWhenAvailable>true</StartWhenAvailable><MultipleInstancesPolicy>IgnoreNew"
       "</MultipleInstancesPolicy><ExecutionTimeLimit>PT5M</ExecutionTimeLimit><Hidden>true</Hidden></Settings>\n";
  x += action("Users", "notify");
  x += "</Task>";
  return x;
}

std::string trayTaskXML() {
  std::string x = head();
  x += fmt::format("  <RegistrationInfo><Description>{}</Description></RegistrationInfo>\n",
                   xmlEscape(std::string(kProgramName) + ": Symbol im Infobereich"));
  x += "  <Triggers><LogonTrigger><Delay>PT30S</Delay></LogonTrigger></Triggers>\n";
  x += kUsersPrincipal;
  // PT0S means no time limit to the scheduler, unlike the 12 hours of taskXML and the 5 minutes of
  // notifyTaskXML.
  x += "  <Settings><MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy><ExecutionTimeLimit>PT0S"
       "</ExecutionTimeLimit><DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries><StopIfGoingOnBatteries>"
       "false</StopIfGoingOnBatteries><Hidden>true</Hidden></Settings>\n";
  x += action("Users", "tray");
  x += "</Task>";
  return x;
}

std::string utf16File(std::string_view s) {
  // The byte order mark for little-endian; unit writes the low byte first to match.
  std::string out = "\xFF\xFE";
  auto unit = [&](uint32_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>((u >> 8) & 0xFF);
  };
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      len = 0;
    }
    // A sequence cut off by the end of the text fails here, before any byte past the end is read.
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; k++) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Over-long forms and surrogates are no characters.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin is indexed by the sequence length. The bytes C0 80 decode to 0, below the 0x80 that two
    // bytes must reach, and are refused.
    if (ok && (cp < kMin[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)) ok = false;
    if (!ok) {
      unit(0xFFFD);
      // Only one byte is skipped, so a good character after a broken start survives: E2 82 41
      // gives U+FFFD twice, then "A".
      i += 1;
      continue;
    }
    unit(cp > 0xFFFF ? '?' : cp);
    i += len;
  }
  return out;
}

// An existing task of the same name is replaced (/f), so a layout can be registered again at any
// time.
base::Status createTask(std::string_view name, std::string_view xml) {
  if (base::TestMode()) {
    (void)base::MkdirAll(tasksDir(), 0700);
    return writeFileAtomic(taskFile(name), xml);
  }
  std::string file = (std::filesystem::path(baseDir()) / "task.xml").string();
  QV_TRY(writeFileAtomic(file, utf16File(xml)));
  // The result is kept until the temporary file is removed, so the file goes away on failure too.
  ToolResult r = runSchtasks({"/create", "/tn", std::string(name), "/xml", file, "/f"});
  (void)base::RemoveFile(file);
  if (r.err)
    return base::Failf(lang::F("Aufgabe {}: {}: {}", name, r.err->Message(), base::TrimSpace(r.output)));
  return base::Ok();
}

// Covers all names layOutTasks can create, whatever the schedule says now, and "-wake", which it
// does not create. Deletions that fail are ignored.
void removeTasks() {
  if (base::TestMode()) {
    // A link named `tasks` is removed itself, never what it points to.
    (void)base::RemoveAll(tasksDir());
    return;
  }
  std::vector<std::string> names = {taskName("")};
  for (const auto& [event, trigger] : eventTriggers()) names.push_back(taskName("-on-" + event));
  for (auto suffix : {"-notify", "-tray", "-wake"}) names.push_back(taskName(suffix));
  for (const auto& n : names) (void)runSchtasks({"/delete", "/tn", n, "/f"});
}

base::Status layOutTasks(const trigger::Schedule& s) {
  // Without the task scheduler's tool (this machine) the service's own loop
  // fires the schedules: there is nothing to register or remove.
  if (!base::TestMode() && !taskSchedulerPresent()) return base::Ok();
  // Comes before the check of the program's folder, so old tasks are cleared even where new ones
  // would be refused.
  if (serviceInstalled()) {
    removeTasks();
    return base::Ok();
  }
  // Tasks of the SYSTEM account run the program with every right; a file
  // that others may replace must not be started so.
  if (!base::TestMode() && !programFolderTrusted(base::ExecutablePath()))
    return base::Failf(lang::F("das Programm {} liegt in einem Ordner, den nicht nur Administratoren ändern können; "
                               "geplante Aufgaben werden dafür nicht angelegt",
                               base::ExecutablePath()));
  // A missing or negative delay becomes 5 minutes; 0 is kept and gives PT0M.
  int64_t delay = s.StartupDelayMinutes && *s.StartupDelayMinutes >= 0 ? *s.StartupDelayMinutes : 5;
  base::TimePoint now = programNow();
  // The repetition counts from the moment of registration: laid out at 10:07:00, it fires next at
  // 10:22:00. Date and clock come from the same now, so midnight cannot fall between them.
  std::string triggers = fmt::format(
      "<TimeTrigger><StartBoundary>{}T{}</StartBoundary><Repetition><Interval>PT15M</Interval><StopAtDurationEnd>"
      "false</StopAtDurationEnd></Repetition></TimeTrigger><BootTrigger><Delay>PT{}M</Delay></BootTrigger>",
      localDate(now), localClock(now), delay);
  QV_TRY(createTask(taskName(""),
                    taskXML(std::string(kProgramName) + ": Sicherung dieses Rechners, wenn sie fällig ist", triggers,
                            "backup -when-due")));
  // Events no longer in the schedule lose their task here, so a changed schedule needs no
  // removeTasks first.
  for (const auto& [event, trigger] : eventTriggers()) {
    std::string name = taskName("-on-" + event);
    if (!s.Has(event)) {
      deleteTask(name);
      continue;
    }
    QV_TRY(createTask(name, taskXML(std::string(kProgramName) + ": Sicherung bei " + event, trigger,
                                    "backup -when-due -event " + event)));
  }
  QV_TRY(createTask(taskName("-notify"), notifyTaskXML(localDate(now))));
  return createTask(taskName("-tray"), trayTaskXML());
}

ServiceState serviceState() {
  // Taking the mutex for a moment tells whether a service core holds it.
  auto m = engineclient::takeNamedMutex("Global\\quorvane-backup-qov-service");
  // An error while taking the mutex counts like a free one: no service is reported.
  if (!m || *m) return {};
  return {4, true};
}

// The mutex is probed last, only outside test mode and without a scheduler. The 4 must match what
// serviceState returns.
bool nothingStartsPlans() { return !base::TestMode() && !taskSchedulerPresent() && serviceState().state != 4; }

bool serviceInstalled() { return !base::TestMode() && serviceState().found; }

// An unset, empty or unreadable value falls through to the real clock, and outside test mode the
// variable is not looked at.
base::TimePoint programNow() {
  if (base::TestMode()) {
    if (auto fake = base::GetEnv("QUORVANE_TARVO_NOW"); fake && !fake->empty()) {
      if (auto t = base::ParseRFC3339(*fake)) return *t;
    }
  }
  return base::RealClock().Now();
}

std::string localDate(base::TimePoint t) {
  auto local = base::LocalZone()->to_local(std::chrono::floor<std::chrono::seconds>(t));
  return date::format("%Y-%m-%d", local);
}

std::string localClock(base::TimePoint t) {
  // Cut to whole seconds because %S would otherwise print the fraction as well: 10:07:03.25 must
  // become "10:07:03" for the StartBoundary.
  auto local = base::LocalZone()->to_local(std::chrono::floor<std::chrono::seconds>(t));
  return date::format("%H:%M:%S", local);
}

}  // namespace quorvane::tasks
