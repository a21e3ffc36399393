/*
 * Exercises the key-file, set-up and confirmation functions in-process, against a temporary data
 * folder and a temporary target folder. The lower tests write, list and read key files directly,
 * while the upper ones go through createRepository and setup and then read back what landed in
 * both folders. Dialogues run on scripted consoles whose input simply ends, so a prompt too many
 * shows up as the end-of-input error instead of a hang. Several tests depend on order within
 * set-up: address and target are checked before any password is asked, and key file, configuration
 * and secrets are written before the code is confirmed.
 */
#include "internal/console/keys/keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/winpath.h"
#include "internal/console/engineclient/lock.h"
#include "internal/console/keys/key_test_env.h"
#include "internal/console/keys/secrets.h"
#include "internal/console/keys/unlock.h"
#include "internal/console/settings/test_env.h"

namespace quorvane::keys {

using engineclient::retryable;
using settings::Config;
using settings::loadConfig;
using settings::secretsPath;
using shell::ByteSource;
using shell::Console;
using shell::kConsoleBuffer;
using shell::LineReader;

namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Compared as a whole, so the wording, the program name in it and the German quotation marks must
// match the message exactly.
const std::string kInUse = "am Ziel liegt schon eine Ablage: auf diesem Rechner „quorvane-backup-qov unlock“";
const std::string kNoRepo = "am Ziel liegt keine Ablage von quorvane backup";

// A data folder and a target folder on a drive of its own.
class KeysTest : public ::testing::Test, public keys::testing::TargetDrive {
 protected:
  // Plants a file below the target folder, making its parent folders first. dir is the folder's
  // path for direct file access; where and target.Path name the same folder in the backslash form
  // the program is given.
  void put(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(dir / fs::path(rel)).parent_path());
    ASSERT_TRUE(base::WriteFileAtomic((fs::path(dir) / rel).string(), text, 0644));
  }
  settings::testing::TempHome home;
};

// One key file made once for all tests that only need some valid file.
const tarvo::KeyFile& someKeyFile() {
  // A function-local static is initialised once per process, so the costly key derivation runs a
  // single time. The callback supplies fixed derivation parameters.
  static const tarvo::KeyFile f = [] {
    auto r = tarvo::NewKeyFile("twelve chars!", [] {
      return base::Result<tarvo::Kdf>(tarvo::Kdf{"argon2id", 1, tarvo::kMemoryKiB, 4, {}});
    });
    return r->file;
  }();
  return f;
}

// A name counts when it has eight digits, "T", six digits and "Z.json", with nothing before or
// after. The digits need not form a real date, as the all-zero name shows. The bad names break the
// form in one place each: a suffix, a missing "Z", a letter among the digits, a "-" for the "T", a
// leading character.
TEST(KeyFileNames, OnlyTheTimeFormCounts) {
  for (std::string ok : {"20261227T043544Z.json", "00000000T000000Z.json"}) EXPECT_TRUE(keyFileName(ok)) << ok;
  for (std::string bad : {"20261227T043544Z.json.tmp", "20261227T043544.json", "2026122xT043544Z.json",
                          "20261227-043544Z.json", "x20261227T043544Z.json", "notes.txt", ""}) {
    EXPECT_FALSE(keyFileName(bad)) << bad;
  }
  // 1798346144 seconds are 20814 whole days, which lead to 27 December 2026, and 16544 seconds,
  // which are 04:35:44 in UTC.
  EXPECT_EQ(keyFileNameAt(base::FromUnixSeconds(1798346144)), "20261227T043544Z.json");
}

