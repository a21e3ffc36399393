/*
 * Checks the helpers behind the recovery dialogue without a repository or a terminal: cutting a
 * path to its share, the fingerprint of a host key, the number question and the search for a
 * remembered address. Typed answers come from a string, and temporary drives stand for the sticks.
 */
#include "internal/console/daily/recover.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/console/keys/key_test_env.h"
#include "internal/lang/lang.h"
#include "tests/support/test_helpers.h"

namespace quorvane::daily {

namespace {

namespace fs = std::filesystem;

// The path is cut only when server and share are both present; with either one empty, as in the
// fourth and fifth cases, it comes back unchanged.
TEST(Recover, ShareOfANetworkPath) {
  struct Case {
    const char* path;
    const char* share;
  } cases[] = {
      {"\\\\server\\share\\folder\\sub", "\\\\server\\share"},
      {"\\\\server\\share", "\\\\server\\share"},
      {"\\\\server", "\\\\server"},
      {"\\\\server\\", "\\\\server\\"},
      {"\\\\\\share\\x", "\\\\\\share\\x"},
      {"D:\\Backup", "D:\\Backup"},
  };
  for (const auto& c : cases) EXPECT_EQ(shareOf(c.path), c.share) << c.path;
}

TEST(Recover, HostKeyFingerprint) {
  // SHA-256 of the bytes "abc" (base64 "YWJj").
  EXPECT_EQ(hostKeyFingerprint("ssh-ed25519 YWJj root@nas"), "SHA256:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0");
  // A missing second field, one that is not base64 and an empty line give an empty string, not the
  // fingerprint of zero bytes.
  EXPECT_EQ(hostKeyFingerprint("ssh-ed25519"), "");
  EXPECT_EQ(hostKeyFingerprint("ssh-ed25519 ***"), "");
  EXPECT_EQ(hostKeyFingerprint(""), "");
}

TEST(Recover, ChooseNumberAsksUntilANumberInRange) {
  ASSERT_TRUE(lang::Set("de"));
  // The expected text below is German, so the language is fixed here and reset at the end to keep
  // it out of other tests.
  keys::testing::ScriptedConsole s("0\nzwei\n 3 \n2\n");
  auto n = chooseNumber("Welcher? ", 1, 2, s.con);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  std::string out = s.out.str();
  size_t asked = 0;
  const std::string again = "   Bitte eine Zahl von 1 bis 2\n";
  for (size_t at = out.find(again); at != std::string::npos; at = out.find(again, at + 1)) asked++;
  // 0, "zwei" and 3 are each turned down because only 1 and 2 are allowed.
  EXPECT_EQ(asked, 3u) << out;

  keys::testing::ScriptedConsole empty("\n");
  auto d = chooseNumber("Welcher? ", 1, 5, empty.con);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, 1);

  keys::testing::ScriptedConsole ended("9\n");
  EXPECT_FALSE(chooseNumber("Welcher? ", 1, 5, ended.con)) << "the end of the input ends the question";
  lang::detail::ResetForTest();
}

// Neither the unreadable file on R: nor the empty address on S: may end the search, and T: wins
// over U: by its earlier letter.
TEST(Recover, RememberedTargetOfTheFirstStickThatNamesOne) {
  quorvane::testing::TempDrive broken("R:"), empty("S:"), good("T:"), later("U:");
  for (auto* d : {&broken, &empty, &good, &later}) fs::create_directories(d->local + "/quorvane");
  std::ofstream(broken.local + "/quorvane/target.json") << "{not json";
  std::ofstream(empty.local + "/quorvane/target.json") << R"({"where":""})";
  std::ofstream(good.local + "/quorvane/target.json")
      << R"({"where":"sftp://backup@nas:22/pc","hostKey":"ssh-ed25519 YWJj"})";
  std::ofstream(later.local + "/quorvane/target.json") << R"({"where":"D:\\Other"})";
  auto r = rememberedOnStick();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->where, "sftp://backup@nas:22/pc");
  EXPECT_EQ(r->hostKey, "ssh-ed25519 YWJj");
}

}  // namespace
}  // namespace quorvane::daily
