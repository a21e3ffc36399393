// Backups that run by themselves: `backup -when-due` through the built
// program and its plugin on the test machine, at times set on a fake clock,
// held back by the conditions of its schedule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/file.h"
#include "internal/console/due/runs.h"
#include "internal/console/due/when_state.h"
#include "internal/console/engineclient/lock.h"
#include "internal/console/keys/key_program_env.h"
#include "internal/image/win/standin/testmachine.h"
#include "tests/support/env_guard.h"

namespace quorvane::due {

using engineclient::backupLock;

namespace {

namespace machine = standin::testing;
using keys::testing::optionsFor;
const std::string kPassword = "correct horse battery";

class WhenDue : public ::testing::Test {
 protected:
  void SetUp() override {
    home = machine::TempFolder("qv-due-home-");
    auto t = base::MakeTempDir("qvduetarget", "/dev/shm");
    ASSERT_TRUE(t) << "needs /dev/shm";
    target = *t;
    // The test machine's disks, with shadow copies in a folder of this test.
    machine::DescribeMachineIn(home);
    // A computer on battery and one on mains.
    for (auto [dir, online] : {std::pair{"/battery", "0"}, std::pair{"/mains", "1"}}) {
      ASSERT_TRUE(base::MkdirAll(home + dir + "/AC"));
      ASSERT_TRUE(base::MkdirAll(home + dir + "/BAT0"));
      ASSERT_TRUE(base::WriteFileAtomic(home + dir + "/AC/type", "Mains\n"));
      ASSERT_TRUE(base::WriteFileAtomic(home + dir + "/AC/online", std::string(online) + "\n"));
      ASSERT_TRUE(base::WriteFileAtomic(home + dir + "/BAT0/type", "Battery\n"));
      ASSERT_TRUE(base::WriteFileAtomic(home + dir + "/BAT0/capacity", "50\n"));
    }
    std::string code = keys::testing::setUpRepository(home, {"-target", target}, kPassword + "\n" + kPassword + "\n");
    ASSERT_EQ(code.size(), 34u);
  }
  void TearDown() override { (void)base::RemoveAll(target); }