// Names have a fixed width with the year first, so the greatest name is also the newest file. A
// missing folder, an empty one and one holding only foreign names all give the same "no
// repository" message.
TEST_F(KeysTest, TheGreatestKeyFileNameIsRead) {
  auto none = readKeyFile(target);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), kNoRepo);
  fs::create_directories(fs::path(dir) / "quorvane-backup" / "keys");
  EXPECT_EQ(readKeyFile(target).error().Message(), kNoRepo);
  put("quorvane-backup/keys/notes.txt", "not a key file");
  EXPECT_EQ(readKeyFile(target).error().Message(), kNoRepo);

  // The older file is broken on purpose: reading succeeds below, so an older key file does not get
  // in the way of the newest.
  put("quorvane-backup/keys/20261227T043544Z.json", "{ broken");
  put("quorvane-backup/keys/20270101T000000Z.json", someKeyFile().Marshal());
  put("quorvane-backup/keys/zzzz.json", "{ broken too");  // greater in byte order, but no key-file name
  auto r = readKeyFile(target);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->name, "quorvane-backup/keys/20270101T000000Z.json");
  EXPECT_EQ(r->file.PassWrap, someKeyFile().PassWrap);

  // Now the newest file is the one that cannot be read. The error must surface; falling back to
  // the valid file of 2027 would bring a superseded password back into use.
  put("quorvane-backup/keys/20280101T000000Z.json", "{\"format\": 2}");
  auto newer = readKeyFile(target);
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().Message(), "tarvo: this is no key file of this version");
}

TEST_F(KeysTest, KeyFilesAreReadableByTheOwnerAlone) {
  // A key file allows offline password guessing: 0600 in folders 0700, as
  // the repository's own objects are.
  auto name = writeKeyFile(someKeyFile(), target);
  ASSERT_TRUE(name) << name.error().Message();
  // Masks off the file type and keeps the permission bits, so the result compares directly with an
  // octal mode.
  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; };
  EXPECT_EQ(mode(fs::path(dir) / *name), fs::perms(0600));
  for (auto folder : {fs::path(dir) / "quorvane-backup" / "keys", fs::path(dir) / "quorvane-backup", fs::path(dir)}) {
    EXPECT_EQ(mode(folder), fs::perms(0700)) << folder;
  }
}

TEST_F(KeysTest, WrittenKeyFilesAreNamedByTimeAndNeverOverwritten) {
  auto name = writeKeyFile(someKeyFile(), target);
  ASSERT_TRUE(name) << name.error().Message();
  EXPECT_THAT(*name, ::testing::MatchesRegex("quorvane-backup/keys/[0-9]{8}T[0-9]{6}Z\\.json"));
  auto text = base::ReadFile((fs::path(dir) / *name).string());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, someKeyFile().Marshal());
  auto back = readKeyFile(target);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, *name);

  // A second file within the same second meets the name taken: the store
  // refuses and the first stays as it was; a later second gets a new name.
  auto again = writeKeyFile(someKeyFile(), target);
  // Both outcomes are valid, because the clock may or may not reach the next second between the
  // two writes. Either way the first file must not be replaced.
  if (again) {
    EXPECT_GT(*again, *name);
  } else {
    EXPECT_TRUE(again.error().Is(base::ErrExist)) << again.error().Message();
    EXPECT_EQ(*base::ReadFile((fs::path(dir) / *name).string()), *text);
  }
  removeKeyFile(*name, target);
  EXPECT_FALSE(fs::exists(fs::path(dir) / *name));
  removeKeyFile("quorvane-backup/keys/missing.json", target);  // no report
}

// What decides is the presence of a key-file name or of repository data, not whether a key file
// can be read. Treating a damaged key file as an empty target would let set-up start a second
// repository over the first.
TEST_F(KeysTest, SetUpGoesOnOnlyOnAnEmptyTarget) {
  EXPECT_TRUE(noRepositoryYet("", target)) << "nothing there yet";
  fs::create_directories(fs::path(dir) / "quorvane-backup" / "keys");
  EXPECT_TRUE(noRepositoryYet("", target)) << "an empty key folder";
  put("quorvane-backup/keys/README.txt", "left by someone");
  EXPECT_TRUE(noRepositoryYet("", target)) << "no key-file name";

  put("quorvane-backup/keys/20261227T043544Z.json", "{ unreadable");
  auto damaged = noRepositoryYet("", target);
  ASSERT_FALSE(damaged) << "an unreadable key file is still someone's repository";
  EXPECT_EQ(damaged.error().Message(), kInUse);
  // Clears the target so that the next refusal can come from the repository data alone.
  fs::remove_all(fs::path(dir) / "quorvane-backup");

  put("image/conf/00000001", "repository without key files");
  auto repo = noRepositoryYet("", target);
  ASSERT_FALSE(repo);
  EXPECT_EQ(repo.error().Message(), kInUse);
  fs::remove_all(fs::path(dir) / "image");

  put("quorvane-backup/keys/20270101T000000Z.json", someKeyFile().Marshal());
  EXPECT_EQ(noRepositoryYet("", target).error().Message(), kInUse);
}

