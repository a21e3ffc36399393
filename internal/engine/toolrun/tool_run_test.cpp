/*
 * Runs real shell commands through runTool and checks the text, error and exit code that come
 * back, including the cap, the time limit and failed starts. The helper sets the options of a
 * limited run, while the second test mostly uses the defaults; a fake clock stands in where a real
 * limit would take 90 seconds.
 */
#include "internal/engine/toolrun/tool_run.h"

#include <gtest/gtest.h>

#include <chrono>

namespace quorvane::toolrun {
namespace {

// A run as the snapshot's diagnosis makes it: a time limit, standard error
// in the output's stream, the output capped.
ToolRun runWithTimeout(base::Clock::duration limit, const std::string& program, std::vector<std::string> args,
                       base::Clock& clock = base::RealClock()) {
  args.insert(args.begin(), program);
  return runTool(args, {.errors = RunOptions::Errors::InOrder, .timeout = limit, .outputLimit = kToolOutputLimit, .clock = &clock});
}

TEST(RunTool, TimeLimitErrorsAndCap) {
  std::string sh = "/bin/sh";
  auto r = runWithTimeout(std::chrono::seconds(90), sh, {"-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.output, "out\nerr\n");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Message(), "exit status 3");

  // 100000 bytes are written and 8192 kept. The run still ends without an error, because runTool
  // reads on past the cap and tr never blocks on a full pipe.
  r = runWithTimeout(std::chrono::seconds(90), sh, {"-c", "head -c 100000 /dev/zero | tr '\\0' x"});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.output, std::string(kToolOutputLimit, 'x'));

  base::FakeClock clock;
  // The clock moves on by itself, so the 90 seconds pass without a real wait.
  clock.SetAutoAdvance(true);
  // The background sleep also holds the output pipe open. Killing only the main process would
  // leave runTool reading until that sleep ended, so this needs the kill to reach the whole
  // process group.
  r = runWithTimeout(std::chrono::seconds(90), sh, {"-c", "sleep 600 & exec sleep 600"}, clock);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Message(), "still running after 1m30s, stopped");

  // A bare name is refused before anything starts; the path in the next case passes that check and
  // fails at the start itself.
  r = runWithTimeout(std::chrono::seconds(90), "sh", {"-c", "true"});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.output, "");
  r = runWithTimeout(std::chrono::seconds(90), "/qv/no/such/tool", {});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.output, "");
}

TEST(RunTool, OutputExitCodeAndFailedStart) {
  auto r = runTool({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.output, "out\nerr\n");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Message(), "exit status 3");
  EXPECT_EQ(r.exitCode, 3);

  // cat ends only when its input does, so this also shows that standard input is closed after the
  // text is written.
  r = runTool({"/bin/sh", "-c", "cat"}, {.input = "from input"});
  EXPECT_EQ(r.output, "from input");
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.exitCode, 0);

  r = runTool({"/qv/no/such/tool"});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.output, "");
}

TEST(SnapshotText, Durations) {
  using namespace std::chrono;
  struct {
    base::Clock::duration d;
    const char* text;
  } durations[] = {{seconds(90), "1m30s"}, {seconds(5), "5s"}, {hours(2), "2h0m0s"}, {milliseconds(250), "250ms"}};
  for (const auto& c : durations) EXPECT_EQ(durationText(c.d), c.text);
}

}  // namespace
}  // namespace quorvane::toolrun
