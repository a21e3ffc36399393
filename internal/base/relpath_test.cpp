#include "internal/base/relpath.h"

#include <gtest/gtest.h>

namespace quorvane::base {
namespace {

TEST(CleanRel, CleanFormsAndRefusals) {
  struct Case {
    std::string_view in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"a\\b", "a/b"},   {"/a//b/./c/", "a/b/c"}, {"./x", "x"},          {"packs\\3f\\abc", "packs/3f/abc"},
      {"", std::nullopt}, {"/", std::nullopt},     {"./", std::nullopt}, {"..", std::nullopt},
      {"x/../y", std::nullopt}, {"a..b", std::nullopt}, {"a\\..\\b", std::nullopt}, {"../x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanRel(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quorvane::base
