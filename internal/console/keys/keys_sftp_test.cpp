// Set-up and unlock of a repository on an SFTP target: the real sshd of
// the storage tests, driven through the built program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/console/keys/key_program_env.h"
#include "tests/peers/peers.h"

namespace quorvane::keys {
namespace {

namespace fs = std::filesystem;
using keys::testing::program;
using keys::testing::shownKey;

// At 21 characters this passes the minimum of twelve that set-up demands.
const std::string kPassword = "correct horse battery";

// Two temporary home folders stand for two computers that share one SFTP target. The first sets
// the repository up, the second unlocks it with the recovery code, and both must then export the
// same key. A third home tries a wrong SSH password.
TEST(KeysOnSftp, SetUpAndUnlockThroughSshd) {
  auto peer = quorvane::testing::StartSshd();
  ASSERT_TRUE(peer) << peer.error().Message();
  const auto& ssh = **peer;
  auto home1 = base::MakeTempDir("qvhome"), home2 = base::MakeTempDir("qvhome");
  ASSERT_TRUE(home1 && home2);
  // ssh.root follows the port without a separator, so it has to be an absolute path.
  std::string address = fmt::format("sftp://{}@{}:{}{}/ablage", ssh.user, ssh.host, ssh.port, ssh.root);

  // The input lines answer the prompts in order: the SSH password first, because the target must
  // be reached before anything else, then the new repository password and its repetition.
  std::string code = keys::testing::setUpRepository(*home1, {"-target", address, "-hostkey", ssh.ed25519Key},
                                                    ssh.password + "\n" + kPassword + "\n" + kPassword + "\n");
  // A recovery code is seven groups of four characters joined by six hyphens: 28 + 6 = 34.
  ASSERT_EQ(code.size(), 34u);
  std::vector<std::string> keys;
  // sshd serves a folder of this machine, so the key file can be looked up directly on disk,
  // without going through SFTP again.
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
  // This computer was unlocked with the code, yet the password works here too, since either one
  // opens the same key file. The single input line also shows that no SSH password is asked: that
  // prompt would have swallowed it.
  auto second = program(*home2, {"export-key"}, kPassword + "\n");
  EXPECT_EQ(first.code, 0) << first.err;
  ASSERT_EQ(shownKey(first.out).size(), 64u);
  EXPECT_EQ(shownKey(second.out), shownKey(first.out));
  EXPECT_THAT(first.out, ::testing::HasSubstr("Ablage: " + address.substr(0, address.find('@') + 1)));

  // A wrong SSH password is the target's problem, worth another try later.
  auto home3 = base::MakeTempDir("qvhome");
  ASSERT_TRUE(home3);
  // The valid code still follows the wrong password, so the failure comes from the login and not
  // from input that ran out.
  auto refused = program(*home3, {"unlock", "-target", address, "-hostkey", ssh.ed25519Key}, "wrong\n" + code + "\n");
  EXPECT_NE(refused.code, 0);
  EXPECT_THAT(refused.err, ::testing::HasSubstr("das Ziel ist nicht erreichbar: "));
  for (auto& h : {*home1, *home2, *home3}) (void)base::RemoveAll(h);
}

// Set-up on every server make the storage targets accept leaves one whole
// key file, and unlock on a second computer opens it with the code.
TEST(KeysOnRemoteTargets, EveryAcceptedServerMake) {
  // One row per server, so that a single loop can drive SFTP and WebDAV alike. An empty hostKey
  // means that no -hostkey option is passed.
  struct Server {
    std::string name;
    std::string address;     // the target as typed
    std::string hostKey;     // SFTP only
    std::string secret;      // the target's password
    std::string keysFolder;  // where the key files land on this machine
  };
  std::vector<Server> servers;
  // Owns the started servers through their common base type until the test ends, since the loop
  // below contacts them after the starting loops are done.
  std::vector<std::unique_ptr<quorvane::testing::PeerProcess>> running;
  using SshStart = base::Result<std::unique_ptr<quorvane::testing::SshPeer>> (*)();
  // The pair type is spelled out because the loop's braced list needs elements of one type, with
  // the function names converted to pointers.
  for (auto [name, start] : {std::pair<const char*, SshStart>{"gesftpserver", quorvane::testing::StartSshdGesftp},
                             std::pair<const char*, SshStart>{"proftpd", quorvane::testing::StartProftpdSftp}}) {
    auto peer = start();
    ASSERT_TRUE(peer) << name << ": " << peer.error().Message();
    const auto& ssh = **peer;
    // The two paths differ on purpose: the address uses ssh.served, the path as the server
    // presents it, while keysFolder uses ssh.root, the place on this machine's disk.
    servers.push_back({name, fmt::format("sftp://{}@{}:{}{}/ablage", ssh.user, ssh.host, ssh.port, ssh.served),
                       ssh.Key(), ssh.password, ssh.root + "/ablage/quorvane-backup/keys"});
    running.push_back(std::move(*peer));
  }
  using DavStart = base::Result<std::unique_ptr<quorvane::testing::DavPeer>> (*)();
  for (auto [name, start] : {std::pair<const char*, DavStart>{"apache", quorvane::testing::StartApache},
                             std::pair<const char*, DavStart>{"lighttpd", quorvane::testing::StartLighttpd}}) {
    auto peer = start();
    ASSERT_TRUE(peer) << name << ": " << peer.error().Message();
    const auto& dav = **peer;
    servers.push_back({name, fmt::format("webdav://{}@{}:{}/dav/ablage", dav.user, dav.host, dav.port), "",
                       dav.password, dav.dir + "/dav/ablage/quorvane-backup/keys"});
    running.push_back(std::move(*peer));
  }
  for (const auto& srv : servers) {
    SCOPED_TRACE(srv.name);
    auto home1 = base::MakeTempDir("qvhome"), home2 = base::MakeTempDir("qvhome");
    ASSERT_TRUE(home1 && home2);
    std::vector<std::string> target = {"-target", srv.address};
    if (!srv.hostKey.empty()) target.insert(target.end(), {"-hostkey", srv.hostKey});
    std::string code =
        keys::testing::setUpRepository(*home1, target, srv.secret + "\n" + kPassword + "\n" + kPassword + "\n");
    ASSERT_EQ(code.size(), 34u);
    std::vector<std::string> keys;
    for (auto& e : fs::directory_iterator(srv.keysFolder)) {
      if (!e.is_regular_file()) continue;  // Apache's own .DAV folder
      keys.push_back(e.path().filename().string());
      EXPECT_GT(fs::file_size(e.path()), 0u) << "a whole key file, not the empty one of a lock";
    }
    EXPECT_EQ(keys.size(), 1u);
    // Unlock takes the same target options as set-up, so the list is reused behind the command's
    // name.
    std::vector<std::string> unlock = {"unlock"};
    unlock.insert(unlock.end(), target.begin(), target.end());
    auto unlocked = program(*home2, unlock, srv.secret + "\n" + code + "\n");
    EXPECT_EQ(unlocked.code, 0) << unlocked.out << unlocked.err;
    auto first = program(*home1, {"export-key"}, kPassword + "\n");
    auto second = program(*home2, {"export-key"}, kPassword + "\n");
    // Checking the length first keeps two equally wrong outputs from passing as matching keys.
    ASSERT_EQ(shownKey(first.out).size(), 64u) << first.err;
    EXPECT_EQ(shownKey(second.out), shownKey(first.out));
    for (auto& h : {*home1, *home2}) (void)base::RemoveAll(h);
  }
}

}  // namespace
}  // namespace quorvane::keys
