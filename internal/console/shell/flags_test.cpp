/*
 * Drives FlagSet through whole argument lists and checks the variables, the leftover arguments and
 * the error texts. makeSet binds a fresh Opts to a set, so a table row states its input and the
 * complete expected state. The error tests create a TempHome first, because they compare German
 * messages literally. The last test follows one set through success, failure and a change of
 * language.
 */
#include "internal/console/shell/flags.h"

#include <gtest/gtest.h>

#include <sstream>

#include "internal/console/settings/test_env.h"
#include "internal/lang/lang.h"

namespace quorvane::shell {

namespace {

// The starting values double as the expected defaults: a row that leaves out -keep must still see
// 14.
struct Opts {
  bool whenDue = false, verify = true;
  std::string target = "default", job;
  int64_t keep = 14;
};

// The returned set keeps pointers into o, so o must outlive it and stay where it is.
FlagSet makeSet(Opts& o) {
  FlagSet f;
  f.Bool("when-due", &o.whenDue);
  f.Bool("verify-after", &o.verify);
  f.String("target", &o.target);
  f.String("job", &o.job);
  f.Int("keep", &o.keep);
  return f;
}

TEST(Flags, SingleDashLongOptions) {
  struct {
    std::vector<std::string> args;
    bool whenDue, verify;
    std::string target;
    int64_t keep;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, false, true, "default", 14, {}},
      {{"-when-due"}, true, true, "default", 14, {}},
      {{"-target=D:\\b", "-keep", "7"}, false, true, "D:\\b", 7, {}},
      {{"-target", "sftp://u@h/p"}, false, true, "sftp://u@h/p", 14, {}},
      {{"--target", "x", "--when-due"}, true, true, "x", 14, {}},
      {{"-verify-after=false"}, false, false, "default", 14, {}},
      {{"-target=a=b"}, false, true, "a=b", 14, {}},
      {{"-target="}, false, true, "", 14, {}},
      {{"-keep=-3"}, false, true, "default", -3, {}},
      // Options and other arguments mix; a bool option never takes the next argument.
      {{"p1", "C/Users", "-when-due", "x", "-target", "t"}, true, true, "t", 14, {"p1", "C/Users", "x"}},
      {{"-", "-when-due"}, true, true, "default", 14, {"-"}},
      {{"--", "-when-due", "-keep"}, false, true, "default", 14, {"-when-due", "-keep"}},
  };
  // Fresh Opts for each row, or a value set by one row would pass for the default of the next.
  for (auto& c : cases) {
    Opts o;
    auto f = makeSet(o);
    auto rest = f.Parse(c.args);
    // ASSERT leaves the test here on an error, before *rest is read below.
    ASSERT_TRUE(rest) << ::testing::PrintToString(c.args) << ": " << rest.error().Message();
    EXPECT_EQ(*rest, c.rest);
    EXPECT_EQ(o.whenDue, c.whenDue);
    EXPECT_EQ(o.verify, c.verify);
    EXPECT_EQ(o.target, c.target);
    EXPECT_EQ(o.keep, c.keep);
  }
  Opts o;
  auto f = makeSet(o);
  ASSERT_TRUE(f.Parse({"-keep=3"}));
  // Seen tells a given option from one that merely holds its default.
  EXPECT_TRUE(f.Seen("keep"));
  EXPECT_FALSE(f.Seen("target"));
}

TEST(Flags, ClearErrors) {
  settings::testing::TempHome home;  // German texts
  struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-nope"}, "unbekannte Option -nope"},
      {{"-target"}, "die Option -target braucht einen Wert"},
      {{"-keep", "viele"}, "die Option -keep erwartet eine ganze Zahl, nicht „viele“"},
      {{"-keep=1x"}, "die Option -keep erwartet eine ganze Zahl, nicht „1x“"},
      {{"-keep="}, "die Option -keep erwartet eine ganze Zahl, nicht „“"},
      {{"-when-due=ja"}, "die Option -when-due erwartet true oder false, nicht „ja“"},
      {{"-=x"}, "unbekannte Option -"},
  };
  // The whole message is compared. In the row "-=x" the name before the equals sign is empty, so
  // the message ends in a bare dash.
  for (auto& c : cases) {
    Opts o;
    auto f = makeSet(o);
    auto rest = f.Parse(c.args);
    ASSERT_FALSE(rest) << ::testing::PrintToString(c.args);
    EXPECT_EQ(rest.error().Message(), c.err);
  }
}

// Registered as target, keep, quiet but listed as keep, quiet, target, since the set holds its
// options in a sorted map. An option without help gets just its name line.
TEST(Flags, AWrongOptionListsTheOptionsWithTheirHelp) {
  settings::testing::TempHome home;  // German texts
  std::string target;
  int64_t keep = 14;
  bool quiet = false;
  std::ostringstream out;
  FlagSet f;
  f.Output(&out);
  f.String("target", &target, lang::N("Ordner, Freigabe oder sftp://…"));
  f.Int("keep", &keep, lang::N("so viele Punkte bleiben"));
  f.Bool("quiet", &quiet);
  ASSERT_TRUE(f.Parse({"-keep", "3"}));
  EXPECT_EQ(out.str(), "") << "nothing is listed when parsing succeeds";

  // -h is not registered here, so it fails like a wrong option and brings up the list.
  ASSERT_FALSE(f.Parse({"-h"}));
  EXPECT_EQ(out.str(), "  -keep\n    \tso viele Punkte bleiben\n  -quiet\n  -target\n    \tOrdner, Freigabe oder sftp://…\n");

  // The help was registered while German was active; the English list below shows that it is
  // translated when printed, not when added.
  ASSERT_TRUE(lang::Set("en"));
  // Empties the stream, or the German list would still stand before the English one.
  out.str("");
  ASSERT_FALSE(f.Parse({"-keep", "x"}));
  EXPECT_EQ(out.str(), "  -keep\n    \tthis many points are kept\n  -quiet\n  -target\n    \tfolder, share or sftp://…\n");
}

}  // namespace
}  // namespace quorvane::shell
