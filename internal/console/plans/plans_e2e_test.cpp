// Plans changed through the built program, as a person or two at once would.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/console/keys/secrets.h"
#include "internal/console/settings/config.h"
#include "internal/console/settings/test_env.h"
#include "internal/image/win/standin/testmachine.h"

namespace quorvane::plans {

using settings::Config;
using settings::loadConfig;
using settings::saveConfig;

namespace {

using settings::testing::TempHome;

base::Result<base::ProcessResult> program(const std::vector<std::string>& args, const std::string& home,
                                          const std::string& machine = "") {
  std::vector<std::string> argv = {QUORVANE_BACKUP_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  base::ProcessOptions o;
  o.env = {{"QUORVANE_TARVO_HOME", home}, {"QUORVANE_LANG", "de"}};
  if (!machine.empty()) o.env["QUORVANE_MACHINE"] = machine;
  o.err = base::Stdio::Pipe;
  return base::RunProcess(argv, "", o, std::chrono::seconds(60));
}

TEST(PlansProgram, TwoProcessesAddingPlansAtOnceBothLand) {
  TempHome home;
  Config cfg;
  cfg.target = base::OrderedJson{{"type", "sftp"}, {"host", "nas"}, {"path", "/b"}};
  cfg.sources = std::vector<std::string>{"system"};
  ASSERT_TRUE(saveConfig(cfg));
  constexpr int kRounds = 8;
  std::vector<std::string> failures;
  std::mutex mu;
  auto adder = [&](std::string prefix) {
    for (int i = 0; i < kRounds; i++) {
      auto r = program({"job", "add", "-name", prefix + std::to_string(i), "-outlook"}, home.dir);
      std::lock_guard l(mu);
      if (!r) {
        failures.push_back(r.error().Message());
      } else if (r->exitCode != 0) {
        failures.push_back(r->err);
      }
    }
  };
  std::jthread a(adder, "A"), b(adder, "B");
  a.join();
  b.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
  Config after;
  ASSERT_TRUE(loadConfig(after));
  std::set<std::string> names;
  for (const auto& j : after.jobs) names.insert(j.name);
  EXPECT_EQ(names.size(), 2u * kRounds);
  EXPECT_EQ(after.jobs.size(), 2u * kRounds);
}

// A folder plan is checked against the volumes of the computer's disks, as
// its backup reads them: folders inside an NTFS volume of a disk image (also
// through a folder mount point) are found, others are refused.
TEST(PlansProgram, FoldersAreCheckedOnTheVolumesOfTheComputersDisks) {
  TempHome home;
  Config cfg;
  cfg.target = base::OrderedJson{{"type", "sftp"}, {"host", "nas"}, {"path", "/b"}};
  cfg.sources = std::vector<std::string>{"system"};
  ASSERT_TRUE(saveConfig(cfg));
  const std::string machine = standin::testing::MachineDir() + "/machine.json";
  struct Case {
    const char* folder;
    int exit;
    const char* says;  // in standard error; empty for none
  };
  const Case cases[] = {
      {"C:\\", 0, ""},
      {"C:\\Daten", 0, ""},  // the root of D:, mounted there
      {"D:\\", 0, ""},
      {"C:\\Nirgends", 1, "den Ordner C:\\Nirgends gibt es nicht"},
      {"E:\\", 1, "E:\\ liegt auf einem Laufwerk mit FAT; Ordner lassen sich nur von NTFS-Laufwerken sichern"},
      {"Q:\\Daten", 1, "den Ordner Q:\\Daten gibt es nicht"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto r = program({"job", "add", "-name", "Ordner " + std::to_string(++n), "-folders", c.folder}, home.dir, machine);
    ASSERT_TRUE(r) << c.folder;
    EXPECT_EQ(r->exitCode, c.exit) << c.folder << ": " << r->err;
    if (*c.says) {
      EXPECT_NE(r->err.find(c.says), std::string::npos) << c.folder << ": " << r->err;
    }
  }
  Config after;
  ASSERT_TRUE(loadConfig(after));
  std::set<std::string> folders;
  for (const auto& j : after.jobs)
    for (const auto& f : j.folders) folders.insert(f);
  EXPECT_EQ(folders, (std::set<std::string>{"C:\\", "C:\\Daten", "D:\\"}));
}

}  // namespace
}  // namespace quorvane::plans
