#include "internal/console/daily/notify.h"

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/console/due/runs.h"
#include "internal/console/due/runs_test_env.h"
#include "internal/console/settings/config.h"
#include "internal/console/tasks/notices.h"
#include "internal/lang/lang.h"

namespace quorvane::daily {

using settings::BackupJob;
using settings::Config;
using tasks::eventCreateArgs;
using tasks::toastArgs;
using tasks::toastScript;

namespace {

using namespace std::chrono;
using settings::testing::TempHome;

TEST(Notify, TheReminderTexts) {
  TempHome home;
  home.env.Put("TZ", "Europe/Berlin");
  const base::TimePoint now = settings::testing::TimeAt("2026-12-30T01:00:00Z");
  Config c;
  c.staleDays = 2;

  auto r = reminderFor(c, now);
  EXPECT_EQ(r.title, "quorvane-backup-qov: Noch keine Sicherung");
  EXPECT_EQ(r.text, "Dieser Rechner wurde noch nicht gesichert.");

  due::testing::WriteLastRunAt("image", "2026-12-27T02:00:00Z", true);  // 71 hours ago
  r = reminderFor(c, now);
  EXPECT_EQ(r.title, "quorvane-backup-qov: Sicherung veraltet");
  EXPECT_EQ(r.text, "Die letzte gelungene Sicherung ist vom 27.12.2026 (vor 2 Tagen).");

  due::testing::WriteLastRunAt("image", "2026-12-29T23:00:00Z", true);
  EXPECT_EQ(reminderFor(c, now).title, "") << "all is well: no toast";

  // With two plans the failed one is named; its error is cut at 160 characters.
  BackupJob j;
  j.id = "f0000000001";
  j.kind = "files";
  j.name = "Fotos";
  c.jobs.push_back(j);
  std::string long161 = std::string(159, 'x') + "ää";
  due::testing::WriteLastRunAt("f0000000001", "2026-12-27T01:00:00Z", false, long161);
  r = reminderFor(c, now);
  EXPECT_EQ(r.title, "quorvane-backup-qov: Sicherung gescheitert");
  EXPECT_EQ(r.text, "Fotos: Am 27.12. um 02:00: " + std::string(159, 'x') + "ä …");
  due::testing::WriteLastRunAt("f0000000001", "2026-12-27T01:00:00Z", false, std::string(160, 'y'));
  EXPECT_EQ(reminderFor(c, now).text, "Fotos: Am 27.12. um 02:00: " + std::string(160, 'y'));

  ASSERT_TRUE(lang::Set("en"));
  r = reminderFor(c, now);
  EXPECT_EQ(r.title, "quorvane-backup-qov: Backup failed");
  EXPECT_EQ(r.text, "Fotos: On 12-27 at 02:00: " + std::string(160, 'y'));
}

TEST(Notify, TheCommandShowsTheToastAndRunsWithoutConfiguration) {
  TempHome home;
  ASSERT_TRUE(notify({}));
  auto text = base::ReadFile(home.dir + "/events/toasts.jsonl");
  ASSERT_TRUE(text);
  auto j = base::ParseJson(text->substr(0, text->find('\n')));
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["title"], "quorvane-backup-qov: Noch keine Sicherung");
  EXPECT_EQ((*j)["args"][0], "powershell");
  EXPECT_EQ((*j)["args"][3], "-Command");
}

TEST(Toast, TextsCannotEndTheScriptsString) {
  std::string s = toastScript("Tom's & <Jerry>", "l\u2019eau \u2018x\u2019 \u201a\u201b");
  EXPECT_NE(s.find("<text>Tom''s &amp; &lt;Jerry&gt;</text>"), std::string::npos) << s;
  EXPECT_NE(s.find("<text>l\u2019\u2019eau \u2018\u2018x\u2019\u2019 \u201a\u201a\u201b\u201b</text>"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("CreateToastNotifier('{1AC14E77-02E7-4E5D-B744-2EB1AE5198B7}\\WindowsPowerShell\\v1.0\\powershell.exe')"),
            std::string::npos);
  // Every single quote that is left pairs up with the script's own.
  auto args = toastArgs("a", "b");
  EXPECT_EQ(args, (std::vector<std::string>{"powershell", "-NoProfile", "-NonInteractive", "-Command", toastScript("a", "b")}));
}

TEST(EventLog, LongTextsAreCutAtCharacters) {
  std::string text;
  for (int i = 0; i < 1000; i++) text += "ü";
  auto args = eventCreateArgs(text);
  EXPECT_EQ((std::vector<std::string>(args.begin(), args.end() - 1)),
            (std::vector<std::string>{"eventcreate", "/L", "APPLICATION", "/T", "ERROR", "/SO", "quorvane-backup-qov",
                                      "/ID", "100", "/D"}));
  std::string want;
  for (int i = 0; i < 900; i++) want += "ü";
  EXPECT_EQ(args.back(), want + " …");
  EXPECT_EQ(eventCreateArgs(std::string(900, 'a')).back(), std::string(900, 'a'));
}

}  // namespace
}  // namespace quorvane::daily
