#include "internal/base/casefold.h"

#include <gtest/gtest.h>

namespace quorvane::base {
namespace {

TEST(FoldCase, LettersOfEveryScriptAndStrayBytes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"README.TXT", "readme.txt"},
      {"ÜBERSICHT.DOCX", "übersicht.docx"},
      {"ŁÓDŹ", "łódź"},
      {"ΣΊΣΥΦΟΣ", "σίσυφοσ"},     // final sigma folds to sigma
      {"\xE2\x84\xAA", "k"},      // Kelvin sign
      {"Straße", "straße"},       // simple folding keeps ß
      {"日本語", "日本語"},
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret, four bytes
      {"A\xC3", "a\xC3"},         // a cut sequence stays as it is
      {"\xFF\xFE", "\xFF\xFE"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FoldCase(c.in), c.want) << c.in;
    EXPECT_TRUE(EqualFold(c.in, c.want)) << c.in;
  }
}

}  // namespace
}  // namespace quorvane::base