TEST_F(KeysTest, AnUnreachableTargetStopsSetUp) {
  // A target folder that cannot be made: below a file.
  put("file", "x");
  // Works on a copy, so the fixture's own target stays usable.
  archive::Target blocked = target;
  blocked.Path = where + "\\file\\below";
  auto r = noRepositoryYet("", blocked);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), ::testing::StartsWith("das Ziel ist nicht erreichbar: "));
  // The target problem's code and mark travel under the shown text: a
  // folder below a file stays so, exit code 1 rather than 3.
  EXPECT_EQ(r.error().Code(), "target_unreachable");
  EXPECT_FALSE(retryable(r.error())) << "a permanent problem";
}

TEST_F(KeysTest, CreateRepositoryWritesKeyFileConfigAndSecrets) {
  // "elevenchars" has eleven characters, one below the minimum. The refusal must come before the
  // first write, so neither folder may hold anything afterwards.
  auto shortPw = createRepository("", "system", 14, "elevenchars", target);
  ASSERT_FALSE(shortPw);
  EXPECT_EQ(shortPw.error().Message(), "das Kennwort braucht mindestens 12 Zeichen");
  EXPECT_TRUE(keyFiles().empty());
  EXPECT_FALSE(base::PathExists(home.dir + "/config.json"));

  // Twelve Unicode characters, more bytes.
  auto code = createRepository("share secret", " disk0,C:", 7, "äöüäöüäöüäöü", target);
  ASSERT_TRUE(code) << code.error().Message();
  EXPECT_EQ(code->size(), 34u);
  ASSERT_EQ(keyFiles().size(), 1u);

  auto text = base::ReadFile(home.dir + "/config.json");
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, ::testing::Not(HasSubstr("share secret")));
  auto j = base::ParseJson(*text);
  ASSERT_TRUE(j);
  // The lookup gives "" both for an absent and for an empty password entry, so either form in the
  // file passes.
  EXPECT_EQ((*j)["target"]["auth"].value("password", ""), "");
  SessionData s;
  // session joins the two local files: the configuration supplies the target, and the secret store
  // supplies the backup key and the password that is filled into the target's Auth.
  ASSERT_TRUE(session(s));
  EXPECT_EQ(s.cfg.keyFile, "quorvane-backup/keys/" + keyFiles()[0]);
  EXPECT_EQ(s.cfg.sources, (std::vector<std::string>{" disk0", "C:"}));
  EXPECT_EQ(s.cfg.keepPoints, 7);
  EXPECT_EQ(s.cfg.device, hostName());
  EXPECT_TRUE(s.cfg.created.has_value());
  EXPECT_EQ(s.target.Path, where);
  EXPECT_EQ(s.target.Auth.Password, "share secret");
  EXPECT_EQ(s.targetPassword, "share secret");
  EXPECT_THAT(s.backupKey, ::testing::MatchesRegex("[0-9a-f]{64}"));

  auto kf = readKeyFile(target);
  ASSERT_TRUE(kf);
  // Closes the circle: the code handed to the user must open the key file on the target and yield
  // the same backup key that was stored locally.
  auto key = kf->file.OpenWithCode(*code);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->BackupKey(), s.backupKey);

  // Without the secret store every session fails and points to setup or unlock.
  ASSERT_TRUE(base::RemoveAll(secretsPath()));
  SessionData gone;
  auto r = session(gone);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "auf diesem Rechner ist kein Schlüssel hinterlegt: erst „quorvane-backup-qov setup“ oder "
            "„quorvane-backup-qov unlock“");
  EXPECT_EQ(gone.cfg.keyFile, s.cfg.keyFile) << "the configuration is still there";
}

