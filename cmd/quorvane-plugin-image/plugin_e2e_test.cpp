// The real quorvane-plugin-image binary over its standard input and output.
#include <gtest/gtest.h>

#include "internal/base/version.h"
#include "tests/support/plugin_driver.h"

namespace quorvane::testing {
namespace {

// Bad input is reported inside the result line: the exit code stays 0, and a caller has to read
// the error to see that the run failed.
TEST(PluginBinary, EmptyInputAnswersNoRequest) {
  auto a = RunPluginRaw("");
  EXPECT_EQ(a.problem, "");
  EXPECT_EQ(a.exitCode, 0);
  EXPECT_EQ(a.result["error"]["code"], "invalid_params");
  EXPECT_EQ(a.result["error"]["message"], "no request received");
}

TEST(PluginBinary, DescribeAnswersItsRecord) {
  auto a = RunPlugin({{"type", "request"}, {"v", 1}, {"op", "describe"}});
  // Stops the test here on a driver problem, because the checks below would then compare a result
  // that never came.
  ASSERT_EQ(a.problem, "");
  EXPECT_EQ(a.exitCode, 0);
  EXPECT_EQ(a.result["ok"], true);
  EXPECT_EQ(a.result["data"]["id"], "image");
  EXPECT_EQ(a.result["data"]["version"], base::kVersion);
  // The extra parentheses keep the commas inside the braces from being taken as further arguments
  // of the macro.
  EXPECT_EQ(a.result["data"]["contract"], (base::Json{{"min", 1}, {"max", 1}}));
}

TEST(PluginBinary, UnknownOperationIsUnsupported) {
  auto a = RunPlugin({{"type", "request"}, {"v", 1}, {"op", "explode"}, {"params", {}}});
  ASSERT_EQ(a.problem, "");
  EXPECT_EQ(a.result["error"]["code"], "unsupported");
  EXPECT_EQ(a.result["error"]["message"], "this operation is not supported");
}

TEST(PluginBinary, OpenInputAndALaterCancelLineStillEndWithOneResult) {
  PluginRunOptions o;
  // Returning true for whatever line comes asks for the cancel at the first chance. The checks
  // below still want a normal successful answer, not a cancelled one.
  o.cancelOn = [](const base::Json&) { return true; };  // once the plugin has answered a first line
  auto a = RunPlugin({{"type", "request"}, {"v", 1}, {"op", "check"}}, o);
  EXPECT_EQ(a.problem, "");
  EXPECT_EQ(a.exitCode, 0);
  EXPECT_EQ(a.result["ok"], true);
  EXPECT_EQ(a.result["data"]["provider"]["found"], true);
}

}  // namespace
}  // namespace quorvane::testing
