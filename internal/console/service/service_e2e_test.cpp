// The service in its console mode on the test machine: the scheduler loop
// starts the due backup as a child by itself, and leaves it to another
// process that holds the backup lock until that lets go.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/console/engineclient/lock.h"
#include "internal/console/keys/key_program_env.h"
#include "internal/image/win/standin/testmachine.h"
#include "tests/support/env_guard.h"
#include "tests/support/test_helpers.h"

namespace quorvane::service {
namespace {

namespace machine = standin::testing;
using keys::testing::optionsFor;
using quorvane::testing::WaitUntil;
const std::string kPassword = "correct horse battery";

class ServiceSchedule : public ::testing::Test {
 protected:
  void SetUp() override {
    home = machine::TempFolder("qv-svc-home-");
    auto t = base::MakeTempDir("qvsvctarget", "/dev/shm");
    ASSERT_TRUE(t) << "needs /dev/shm";
    target = *t;
    machine::DescribeMachineIn(home);
    ASSERT_TRUE(base::MkdirAll(home + "/mains/AC"));
    ASSERT_TRUE(base::WriteFileAtomic(home + "/mains/AC/type", "Mains\n"));
    ASSERT_TRUE(base::WriteFileAtomic(home + "/mains/AC/online", "1\n"));
    std::string code = keys::testing::setUpRepository(home, {"-target", target}, kPassword + "\n" + kPassword + "\n");
    ASSERT_EQ(code.size(), 34u);
  }
  void TearDown() override { (void)base::RemoveAll(target); }

  base::ProcessOptions options(const std::string& now) {
    auto o = optionsFor(home);
    o.env["QUORVANE_MACHINE"] = home + "/machine.json";
    o.env["QUORVANE_TARVO_NOW"] = now;
    o.env["QUORVANE_POWER_ROOT"] = home + "/mains";
    o.env["QUORVANE_NETWORK_COST"] = "0";
    o.env["TZ"] = "Europe/Berlin";
    o.env["QUORVANE_TARVO_BOOT"] = "2026-06-01T00:00:00Z";
    return o;
  }
  std::vector<std::string> jobLogs() {
    std::vector<std::string> out;
    if (auto files = base::ListFolder(home + "/logs"))
      for (const auto& f : *files) out.push_back(f.name);
    return out;
  }
  base::Json json(const std::string& name) {
    auto text = base::ReadFile(home + "/" + name);
    if (!text) return base::Json();
    auto j = base::ParseJson(*text);
    return j ? *j : base::Json();
  }

  std::string home, target;
};

TEST_F(ServiceSchedule, RunsTheDueBackupByItselfOnceTheLockIsFree) {
  auto scheduled = base::RunProcess({QUORVANE_BACKUP_PROGRAM, "schedule", "02:00"}, "",
                                    options("2026-06-09T12:00:00Z"), std::chrono::seconds(120));
  ASSERT_TRUE(scheduled && scheduled->exitCode == 0) << (scheduled ? scheduled->err : scheduled.error().Message());

  // Another process holds the backup lock, as flock(1) holds its file
  // while the command it runs waits on its input.
  std::string lockFile = home + "/Global-quorvane-backup-qov-backup.lock";
  base::ProcessOptions fo;
  fo.in = base::Stdio::Pipe;
  fo.out = base::Stdio::Null;
  auto flock = base::Child::Start({"flock", lockFile, "cat"}, fo);
  ASSERT_TRUE(flock) << flock.error().Message();
  {
    quorvane::testing::EnvGuard env;
    env.Put("QUORVANE_TARVO_HOME", home);
    ASSERT_TRUE(WaitUntil(
        [] {
          auto held = engineclient::backupLock();
          return held && !*held;
        },
        std::chrono::seconds(30), "flock to hold the backup lock"));
  }

  // Past the day's slot the service finds the plan due.
  auto o = options("2026-06-10T06:45:00Z");
  o.in = base::Stdio::Null;
  o.out = base::Stdio::Pipe;
  auto svc = base::Child::Start({QUORVANE_BACKUP_PROGRAM, "service", "-debug", "-pipe", home + "/pipe"}, o);
  ASSERT_TRUE(svc) << svc.error().Message();
  auto listening = (*svc)->ReadLine(4096);
  ASSERT_TRUE(listening && *listening) << "the service's line once it serves";

  // While the lock is held nothing is started and no failure is recorded.
  EXPECT_TRUE(jobLogs().empty());
  EXPECT_EQ(json("state.json").value("failures", 0), 0);
  (*flock)->CloseStdin();
  ASSERT_TRUE((*flock)->Wait());

  // The run follows the release at a later look of the loop.
  ASSERT_TRUE(WaitUntil([&] { return !jobLogs().empty() && json("last.json").is_object(); }, std::chrono::minutes(4),
                        "the scheduled run's job log and run record", std::chrono::milliseconds(200)));
  ASSERT_TRUE(WaitUntil([&] { return json("state.json").value("runningJob", std::string()).empty() &&
                                     json("state.json").contains("lastSuccess"); },
                        std::chrono::minutes(1), "the run's end in the plan's state"));
  ::kill((*svc)->Pid(), SIGTERM);
  auto code = (*svc)->Wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);

  base::Json last = json("last.json");
  EXPECT_EQ(last["ok"], true);
  EXPECT_EQ(last["trigger"], "schedule");
  base::Json st = json("state.json");
  EXPECT_EQ(st["lastSuccess"], "2026-06-10T08:45:00+02:00");
  EXPECT_EQ(st.value("failures", 0), 0);
  EXPECT_FALSE(st.contains("runningJob"));
  EXPECT_EQ(jobLogs().size(), 1u);
}

}  // namespace
}  // namespace quorvane::service
