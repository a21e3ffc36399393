/*
 * Pins the exact text of the task XML, the bytes of the registration file, the files a schedule
 * lays out and the notice log under concurrent writers. Cases that touch the data folder create a
 * TempHome first, then read back through tasksDir() or noticesDir() what the functions wrote. The
 * system task's XML is spelled out in full once; the lay-out case builds its expectations with
 * taskXML itself, so only the first case guards that template. One case leaves test mode instead
 * and compares the machine's data folder before and after.
 */
#include "internal/console/tasks/tasks.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/console/settings/config.h"
#include "internal/console/engineclient/lock.h"
#include "internal/console/settings/test_env.h"
#include "internal/console/tasks/notices.h"

namespace quorvane::tasks {

namespace {

using settings::testing::TempHome;

// The command in the XML is the path of the running program, here the test binary, so the expected
// text is computed. It is escaped as in the XML, so a path holding "&" still compares equal.
std::string program() { return xmlEscape(base::ExecutablePath()); }

// Description and arguments are escaped, while the triggers go in untouched: "a & <b>" becomes "a
// &amp; &lt;b&gt;", but <BootTrigger/> stays markup. A caller therefore has to pass triggers that
// are already well-formed XML.
TEST(Tasks, SystemTaskXML) {
  std::string want =
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
      "<Task version=\"1.4\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
      "  <RegistrationInfo><Description>a &amp; &lt;b&gt; &quot;c&quot; 'd'</Description></RegistrationInfo>\n"
      "  <Triggers><BootTrigger/></Triggers>\n"
      "  <Principals><Principal id=\"System\"><UserId>S-1-5-18</UserId><RunLevel>HighestAvailable</RunLevel>"
      "</Principal></Principals>\n"
      "  <Settings>\n"
      "    <StartWhenAvailable>true</StartWhenAvailable>\n"
      "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
      "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
      "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
      "    <ExecutionTimeLimit>PT12H</ExecutionTimeLimit>\n"
      "    <WakeToRun>false</WakeToRun>\n"
      "  </Settings>\n"
      "  <Actions Context=\"System\"><Exec><Command>" +
      program() +
      "</Command><Arguments>backup -when-due &amp; x</Arguments></Exec></Actions>\n"
      "</Task>";
  EXPECT_EQ(taskXML("a & <b> \"c\" 'd'", "<BootTrigger/>", "backup -when-due & x"), want);
}

TEST(Tasks, EventTriggers) {
  // The query is XML carried as text inside XML, so its own markup is escaped once. The provider's
  // name sits in apostrophes, which the escaping leaves alone, and the log's name has to appear
  // twice, in Query and in Select.
  EXPECT_EQ(eventTrigger("System", "Microsoft-Windows-Winlogon", 7002, "PT2M"),
            "<EventTrigger><Delay>PT2M</Delay><Subscription>&lt;QueryList&gt;&lt;Query Id=&quot;0&quot; "
            "Path=&quot;System&quot;&gt;&lt;Select Path=&quot;System&quot;&gt;*[System[Provider[@Name='Microsoft-"
            "Windows-Winlogon'] and EventID=7002]]&lt;/Select&gt;&lt;/Query&gt;&lt;/QueryList&gt;</Subscription>"
            "</EventTrigger>");
  std::vector<std::string> names;
  for (const auto& [e, t] : eventTriggers()) names.push_back(e);
  // The order is compared too, so adding, dropping or moving an event means changing this list.
  EXPECT_EQ(names, (std::vector<std::string>{"logon", "lock", "logoff", "resume", "target", "network"}));
}

TEST(Tasks, RegistrationFileIsUTF16WithByteOrderMark) {
  // U+20AC comes out as AC 20, low byte first, and the four bytes of U+1F600 give a single "?"
  // rather than a surrogate pair: 2 + 2 + 2 + 2 = 8 bytes. The length is explicit because the text
  // holds zero bytes, and the literal is split so that the "a" is not read as another hex digit of
  // \xFE.
  EXPECT_EQ(utf16File("a\xE2\x82\xAC\xF0\x9F\x98\x80"), std::string("\xFF\xFE" "a\0\xAC\x20?\0", 8));
  // Malformed input does not fail; it yields U+FFFD, stored as FD FF.
  EXPECT_EQ(utf16File("\xC3"), std::string("\xFF\xFE\xFD\xFF", 4));   // a cut character
  // Each of the two bytes gets its own U+FFFD, so the result is 2 + 2 + 2 = 6 bytes and no "/" is
  // decoded from them.
  EXPECT_EQ(utf16File("\xC0\xAF"), std::string("\xFF\xFE\xFD\xFF\xFD\xFF", 6));  // over-long form
}

TEST(Tasks, LayOutInTestModeWritesTheTaskFiles) {
  TempHome home;
  // Berlin is one hour ahead of UTC in December, so 17:45:09Z has to appear as 18:45:09 in the
  // backup task's start boundary. A boundary written in UTC would fail the comparison below.
  home.env.Put("TZ", "Europe/Berlin");
  home.env.Put("QUORVANE_TARVO_NOW", "2026-12-31T17:45:09Z");
  // A task of an event no longer listed goes.
  ASSERT_TRUE(base::MkdirAll(tasksDir()));
  ASSERT_TRUE(base::WriteFileAtomic(tasksDir() + "/quorvane-backup-qov-on-lock.xml", "old"));
  // A delay of 0 is a real value and gives PT0M; the negative one further down selects the default
  // instead.
  trigger::Schedule s{.Kind = "daily", .Time = "02:00", .Events = {"logon", "target", "boot"}, .StartupDelayMinutes = 0};
  ASSERT_TRUE(layOutTasks(s));
  auto files = base::ListFolder(tasksDir());
  ASSERT_TRUE(files);
  std::vector<std::string> names;
  for (const auto& f : *files) names.push_back(f.name);
  // The comparison must not depend on the order in which the folder is listed. "-" sorts before
  // ".", which puts the plain backup task last.
  std::sort(names.begin(), names.end());
  // The full list also proves absences: the old "lock" file is gone, and "boot" has no file of its
  // own although the schedule names it.
  EXPECT_EQ(names, (std::vector<std::string>{"quorvane-backup-qov-notify.xml", "quorvane-backup-qov-on-logon.xml",
                                             "quorvane-backup-qov-on-target.xml", "quorvane-backup-qov-tray.xml",
                                             "quorvane-backup-qov.xml"}));
  auto backup = base::ReadFile(tasksDir() + "/quorvane-backup-qov.xml");
  ASSERT_TRUE(backup);
  EXPECT_EQ(*backup, taskXML("quorvane-backup-qov: Sicherung dieses Rechners, wenn sie fällig ist",
                             "<TimeTrigger><StartBoundary>2026-12-31T18:45:09</StartBoundary><Repetition><Interval>"
                             "PT15M</Interval><StopAtDurationEnd>false</StopAtDurationEnd></Repetition></TimeTrigger>"
                             "<BootTrigger><Delay>PT0M</Delay></BootTrigger>",
                             "backup -when-due"));
  auto logon = base::ReadFile(tasksDir() + "/quorvane-backup-qov-on-logon.xml");
  ASSERT_TRUE(logon);
  // Logon uses the scheduler's own LogonTrigger, not an event log query. The event's name goes
  // into both the description and the -event argument.
  EXPECT_EQ(*logon, taskXML("quorvane-backup-qov: Sicherung bei logon", "<LogonTrigger><Delay>PT1M</Delay></LogonTrigger>",
                            "backup -when-due -event logon"));
  auto notify = base::ReadFile(tasksDir() + "/quorvane-backup-qov-notify.xml");
  ASSERT_TRUE(notify);
  // Written out in full because this task runs for a group of users and not through taskXML. Its
  // calendar trigger joins the local date of the set clock with a fixed noon, whatever the time of
  // day is.
  EXPECT_EQ(*notify,
            "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
            "<Task version=\"1.4\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
            "  <RegistrationInfo><Description>quorvane-backup-qov: Hinweis, wenn die Sicherung gescheitert oder "
            "veraltet ist</Description></RegistrationInfo>\n"
            "  <Triggers>\n"
            "    <LogonTrigger><Delay>PT2M</Delay></LogonTrigger>\n"
            "    <CalendarTrigger><StartBoundary>2026-12-31T12:00:00</StartBoundary><ScheduleByDay><DaysInterval>1"
            "</DaysInterval></ScheduleByDay></CalendarTrigger>\n"
            "  </Triggers>\n"
            "  <Principals><Principal id=\"Users\"><GroupId>S-1-5-32-545</GroupId><RunLevel>LeastPrivilege</RunLevel>"
            "</Principal></Principals>\n"
            "  <Settings><StartWhenAvailable>true</StartWhenAvailable><MultipleInstancesPolicy>IgnoreNew"
            "</MultipleInstancesPolicy><ExecutionTimeLimit>PT5M</ExecutionTimeLimit><Hidden>true</Hidden></Settings>\n"
            "  <Actions Context=\"Users\"><Exec><Command>" +
                program() +
                "</Command><Arguments>notify</Arguments></Exec></Actions>\n"
                "</Task>");
  auto tray = base::ReadFile(tasksDir() + "/quorvane-backup-qov-tray.xml");
  ASSERT_TRUE(tray);
  // A limit of PT0S means no time limit to the task scheduler, so the tray program may stay up for
  // the whole session, while the notify task is stopped after five minutes.
  EXPECT_EQ(*tray,
            "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
            "<Task version=\"1.4\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
            "  <RegistrationInfo><Description>quorvane-backup-qov: Symbol im Infobereich</Description>"
            "</RegistrationInfo>\n"
            "  <Triggers><LogonTrigger><Delay>PT30S</Delay></LogonTrigger></Triggers>\n"
            "  <Principals><Principal id=\"Users\"><GroupId>S-1-5-32-545</GroupId><RunLevel>LeastPrivilege</RunLevel>"
            "</Principal></Principals>\n"
            "  <Settings><MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy><ExecutionTimeLimit>PT0S"
            "</ExecutionTimeLimit><DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>"
            "<StopIfGoingOnBatteries>false</StopIfGoingOnBatteries><Hidden>true</Hidden></Settings>\n"
            "  <Actions Context=\"Users\"><Exec><Command>" +
                program() +
                "</Command><Arguments>tray</Arguments></Exec></Actions>\n"
                "</Task>");
  // Without a start-up delay the boot waits 5 minutes.
  ASSERT_TRUE(layOutTasks(trigger::Schedule{.Kind = "daily", .Time = "02:00", .StartupDelayMinutes = -1}));
  // This schedule lists no events, yet the start-up trigger is still there: it belongs to the
  // backup task and does not depend on "boot" being named. Laying out again also replaces the
  // earlier file.
  backup = base::ReadFile(tasksDir() + "/quorvane-backup-qov.xml");
  EXPECT_NE(backup->find("<BootTrigger><Delay>PT5M</Delay></BootTrigger>"), std::string::npos);
  EXPECT_FALSE(base::PathExists(tasksDir() + "/quorvane-backup-qov-on-logon.xml"));
  removeTasks();
  // The folder itself goes, not just the files in it.
  EXPECT_FALSE(base::PathExists(tasksDir()));
}

TEST(Notices, EntriesOfConcurrentWritersAreAllKept) {
  TempHome home;
  constexpr int kWriters = 8, kEach = 40;
  {
    // The inner scope matters: each jthread joins when the vector is destroyed, so all 8 * 40 =
    // 320 entries are written before the file is read.
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; w++)
      writers.emplace_back([w] {
        for (int i = 0; i < kEach; i++) eventEntry(101, EventType::Information, fmt::format("writer {} entry {}", w, i));
      });
  }
  auto text = base::ReadFile(noticesDir() + "/eventlog.jsonl");
  ASSERT_TRUE(text);
  std::set<std::string> lines;
  size_t start = 0;
  // `start` outlives the loop and ends just past the last newline. An unfinished last entry would
  // leave it short of the text's size.
  for (size_t end; (end = text->find('\n', start)) != std::string::npos; start = end + 1)
    lines.insert(text->substr(start, end - start));
  EXPECT_EQ(start, text->size());  // every entry ends its line
  // Writers interleave in no fixed order, so entries are looked up by content, not position. A
  // line torn or merged by two writers would match none of the expected texts.
  for (int w = 0; w < kWriters; w++)
    for (int i = 0; i < kEach; i++)
      EXPECT_EQ(lines.count(base::JsonLine(base::OrderedJson(
                    eventEntryArgs(101, EventType::Information, fmt::format("writer {} entry {}", w, i))))),
                1u)
          << w << " " << i;
}

TEST(Tasks, OutsideTestModeWithoutTheTaskSchedulerNothingIsRegistered) {
  // Outside test mode on a machine without the task scheduler's tool the
  // service fires the schedules; the lay-out succeeds and writes nothing.
  auto empty = base::MakeTempDir("tasks-nopath-");
  ASSERT_TRUE(empty);
  testing::EnvGuard env;
  env.Put("QUORVANE_TARVO_HOME", std::nullopt);
  env.Put("PATH", *empty);
  EXPECT_FALSE(taskSchedulerPresent());
  // The machine may already have a data folder, so the case checks that its existence is
  // unchanged, not that it is absent.
  bool existed = std::filesystem::exists(settings::baseDir());
  trigger::Schedule s{.Kind = "daily", .Time = "02:00", .Events = {"logon"}, .StartupDelayMinutes = 0};
  auto st = layOutTasks(s);
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_EQ(std::filesystem::exists(settings::baseDir()), existed) << "nothing written to the machine's data folder";
  (void)base::RemoveAll(*empty);
}

// Neither a scheduler tool nor a running service is prepared here; test mode alone is expected to
// decide the answer.
TEST(Tasks, TestModeAlwaysHasSomethingToStartThePlans) {
  TempHome home;
  EXPECT_FALSE(nothingStartsPlans());
}

TEST(Tasks, TheServiceIsFoundWhileItHoldsItsMutex) {
  TempHome home;
  EXPECT_FALSE(serviceState().found);
  {
    // The mutex is held only as long as `held` lives, so the closing brace ends the simulated
    // service and the last check must find it gone.
    auto held = engineclient::takeNamedMutex("Global\\quorvane-backup-qov-service");
    ASSERT_TRUE(held && *held);
    ServiceState s = serviceState();
    EXPECT_TRUE(s.found);
    EXPECT_EQ(s.state, 4);
    EXPECT_FALSE(serviceInstalled());  // never in test mode
  }
  EXPECT_FALSE(serviceState().found);
}

}  // namespace
}  // namespace quorvane::tasks