// The order matters: a key file written before this check failed would mark the target as in use
// and block the next set-up, while no local store held its key.
TEST_F(KeysTest, ADataFolderOpenToOthersStopsSetUpBeforeAnythingIsWritten) {
  fs::permissions(home.dir, fs::perms(0755));
  auto r = createRepository("", "system", 14, "twelve chars!", target);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("für andere verschlossen sein (Modus 0700)"));
  EXPECT_TRUE(keyFiles().empty());
  EXPECT_FALSE(base::PathExists(home.dir + "/config.json"));
}

// A value of nothing but spaces counts as not given, unlike " disk0" above, whose space is kept.
TEST_F(KeysTest, BlankSourcesBecomeSystem) {
  ASSERT_TRUE(createRepository("", "   ", 14, "twelve chars!", target));
  Config c;
  ASSERT_TRUE(loadConfig(c));
  EXPECT_EQ(c.sources, (std::vector<std::string>{"system"}));
}

// The expected answer is the third group, here "JKMN". "EFGH" is the second group and "jkmn o" has
// extra text, so both fail; "  jkmn " passes because outer spaces and case are ignored. The code
// is shown again before each try, hence three showings.
TEST(ConfirmCode, TheThirdGroupInAnyCaseConfirms) {
  settings::testing::TempHome home;
  const std::string code = "ABCD-EFGH-JKMN-PQRS-TVWX-YZ01-2345";
  keys::testing::ScriptedConsole c("EFGH\njkmn o\n  jkmn \n");
  ASSERT_TRUE(confirmCode(code, c.con));
  std::string out = c.out.str();
  EXPECT_EQ(std::count(out.begin(), out.end(), 'W') > 0, true);
  size_t shown = 0;
  // Searches on from p + 1, so that each showing is counted once; the six leading spaces are the
  // indentation under which the code is printed.
  for (size_t p = out.find("      " + code); p != std::string::npos; p = out.find("      " + code, p + 1)) shown++;
  EXPECT_EQ(shown, 3u) << out;
  EXPECT_THAT(out, HasSubstr("Das passt nicht – bitte den Code noch einmal prüfen."));

  // After a wrong answer the question is repeated, so the end of input has to break the loop with
  // an error.
  keys::testing::ScriptedConsole ended("wrong\n");
  auto r = confirmCode(code, ended.con);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "die Eingabe ist zu Ende, bevor alles beantwortet war");
}

TEST_F(KeysTest, SetupDialogue) {
  // No -target: refused before any prompt.
  keys::testing::ScriptedConsole none("");
  auto r = setup({}, none.con);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "-target fehlt");
  EXPECT_EQ(none.out.str(), "");

  // Too short, then two different entries, then the same twice; the code
  // is confirmed on the second try.
  keys::testing::ScriptedConsole c(
      "elevenchars\n"
      "twelve chars!\ntwelve chars?\n"
      "twelve chars!\ntwelve chars!\n"
      "nope\n");
  std::string input;
  // The third group is known only once the code is shown: run in two steps.
  auto first = setup({"-target", where, "-keep", "9"}, c.con);
  ASSERT_FALSE(first) << "the input ends before the code is confirmed";
  EXPECT_EQ(first.error().Message(), "die Eingabe ist zu Ende, bevor alles beantwortet war");
  std::string out = c.out.str();
  EXPECT_THAT(out, HasSubstr("Zu kurz.\n"));
  EXPECT_THAT(out, HasSubstr("Die beiden Eingaben sind verschieden.\n"));
  EXPECT_THAT(out, HasSubstr("Der Schlüssel entsteht (etwa eine Sekunde) …\n"));
  // The closing message belongs to a confirmed code, and "nope" was the last answer here.
  EXPECT_EQ(out.find("Eingerichtet."), std::string::npos);
  // The key file, config and secrets were written before the confirmation.
  ASSERT_EQ(keyFiles().size(), 1u);
  Config cfg;
  ASSERT_TRUE(loadConfig(cfg));
  EXPECT_EQ(cfg.keepPoints, 9);

  // A second set-up on the same target is refused with the unlock hint.
  keys::testing::ScriptedConsole second("");
  // Also covers the "-target=value" spelling. With empty input the in-use message can appear only
  // if the target is checked before the first password prompt; otherwise the end-of-input error
  // would come first.
  auto again = setup({"-target=" + where}, second.con);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), kInUse);
  EXPECT_EQ(keyFiles().size(), 1u);
}

