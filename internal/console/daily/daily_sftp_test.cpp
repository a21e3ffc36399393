// The daily cycle on an SFTP target (the real sshd of the storage tests),
// through the built program and the plugin beside it: a backup of the test
// machine's system disk, then the points, a folder of one, a file brought
// back, the check, the clean-up this target does not allow, and the status
// report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/console/keys/key_program_env.h"
#include "internal/image/win/standin/testmachine.h"
#include "tests/peers/peers.h"

namespace quorvane::daily {

namespace {

using ::testing::HasSubstr;
const std::string kPassword = "correct horse battery";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (auto& l : base::Split(text, "\n")) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

TEST(DailyOnSftp, BackupPointsFilesRestoreVerifyPruneAndStatus) {
  auto peer = quorvane::testing::StartSshd();
  ASSERT_TRUE(peer) << peer.error().Message();
  const auto& ssh = **peer;
  auto home = base::MakeTempDir("qvhome");
  ASSERT_TRUE(home);
  const std::string dir = standin::testing::TempFolder("qv-daily-sftp-");

  // The test machine, its shadow copies in a folder of this test.
  const std::string& images = standin::testing::MachineDir();
  auto desc = *base::ParseJson(*base::ReadFile(images + "/machine.json"));
  for (auto& disk : desc["disks"]) disk["image"] = images + "/" + disk["image"].get<std::string>();
  desc["shadow_dir"] = dir + "/shadows";
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/machine.json", desc.dump()));
  auto run = [&](const std::vector<std::string>& args, std::string_view input = "") {
    std::vector<std::string> argv = {QUORVANE_BACKUP_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    auto o = keys::testing::optionsFor(*home);
    o.env["QUORVANE_MACHINE"] = dir + "/machine.json";
    auto r = base::RunProcess(argv, input, o, std::chrono::seconds(300));
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r ? keys::testing::ProgramRun{r->exitCode, r->out, r->err} : keys::testing::ProgramRun{};
  };

  std::string address = fmt::format("sftp://{}@{}:{}{}/ablage", ssh.user, ssh.host, ssh.port, ssh.root);
  std::string code =
      keys::testing::setUpRepository(*home, {"-target", address, "-hostkey", ssh.ed25519Key, "-keep", "1"},
                                     ssh.password + "\n" + kPassword + "\n" + kPassword + "\n");
  ASSERT_EQ(code.size(), 34u);

  auto first = run({"backup"});
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  auto second = run({"backup"});
  ASSERT_EQ(second.code, 0) << second.out << second.err;
  // Retention cannot remove here: it says so, and the check still runs.
  EXPECT_THAT(second.out, HasSubstr("Diese Ablage erlaubt kein Löschen; alte Punkte bleiben erhalten.\n"));
  EXPECT_THAT(second.out, HasSubstr("Geprüft: 1 Punkt in Ordnung.\n"));

  auto points = run({"points"});
  EXPECT_EQ(points.code, 0) << points.err;
  auto listed = lines(points.out);
  ASSERT_FALSE(listed.empty()) << points.out;
  const std::string point = listed.front().substr(0, listed.front().find(' '));
  ASSERT_EQ(listed.size(), 2u) << points.out;
  EXPECT_THAT(points.out, HasSubstr("  disk0\n"));

  auto files = run({"files", point, "C"});
  EXPECT_EQ(files.code, 0) << files.err;
  EXPECT_THAT(files.out, HasSubstr("small.txt"));

  auto restored = run({"restore", point, "C/small.txt", "-to", dir + "/back"});
  EXPECT_EQ(restored.code, 0) << restored.out << restored.err;
  EXPECT_EQ(base::ReadFile(dir + "/back/C/small.txt").value_or("<missing>"), "small\n");

  auto checked = run({"verify"});
  EXPECT_EQ(checked.code, 0) << checked.out << checked.err;
  EXPECT_THAT(checked.out, HasSubstr("Geprüft: 2 Punkte in Ordnung.\n"));
  EXPECT_TRUE(base::PathExists(*home + "/verify.json"));

  // Nor can an explicit clean-up: it fails, and both points stay.
  auto pruned = run({"prune"});
  EXPECT_EQ(pruned.code, 1) << pruned.out << pruned.err;
  EXPECT_THAT(pruned.err, HasSubstr("(unsupported)"));
  EXPECT_EQ(lines(run({"points"}).out).size(), 2u);

  auto status = run({"status"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_THAT(status.out, HasSubstr("Letzte Sicherung: "));
  EXPECT_THAT(status.out, ::testing::Not(HasSubstr("Letzte Sicherung: noch keine")));
  (void)base::RemoveAll(*home);
}

}  // namespace
}  // namespace quorvane::daily
