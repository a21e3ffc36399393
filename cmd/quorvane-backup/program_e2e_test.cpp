// The built quorvane-backup program, started as a person or a task would.
#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/version.h"
#include "internal/console/settings/test_env.h"

namespace quorvane::backupcli {

namespace {

struct RunResult {
  int code;
  std::string out, err;
};

// Runs the program with the given home and without the language variables of the calling
// environment, so the texts compared do not depend on the machine the tests run on.
RunResult program(const std::vector<std::string>& args, std::map<std::string, std::string> env,
            const std::string& home) {
  std::vector<std::string> argv = {QUORVANE_BACKUP_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  base::ProcessOptions o;
  env["QUORVANE_TARVO_HOME"] = home;
  o.env = env;
  o.unsetEnv = {"QUORVANE_LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG", "QUORVANE_TARVO_PROGRESS"};
  // Variables the test sets itself are taken off the removal list; a test can thus set LANG while
  // the other inherited ones still go.
  for (auto& [k, v] : env) std::erase(o.unsetEnv, k);
  auto r = base::RunProcess(argv, "", o, std::chrono::seconds(30));
  EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  // The failed start is already recorded above without ending the test; -1 matches none of the
  // exit codes expected below.
  if (!r) return {-1, "", ""};
  return {r->exitCode, r->out, r->err};
}

// Each test gets a fresh data folder, so a language file stored by one cannot affect another. Run
// speaks German unless the test passes its own environment.
class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MakeTempDir("qvprog");
    ASSERT_TRUE(d);
    home_ = *d;
  }
  void TearDown() override { (void)base::RemoveAll(home_); }
  RunResult Run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {{"QUORVANE_LANG", "de"}}) {
    return program(args, std::move(env), home_);
  }
  std::string home_;
};

// No command and an unknown one both print the same help to standard output with code 2. A known
// command that fails gives code 1 and writes only to standard error.
TEST_F(Program, CommandLinesAndExitCodes) {
  auto none = Run({});
  EXPECT_EQ(none.code, 2);
  EXPECT_TRUE(none.out.starts_with("quorvane-backup-qov ")) << none.out;
  EXPECT_EQ(none.err, "");

  auto unknown = Run({"frobnicate"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_EQ(unknown.out, none.out);
  EXPECT_EQ(unknown.err, "");

  auto version = Run({"version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, std::string(base::kVersion) + "\n");
  EXPECT_EQ(version.err, "");

  auto later = Run({"media"});
  EXPECT_EQ(later.code, 1);
  EXPECT_EQ(later.out, "");
  EXPECT_EQ(later.err, "Fehler: der Befehl „media“ ist in dieser Fassung noch nicht verfügbar\n");
}

TEST_F(Program, SpeaksTheLanguageOfTheEnvironmentOrTheStoredChoice) {
  auto fr = Run({}, {{"QUORVANE_LANG", "fr"}});
  EXPECT_EQ(fr.code, 2);
  EXPECT_NE(fr.out.find("sauvegarde de cet ordinateur sans serveur de sauvegarde"), std::string::npos) << fr.out;
  EXPECT_NE(fr.out.find("\n  points             les points de restauration\n"), std::string::npos);
  EXPECT_NE(fr.out.find("Aide illustrée : "), std::string::npos);

  // The stored choice applies when the environment names no language.
  ASSERT_TRUE(base::WriteFileAtomic(home_ + "/language", "PL\n"));
  // The empty map replaces the German default of Run, so only the stored file can have chosen
  // Polish. Its capitals and line feed must not matter.
  auto pl = Run({"media"}, {});
  EXPECT_EQ(pl.err, "Błąd: polecenie „media” nie jest jeszcze dostępne w tej wersji\n");
  // An inherited language wins over it.
  auto es = Run({"media"}, {{"QUORVANE_LANG", "es-MX"}});
  // The file still says Polish here, and the regional tag es-MX has to lead to the Spanish texts.
  EXPECT_EQ(es.err, "Error: el comando «media» aún no está disponible en esta versión\n");
  // Without any, the locale of the user decides.
  ASSERT_TRUE(base::RemoveAll(home_ + "/language"));
  auto it = Run({"media"}, {{"LANG", "it_IT.UTF-8"}});
  EXPECT_TRUE(it.err.starts_with("Errore: il comando «media»")) << it.err;
}

}  // namespace
}  // namespace quorvane::backupcli
