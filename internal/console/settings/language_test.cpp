/*
 * Follows the language choice from the stored file to the running process and its environment. The
 * tests write the file through the same functions the program uses and then look at the file, the
 * current language and the inherited variable.
 */
#include "internal/console/settings/language.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/file.h"
#include "internal/console/settings/config.h"
#include "internal/console/settings/test_env.h"
#include "internal/lang/lang.h"

namespace quorvane::settings {

namespace {

namespace fs = std::filesystem;
using settings::testing::TempHome;

TEST(ChosenLanguage, ReadsTheLanguageFile) {
  TempHome home;
  EXPECT_EQ(chosenLanguage(), "");
  struct {
    const char* content;
    // Blanks, case and region are dropped, so " fr-CH " gives "fr"; an unknown code and an empty
    // file both give an empty text.
    const char* want;
  } cases[] = {{"EN\n", "en"}, {" fr-CH ", "fr"}, {"pt", ""}, {"", ""}};
  for (auto& c : cases) {
    ASSERT_TRUE(writeFileAtomic(publicPath("language"), c.content));
    EXPECT_EQ(chosenLanguage(), c.want) << c.content;
  }
}

TEST(UseLanguage, InheritedLanguageWinsOverTheStoredChoice) {
  TempHome home;
  ASSERT_TRUE(writeFileAtomic(publicPath("language"), "it"));
  home.env.Put("QUORVANE_LANG", "nl");
  lang::detail::ResetForTest();
  useLanguage();
  EXPECT_EQ(lang::Current(), "nl");

  home.env.Put("QUORVANE_LANG", std::nullopt);
  lang::detail::ResetForTest();
  useLanguage();
  EXPECT_EQ(lang::Current(), "it");
  EXPECT_STREQ(::getenv("QUORVANE_LANG"), "it");  // children inherit it
}

TEST(SetLanguage, StoresAppliesAndRefuses) {
  TempHome home;
  // With the public folder in place, publicPath chooses it for reading and writing alike.
  ASSERT_TRUE(base::MkdirAll(home.dir + "/public"));
  std::string file = home.dir + "/public/language";

  auto got = setLanguage(R"({"language":"pl"})");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "pl");
  EXPECT_EQ(*base::ReadFile(file), "pl");
  EXPECT_EQ(lang::Current(), "pl");

  // Unknown languages and bodies that do not decode change nothing.
  for (const char* body : {R"({"language":"pt"})", "not json", "[1]", R"({"language":5})", "null"}) {
    auto bad = setLanguage(body);
    ASSERT_FALSE(bad) << body;
    EXPECT_EQ(bad.error().Code(), "invalid_params") << body;
  }
  // The earlier choice has to survive all five refused bodies.
  EXPECT_EQ(*base::ReadFile(file), "pl");

  // The stored choice is not rewritten but still applied.
  ASSERT_TRUE(lang::Set("en"));
  // Moving the time back by an hour makes a rewrite visible even where file times are coarse.
  fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(1));
  auto before = fs::last_write_time(file);
  // "PL" resolves to the stored "pl", so the file time must not change.
  got = setLanguage(R"({"language":"PL"})");
  ASSERT_TRUE(got);
  EXPECT_EQ(fs::last_write_time(file), before);
  EXPECT_EQ(lang::Current(), "pl");
}

}  // namespace
}  // namespace quorvane::settings