// A plain WebDAV address to another computer would send the password in
// the clear: both commands that take an address refuse it before anything
// is asked, so no password is typed for nothing.
TEST_F(KeysTest, PlainWebdavToAnotherComputerIsRefusedBeforeAnyPrompt) {
  using Command = base::Status (*)(const std::vector<std::string>&, Console&);
  const struct {
    const char* name;
    Command run;
  } commandsTaking[] = {{"setup", &setup}, {"unlock", &unlock}};
  for (const auto& cmd : commandsTaking) {
    for (std::string address : {"webdav://backup@nas/pc", "webdav://backup@192.168.1.5:8080/dav"}) {
      // Password lines are ready, so the refusal cannot be mistaken for input that ran out.
      keys::testing::ScriptedConsole c("the password\nthe password\n");
      auto r = cmd.run({"-target", address}, c.con);
      ASSERT_FALSE(r) << cmd.name << " " << address;
      EXPECT_THAT(r.error().Message(), HasSubstr("bitte webdavs:// angeben")) << cmd.name << " " << address;
      EXPECT_EQ(c.out.str(), "") << cmd.name << " " << address << ": a prompt was shown";
      EXPECT_FALSE(base::PathExists(home.dir + "/config.json")) << cmd.name;
    }
  }
}

// The inputs stop at different points: before the first entry, after one that is too short, before
// the repetition, and after two entries that differ. A key file may appear only once two equal
// entries of sufficient length are in.
TEST_F(KeysTest, SetupStopsAtTheEndOfInputBeforeAnyKeyFile) {
  for (std::string input : {"", "short\n", "twelve chars!\n", "twelve chars!\nother chars!!\n"}) {
    keys::testing::ScriptedConsole c(input);
    auto r = setup({"-target", where}, c.con);
    ASSERT_FALSE(r) << input;
    EXPECT_EQ(r.error().Message(), "die Eingabe ist zu Ende, bevor alles beantwortet war");
    EXPECT_TRUE(keyFiles().empty()) << input;
  }
}

TEST_F(KeysTest, SetupConfirmedPrintsTheNextSteps) {
  // Run set-up with a known third group: read the code from the first
  // showing and answer it through a console that feeds lines on demand.
  class EchoingSource : public ByteSource {
   public:
    EchoingSource(std::string first, std::ostringstream& out) : pending_(std::move(first)), out_(out) {}
    // Hands out the prepared passwords first. Once they are used up it looks for the code in the
    // output so far and answers with its third group, a single time; after that it returns 0, the
    // end of input. This works because set-up prints the code before it reads the answer.
    base::Result<size_t> Read(std::span<char> buf, std::stop_token) override {
      if (pending_.empty() && !answered_) {
        std::string shown = out_.str();
        size_t at = shown.find("\n      ");
        if (at != std::string::npos) {
          // The match covers a newline and six spaces, so the code starts at + 7. Another 10 skip
          // two groups with their hyphens: from "ABCD-EFGH-JKMN-…" the four characters taken are
          // "JKMN".
          pending_ = shown.substr(at + 7 + 10, 4) + "\n";
          answered_ = true;
        }
      }
      size_t n = std::min(buf.size(), pending_.size());
      std::memcpy(buf.data(), pending_.data(), n);
      pending_.erase(0, n);
      return n;
    }

   private:
    std::string pending_;
    std::ostringstream& out_;
    bool answered_ = false;
  };
  // Declared before the reader, whose source keeps a reference to it, so it is destroyed after the
  // reader.
  std::ostringstream out;
  LineReader reader(std::make_unique<EchoingSource>("twelve chars!\ntwelve chars!\n", out), kConsoleBuffer);
  Console con{&reader, &out, nullptr};
  auto r = setup({"-target", where, "-sources", "disk0"}, con);
  ASSERT_TRUE(r) << r.error().Message() << "\n" << out.str();
  EXPECT_THAT(out.str(), HasSubstr("Eingerichtet. Jetzt sichern: „quorvane-backup-qov backup“, täglich: "
                                   "„quorvane-backup-qov schedule 02:00“.\n"));
}

}  // namespace
}  // namespace quorvane::keys
