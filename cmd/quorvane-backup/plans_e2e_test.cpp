// Plans changed through the built program, as a person or two at once would.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "cmd/quorvane-backup/config.h"
#include "cmd/quorvane-backup/secrets.h"
#include "cmd/quorvane-backup/test_env.h"
#include "internal/base/file.h"
#include "internal/base/process.h"

namespace quorvane::backupcli {
namespace {

using testing::TempHome;

// Both adders pass the same home and so work on one configuration. Standard error is piped so that
// the text of a failed run can be reported.
base::Result<base::ProcessResult> program(const std::vector<std::string>& args, const std::string& home) {
  std::vector<std::string> argv = {QUORVANE_BACKUP_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  base::ProcessOptions o;
  o.env = {{"QUORVANE_TARVO_HOME", home}, {"QUORVANE_LANG", "de"}};
  o.err = base::Stdio::Pipe;
  return base::RunProcess(argv, "", o, std::chrono::seconds(60));
}

// Each thread runs its eight programs one after another, so up to two processes change the
// configuration at the same time.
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
  // Joined here because failures is read below without the mutex; the jthread destructors would
  // wait only at the end of the test.
  a.join();
  b.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
  Config after;
  ASSERT_TRUE(loadConfig(after));
  std::set<std::string> names;
  for (const auto& j : after.jobs) names.insert(j.name);
  // Both numbers must be 16: a lost update lowers both, while a plan stored twice would raise only
  // the count of jobs.
  EXPECT_EQ(names.size(), 2u * kRounds);
  EXPECT_EQ(after.jobs.size(), 2u * kRounds);
}

}  // namespace
}  // namespace quorvane::backupcli