  keys::testing::ProgramRun run(const std::vector<std::string>& args, const std::string& now, const std::string& power,
                                const std::string& cost = "0") {
    std::vector<std::string> argv = {QUORVANE_BACKUP_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    auto o = optionsFor(home);
    o.env["QUORVANE_MACHINE"] = home + "/machine.json";
    o.env["QUORVANE_TARVO_NOW"] = now;
    o.env["QUORVANE_POWER_ROOT"] = home + power;
    o.env["QUORVANE_NETWORK_COST"] = cost;
    o.env["TZ"] = "Europe/Berlin";
    o.env["QUORVANE_TARVO_BOOT"] = "2026-06-01T00:00:00Z";
    auto r = base::RunProcess(argv, "", o, std::chrono::seconds(300));
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    if (!r) return {};
    return {r->exitCode, r->out, r->err};
  }
  // The run records of folder plans ("last-<plan>.json").
  std::vector<std::string> folderRecords() {
    std::vector<std::string> out;
    auto files = base::ListFolder(home);
    if (files)
      for (const auto& f : *files)
        if (f.name.starts_with("last-") && f.name.ends_with(".json")) out.push_back(f.name);
    return out;
  }
  std::string read(const std::string& name) {
    auto t = base::ReadFile(home + "/" + name);
    return t ? *t : std::string();
  }
  base::Json stateFile() {
    auto text = base::ReadFile(home + "/state.json");
    EXPECT_TRUE(text);
    return text ? *base::ParseJson(*text) : base::Json();
  }

  std::string home, target;
};

TEST_F(WhenDue, RunsTheDuePlanOnceAndHoldsItBackByItsConditions) {
  auto scheduled = run({"schedule", "02:00", "-ac-power", "-not-metered"}, "2026-06-09T12:00:00Z", "/mains");
  ASSERT_EQ(scheduled.code, 0) << scheduled.err;
  EXPECT_EQ(stateFile()["since"], "2026-06-09T14:00:00+02:00");

  // Before the slot: nothing to do.
  auto early = run({"backup", "-when-due"}, "2026-06-09T20:00:00Z", "/mains");
  EXPECT_EQ(early.code, 0) << early.err;
  EXPECT_EQ(early.out, "");
  EXPECT_FALSE(base::PathExists(home + "/last.json"));

  // A folder plan beside it, made at midnight and due each evening at 23:00.
  auto folders = run({"job", "add", "-name", "Daten", "-folders", "D:\\", "-at", "23:00"}, "2026-06-09T22:00:00Z", "/mains");
  ASSERT_EQ(folders.code, 0) << folders.err;

  // After it, on battery and then over a metered connection: waiting.
  auto battery = run({"backup", "-when-due"}, "2026-06-10T06:00:00Z", "/battery");
  EXPECT_EQ(battery.code, 0) << battery.err;
  EXPECT_EQ(stateFile()["waiting"], "battery");
  auto metered = run({"backup", "-when-due"}, "2026-06-10T06:15:00Z", "/mains", "2");
  EXPECT_EQ(metered.code, 0) << metered.err;
  EXPECT_EQ(stateFile()["waiting"], "metered");
  EXPECT_FALSE(base::PathExists(home + "/last.json"));

  // Another process holds the backup lock: this start does nothing.
  {
    quorvane::testing::EnvGuard env;
    env.Put("QUORVANE_TARVO_HOME", home);
    auto held = backupLock();
    ASSERT_TRUE(held && *held);
    std::string before = read("state.json");
    auto busy = run({"backup", "-when-due"}, "2026-06-10T06:30:00Z", "/mains");
    EXPECT_EQ(busy.code, 0) << busy.err;
    EXPECT_EQ(read("state.json"), before);
  }

  // Then it runs, and records the run in both files.
  auto due = run({"backup", "-when-due"}, "2026-06-10T06:45:00Z", "/mains");
  ASSERT_EQ(due.code, 0) << due.out << due.err;
  EXPECT_THAT(due.out, ::testing::HasSubstr("Gesichert: "));
  std::string text = read("last.json");
  ASSERT_FALSE(text.empty());
  auto last = *base::ParseJson(text);
  EXPECT_EQ(last["ok"], true);
  EXPECT_EQ(last["trigger"], "schedule");
  base::Json st = stateFile();
  EXPECT_EQ(st["lastStarted"], "2026-06-10T08:45:00+02:00");
  EXPECT_EQ(st["lastSuccess"], "2026-06-10T08:45:00+02:00");
  EXPECT_FALSE(st.contains("runningJob"));
  EXPECT_FALSE(st.contains("waiting"));
  EXPECT_TRUE(folderRecords().empty()) << "the folder plan is not due before 23:00";

  // The same slot never runs twice; the next day's does.
  auto again = run({"backup", "-when-due"}, "2026-06-10T12:00:00Z", "/mains");
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(read("last.json"), text);
  EXPECT_TRUE(folderRecords().empty());
  // Past 23:00 the folder plan is due, and only it.
  auto evening = run({"backup", "-when-due"}, "2026-06-10T21:30:00Z", "/mains");
  ASSERT_EQ(evening.code, 0) << evening.out << evening.err;
  EXPECT_EQ(folderRecords().size(), 1u);
  EXPECT_EQ(read("last.json"), text);
  auto next = run({"backup", "-when-due", "-event", "logon"}, "2026-06-11T00:30:00Z", "/mains");
  EXPECT_EQ(next.code, 0) << next.err;
  EXPECT_NE(read("last.json"), text);
  EXPECT_EQ(stateFile()["lastEvent"], "logon");

  auto jobs = run({"jobs"}, "2026-06-11T01:00:00Z", "/mains");
  EXPECT_EQ(jobs.code, 0) << jobs.err;
  EXPECT_THAT(jobs.out, ::testing::HasSubstr("Kompletter Rechner  (image)\n"
                                             "  Inhalt: die Systemplatte (mit Windows)\n"
                                             "  Zeitplan: täglich um 02:00 (nur am Netzteil, nicht über getaktete "
                                             "Verbindung)\n"
                                             "  Letzte Sicherung: 11.06.2026 02:30\n"));
}

}  // namespace
}  // namespace quorvane::due
