#include "internal/base/process.h"
#include "internal/base/file.h"

#include <gtest/gtest.h>

namespace quorvane::base {
namespace {

TEST(Process, RunCollectsOutputErrorAndExitCode) {
  auto r = RunProcess({"sh", "-c", "cat; echo err >&2; exit 3"}, "hello");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->out, "hello");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exitCode, 3);
}

TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
  auto r = RunProcess({"sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 300000u);
  EXPECT_EQ(r->err.size(), 300000u);
}

TEST(Process, EnvironmentChangesReachTheChild) {
  ProcessOptions o;
  o.env["QV_TEST_X"] = "42";
  auto r = RunProcess({"sh", "-c", "printf %s \"$QV_TEST_X\""}, {}, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "42");
}

TEST(Process, TimeLimitKillsTheChild) {
  auto r = RunProcess({"sleep", "30"}, {}, {}, std::chrono::milliseconds(100));
  EXPECT_FALSE(r);
}

TEST(Process, ChildLinesAndMissingProgram) {
  auto c = Child::Start({"sh", "-c", "read x; echo got $x; printf tail"});
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Write("one\n"));
  EXPECT_EQ(**(*c)->ReadLine(), "got one\n");
  EXPECT_EQ(**(*c)->ReadLine(), "tail");
  EXPECT_FALSE((*c)->ReadLine()->has_value());
  EXPECT_EQ(*(*c)->Wait(), 0);
  auto m = Child::Start({"qv-no-such-program"});
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(ErrNotExist));
}

TEST(Process, ReadLineStopsAtItsLimitAndReadsLongLinesInOneScan) {
  auto c = Child::Start({"sh", "-c", "printf 'abc\\n'; head -c 3000000 /dev/zero | tr '\\0' x; printf '\\nlast'"});
  ASSERT_TRUE(c);
  EXPECT_EQ(**(*c)->ReadLine(4), "abc\n");
  auto big = (*c)->ReadLine();
  ASSERT_TRUE(big);
  EXPECT_EQ((*big)->size(), 3000001u);
  EXPECT_EQ(**(*c)->ReadLine(), "last");
  auto d = Child::Start({"sh", "-c", "head -c 100000 /dev/zero"});
  ASSERT_TRUE(d);
  auto r = (*d)->ReadLine(1000);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrLineTooLong));
}

// Standard error into standard output's pipe keeps the order of writing;
// Read hands out what ReadLine held back first.
TEST(Process, ErrorIntoOutputAndPlainReads) {
  ProcessOptions o;
  o.err = Stdio::ToOut;
  auto c = Child::Start({"sh", "-c", "echo one; echo two >&2; echo three"}, o);
  ASSERT_TRUE(c);
  EXPECT_EQ(**(*c)->ReadLine(), "one\n");
  std::string rest;
  char buf[3];
  for (;;) {
    auto n = (*c)->Read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    rest.append(buf, *n);
  }
  EXPECT_EQ(rest, "two\nthree\n");
  EXPECT_EQ(*(*c)->Wait(), 0);
}

// A killed child of its own group takes its children along, so the pipe
// they share ends.
TEST(Process, KillInOwnGroupEndsGrandchildren) {
  ProcessOptions o;
  o.newProcessGroup = true;
  o.err = Stdio::ToOut;
  auto c = Child::Start({"sh", "-c", "sleep 300 & sleep 300; echo never"}, o);
  ASSERT_TRUE(c);
  (*c)->Kill();
  auto all = (*c)->ReadAll();
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, "");
  EXPECT_EQ(*(*c)->Wait(), 128 + 9);
}

}  // namespace
}  // namespace quorvane::base
