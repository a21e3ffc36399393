/*
 * Saves, loads and seals secrets with real files in a temporary data folder that each test sets up
 * through TempHome. Most failures are staged by putting a blob of the test's choosing where
 * secretsPath() points, or by changing the machine key file or the folder's mode, and then
 * comparing the message that comes back. The machine key appears in the same folder with the first
 * save, so the tests can inspect, loosen or delete it. A second TempHome plays the part of another
 * computer.
 */
#include "internal/console/keys/secrets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/base/file.h"
#include "internal/console/settings/config.h"
#include "internal/console/settings/test_env.h"

namespace quorvane::keys {

using settings::secretsPath;
using settings::writeFileAtomic;

namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

const std::string kKey(64, 'a');
const std::string kNone =
    "auf diesem Rechner ist kein Schlüssel hinterlegt: erst „quorvane-backup-qov setup“ oder „quorvane-backup-qov "
    "unlock“";
// One message for many causes: a blob of another key, a damaged or unsealed file, and a machine
// key that is missing or refused.
const std::string kForeign = "der hinterlegte Schlüssel lässt sich auf diesem Rechner nicht öffnen: „quorvane-backup-qov unlock“";

std::string loadError() {
  auto l = loadSecrets();
  return l.error ? l.error->Message() : "";
}

TEST(Secrets, SaveAndLoadBothSecrets) {
  settings::testing::TempHome home;
  // Spaces and quotes check that the password survives the JSON encoding inside the blob.
  ASSERT_TRUE(saveSecrets(kKey, "pa ss \"word\""));
  auto l = loadSecrets();
  ASSERT_FALSE(l.error) << l.error->Message();
  EXPECT_EQ(l.value.backupKey, kKey);
  EXPECT_EQ(l.value.targetPassword, "pa ss \"word\"");

  // The file is the sealed blob alone: no secret readable in it.
  auto blob = base::ReadFile(secretsPath());
  ASSERT_TRUE(blob);
  EXPECT_THAT(*blob, ::testing::Not(HasSubstr(kKey)));
  EXPECT_THAT(*blob, ::testing::Not(HasSubstr("backup_key")));
  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; };
  ASSERT_TRUE(fs::exists(secretsPath()));
  EXPECT_EQ(mode(secretsPath()), fs::perms(0600));
  const fs::path key = fs::path(home.dir) / "machine.key";
  ASSERT_TRUE(fs::exists(key));
  EXPECT_EQ(mode(key), fs::perms(0600));
  // The exact size readMachineKey insists on.
  EXPECT_EQ(fs::file_size(key), 32u);
}

TEST(Secrets, AnEmptyPasswordIsLeftOut) {
  settings::testing::TempHome home;
  // Compared as exact text, so the order of the fields and the absence of spaces are fixed as
  // well.
  EXPECT_EQ(encodeSecrets({kKey, ""}), "{\"backup_key\":\"" + kKey + "\"}");
  EXPECT_EQ(encodeSecrets({kKey, "x"}), "{\"backup_key\":\"" + kKey + "\",\"target_password\":\"x\"}");
  ASSERT_TRUE(saveSecrets(kKey, ""));
  auto blob = base::ReadFile(secretsPath());
  ASSERT_TRUE(blob);
  // Opens the stored file by hand, to show that the encoding on disk is the one checked above.
  auto plain = unprotect(base::AsBytes(*blob));
  ASSERT_TRUE(plain);
  EXPECT_EQ(base::AsText(*plain), "{\"backup_key\":\"" + kKey + "\"}");
  auto l = loadSecrets();
  ASSERT_FALSE(l.error);
  EXPECT_EQ(l.value.targetPassword, "");
}

