/*
 * Runs real shell children through a UiServer and checks what is left of them: the job's view, the
 * saved log, the exit code and the callback. A start goes through startChild, a reading task
 * follows the output to its end, the log is saved, and the callback comes last; so a test that has
 * waited for the callback can read view and log without further waiting. Starts and restart claims
 * exclude each other through state kept under the server's lock. The later tests need no child:
 * they check the factories and turn request bodies into command lines or refusals.
 */
#include "internal/console/uiserver/uiserver.h"

#include <gtest/gtest.h>

#include "internal/console/daily/joblogs.h"
#include "internal/console/uiserver/uiserver_test_util.h"
#include "internal/lang/lang.h"
#include "internal/tarvopipe/problem.h"

namespace quorvane::uiserver {
namespace {
using testutil::Ended;
using testutil::ServerTest;

using ChildJobs = ServerTest;

// One script covers the whole path from the pipe to the log. The process group check reads the
// fifth field of /proc/$$/stat, which is the group's id, and compares it with the shell's own
// process id.
TEST_F(ChildJobs, OutputExitCodeAndLog) {
  // Standard error into the same stream, stdin at its end, the progress
  // switch in the environment and a process group of the child's own.
  const std::string script =
      "echo out; echo err >&2; printf 'a\\rb\\rc\\n'; "
      "printf '@progress {\"phase\":\"backup\",\"percent\":5}\\n'; "
      "echo \"progress=$QUORVANE_TARVO_PROGRESS\"; read x; echo \"stdin=$?\"; "
      "read -r _ _ _ _ pg _ < /proc/$$/stat; [ \"$pg\" = \"$$\" ] && echo own-group; "
      "printf tail; exit 3";
  Ended ended;
  ASSERT_TRUE(start("prune", script, &ended));
  EXPECT_EQ(ended.wait(), 3);
  // From "a\rb\rc" only "c" counts as a line, and the progress record is missing because it is no
  // plain line. `read` returns 1 at the end of input, hence "stdin=1". "tail" has no line feed and
  // is added when the output ends.
  const std::vector<std::string> want = {"out", "err", "c", "progress=1", "stdin=1", "own-group", "tail"};
  JobView v = server_->job()->view();
  EXPECT_FALSE(v.Running);
  EXPECT_EQ(v.Exit, 3);
  EXPECT_EQ(v.Lines, want);
  EXPECT_EQ(v.Current, "");
  EXPECT_FALSE(v.Progress) << "an ended job shows no progress";
  EXPECT_FALSE(v.Finished.empty());
  EXPECT_FALSE(server_->jobRunning());

  // The log is written before the callback runs, so it must be there as soon as the wait returns.
  auto names = daily::logNames();
  ASSERT_EQ(names.size(), 1u);
  auto log = daily::readJobLog(names[0]);
  ASSERT_TRUE(log) << log.error().Message();
  EXPECT_EQ(log->kind, "prune");
  EXPECT_EQ(log->exit, 3);
  EXPECT_EQ(log->lines, want);
  EXPECT_FALSE(log->cut);

  server_.reset();  // waits for the job's task, callback included
  // Counted only after the reading task has been joined, so a second call, however late, would
  // show up here.
  EXPECT_EQ(ended.calls.load(), 1);
}

// A child ended by a signal reports 128 plus the signal's number, 137 for signal 9. Each round
// waits for the callback before the next start, which would otherwise be refused as busy.
TEST_F(ChildJobs, ExitCodes) {
  struct Case {
    const char* name;
    std::string script;
    int want;
  };
  const Case cases[] = {
      {"success", "true", 0},
      {"a failure that may pass later", "exit 3", 3},
      {"killed from outside", "kill -9 $$", 128 + 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ended ended;
    ASSERT_TRUE(start("verify", c.script, &ended));
    EXPECT_EQ(ended.wait(), c.want);
    JobView v = server_->job()->view();
    EXPECT_EQ(v.Exit, c.want);
    EXPECT_FALSE(v.Running);
  }
  // Three short jobs of the same kind need three different log names; a name used twice would
  // leave fewer.
  EXPECT_EQ(daily::logNames().size(), 3u) << "every ended job leaves its log";
}

// The limits seen through a real pipe and the saved file: the view keeps the last 300 lines, the
// log the first 5000. The log's count is that of the lines kept, not the 6000 written, and `cut`
// tells that more came.
TEST_F(ChildJobs, ManyLinesAreCut) {
  Ended ended;
  ASSERT_TRUE(start("verify", "i=0; while [ $i -lt 6000 ]; do echo line$i; i=$((i+1)); done", &ended));
  EXPECT_EQ(ended.wait(), 0);
  auto lines = server_->job()->view().Lines;
  ASSERT_EQ(lines.size(), kViewLines);
  EXPECT_EQ(lines.front(), "line5700");
  EXPECT_EQ(lines.back(), "line5999");
  auto names = daily::logNames();
  ASSERT_EQ(names.size(), 1u);
  auto log = daily::readJobLog(names[0]);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->count, 5000);
  EXPECT_TRUE(log->cut);
  EXPECT_EQ(log->lines.back(), "line4999");
}

// The child blocks on opening the named pipe until the test releases it, so it is certain to be
// running during the refusals, without any sleeping.
TEST_F(ChildJobs, OneJobAtATime) {
  std::string gate = fifo("gate");
  Ended first;
  ASSERT_TRUE(start("verify", "read x < \"$1\"; echo released", &first, {gate}));
  // Holding this pointer keeps the first job alive after it is replaced, so the later comparison
  // cannot be fooled by a new job at the same address.
  auto running = server_->job();
  EXPECT_TRUE(server_->jobRunning());
  EXPECT_EQ(server_->jobState()["running"], true);

  auto second = start("prune", "echo never", nullptr);
  ASSERT_FALSE(second);
  // Callers tell this refusal apart by its identity; the message is translated and depends on the
  // language in use.
  EXPECT_TRUE(second.error().Is(ErrJobRunning.Sentinel()));
  EXPECT_EQ(second.error().Message(), lang::T("es läuft schon ein Auftrag"));
  EXPECT_EQ(server_->job(), running) << "the refused start records nothing";
  EXPECT_FALSE(server_->claimRestart()) << "no restart while a job runs";
  EXPECT_FALSE(server_->restarting());

  release(gate);
  EXPECT_EQ(first.wait(), 0);
  EXPECT_FALSE(server_->jobRunning());
  EXPECT_EQ(server_->jobState()["lines"], base::OrderedJson::array({"released"}));

  Ended next;
  ASSERT_TRUE(start("prune", "echo next", &next));
  EXPECT_EQ(next.wait(), 0);
  EXPECT_NE(server_->job(), running) << "the new job replaces the shown one";
  EXPECT_EQ(server_->jobState()["kind"], "prune");
}

// The exclusion works both ways: a claim blocks new jobs, and a running job blocks the claim.
// jobRunning reports a claim as busy even though there is no job to show, which is why job() is
// still null after both refusals.
TEST_F(ChildJobs, RestartClaim) {
  EXPECT_FALSE(server_->jobRunning());
  ASSERT_TRUE(server_->claimRestart());
  EXPECT_FALSE(server_->claimRestart()) << "claimed once";
  EXPECT_TRUE(server_->restarting());
  EXPECT_TRUE(server_->jobRunning()) << "a claimed restart counts as a running job";
  auto refused = start("backup", "echo never", nullptr);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrJobRunning.Sentinel()));
  // The request itself is valid and gets through jobArgs; the refusal comes from startChild, so
  // both ways of starting a job meet the same test.
  auto viaRequest = server_->startJob(R"({"kind":"prune"})");
  ASSERT_FALSE(viaRequest);
  EXPECT_TRUE(viaRequest.error().Is(ErrJobRunning.Sentinel()));
  EXPECT_EQ(server_->job(), nullptr);

