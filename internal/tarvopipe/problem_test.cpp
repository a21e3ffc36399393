/*
 * Checks that a problem stays readable through wraps of its error, that an error without one
 * becomes "internal", and that the JSON form drops empty params and refuses values that are not
 * strings.
 */
#include "internal/tarvopipe/problem.h"

#include <gtest/gtest.h>

namespace quorvane::tarvopipe {
namespace {

TEST(Problem, TextIsTheCodeAndTheRecordIsFoundThroughWraps) {
  base::Error e = problem("name_taken", {{"name", "Fotos"}});
  EXPECT_EQ(e.Message(), "name_taken");
  EXPECT_EQ(e.Code(), "name_taken");
  base::Error wrapped = e.Wrap("plan").Wrap("save");
  ASSERT_TRUE(isProblem(wrapped));
  EXPECT_EQ(*problemOf(wrapped), (Problem{"name_taken", {{"name", "Fotos"}}}));
  EXPECT_EQ(problemParam(wrapped, "name"), "Fotos");
  EXPECT_EQ(problemParam(wrapped, "folder"), "");
  EXPECT_EQ(toProblem(wrapped), (Problem{"name_taken", {{"name", "Fotos"}}}));
}

TEST(Problem, AnyOtherErrorIsInternalWithItsText) {
  // This error has a code but no Problem as its detail, so the code alone must not make it a
  // problem. The wrap's text is put in front and ends up in "detail".
  base::Error e = base::Error::Coded("target_unreachable", "store: no route", true).Wrap("probe");
  EXPECT_FALSE(isProblem(e));
  EXPECT_EQ(problemOf(e), nullptr);
  EXPECT_EQ(problemParam(e, "detail"), "");
  EXPECT_EQ(toProblem(e), (Problem{"internal", {{"detail", "probe: store: no route"}}}));
}

TEST(Problem, JsonLeavesOutEmptyParams) {
  EXPECT_EQ(base::JsonLine(base::EncodeValue(Problem{"forbidden", {}})), R"({"code":"forbidden"})");
  EXPECT_EQ(base::JsonLine(base::EncodeValue(Problem{"too_fast", {{"seconds", "4"}}})),
            R"({"code":"too_fast","params":{"seconds":"4"}})");
  Problem back;
  ASSERT_TRUE(base::DecodeValue(base::Json::parse(R"({"code":"x","params":{"a":"1"}})"), back));
  EXPECT_EQ(back, (Problem{"x", {{"a", "1"}}}));
  // The number 1 is refused, not turned into "1".
  EXPECT_FALSE(base::DecodeValue(base::Json::parse(R"({"code":"x","params":{"a":1}})"), back));
}

}  // namespace
}  // namespace quorvane::tarvopipe
