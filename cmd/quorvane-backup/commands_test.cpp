/*
 * Checks the command table, dispatch and the usage text from the outside, by exit code and by what
 * lands in the two output streams. Many cases go through runWith, which builds a fresh table over
 * string streams and can add small handlers that return a chosen status, so exit codes are tested
 * without a real backup. Tests that touch settings, tasks or the lock first create a TempHome and
 * keep it to their end. Some checks run in several languages, since messages change with the
 * language but exit codes must not.
 */
#include "cmd/quorvane-backup/commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "internal/base/file.h"
#include "internal/base/version.h"
#include "internal/console/engineclient/lock.h"
#include "internal/console/keys/keys.h"
#include "internal/console/settings/config.h"
#include "internal/console/settings/test_env.h"
#include "internal/console/tasks/tasks.h"
#include "internal/lang/lang.h"
#include "tests/peers/peers.h"

namespace quorvane::backupcli {

using keys::readKeyFile;
using settings::writeFileAtomic;
using tasks::tasksDir;

namespace {

using settings::testing::TempHome;

struct Outcome {
  int code;
  std::string out, err;
};

// Entries in `extra` overwrite real commands of the same name. `out` is declared before the table
// because handlers in it refer to that stream; both end with this call, so only copied strings
// leave it.
Outcome runWith(const std::vector<std::string>& args, CommandTable extra = {}) {
  std::ostringstream out, err;
  CommandTable t = commands(out);
  for (auto& [k, v] : extra) t[k] = v;
  int code = dispatch(args, t, out, err);
  return {code, out.str(), err.str()};
}

TEST(Dispatch, CommandLinesAndExitCodes) {
  TempHome home;
  // The expected text comes from usage() itself, so this test pins where and when it is printed;
  // the wording is left to the Usage test.
  std::ostringstream usageText;
  usage(usageText);
  CommandTable extra = {
      {"ok", [](const std::vector<std::string>&) { return base::Ok(); }},
      {"fails", [](const std::vector<std::string>&) { return base::Status(base::Failf("das ging schief")); }},
      {"times-out",
       [](const std::vector<std::string>&) { return base::Status(base::Failf("dial tcp: i/o TIMEOUT")); }},
      {"busy",
       [](const std::vector<std::string>&) {
         // A locked repository is not the backup lock of this computer: the error lacks the
         // ErrBackupRunning mark, so dispatch falls through to retryable() and gives 3 instead of
         // kExitBusy.
         return base::Status(base::Fail(
             base::Error::Coded("target_busy", "repo: the repository is locked by another task (target_busy)", true)));
       }},
      {"args",
       [](const std::vector<std::string>& a) {
         return a == std::vector<std::string>{"-job", "x"} ? base::Ok() : base::Status(base::Failf("wrong"));
       }},
  };
  struct {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{}, 2, usageText.str(), ""},
      {{"frobnicate"}, 2, usageText.str(), ""},
      {{"version"}, 0, std::string(base::kVersion) + "\n", ""},
      {{"version", "-extra"}, 0, std::string(base::kVersion) + "\n", ""},
      {{"ok"}, 0, "", ""},
      {{"args", "-job", "x"}, 0, "", ""},
      {{"fails"}, 1, "", "Fehler: das ging schief\n"},
      {{"times-out"}, 3, "", "Fehler: dial tcp: i/o TIMEOUT\n"},
      {{"busy"}, 3, "", "Fehler: repo: the repository is locked by another task (target_busy)\n"},
      {{"media"}, 1, "", "Fehler: der Befehl „media“ ist in dieser Fassung noch nicht verfügbar\n"},
      {{"remove-tasks"}, 0, "", ""},
      {{"remove-tasks", "-any", "thing"}, 0, "", ""},
  };
  for (auto& c : cases) {
    auto r = runWith(c.args, extra);
    std::string name = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.code, c.code) << name;
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_EQ(r.err, c.err) << name;
  }
}

// A backup or prune that finds the backup lock held by another process did
// nothing: its own exit code, apart from a failure, so the service's
// scheduler does not count a scheduled child that met it as failed.
TEST(Dispatch, ABackupLockHeldElsewhereHasItsOwnExitCode) {
  TempHome home;
  // Must stay in scope through both runs, as the lock is expected to be held while they try to
  // take it.
  auto held = engineclient::backupLock();
  ASSERT_TRUE(held && *held);
  for (const auto& args : {std::vector<std::string>{"backup", "-job", "image", "-trigger", "schedule"},
                           std::vector<std::string>{"prune"}}) {
    auto r = runWith(args);
    EXPECT_EQ(r.code, kExitBusy) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err, "Fehler: eine Sicherung dieses Rechners läuft bereits\n");
  }
}