  server_->releaseRestart();
  EXPECT_FALSE(server_->restarting());
  EXPECT_FALSE(server_->jobRunning());
  Ended ended;
  ASSERT_TRUE(start("backup", "true", &ended));
  EXPECT_EQ(ended.wait(), 0);
  EXPECT_TRUE(server_->claimRestart()) << "an ended job does not hold the claim back";
}

// This works because the callback runs outside every lock, after its job has been marked as ended:
// startChild takes the server's non-recursive mutex and refuses while the current job runs. It
// also joins finished reading tasks, but the calling task has not set its flag yet and so is not
// made to join itself.
TEST_F(ChildJobs, CallbackMayStartTheNextJob) {
  // The scheduler starts a waiting run from the callback of the one before;
  // the task that runs the callback is the one whose job gets replaced.
  Ended first, second;
  UiServer* s = server_.get();
  ASSERT_TRUE(s->startChild("backup", {"-c", "exit 4"}, [&, s](int code) {
    auto next = s->startChild("verify", {"-c", "echo chained"}, second.callback());
    EXPECT_TRUE(next) << next.error().Message();
    // Called last on purpose: once first.wait() returns, the second job is already recorded, so
    // the state read below belongs to "verify". Both waits also keep the captured locals alive
    // until the callbacks have used them.
    first.callback()(code);
  }));
  EXPECT_EQ(first.wait(), 4);
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(server_->jobState()["lines"], base::OrderedJson::array({"chained"}));
  EXPECT_EQ(server_->jobState()["kind"], "verify");
}

