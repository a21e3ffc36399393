// Set-up and unlock of a repository on an SFTP target: the real sshd of
// the storage tests, driven through the built program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "cmd/quorvane-backup/key_program_env.h"
#include "internal/base/file.h"
#include "tests/peers/peers.h"

namespace quorvane::backupcli {
namespace {

namespace fs = std::filesystem;
using testing::program;
using testing::shownKey;

const std::string kPassword = "correct horse battery";

TEST(KeysOnSftp, SetUpAndUnlockThroughSshd) {
  auto peer = quorvane::testing::StartSshd();
  ASSERT_TRUE(peer) << peer.error().Message();
  const auto& ssh = **peer;
  auto home1 = base::MakeTempDir("qvhome"), home2 = base::MakeTempDir("qvhome");
  ASSERT_TRUE(home1 && home2);
  std::string address = fmt::format("sftp://{}@{}:{}{}/ablage", ssh.user, ssh.host, ssh.port, ssh.root);

  std::string code = testing::setUpRepository(*home1, {"-target", address, "-hostkey", ssh.ed25519Key},
                                              ssh.password + "\n" + kPassword + "\n" + kPassword + "\n");
  ASSERT_EQ(code.size(), 34u);
  std::vector<std::string> keys;
  for (auto& e : fs::directory_iterator(fs::path(ssh.root) / "ablage" / "quorvane-backup" / "keys")) {
    keys.push_back(e.path().filename().string());
  }
  ASSERT_EQ(keys.size(), 1u);
  auto config = base::ReadFile(*home1 + "/config.json");
  ASSERT_TRUE(config);
  EXPECT_THAT(*config, ::testing::Not(::testing::HasSubstr(ssh.password))) << "the SSH password stays secret";

  // A second computer: the SSH password, then the recovery code.
  auto unlocked = program(*home2, {"unlock", "-target", address, "-hostkey", ssh.ed25519Key},
                          ssh.password + "\n" + code + "\n");
  EXPECT_EQ(unlocked.code, 0) << unlocked.out << unlocked.err;
  EXPECT_THAT(unlocked.out, ::testing::HasSubstr(fmt::format("Kennwort für {}@{}: ", ssh.user, ssh.host)));

  // Both show the same key; the stored SSH password serves without a prompt.
  auto first = program(*home1, {"export-key"}, kPassword + "\n");
  auto second = program(*home2, {"export-key"}, kPassword + "\n");
  EXPECT_EQ(first.code, 0) << first.err;
  ASSERT_EQ(shownKey(first.out).size(), 64u);
  EXPECT_EQ(shownKey(second.out), shownKey(first.out));
  EXPECT_THAT(first.out, ::testing::HasSubstr("Ablage: " + address.substr(0, address.find('@') + 1)));

  // A wrong SSH password is the target's problem, worth another try later.
  auto home3 = base::MakeTempDir("qvhome");
  ASSERT_TRUE(home3);
  auto refused = program(*home3, {"unlock", "-target", address, "-hostkey", ssh.ed25519Key}, "wrong\n" + code + "\n");
  EXPECT_NE(refused.code, 0);
  EXPECT_THAT(refused.err, ::testing::HasSubstr("das Ziel ist nicht erreichbar: "));
  for (auto& h : {*home1, *home2, *home3}) (void)base::RemoveAll(h);
}

}  // namespace
}  // namespace quorvane::backupcli