// remove-tasks succeeds whether there were tasks or not, and removes the
// task files of test mode without following a link in their place.
TEST(Dispatch, RemoveTasksAlwaysSucceeds) {
  TempHome home;
  namespace fs = std::filesystem;
  auto other = base::MakeTempDir("qvtasks-elsewhere");
  ASSERT_TRUE(other);
  // Lies behind the link of the last case; if removal went through the link, this file would be
  // gone.
  ASSERT_TRUE(base::WriteFileAtomic(*other + "/keep.xml", "<Task/>"));
  const struct {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      {"no tasks folder", [] {}},
      {"task files",
       [] {
         ASSERT_TRUE(writeFileAtomic(tasksDir() + "/quorvane-backup-qov.xml", "<Task/>"));
         ASSERT_TRUE(writeFileAtomic(tasksDir() + "/quorvane-backup-qov-tray.xml", "<Task/>"));
       }},
      {"a link in place of the folder", [&] { fs::create_directory_symlink(*other, tasksDir()); }},
  };
  // The cases share one home and run in order. Each must leave tasksDir() gone, since
  // create_directory_symlink in the last case throws if something still stands there.
  for (const auto& c : cases) {
    c.arrange();
    auto r = runWith({"remove-tasks"});
    EXPECT_EQ(r.code, 0) << c.name;
    EXPECT_EQ(r.out + r.err, "") << c.name;
    // symlink_status looks at the link itself, so a link left behind is noticed even if its target
    // has vanished.
    std::error_code ec;
    EXPECT_FALSE(fs::exists(fs::symlink_status(tasksDir(), ec))) << c.name;
    EXPECT_TRUE(base::PathExists(*other + "/keep.xml")) << c.name << ": followed the link";
  }
  (void)base::RemoveAll(*other);
}

TEST(Dispatch, EveryCommandIsInTheTable) {
  std::ostringstream out;
  auto t = commands(out);
  for (const char* name :
       {"setup", "backup", "points", "files", "restore", "verify", "prune", "password", "unlock", "schedule", "status",
        "version", "recover", "notify", "tray", "update", "export-key", "jobs", "job", "service", "remove-tasks",
        "configure-service", "restart-service", "media", "explain", "ui", "ui-serve"})
    EXPECT_TRUE(t.count(name)) << name;
  // Together with the 27 names above this rules out extra entries; a new command has to be added
  // to the list and to the count.
  EXPECT_EQ(t.size(), 27u);
}

TEST(Usage, HeaderRowsAndHelp) {
  TempHome home;
  std::ostringstream out;
  usage(out);
  std::string u = out.str();
  EXPECT_TRUE(u.starts_with(std::string("quorvane-backup-qov ") + base::kVersion +
                            " – quorvane backup Zumbrell, Sicherung dieses Rechners ohne Backup-Server\n\n  ui "));
  EXPECT_NE(u.find("\n  setup -target <Ordner, \\\\nas\\freigabe\\ordner, sftp://"), std::string::npos);
  EXPECT_NE(u.find("s3+http://"), std::string::npos) << "the plain-HTTP S3 form is named";
  EXPECT_NE(u.find("\n  version            Fassung dieses Programms\n\nGanze Rechner holt"), std::string::npos);
  EXPECT_NE(u.find("\nHilfe mit Bildern: https://"), std::string::npos);
  EXPECT_EQ(u.back(), '\n');

  // usage() is called again after the switch and must print French, which shows that the rows are
  // looked up at print time rather than kept in one language.
  ASSERT_TRUE(lang::Set("fr"));
  std::ostringstream fr;
  usage(fr);
  EXPECT_NE(fr.str().find("sauvegarde de cet ordinateur sans serveur de sauvegarde"), std::string::npos);
  EXPECT_NE(fr.str().find("(s3+http://… sans TLS)"), std::string::npos);
  // runWith builds a new table here, yet the code for an unknown name stays 2, and the placeholder
  // inserts the command name into the French sentence.
  auto r = runWith({"fails-unknown"});
  EXPECT_EQ(r.code, 2);
  r = runWith({"media"});
  EXPECT_TRUE(r.err.starts_with("Erreur : la commande « media »")) << r.err;
}

// A target problem keeps its mark under the shown text: a permanent one
// fails (1), one that may pass later asks for another try (3), in every
// language alike.
TEST(Retryable, TargetProblemsGiveTheSameExitCodeInEveryLanguage) {
  TempHome home;
  auto port = quorvane::testing::FreeLoopbackPort();
  ASSERT_TRUE(port) << port.error().Message();
  // No later try can cure a relative local path, so it counts as permanent.
  archive::Target relative;
  relative.Type = "local";
  relative.Path = "Sicherung";
  archive::Target silent;  // nothing listens there
  silent.Type = "webdav";
  silent.Host = "127.0.0.1";
  silent.Port = *port;
  silent.Path = "/dav";
  const struct {
    const char* name;
    archive::Target t;
    int code;
  } cases[] = {
      {"a relative path", relative, kExitFailed},
      {"a server that does not answer", silent, kExitRetry},
  };
  for (const char* language : {"de", "en"}) {
    ASSERT_TRUE(lang::Set(language));
    for (const auto& c : cases) {
      // A table of one handler is enough, because dispatch takes any table. The error of
      // readKeyFile is passed on unchanged, so the mark that retryable() looks for survives.
      CommandTable t = {{"open", [&](const std::vector<std::string>&) -> base::Status {
                           auto k = readKeyFile(c.t);
                           if (!k) return base::Fail(k.error());
                           return base::Ok();
                         }}};
      std::ostringstream out, err;
      EXPECT_EQ(dispatch({"open"}, t, out, err), c.code) << c.name << " in " << language << ": " << err.str();
    }
  }
}

// The jobs command through the table on a computer that was never set up.
TEST(PlanViews, TheJobsCommandBeforeSetUp) {
  TempHome home;
  home.env.Put("TZ", "Europe/Berlin");
  home.env.Put("QUORVANE_TARVO_NOW", "2026-12-31T17:45:00Z");
  std::ostringstream out, err;
  // The fresh home has no set-up, so jobs must fail with 1 and say so; only a fragment of the
  // message is compared.
  int code = dispatch({"jobs"}, commands(out), out, err);
  EXPECT_EQ(code, 1);
  EXPECT_NE(err.str().find("noch nicht eingerichtet"), std::string::npos) << err.str();
}

}  // namespace
}  // namespace quorvane::backupcli
