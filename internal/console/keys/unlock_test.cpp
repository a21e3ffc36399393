/*
 * These tests run the unlock, password and key export commands against a real key file on a test
 * target, with scripted consoles in place of a user. The fixture creates the repository from a
 * first home and keeps its recovery code and backup key as the reference. A test that opens a
 * second TempHome acts as a new computer, the others go on as the first one. Besides messages,
 * they compare config.json, the secret store and the list of key files before and after, since a
 * failed command must leave them alone.
 */
#include "internal/console/keys/unlock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/base/winpath.h"
#include "internal/console/keys/key_test_env.h"
#include "internal/console/keys/keys.h"
#include "internal/console/keys/secrets.h"
#include "internal/console/settings/test_env.h"

namespace quorvane::keys {

using settings::Config;
using settings::ErrNotSetUp;
using settings::loadConfig;
using settings::saveConfig;
using settings::secretsPath;

namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

const std::string kPassword = "first password";
const std::string kNeither = "weder Kennwort noch Code passen";

// A repository set up from a first data folder on a target on another
// volume than "/"; the tests then act as a second computer or as the first.
class UnlockTest : public ::testing::Test, public keys::testing::TargetDrive {
 protected:
  void SetUp() override {
    // The home has to exist before createRepository, which leaves the configuration and secrets
    // there that session reads below.
    first = std::make_unique<settings::testing::TempHome>();
    auto c = createRepository("", "disk0", 5, kPassword, target);
    ASSERT_TRUE(c) << c.error().Message();
    code = *c;
    SessionData s;
    ASSERT_TRUE(session(s));
    backupKey = s.backupKey;
  }

  // The code as someone might type it: lower case, no dashes.
  std::string looseCode() const {
    // Unlocking with this form succeeds only if OpenWithCode ignores both case and dashes.
    std::string c = base::AsciiLower(code);
    std::erase(c, '-');
    return c;
  }

  std::string code, backupKey;
  // Held by pointer so that SetUp decides when it starts. A second home local to a test body is
  // gone again before this one is destroyed.
  std::unique_ptr<settings::testing::TempHome> first;
};

TEST_F(UnlockTest, ASecondComputerUnlocksWithTheCodeOrThePassword) {
  settings::testing::TempHome second;
  keys::testing::ScriptedConsole none("");
  // In the new home loadConfig reports ErrNotSetUp, unlock goes on with an empty configuration,
  // and without -target there is nothing to connect to.
  auto noTarget = unlock({}, none.con);
  ASSERT_FALSE(noTarget);
  EXPECT_EQ(noTarget.error().Message(), "-target fehlt");

  keys::testing::ScriptedConsole c(looseCode() + "\n");
  auto r = unlock({"-target", where}, c.con);
  ASSERT_TRUE(r) << r.error().Message() << "\n" << c.out.str();
  // A folder asks no target secret: the only prompt is for the key.
  EXPECT_EQ(c.out.str().find("Kennwort oder Wiederherstellungscode: "), 0u) << c.out.str();
  EXPECT_THAT(c.out.str(), HasSubstr("Entsperrt: Dieser Rechner kann die Ablage lesen und weiter sichern.\n"));
  EXPECT_THAT(c.out.str(), HasSubstr("Gesichert wird:"));
  EXPECT_THAT(c.out.str(), HasSubstr("(ändern mit „unlock -sources …“)"));

  SessionData s;
  ASSERT_TRUE(session(s));
  EXPECT_EQ(s.backupKey, backupKey);
  // No -sources and no earlier configuration, so openRepository falls through to its defaults:
  // "system" here, and 14 in place of 0 below.
  EXPECT_EQ(s.cfg.sources, (std::vector<std::string>{"system"})) << "a fresh computer saves the system";
  EXPECT_EQ(s.cfg.keepPoints, 14);
  EXPECT_EQ(s.cfg.device, hostName());
  // The configuration stores the path inside the target, while keyFiles() lists bare names, hence
  // the prefix.
  EXPECT_EQ(s.cfg.keyFile, "quorvane-backup/keys/" + keyFiles()[0]);

  // Again with the password, keeping the sources chosen meanwhile.
  s.cfg.sources = std::vector<std::string>{"C:"};
  ASSERT_TRUE(saveConfig(s.cfg));
  keys::testing::ScriptedConsole byPassword(kPassword + "\n");
  // Without arguments the target comes from the config.json written by the first unlock, and its
  // non-empty source list is kept.
  ASSERT_TRUE(unlock({}, byPassword.con)) << byPassword.out.str();
  Config after;
  ASSERT_TRUE(loadConfig(after));
  EXPECT_EQ(after.sources, (std::vector<std::string>{"C:"}));
  EXPECT_EQ(after.keepPoints, 14);
}

TEST_F(UnlockTest, AWrongSecretWritesNothing) {
  settings::testing::TempHome second;
  // The key file is found, so the failure comes from openWithEither inside openRepository, before
  // saveConfig; the -sources value is lost with it.
  keys::testing::ScriptedConsole c("not the password\n");
  auto r = unlock({"-target", where, "-sources", "disk1"}, c.con);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), kNeither);
  EXPECT_FALSE(base::PathExists(second.dir + "/config.json"));
  EXPECT_FALSE(base::PathExists(secretsPath()));

  // A target without a repository stops before the key is asked.
  keys::testing::ScriptedConsole e(kPassword + "\n");
  // The probe in unlock fails first, so the scripted password is never read and the output stays
  // empty.
  auto none = unlock({"-target", "Q:\\Leer"}, e.con);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "am Ziel liegt keine Ablage von quorvane backup");
  EXPECT_EQ(e.out.str(), "");
}

