// Setting a repository up, connecting a second computer, changing the
// password and showing the key, through the built program's real standard
// input and output (no terminal), as a script would drive it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/console/keys/key_program_env.h"

namespace quorvane::keys {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

using keys::testing::program;
using keys::testing::shownKey;

const std::string kPassword = "correct horse battery";

class KeysProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* h : {&home1, &home2, &home3}) {
      auto d = base::MakeTempDir("qvhome");
      ASSERT_TRUE(d);
      *h = *d;
    }
    // The target may not lie on the volume of "/": shared memory does not.
    auto t = base::MakeTempDir("qvtarget", "/dev/shm");
    ASSERT_TRUE(t) << "needs /dev/shm";
    target = *t;
  }
  void TearDown() override {
    for (auto* d : {&home1, &home2, &home3, &target}) (void)base::RemoveAll(*d);
  }
  std::vector<std::string> keyFiles() const {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(fs::path(target) / "quorvane-backup" / "keys")) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  std::string setUp() {
    return keys::testing::setUpRepository(home1, {"-target", target}, kPassword + "\n" + kPassword + "\n");
  }

  std::string home1, home2, home3, target;
};

TEST_F(KeysProgram, SetUpUnlockElsewhereChangeThePasswordAndShowTheKey) {
  std::string code = setUp();
  ASSERT_EQ(code.size(), 34u);
  EXPECT_TRUE(base::PathExists(home1 + "/config.json"));
  EXPECT_TRUE(base::PathExists(home1 + "/secrets.dpapi"));
  ASSERT_EQ(keyFiles().size(), 1u);
  auto config = base::ReadFile(home1 + "/config.json");
  ASSERT_TRUE(config);
  EXPECT_THAT(*config, HasSubstr("\"key_file\": \"quorvane-backup/keys/" + keyFiles()[0] + "\""));

  // A second set-up on the same target refuses with the unlock hint.
  auto again = program(home3, {"setup", "-target", target}, "");
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "Fehler: am Ziel liegt schon eine Ablage: auf diesem Rechner „quorvane-backup-qov unlock“\n");

  // Two more computers: one with the password, one with the code as typed loosely.
  auto byPassword = program(home2, {"unlock", "-target", target}, kPassword + "\n");
  EXPECT_EQ(byPassword.code, 0) << byPassword.err;
  std::string loose = base::AsciiLower(code);
  std::replace(loose.begin(), loose.end(), '-', ' ');
  auto byCode = program(home3, {"unlock", "-target", target}, loose + "\n");
  EXPECT_EQ(byCode.code, 0) << byCode.err;
  EXPECT_THAT(byCode.out, HasSubstr("Entsperrt: Dieser Rechner kann die Ablage lesen und weiter sichern."));

  std::string key1 = shownKey(program(home1, {"export-key"}, kPassword + "\n").out);
  std::string key2 = shownKey(program(home2, {"export-key"}, code + "\n").out);
  std::string key3 = shownKey(program(home3, {"export-key"}, kPassword + "\n").out);
  ASSERT_EQ(key1.size(), 64u);
  EXPECT_EQ(key2, key1);
  EXPECT_EQ(key3, key1);
  auto wrong = program(home1, {"export-key"}, "not it\n");
  EXPECT_EQ(wrong.code, 1);
  EXPECT_EQ(wrong.err, "Fehler: weder Kennwort noch Code passen\n");
  EXPECT_THAT(wrong.out, ::testing::Not(HasSubstr(key1)));

  // A new password from the second computer: one key file, newer.
  auto before = keyFiles();
  auto changed = program(home2, {"password"}, code + "\nnew password here\nnew password here\n");
  EXPECT_EQ(changed.code, 0) << changed.err;
  auto after = keyFiles();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_GT(after[0], before[0]);
  EXPECT_EQ(program(home1, {"export-key"}, kPassword + "\n").code, 1) << "the old password opens nothing";
  EXPECT_EQ(shownKey(program(home1, {"export-key"}, "new password here\n").out), key1);
  EXPECT_EQ(shownKey(program(home3, {"export-key"}, code + "\n").out), key1);
}

TEST_F(KeysProgram, TheEndOfInputEndsSetUpWithoutAKeyFile) {
  auto none = program(home1, {"setup", "-target", target}, "");
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "Fehler: die Eingabe ist zu Ende, bevor alles beantwortet war\n");
  auto noTarget = program(home1, {"setup"}, "");
  EXPECT_EQ(noTarget.err, "Fehler: -target fehlt\n");
  EXPECT_FALSE(fs::exists(fs::path(target) / "quorvane-backup"));
  EXPECT_FALSE(base::PathExists(home1 + "/config.json"));
}

}  // namespace
}  // namespace quorvane::keys
