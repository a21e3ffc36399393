/*
 * Feeds tables of addresses to targetOf with an ask function that records its prompts, then
 * compares the record or the error text and whether anyone was asked. Other tests lead records
 * back through describeTarget and placeText, or call portOf and hostKeyShape directly. The folder
 * test needs /dev/shm as a second file system besides the system's own, and maps drive letters to
 * real folders that it clears again at the end.
 */
#include "internal/console/keys/targets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/file.h"
#include "internal/base/winpath.h"
#include "internal/console/settings/test_env.h"

namespace quorvane::keys {

namespace {

// Has a known kind and key data longer than the 40 characters hostKeyShape demands; the last field
// is a comment that the check ignores.
const std::string kHostKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKq3Zb7f0Q8m2Vd6rj4hN0cJt1p5sXyZ backup@nas";

// An ask function that records its prompts and answers with `secret`.
struct Recorder {
  std::vector<std::string> prompts;
  std::string secret = "s3cret";
  AskFunc fn() {
    // Captures `this`, so the Recorder must outlive the function it hands out. The tests keep it
    // in the same scope as the call.
    return [this](std::string_view p) -> base::Result<std::string> {
      prompts.emplace_back(p);
      return secret;
    };
  }
};

// A folder on another volume than "/": the shared-memory file system.
std::string otherVolumeDir() {
  // Without /dev/shm the result is empty, which the folder test reports as its missing
  // requirement.
  auto d = base::MakeTempDir("qvtarget", "/dev/shm");
  return d ? *d : std::string();
}

class TargetsTest : public ::testing::Test {
 protected:
  settings::testing::TempHome home;
};

TEST_F(TargetsTest, EveryRemoteFormToItsRecordAndPrompt) {
  struct Case {
    std::string address, hostKey;
    std::string type, user, host;
    int port;
    std::string path;
    bool tls;
    std::string prompt;
  };
  // The rows differ where the parsers differ. A missing port becomes 22 for SFTP but 0 for WebDAV
  // and S3; the SFTP path keeps its leading slash while the others lose it; a share turns into a
  // "local" record with no host.
  const Case cases[] = {
      {"sftp://backup@nas:2222/volume1/pc", kHostKey, "sftp", "backup", "nas", 2222, "/volume1/pc", false,
       "Kennwort für backup@nas: "},
      {"sftp://backup@nas/x", kHostKey, "sftp", "backup", "nas", 22, "/x", false, "Kennwort für backup@nas: "},
      {"smb://backup@nas/share/pc/", "", "local", "backup", "", 0, "\\\\nas\\share\\pc", false,
       "Kennwort für backup am NAS nas: "},
      {"smb://dom@corp@nas/share", "", "local", "dom@corp", "", 0, "\\\\nas\\share", false,
       "Kennwort für dom@corp am NAS nas: "},
      {"webdavs://backup@nas/", "", "webdav", "backup", "nas", 0, "", true, "Kennwort für backup@nas: "},
      {"webdavs://a@b.c@cloud.example:8443/dav/pc", "", "webdav", "a@b.c", "cloud.example", 8443, "dav/pc", true,
       "Kennwort für a@b.c@cloud.example: "},
      {"s3+http://key@nas:9000/bucket/pc", "", "s3", "key", "nas", 9000, "bucket/pc", false,
       "Geheimer Schlüssel zu key: "},
      {"s3://AKIA@s3.example.com/bucket", "", "s3", "AKIA", "s3.example.com", 0, "bucket", true,
       "Geheimer Schlüssel zu AKIA: "},
  };
  for (const auto& c : cases) {
    // A new recorder for each case, so prompts of earlier rows do not count.
    Recorder r;
    auto a = targetOf(c.address, c.hostKey, r.fn());
    ASSERT_TRUE(a) << c.address << ": " << a.error().Message();
    const auto& t = a->target;
    EXPECT_EQ(t.Type, c.type) << c.address;
    EXPECT_EQ(t.Username, c.user) << c.address;
    EXPECT_EQ(t.Host, c.host) << c.address;
    EXPECT_EQ(t.Port, c.port) << c.address;
    EXPECT_EQ(t.Path, c.path) << c.address;
    EXPECT_EQ(t.TLS, c.tls) << c.address;
    // Only SFTP records carry a host key.
    EXPECT_EQ(t.HostKey, c.type == "sftp" ? c.hostKey : "") << c.address;
    EXPECT_EQ(t.Auth.Password, "") << "the secret travels beside the record";
    EXPECT_EQ(a->secret, "s3cret");
    // Matches exactly one prompt, so asking twice would fail as well.
    EXPECT_THAT(r.prompts, ::testing::ElementsAre(c.prompt)) << c.address;
  }
}

TEST_F(TargetsTest, WrongAddressesFailBeforeAnyPrompt) {
  const std::string sftpForm = "SFTP-Ziel als sftp://benutzer@host:port/pfad angeben";
  const std::string smbForm = "NAS-Ziel als smb://benutzer@nas/freigabe/ordner angeben";
  const std::string s3Form = "S3-Ziel als s3://zugriffsschluessel@endpunkt/bucket/ordner angeben";
  const std::string davForm = "WebDAV-Ziel als webdavs://benutzer@host/ordner angeben";
  const std::string port = "der Port muss zwischen 1 und 65535 liegen";
  const std::string fullPath = "das Ziel muss ein vollständiger Pfad sein (z. B. E:\\Sicherung oder \\\\nas\\freigabe\\pc)";
  struct Case {
    std::string address, hostKey, want;
  };
  // The expected text shows which step refused. The "angeben" messages come from the parsers,
  // those about user, server, port and bucket from checkRemote, and the one about the full path
  // from folderOf, where text without a known prefix ends up. For SFTP the host key is checked
  // before user and port, so those rows need a valid one.
  const Case cases[] = {
      {"sftp://backup@nas/x", "", "für SFTP fehlt -hostkey (der öffentliche Schlüssel des Servers)"},
      {"sftp://backup@nas/x", "ssh-ed25519 AAAA",
       "der Schlüssel des Servers sieht nicht aus wie „ssh-ed25519 AAAA…“ (eine Zeile aus ssh-keyscan oder der "
       "Datei .pub des Servers)"},
      {"sftp://backup@nas", kHostKey, sftpForm},
      {"sftp://ba/ck@nas/x", kHostKey, sftpForm},  // the first "/" stands before the "@"
      {"sftp://@nas/x", kHostKey, "im Ziel fehlt der Benutzer bzw. Zugriffsschlüssel vor dem @"},
      {"sftp://u@/x", kHostKey, "im Ziel fehlt der Server nach dem @"},
      {"sftp://u@na s/x", kHostKey, "im Ziel fehlt der Server nach dem @"},
      {"sftp://u@nas:0/x", kHostKey, port},
      {"sftp://u@nas:70000/x", kHostKey, port},
      {"smb://@nas/share", "", smbForm},
      {"smb://backup@nas/", "", smbForm},
      {"smb://backup@nas//", "", smbForm},
      {"smb://backup@/share", "", smbForm},
      {"smb:///share", "", smbForm},
      {"webdavs://backup@nas:x/pc", "", port},
      {"webdavs://backup@nas:0/pc", "", port},
      {"webdavs://nas/pc", "", davForm},
      {"webdavs:///pc", "", davForm},
      {"s3+http://key@nas/", "", s3Form},
      {"s3://key@nas", "", s3Form},
      {"s3://k/ey@nas/b", "", s3Form},
      {"s3://key@nas//", "", "im S3-Ziel fehlt der Bucket"},
      {"S3://key@nas/bucket", "", fullPath},
      {"backup", "", fullPath},
      {"C:", "", fullPath},
      {"relative\\path", "", fullPath},
  };
  for (const auto& c : cases) {
    Recorder r;
    auto a = targetOf(c.address, c.hostKey, r.fn());
    ASSERT_FALSE(a) << c.address;
    EXPECT_EQ(a.error().Message(), c.want) << c.address;
    // A refused address must not have cost the user a typed password.
    EXPECT_TRUE(r.prompts.empty()) << c.address;
  }
}

// SFTP and S3 split at the first @, so "a@b@nas" gives the user "a" and the host "b@nas". WebDAV
// and shares split at the last one and keep "a@b" as the user.
TEST_F(TargetsTest, AUserWithAtSignCountsOnlyForWebdavAndShares) {
  Recorder r;
  auto sftp = targetOf("sftp://a@b@nas/x", kHostKey, r.fn());
  ASSERT_TRUE(sftp);
  EXPECT_EQ(sftp->target.Username, "a");
  EXPECT_EQ(sftp->target.Host, "b@nas");
  auto s3 = targetOf("s3://a@b@nas/bucket", "", r.fn());
  ASSERT_TRUE(s3);
  EXPECT_EQ(s3->target.Username, "a");
}

TEST_F(TargetsTest, FoldersAreLocalAndNeverOnTheSystemVolume) {
  const std::string systemDisk =
      "das Ziel liegt auf der Platte, die gesichert wird; bitte eine andere Platte, ein NAS oder SFTP";
  std::string other = otherVolumeDir();
  ASSERT_FALSE(other.empty()) << "needs /dev/shm";
  // Made in the default temporary folder, which has to lie on the system's volume for the refusals
  // below.
  auto systemFolder = base::MakeTempDir("qvsys");
  ASSERT_TRUE(systemFolder);
  // Lets Windows addresses be tested here: E: leads to the other volume and C: to the system's. It
  // must be set before targetOf runs, because onSystemVolume translates the path through these
  // roots.
  base::winpath::MapRoot("E:", other);
  base::winpath::MapRoot("C:", *systemFolder);

  struct Case {
    std::string address;
    bool onSystem;
  };
  // Folders that do not exist yet are judged by their nearest existing parent, so "/not/yet/made"
  // below the other volume passes and "/deeper" below the system folder does not.
  const Case cases[] = {
      {"E:\\Sicherung", false},
      {"e:\\Sicherung\\pc", false},
      {other + "/not/yet/made", false},
      {"C:\\Backup", true},
      {*systemFolder + "/deeper", true},
      {"/", true},
      {"\\\\nas\\freigabe\\pc", false},  // maps nowhere: the share is another computer
      {"F:\\unmapped", false},
  };
  for (const auto& c : cases) {
    Recorder r;
    auto a = targetOf(c.address, "", r.fn());
    // Stands before the branch because a folder has no secret: nobody is asked whether it is
    // accepted or refused.
    EXPECT_TRUE(r.prompts.empty()) << c.address;
    if (c.onSystem) {
      ASSERT_FALSE(a) << c.address;
      EXPECT_EQ(a.error().Message(), systemDisk);
    } else {
      ASSERT_TRUE(a) << c.address << ": " << a.error().Message();
      EXPECT_EQ(a->target.Type, "local");
      // The record keeps the address as typed; "e:\Sicherung\pc" is neither upper-cased nor
      // replaced by the mapped folder.
      EXPECT_EQ(a->target.Path, c.address);
      EXPECT_EQ(a->secret, "");
    }
  }
  // The roots are not tied to the fixture, so they are taken back here lest later tests see them.
  base::winpath::ClearRoots();
  (void)base::RemoveAll(other);
  (void)base::RemoveAll(*systemFolder);
}

TEST_F(TargetsTest, PlainWebdavWithAPasswordOnlyToThisComputer) {
  struct Case {
    std::string address, secret;
    bool ok;
  };
  // A refusal comes before the prompt, whatever would have been typed.
  const Case cases[] = {
      {"webdav://backup@nas/pc", "pw", false},
      {"webdav://backup@192.168.1.5:8080/pc", "pw", false},
      {"webdav://backup@nas/pc", "", false},
      {"webdav://backup@127.0.0.1:8080/pc", "pw", true},
      {"webdav://backup@localhost/pc", "pw", true},
      {"webdav://backup@[::1]:8080/pc", "pw", true},
      {"webdav://backup@127.0.0.1.evil.example/pc", "pw", false},
      {"webdavs://backup@nas/pc", "pw", true},
  };
  for (const auto& c : cases) {
    Recorder r;
    r.secret = c.secret;
    auto a = targetOf(c.address, "", r.fn());
    // Only success or failure is compared here; the branches below look at the message and the
    // prompts.
    EXPECT_EQ(bool(a), c.ok) << c.address;
    if (!a) {
      // The message has to name the form that would be accepted.
      EXPECT_THAT(a.error().Message(), ::testing::HasSubstr("webdavs://")) << c.address;
      EXPECT_TRUE(r.prompts.empty()) << c.address << ": asked " << ::testing::PrintToString(r.prompts);
    } else {
      EXPECT_EQ(r.prompts.size(), 1u) << c.address;
    }
  }
}

TEST_F(TargetsTest, AFailingAskEndsTargetOf) {
  // The address passes every check, so the failing ask function is really reached and its error
  // must come back unchanged.
  auto a = targetOf("webdavs://u@nas/x", "", [](std::string_view) -> base::Result<std::string> {
    return base::Failf("input ended");
  });
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "input ended");
}

TEST_F(TargetsTest, RecordsBackToAddressesAndPlaces) {
  struct Case {
    std::string address, hostKey, described, place;
  };
  // The described text may differ from the typed one: SFTP gains its default port 22 and a share
  // loses its closing slash. Folders come back as typed. F: is mapped to nothing in this test, so
  // those rows are not taken for the system's volume.
  const Case cases[] = {
      {"sftp://backup@nas/volume1/pc", kHostKey, "sftp://backup@nas:22/volume1/pc", "SFTP-Server nas"},
      {"sftp://backup@nas:2222/x", kHostKey, "sftp://backup@nas:2222/x", "SFTP-Server nas"},
      {"webdavs://u@cloud:8443/dav", "", "webdavs://u@cloud:8443/dav", "Online-Speicher cloud"},
      {"webdav://u@127.0.0.1/", "", "webdav://u@127.0.0.1/", "Online-Speicher 127.0.0.1"},
      {"s3://key@s3.example.com/bucket/pc", "", "s3://key@s3.example.com/bucket/pc",
       "s3://key@s3.example.com/bucket/pc"},
      {"s3+http://key@nas:9000/b", "", "s3+http://key@nas:9000/b", "s3+http://key@nas:9000/b"},
      {"smb://backup@nas/share/pc/", "", "smb://backup@nas/share/pc", "NAS nas › share"},
      {"\\\\nas\\freigabe\\pc", "", "\\\\nas\\freigabe\\pc", "NAS nas › freigabe"},
      {"F:\\Sicherung\\", "", "F:\\Sicherung\\", "Laufwerk F: › Sicherung"},
      {"f:\\", "", "f:\\", "Laufwerk F:"},
  };
  for (const auto& c : cases) {
    Recorder r;
    auto a = targetOf(c.address, c.hostKey, r.fn());
    ASSERT_TRUE(a) << c.address << ": " << a.error().Message();
    EXPECT_EQ(describeTarget(a->target), c.described) << c.address;
    EXPECT_EQ(placeText(a->target), c.place) << c.address;
    // The described address reads back to the same record.
    auto again = targetOf(describeTarget(a->target), c.hostKey, r.fn());
    // The described text must itself be a valid address, or the comparison below would have no
    // record to read.
    ASSERT_TRUE(again) << c.described;
    EXPECT_EQ(again->target.Type, a->target.Type);
    // Catches a slash lost or doubled on the way, since SFTP stores its path with a leading slash
    // and S3 and WebDAV without one.
    EXPECT_EQ(again->target.Path, a->target.Path);
    EXPECT_EQ(again->target.Username, a->target.Username);
  }
  // Built by hand, so that placeText is tested without the volume check in targetOf.
  archive::Target posix;
  posix.Type = "local";
  posix.Path = "/dev/shm/backup";
  EXPECT_EQ(placeText(posix), "/dev/shm/backup");
  archive::Target unc;
  unc.Type = "local";
  // Forward slashes on purpose: placeText turns them round before it looks for a share.
  unc.Path = "//nas/share/x";
  EXPECT_EQ(placeText(unc), "NAS nas › share");
}

TEST(TargetPieces, PortsAndHostKeyShapes) {
  struct Port {
    std::string text;
    int want;
  };
  // 65535 and 65536 stand on either side of the upper limit, 0 just below the lower one. The
  // twenty nines are too large for a long long and must give -1, not a wrapped number.
  for (const auto& p : {Port{"22", 22}, Port{"+22", 22}, Port{"65535", 65535}, Port{"0", -1}, Port{"65536", -1},
                        Port{"-1", -1}, Port{"x", -1}, Port{"", -1}, Port{"2 2", -1}, Port{"+-2", -1},
                        Port{"99999999999999999999", -1}}) {
    EXPECT_EQ(portOf(p.text), p.want) << "'" << p.text << "'";
  }
  const std::string body = "AAAAC3NzaC1lZDI1NTE5AAAAIKq3Zb7f0Q8m2Vd6rj4hN0cJt1p5sXyZ";
  struct Key {
    std::string text;
    bool ok;
  };
  // Any white space separates fields, and extra ones after the key data are allowed. Cutting the
  // data to 40 characters fails because it must be longer than 40. A host name in front fails
  // because the kind has to be the first field.
  for (const auto& k : {Key{"ssh-ed25519 " + body, true}, Key{"ecdsa-sha2-nistp256\t" + body + " c o m", true},
                        Key{"  rsa-sha2-512   " + body + "  ", true}, Key{"ssh-dss " + body, false},
                        Key{"ssh-ed25519", false}, Key{"ssh-ed25519 BBBB" + body, false},
                        Key{"ssh-ed25519 " + body.substr(0, 40), false}, Key{"nas ssh-ed25519 " + body, false}}) {
    EXPECT_EQ(hostKeyShape(k.text), k.ok) << k.text;
  }
}

}  // namespace
}  // namespace quorvane::keys