// A configuration that does not decode is kept as it is: unlock stops with
// the decoding error instead of starting over from an empty one.
TEST_F(UnlockTest, ADamagedConfigurationStopsUnlockAndStaysAsItIs) {
  // No second home here: the test damages the first computer's own configuration.
  Config set;
  ASSERT_TRUE(loadConfig(set));
  set.label = "Büro-PC";
  set.schedule = base::OrderedJson::parse(R"({"at":"02:00","days":[1,3,5]})");
  set.keepDays = 7;
  set.keepMonths = 6;
  // This is 2026-01-01T00:00:00Z, the text that the unreadable-time case looks for further down.
  set.created = base::TimePoint(std::chrono::seconds(1767225600));
  ASSERT_TRUE(saveConfig(set));
  auto good = base::ReadFile(first->dir + "/config.json");
  ASSERT_TRUE(good);
  auto secretsBefore = base::ReadFile(secretsPath());
  ASSERT_TRUE(secretsBefore);

  struct Case {
    std::string name, text;
  };
  std::string wrongType = *good;
  size_t keep = wrongType.find("\"keepDays\": 7");
  // Without this check a changed JSON layout would leave the text undamaged, and the case would
  // test nothing.
  ASSERT_NE(keep, std::string::npos) << wrongType;
  wrongType.replace(keep, std::string("\"keepDays\": 7").size(), "\"keepDays\": \"sieben\"");
  std::string badTime = *good;
  size_t created = badTime.find("2026-01-01T00:00:00Z");
  ASSERT_NE(created, std::string::npos) << badTime;
  // Only the four digits of the year are replaced, so the file is still valid JSON and fails at
  // decoding the time.
  badTime.replace(created, 4, "20x6");
  // The first text breaks the JSON syntax; the other three parse but do not decode into a
  // configuration.
  const Case cases[] = {
      {"cut short", good->substr(0, good->size() / 2)},
      {"a value of the wrong type", wrongType},
      {"an unreadable creation time", badTime},
      {"not an object", "[]"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WriteFileAtomic(first->dir + "/config.json", c.text));
    keys::testing::ScriptedConsole con(kPassword + "\n");
    auto r = unlock({"-target", where, "-sources", "disk1"}, con.con);
    ASSERT_FALSE(r) << c.name;
    // ErrNotSetUp is the one error that lets unlock start from an empty configuration, so a
    // damaged file must not report it.
    EXPECT_FALSE(r.error().Is(ErrNotSetUp)) << c.name;
    EXPECT_THAT(r.error().Message(), HasSubstr("config.json")) << c.name;
    EXPECT_EQ(con.out.str(), "") << c.name << ": nothing is asked before the file reads";
    EXPECT_EQ(base::ReadFile(first->dir + "/config.json").value_or(""), c.text) << c.name;
    EXPECT_EQ(base::ReadFile(secretsPath()).value_or(""), *secretsBefore) << c.name;
  }

  // The same file undamaged: unlock keeps label, schedule, retention and
  // creation time, and changes only what it owns.
  ASSERT_TRUE(base::WriteFileAtomic(first->dir + "/config.json", *good));
  // The same arguments as in the loop, so the state of the file is the only difference between
  // refusal and success.
  keys::testing::ScriptedConsole ok(kPassword + "\n");
  auto r = unlock({"-target", where, "-sources", "disk1"}, ok.con);
  ASSERT_TRUE(r) << r.error().Message();
  Config after;
  ASSERT_TRUE(loadConfig(after));
  EXPECT_EQ(after.label, "Büro-PC");
  EXPECT_EQ(after.schedule, set.schedule);
  EXPECT_EQ(after.keepDays, 7);
  EXPECT_EQ(after.keepMonths, 6);
  // The 5 comes from createRepository in SetUp; openRepository puts in 14 only for 0.
  EXPECT_EQ(after.keepPoints, 5);
  EXPECT_EQ(after.created, set.created);
  EXPECT_EQ(after.sources, (std::vector<std::string>{"disk1"}));
}

