/*
 * Checks how the language is chosen, how texts fall back and how formats are filled. The language
 * and its environment variable are shared by the whole process, so a test that touches them first
 * creates an EnvGuard, then calls clearLocale, and only then sets variables or calls Set. Known,
 * Translate and Fill work from their arguments alone and need none of that.
 */
#include "internal/lang/lang.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <optional>
#include <string>

#include "tests/support/env_guard.h"

namespace quorvane::lang {
namespace {

// Restores the environment and forgets the language decided from it.
class EnvGuard : public testing::EnvGuard {
 public:
  // Runs before the base destructor; the language is not decided in between, so the next use reads
  // the environment as it then stands.
  ~EnvGuard() { detail::ResetForTest(); }
};

// Removes the variables that currentEntry and the POSIX preferredLanguages read, then drops the
// decision, since Current would otherwise keep an earlier answer.
void clearLocale(EnvGuard& env) {
  for (const char* v : {"QUORVANE_LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) env.Put(v, std::nullopt);
  detail::ResetForTest();
}

// -fr is cut at its first character to an empty code, and ita fails because codes are compared
// whole, not by prefix.
TEST(Known, Tags) {
  struct {
    const char* tag;
    const char* want;
  } cases[] = {{"de-AT", "de"}, {"PT-br", ""}, {"fr_CH", "fr"}, {"EN", "en"}, {"pl", "pl"},
               {"", ""},        {"-fr", ""},   {"nl-BE-x", "nl"}, {"ita", ""}};
  for (auto& c : cases) EXPECT_EQ(Known(c.tag), c.want) << c.tag;
}

TEST(Current, FromEnvironmentThenSystem) {
  EnvGuard env;
  clearLocale(env);
  env.Put("QUORVANE_LANG", "fr-CH");
  EXPECT_EQ(Current(), "fr");

  clearLocale(env);
  env.Put("QUORVANE_LANG", "pt");  // unknown: the system's languages decide
  // pt_BR is unknown and nl_BE comes before en, so nl wins.
  env.Put("LANGUAGE", "pt_BR:nl_BE:en");
  EXPECT_EQ(Current(), "nl");

  clearLocale(env);
  EXPECT_EQ(Current(), "en");  // nothing known anywhere
}

// System reads the environment afresh on each call and stores nothing, so no reset is needed
// between the steps.
TEST(System, LocaleVariablesInOrder) {
  EnvGuard env;
  clearLocale(env);
  env.Put("LANG", "it_IT.UTF-8");
  EXPECT_EQ(System(), "it");
  env.Put("LC_MESSAGES", "pl_PL.UTF-8@euro");
  EXPECT_EQ(System(), "pl");
  env.Put("LC_ALL", "C.UTF-8");  // not a language: the next one counts
  EXPECT_EQ(System(), "pl");
  env.Put("LANGUAGE", "es:fr");
  EXPECT_EQ(System(), "es");
}

TEST(Set, OnlyKnownCodesAndInheritedByChildren) {
  EnvGuard env;
  clearLocale(env);
  EXPECT_FALSE(Set("pt"));
  // A refused Set must leave the environment alone too.
  EXPECT_EQ(std::getenv("QUORVANE_LANG"), nullptr);
  EXPECT_TRUE(Set("NL"));
  EXPECT_EQ(Current(), "nl");
  ASSERT_NE(std::getenv("QUORVANE_LANG"), nullptr);
  EXPECT_STREQ(std::getenv("QUORVANE_LANG"), "nl");
  // A later Set replaces the language even after it was decided.
  EXPECT_TRUE(Set("de"));
  EXPECT_EQ(T("Fehler:"), "Fehler:");
}

TEST(Translate, FallsBackToEnglishThenGerman) {
  detail::TextTable pl = {{"a", "pl-a"}, {"empty", ""}};
  detail::TextTable en = {{"a", "en-a"}, {"b", "en-b"}, {"empty", "en-empty"}};
  EXPECT_EQ(detail::Translate("a", &pl, en), "pl-a");
  EXPECT_EQ(detail::Translate("b", &pl, en), "en-b");
  EXPECT_EQ(detail::Translate("c", &pl, en), "c");
  EXPECT_EQ(detail::Translate("empty", &pl, en), "en-empty");  // an empty translation is missing
  EXPECT_EQ(detail::Translate("a", nullptr, en), "a");           // German needs no catalog
}

TEST(T, UsesTheEmbeddedCatalogs) {
  EnvGuard env;
  clearLocale(env);
  ASSERT_TRUE(Set("fr"));
  EXPECT_EQ(T("Fehler:"), "Erreur :");
  ASSERT_TRUE(Set("en"));
  EXPECT_EQ(T("Fehler:"), "Error:");
  EXPECT_EQ(T("kein bekannter Text"), "kein bekannter Text");
  EXPECT_TRUE(Catalog("de").empty());
  EXPECT_FALSE(Catalog("pl").empty());
}

TEST(F, FillsTranslatedFormatAndSurvivesBadTranslations) {
  EnvGuard env;
  clearLocale(env);
  ASSERT_TRUE(Set("en"));
  EXPECT_EQ(F("das Plugin {} fehlt", "/x/p"), "the plugin /x/p is missing");
  // A translation that asks for a number where a text is given, or for more
  // values than there are, falls back to the German format.
  EXPECT_EQ(detail::Fill("{:d} x", "{} y", fmt::make_format_args("v")), "v y");
  EXPECT_EQ(detail::Fill("{} {} x", "{} y", fmt::make_format_args("v")), "v y");
  int n = 3;
  // {1} takes the second value, m, and {0} the first, 3, so a translation can change the word
  // order.
  EXPECT_EQ(detail::Fill("{1} / {0}", "{} von {}", fmt::make_format_args(n, "m")), "m / 3");
}

TEST(T, ManyThreadsDecideTheLanguageAndDecodeTheCatalogOnce) {
  EnvGuard env;
  clearLocale(env);
  env.Put("QUORVANE_LANG", "it");
  std::atomic<int> wrong{0};
  {
    // The end of the inner scope joins the threads, so wrong is read only after they have
    // finished.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; i++) {
      threads.emplace_back([&] {
        for (int k = 0; k < 200; k++) {
          if (T("Fehler:") != "Errore:" || Current() != "it") wrong++;
        }
      });
    }
  }
  EXPECT_EQ(wrong, 0);
}

constexpr Error kBusy{N("eine Sicherung dieses Rechners läuft bereits")};

TEST(Error, TranslatedWhenMadeAndKnownByIdentity) {
  EnvGuard env;
  clearLocale(env);
  // With German current, Make keeps the source text, so the message can be compared without a
  // catalog.
  ASSERT_TRUE(Set("de"));
  base::Error de = kBusy.Make();
  EXPECT_EQ(de.Message(), "eine Sicherung dieses Rechners läuft bereits");
  EXPECT_TRUE(de.Is(kBusy.Sentinel()));
  EXPECT_TRUE(de.Wrap("backup").Is(kBusy.Sentinel()));
}

}  // namespace
}  // namespace quorvane::lang