TEST_F(ChildJobs, ChildrenGetTheLanguageOfTheSource) {
  // The service keeps its chosen language for its children instead of
  // setting its own environment; an empty choice leaves the inherited one.
  env_.Put("QUORVANE_LANG", "de");
  std::string chosen = "fr";
  // The source is asked anew at each start, so changing `chosen` is enough and nothing has to be
  // set again. It is called while startChild holds the server's lock, so a source must not call
  // back into the server's locking methods.
  server_->setLanguageSource([&chosen] { return chosen; });
  for (const auto& [source, want] : std::vector<std::pair<std::string, std::string>>{{"fr", "fr"}, {"", "de"}}) {
    chosen = source;
    Ended ended;
    ASSERT_TRUE(start("backup", "echo \"lang=$QUORVANE_LANG\"", &ended));
    EXPECT_EQ(ended.wait(), 0);
    EXPECT_EQ(server_->jobState()["lines"], base::OrderedJson::array({"lang=" + want})) << "source " << source;
  }
  // The child that got "fr" was given it in its own environment; this process still has "de".
  EXPECT_EQ(std::string(::getenv("QUORVANE_LANG")), "de");
}

// Starting the child fails before a UiJob is created, so there is no job to show, nothing counts
// as running, and a later start would not be refused as busy.
TEST_F(ChildJobs, FailedStartRecordsNoJob) {
  auto s = UiServer::ForLocal(base::RealClock(), "t", "h", home_ + "/no-such-program");
  auto r = s->startChild("backup", {"backup"});
  EXPECT_FALSE(r);
  EXPECT_EQ(s->job(), nullptr);
  EXPECT_FALSE(s->jobRunning());
  EXPECT_EQ(s->jobState(), base::OrderedJson::object()) << "GET /api/job before any job";
}

// The service's record has the program's file but an empty token and host; the local one has token
// and host but no file. The last request starts out as the time of creation, so a new record does
// not look long idle, and it moves on only with touch.
TEST(UiServerRecord, Factories) {
  base::FakeClock clock;
  update::Self self{"/opt/q/quorvane-backup.exe", base::TimePoint(std::chrono::seconds(5)), 42};
  auto service = UiServer::ForService(clock, self, "/opt/q/quorvane-backup.exe");
  EXPECT_EQ(service->token(), "");
  EXPECT_EQ(service->host(), "");
  ASSERT_TRUE(service->self());
  EXPECT_EQ(service->self()->size, 42);
  EXPECT_EQ(service->program(), "/opt/q/quorvane-backup.exe");
  EXPECT_EQ(service->lastPing(), clock.Now());
  clock.Advance(std::chrono::seconds(30));
  service->touch();
  EXPECT_EQ(service->lastPing(), clock.Now());

  auto local = UiServer::ForLocal(clock, "ab12", "127.0.0.1:5000", "/opt/q/quorvane-backup.exe");
  EXPECT_EQ(local->token(), "ab12");
  EXPECT_EQ(local->host(), "127.0.0.1:5000");
  EXPECT_FALSE(local->self());
  EXPECT_EQ(local->lastPing(), clock.Now());
}