TEST_F(UnlockTest, PasswordChangeLeavesOneNewKeyFileAndTheCodeWorks) {
  auto before = keyFiles();
  ASSERT_EQ(before.size(), 1u);
  auto configBefore = base::ReadFile(first->dir + "/config.json");
  ASSERT_TRUE(configBefore);

  // The script answers in prompt order: old secret, new password, repetition. "elevenchars" has 11
  // characters, one short of the 12 required.
  keys::testing::ScriptedConsole tooShort(code + "\nelevenchars\nelevenchars\n");
  auto shortPw = changePassword({}, tooShort.con);
  ASSERT_FALSE(shortPw);
  EXPECT_EQ(shortPw.error().Message(), "das Kennwort braucht mindestens 12 Zeichen");
  EXPECT_THAT(tooShort.out.str(), HasSubstr("Noch einmal: ")) << "after all three prompts";

  keys::testing::ScriptedConsole differ(code + "\nsecond password\nsecond passw0rd\n");
  auto d = changePassword({}, differ.con);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "die beiden Eingaben sind verschieden");

  // The new password has 15 characters and passes the length check, so the wrong old secret is
  // what stops rewrapKey, before it writes a key file.
  keys::testing::ScriptedConsole wrong("wrong old one\nsecond password\nsecond password\n");
  EXPECT_EQ(changePassword({}, wrong.con).error().Message(), kNeither);
  EXPECT_EQ(keyFiles(), before);

  // The recovery code stands for the old password.
  keys::testing::ScriptedConsole ok(looseCode() + "\nsecond password\nsecond password\n");
  auto changed = changePassword({}, ok.con);
  ASSERT_TRUE(changed) << changed.error().Message();
  EXPECT_THAT(ok.out.str(), HasSubstr("Kennwort geändert; alle Punkte bleiben lesbar.\n"));
  auto after = keyFiles();
  ASSERT_EQ(after.size(), 1u);
  // The new file has a name of its own; together with the count of one, this shows that the old
  // file was removed.
  EXPECT_NE(after[0], before[0]);

  // config.json differs in key_file alone.
  auto configAfter = base::ReadFile(first->dir + "/config.json");
  ASSERT_TRUE(configAfter);
  // The expected text is the old file with just the key file's name exchanged, so any other
  // changed byte fails the comparison.
  std::string expected = *configBefore;
  size_t at = expected.find(before[0]);
  ASSERT_NE(at, std::string::npos);
  expected.replace(at, before[0].size(), after[0]);
  EXPECT_EQ(*configAfter, expected);

  auto kf = readKeyFile(target);
  ASSERT_TRUE(kf);
  // The old password no longer opens the file, but the original code does and yields the same
  // backup key, so existing backups stay readable.
  EXPECT_FALSE(kf->file.Open(kPassword));
  ASSERT_TRUE(kf->file.Open("second password"));
  auto byCode = kf->file.OpenWithCode(code);
  ASSERT_TRUE(byCode);
  EXPECT_EQ(byCode->BackupKey(), backupKey);
}

TEST_F(UnlockTest, ExportKeyShowsTheKeyOnlyForTheRightSecret) {
  // A refused secret must not bring the key into the output, not even next to an error.
  keys::testing::ScriptedConsole wrong("wrong\n");
  auto r = exportKey({}, wrong.con);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), kNeither);
  EXPECT_THAT(wrong.out.str(), ::testing::Not(HasSubstr(backupKey)));

  keys::testing::ScriptedConsole ok(kPassword + "\n");
  ASSERT_TRUE(exportKey({}, ok.con));
  // Comparing the whole output also fixes its order. The line break after the prompt is not
  // exportKey's own; it comes with the asking.
  EXPECT_EQ(ok.out.str(), "Kennwort oder Wiederherstellungscode: \n"
                          "Schlüssel dieser Ablage (für die Übernahme durch einen Backup-Server).\n"
                          "Wer ihn kennt, kann alle Sicherungen lesen: nicht speichern, nicht weitergeben.\n\n  " +
                              backupKey + "\n\nAblage: " + where + "\n");

  // A secret store of another repository: the key file opens, but is not ours.
  ASSERT_TRUE(saveSecrets(std::string(64, '0'), ""));
  keys::testing::ScriptedConsole other(kPassword + "\n");
  auto o = exportKey({}, other.con);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().Message(), "die Schlüsseldatei gehört zu einer anderen Ablage");
  EXPECT_THAT(other.out.str(), ::testing::Not(HasSubstr(backupKey)));
  keys::testing::ScriptedConsole pw(kPassword + "\nsecond password\nsecond password\n");
  // The password opens the key file here too, so it is the backup key comparison in rewrapKey that
  // refuses the change.
  EXPECT_EQ(changePassword({}, pw.con).error().Message(), "die Schlüsseldatei gehört zu einer anderen Ablage");
}

}  // namespace
}  // namespace quorvane::keys