TEST(Secrets, MissingDamagedAndForeignStoresGiveTheirMessages) {
  settings::testing::TempHome home;
  EXPECT_EQ(loadError(), kNone);
  ASSERT_TRUE(saveSecrets(kKey, "pw"));
  auto blob = base::ReadFile(secretsPath());
  ASSERT_TRUE(blob);

  // Another computer: a data folder with its own machine key.
  settings::testing::TempHome other;
  // This save makes the second folder's own machine key; without it the next load would fail for
  // want of a key, not because of a wrong one.
  ASSERT_TRUE(saveSecrets(std::string(64, 'b'), ""));
  ASSERT_TRUE(writeFileAtomic(secretsPath(), *blob));
  EXPECT_EQ(loadError(), kForeign);

  ASSERT_TRUE(writeFileAtomic(secretsPath(), ""));
  EXPECT_EQ(loadError(), kForeign);
  std::string flipped = *blob;
  // Flips the lowest bit of the middle byte. AES-GCM authenticates the whole ciphertext, so a
  // single bit is enough to make opening fail.
  flipped[flipped.size() / 2] ^= 1;
  ASSERT_TRUE(writeFileAtomic(secretsPath(), flipped));
  EXPECT_EQ(loadError(), kForeign);
  // Well-formed JSON without the seal must not be taken as secrets.
  ASSERT_TRUE(writeFileAtomic(secretsPath(), "{\"backup_key\":\"plain\"}"));
  EXPECT_EQ(loadError(), kForeign);

  auto empty = unprotect({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "leer");

  // Without its machine key nothing opens; a new key does not open old blobs.
  ASSERT_TRUE(saveSecrets(kKey, ""));
  ASSERT_TRUE(base::RemoveAll((fs::path(other.dir) / "machine.key").string()));
  EXPECT_EQ(loadError(), kForeign);
}

TEST(Secrets, JsonThatDoesNotDecodeKeepsWhatWasDecoded) {
  settings::testing::TempHome home;
  // The seal is valid, but a number stands where the password's text belongs, so the failure comes
  // from decoding and not from opening.
  auto blob = protect(base::AsBytes("{\"backup_key\":\"k\",\"target_password\":5}"));
  ASSERT_TRUE(blob);
  ASSERT_TRUE(writeFileAtomic(secretsPath(), base::AsText(*blob)));
  auto l = loadSecrets();
  ASSERT_TRUE(l.error);
  // An error does not mean an empty value: the field decoded before the bad one is kept.
  EXPECT_EQ(l.value.backupKey, "k");
}

TEST(Secrets, AMachineKeyOthersCanReadIsRefused) {
  settings::testing::TempHome home;
  ASSERT_TRUE(saveSecrets(kKey, ""));
  std::string keyPath = (fs::path(home.dir) / "machine.key").string();
  fs::permissions(keyPath, fs::perms(0644));
  EXPECT_EQ(loadError(), kForeign);
  // Saving fails too, because machineKey makes a new key only when the file is missing. Here the
  // reason from readMachineKey reaches the caller.
  auto s = saveSecrets(kKey, "");
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), HasSubstr("no one else may read"));
}

TEST(Secrets, ADataFolderOpenToOthersIsNotWritten) {
  settings::testing::TempHome home;
  fs::permissions(home.dir, fs::perms(0755));
  auto s = saveSecrets(kKey, "pw");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "der Datenordner " + home.dir +
                                     " muss dem angemeldeten Benutzer gehören und für andere verschlossen sein "
                                     "(Modus 0700)");
  EXPECT_FALSE(base::PathExists(secretsPath()));
  // Only the mode changes, which proves that it alone caused the refusal.
  fs::permissions(home.dir, fs::perms(0700));
  EXPECT_TRUE(saveSecrets(kKey, "pw"));
}

// Threads stand in for processes: machineKey keeps nothing in memory between calls, so each one
// goes to the file and they race for the link.
TEST(Secrets, ProcessesStartingAtOnceAgreeOnOneMachineKey) {
  settings::testing::TempHome home;
  constexpr int kThreads = 8;
  std::vector<base::Bytes> blobs(kThreads);
  {
    // The jthreads join when this block ends, so all blobs are complete before they are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; i++) {
      // `i` is captured by value because the loop goes on changing it. Each thread writes only its
      // own element, so no lock is needed.
      threads.emplace_back([&, i] {
        auto b = protect(base::AsBytes("secret " + std::to_string(i)));
        if (b) blobs[i] = *b;
      });
    }
  }
  for (int i = 0; i < kThreads; i++) {
    auto plain = unprotect(blobs[i]);
    ASSERT_TRUE(plain) << "blob " << i;
    EXPECT_EQ(base::AsText(*plain), "secret " + std::to_string(i));
  }
}

}  // namespace
}  // namespace quorvane::keys