// The empty temporary home keeps the machine's own configuration out of the result. "image" is
// found as a plan even without a configuration.
TEST(JobRequest, CommandLines) {
  testing::EnvGuard env;
  auto home = base::MakeTempDir("uiserver-request-");
  ASSERT_TRUE(home);
  env.Put("QUORVANE_TARVO_HOME", *home);
  using Args = std::vector<std::string>;
  struct Case {
    const char* body;
    Args want;
  };
  // Fields that a kind does not use are ignored, as the point of "prune" is, and so are unknown
  // keys. An unknown conflict choice is left out instead of being refused, so the command falls
  // back on its own behaviour. A network path counts as an absolute target. The bodies are raw
  // strings, so their doubled backslashes are JSON escapes, while those in the expected arguments
  // are C++ escapes.
  const Case cases[] = {
      {R"({"kind":"backup"})", {"backup"}},
      {R"({"kind":"backup","job":"all"})", {"backup", "-job", "all"}},
      {R"({"kind":"backup","job":"image"})", {"backup", "-job", "image"}},
      {R"({"kind":"verify"})", {"verify"}},
      {R"({"kind":"verify","point":"p1"})", {"verify", "p1"}},
      {R"({"kind":"prune","point":"ignored"})", {"prune"}},
      {R"({"kind":"update"})", {"update"}},
      {R"({"kind":"restore","point":"p1","paths":["C:\\a","C:\\b"],"original":true})",
       {"restore", "p1", "C:\\a", "C:\\b", "-original"}},
      {R"({"kind":"restore","point":"p1","paths":["C:\\a"],"to":"D:\\back","conflict":"rename","permissions":true})",
       {"restore", "p1", "C:\\a", "-to", "D:\\back", "-conflict", "rename", "-permissions"}},
      {R"({"kind":"restore","point":"p1","paths":["C:\\a"],"to":"\\\\nas\\share\\x","conflict":"bogus"})",
       {"restore", "p1", "C:\\a", "-to", "\\\\nas\\share\\x"}},
      {R"({"kind":"media","disk":2,"confirm":2})", {"media", "-disk", "2", "-yes", "2"}},
      {R"({"kind":"media","disk":12,"confirm":12,"remember":true,"unknown":1})",
       {"media", "-disk", "12", "-yes", "12", "-remember-target"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::string kind;
    auto args = jobArgs(c.body, &kind);
    ASSERT_TRUE(args) << args.error().Message();
    EXPECT_EQ(*args, c.want);
    EXPECT_EQ(kind, c.want[0]);
  }
  (void)base::RemoveAll(*home);
}

// No command line comes out of a body that fails a check. A field of the wrong type spoils the
// whole request even where the kind would not use it, such as `paths` in a backup. A missing kind
// is treated like an unknown one, a null confirm like a missing one, and "back" is refused as a
// target because it is relative.
TEST(JobRequest, Refusals) {
  testing::EnvGuard env;
  auto home = base::MakeTempDir("uiserver-request-");
  ASSERT_TRUE(home);
  env.Put("QUORVANE_TARVO_HOME", *home);
  const std::string unreadable = lang::T("unlesbare Anfrage");
  const std::string unknown = lang::T("unbekannter Auftrag");
  const std::string confirm = lang::T("zur Bestätigung die Nummer der Platte eintippen");
  const std::string restore = lang::T("Punkt, Dateien und ein vollständiger Zielordner fehlen");
  struct Case {
    const char* body;
    std::string want;
  };
  const Case cases[] = {
      {"", unreadable},
      {"{", unreadable},
      {"[1]", unreadable},
      {R"({"kind":"backup","paths":"C:\\a"})", unreadable},
      {R"({"kind":"format"})", unknown},
      {R"({})", unknown},
      {R"({"kind":"media","disk":2,"confirm":3})", confirm},
      {R"({"kind":"media","disk":2})", confirm},
      {R"({"kind":"media","disk":2,"confirm":null})", confirm},
      {R"({"kind":"restore","paths":["C:\\a"],"original":true})", restore},
      {R"({"kind":"restore","point":"p1","paths":[],"original":true})", restore},
      {R"({"kind":"restore","point":"p1","paths":["C:\\a"],"to":"back"})", restore},
      {R"({"kind":"restore","point":"p1","paths":["C:\\a"]})", restore},
      // Names that would read as the command's own flags.
      {R"({"kind":"restore","point":"p1","paths":["C:\\a","-conflict","overwrite"],"to":"D:\\x"})", restore},
      {R"({"kind":"restore","point":"-original","paths":["C:\\a"],"to":"D:\\x"})", restore},
      {R"({"kind":"backup","job":"nope"})", "job_unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // A null kind is allowed: jobArgs writes through the pointer only if there is one, and only
    // once the request has been accepted.
    auto args = jobArgs(c.body, nullptr);
    ASSERT_FALSE(args);
    EXPECT_EQ(args.error().Message(), c.want);
  }
  // An unknown plan is refused with a problem that carries a code, so a caller can recognise it
  // without comparing text.
  auto p = jobArgs(R"({"kind":"backup","job":"nope"})", nullptr);
  ASSERT_FALSE(p);
  ASSERT_NE(tarvopipe::problemOf(p.error()), nullptr);
  EXPECT_EQ(tarvopipe::problemOf(p.error())->Code, "job_unknown");

  // The program given here exists, so if the refused request did start a child, a job would be
  // recorded and the check below would fail.
  auto s = UiServer::ForLocal(base::RealClock(), "t", "h", "/bin/sh");
  EXPECT_FALSE(s->startJob(R"({"kind":"format"})"));
  EXPECT_EQ(s->job(), nullptr) << "a refused request starts nothing";
  (void)base::RemoveAll(*home);
}

}  // namespace
}  // namespace quorvane::uiserver
