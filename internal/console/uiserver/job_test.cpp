/*
 * Feeds bytes straight into a UiJob and reads the outcome from its snapshot, with no child
 * process, server or reading task involved. Text goes in through feed, where a line feed completes
 * a plain line or a progress record, and comes back through view, all and cut; one table calls
 * JobProgress::overall directly instead. Time moves only when a test advances the fake clock, so
 * speeds and times left come out as exact numbers. Records build on the ones before them, so the
 * order of the feeds within a test matters.
 */
#include "internal/console/uiserver/job.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::uiserver {
namespace {
using namespace std::chrono_literals;

// The clock has to stay declared before the job: UiJob keeps a reference to it, and members are
// built in declaration order and destroyed in reverse.
struct JobFixture {
  base::FakeClock clock;
  UiJob job;
  explicit JobFixture(std::string kind = "backup", std::vector<std::string> args = {"backup"})
      : job(clock, std::move(kind), std::move(args)) {}
  // Returns a copy taken from a fresh snapshot, so a value held by a test does not follow later
  // records and has to be fetched again.
  std::optional<JobProgress> progress() { return job.view().Progress; }
  void progressLine(const std::string& json) { job.feed("@progress " + json + "\n"); }
};

// A carriage return moves the text before it into Current, where the next one replaces it; only a
// line feed adds to Lines. In "text\r\n" the line feed therefore ends an empty line, which is
// dropped, and "text" stays current. A finished line leaves Current alone, as "20 %" beside "done"
// shows.
TEST(JobOutput, LinesCarriageReturnsAndProgressLines) {
  struct Case {
    const char* name;
    std::string out;
    std::vector<std::string> lines;
    std::string current;
    bool progress = false;
  };
  const Case cases[] = {
      {"plain lines, trimmed, empty ones dropped", "  one \n\n\t\ntwo\n", {"one", "two"}, ""},
      {"two texts each ended by a carriage return", "first\rsecond\r", {}, "second"},
      {"a carriage return before a line feed", "text\r\n", {}, "text"},
      {"an update then a line", "10 %\r20 %\rdone\n", {"done"}, "20 %"},
      {"a progress line is no plain line", "@progress {\"phase\":\"backup\",\"percent\":5}\n", {}, "", true},
      {"a progress line that is no JSON is dropped", "@progress {oops\n", {}, ""},
      {"a progress line that is no object is dropped", "@progress [1]\n", {}, ""},
      {"a progress record of wrong types is dropped", "@progress {\"percent\":\"x\"}\n", {}, ""},
      {"the bare marker is a plain line", "@progress \n", {"@progress"}, ""},
      {"the rest without a line feed is still pending", "one\npart", {"one"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobFixture f;
    f.job.feed(c.out);
    JobView v = f.job.view();
    EXPECT_EQ(v.Lines, c.lines);
    EXPECT_EQ(v.Current, c.current);
    EXPECT_EQ(v.Progress.has_value(), c.progress);
  }
}

// The two limits keep opposite ends of the output: the log list stops after the first 5000 lines
// (0 to 4999), while the view drops its oldest and holds the last 300 (5700 to 5999). The text is
// 58890 bytes long, so it arrives in 15 pieces, and a line split between two of them must come out
// whole.
TEST(JobOutput, LineLimitsAndCut) {
  JobFixture f;
  std::string out;
  for (int i = 0; i < 6000; i++) out += "line " + std::to_string(i) + "\n";
  // Bytes arrive in pieces that split lines anywhere.
  for (size_t at = 0; at < out.size(); at += 4093) f.job.feed(std::string_view(out).substr(at, 4093));
  auto all = f.job.all();
  ASSERT_EQ(all.size(), kLogLines);
  EXPECT_EQ(all.front(), "line 0");
  EXPECT_EQ(all.back(), "line 4999");
  EXPECT_TRUE(f.job.cut());
  auto lines = f.job.view().Lines;
  ASSERT_EQ(lines.size(), kViewLines);
  EXPECT_EQ(lines.front(), "line 5700");
  EXPECT_EQ(lines.back(), "line 5999");

  JobFixture few;
  few.job.feed("a\nb\n");
  EXPECT_FALSE(few.job.cut());
  EXPECT_EQ(few.job.all(), (std::vector<std::string>{"a", "b"}));
}

// The leading "x" puts each two-byte character at an odd offset, so a plain cut at 8192 bytes
// would keep the first byte of one and lose its second. The line after it shows that the dropped
// rest does not spill over into the next line.
TEST(JobOutput, OverlongLineIsCutOnACharacter) {
  JobFixture f;
  // "ä" is two bytes; the cut must not split one.
  std::string line = "x";
  while (line.size() < 20000) line += "ä";
  f.job.feed(line + "\nnext\n");
  auto lines = f.job.view().Lines;
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_LE(lines[0].size(), 8192u);
  EXPECT_GT(lines[0].size(), 8000u);
  EXPECT_EQ(lines[0].substr(lines[0].size() - 2), "ä");
  EXPECT_EQ(lines[1], "next");
}

// A known percent is scaled into the phase's range: 50, 80 and 100 percent of a backup's "backup"
// phase give 55, 79 and 95, which fits a range from 15 to 95. An unknown percent (-1) creeps with
// the time spent in the phase, so "snapshot" at 0 s is still 0. With several points, `point`
// counts those already finished: point 1 of 3 at half is (1 + 0.5) / 3, or 50. Oversized input
// ends at the top of the range.
TEST(JobProgressOverall, ByKindPhaseAndTime) {
  struct Case {
    const char* name;
    std::string kind, phase;
    int percent;
    std::chrono::milliseconds inPhase;
    int64_t point, points;
    int want;
  };
  const Case cases[] = {
      {"backup at half", "backup", "backup", 50, 0ms, 0, 0, 55},
      {"changes unknown after 20 s", "backup", "changes", -1, 20s, 0, 0, 13},
      {"snapshot unknown at once", "backup", "snapshot", -1, 0ms, 0, 0, 0},
      {"a phase without a range reaching 100 holds at 99", "backup", "prune", 100, 0ms, 0, 0, 99},
      {"commit reaches 100", "backup", "commit", 100, 0ms, 0, 0, 100},
      {"verify after a backup reaches 100", "backup", "verify", 100, 0ms, 0, 0, 100},
      {"verify with unknown percent stands", "verify", "verify", -1, 60s, 0, 0, 0},
      {"a restore's verify phase creeps", "restore", "verify", -1, 20s, 0, 0, 60},
      {"point 1 of 3 at half", "verify", "verify", 50, 0ms, 1, 3, 50},
      {"one point counts as none", "verify", "verify", 50, 0ms, 0, 1, 50},
      {"media copy at half", "media", "media-copy", 50, 0ms, 0, 0, 84},
      {"media creeps slower", "media", "media-mount", -1, 45s, 0, 0, 14},
      {"media done", "media", "media-done", -1, 0ms, 0, 0, 100},
      {"another kind spans the whole range", "prune", "backup", 30, 0ms, 0, 0, 30},
      {"a percent beyond 100 stays in the phase", "backup", "backup", 100000, 0ms, 0, 0, 95},
      {"a point beyond the count stays in range", "verify", "verify", 0, 0ms, 9000000000000, 2, 100},
  };
  const base::TimePoint now = base::TimePoint(std::chrono::seconds(1'800'000'000));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobProgress p;
    p.Phase = c.phase;
    p.Percent = c.percent;
    // The table gives the time spent in the phase, so the start is set back from a fixed `now` and
    // the real clock plays no part.
    p.phaseStart = now - c.inPhase;
    p.point = c.point;
    p.points = c.points;
    EXPECT_EQ(p.overall(c.kind, now), c.want);
  }
}

// The percent reached so far acts as a floor for the next record: "changes" at 0 would give less
// by itself but stays at 79. Records of "verify" and "snapshot" lift that floor, since they begin
// a new pass, and there the figure may drop from 100 to 10 and on to 0.
TEST(JobProgressNote, OverallNeverFallsWithinARun) {
  JobFixture f;
  f.progressLine(R"({"phase":"backup","percent":80})");
  EXPECT_EQ(f.progress()->Overall, 79);
  f.progressLine(R"({"phase":"changes","percent":0})");
  EXPECT_EQ(f.progress()->Overall, 79) << "carried over the phase change";
  f.progressLine(R"({"phase":"commit","percent":100})");
  EXPECT_EQ(f.progress()->Overall, 100);
  f.progressLine(R"({"phase":"verify","percent":10})");
  EXPECT_EQ(f.progress()->Overall, 10) << "the checks after a backup start again";
  f.progressLine(R"({"phase":"snapshot","percent":0})");
  EXPECT_EQ(f.progress()->Overall, 0) << "a new snapshot starts again";
}

// In a job of kind "verify", a record whose detail is the bare word "points" is a counter, not
// byte progress. Its done and total move into point and points, Done and Total are left at 0, and
// the unknown percent becomes 0.
TEST(JobProgressNote, SeveralPointVerify) {
  JobFixture f("verify", {"verify"});
  f.progressLine(R"({"phase":"verify","percent":-1,"detail":"points","done":1,"total":3})");
  auto p = f.progress();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->point, 1);
  EXPECT_EQ(p->points, 3);
  EXPECT_EQ(p->Done, 0);
  EXPECT_EQ(p->Total, 0);
  EXPECT_EQ(p->Percent, 0);
  // This record carries no counter of its own, so the 1 of 3 has to come from the record before;
  // without it the overall percent would still be 50 only by coincidence with the phase percent.
  f.progressLine(R"({"phase":"verify","percent":50,"detail":"blocks: 10","done":5,"total":10})");
  p = f.progress();
  EXPECT_EQ(p->point, 1) << "a step of the same phase keeps the counter";
  EXPECT_EQ(p->Done, 5) << "a detail with a colon is no counter";
  EXPECT_EQ(p->Overall, 50);

  // The job's kind decides, not the record: the same line in a restore is ordinary progress, and
  // its 3 stays in Total.
  JobFixture restore("restore", {"restore"});
  restore.progressLine(R"({"phase":"verify","percent":-1,"detail":"points","done":1,"total":3})");
  EXPECT_EQ(restore.progress()->points, 0) << "a restore's verify counts no points";
  EXPECT_EQ(restore.progress()->Total, 3);
}

// The speed is measured over samples of at least 2 s, each starting where the last one closed.
// From 0 to 200 in 2 s gives 100, and the 800 left take 8 s. The next sample, 400 in 2 s, runs at
// 200, so the speed becomes 0.3 * 200 + 0.7 * 100 = 130, and 400 / 130 is cut to 3 s.
TEST(JobProgressNote, SpeedAndTimeLeft) {
  JobFixture f;
  auto line = [&](int64_t done) {
    f.progressLine(R"({"phase":"backup","percent":1,"done":)" + std::to_string(done) + R"(,"total":1000})");
    return *f.progress();
  };
  EXPECT_EQ(line(0).BytesPerSec, 0);
  f.clock.Advance(1s);
  auto p = line(100);
  EXPECT_EQ(p.BytesPerSec, 0) << "a sample shorter than 2 s keeps growing";
  f.clock.Advance(1s);
  p = line(200);
  EXPECT_EQ(p.BytesPerSec, 100);
  EXPECT_EQ(p.SecondsLeft, 8);
  f.clock.Advance(2s);
  p = line(600);
  EXPECT_EQ(p.BytesPerSec, 130) << "0.3 of the new sample, 0.7 of the old speed";
  EXPECT_EQ(p.SecondsLeft, 3);
  f.clock.Advance(1s);
  // One second after the last sample closed, the time left is carried along with the speed: worked
  // out afresh, 300 / 130 would give 2, not 3.
  p = line(700);
  EXPECT_EQ(p.BytesPerSec, 130) << "carried within a short sample";
  EXPECT_EQ(p.SecondsLeft, 3);
  f.clock.Advance(3s);
  p = line(100);
  EXPECT_EQ(p.BytesPerSec, 0) << "figures that went back start a new sample";
  EXPECT_EQ(p.SecondsLeft, 0);
  f.progressLine(R"({"phase":"commit","percent":1,"done":900,"total":1000})");
  EXPECT_EQ(f.progress()->BytesPerSec, 0) << "a new phase starts a new sample";
}

// The points still to come are taken to be as large as the current one. 20 in 2 s is a speed of
// 10, and 2 * 100 - 20 = 180 then takes 18 s.
TEST(JobProgressNote, TimeLeftOverSeveralPoints) {
  JobFixture f("verify", {"verify"});
  f.progressLine(R"({"phase":"verify","percent":-1,"detail":"points","done":1,"total":3})");
  f.progressLine(R"({"phase":"verify","percent":0,"detail":"blocks: 0","done":0,"total":100})");
  f.clock.Advance(2s);
  f.progressLine(R"({"phase":"verify","percent":20,"detail":"blocks: 20","done":20,"total":100})");
  auto p = *f.progress();
  EXPECT_EQ(p.BytesPerSec, 10);
  // 100 for each of the two points left, less what is done.
  EXPECT_EQ(p.SecondsLeft, 18);
}

// The step from one done value to the next is about twice the largest int64_t, and signed overflow
// is undefined in C++, so a plain subtraction would not do. The speed must stay positive, and with
// done equal to total no time is left.
TEST(JobProgressNote, HugeFiguresStayDefined) {
  JobFixture f;
  f.progressLine(R"({"phase":"backup","percent":1,"done":-9223372036854775807,"total":9223372036854775807})");
  f.clock.Advance(2s);
  f.progressLine(R"({"phase":"backup","percent":1,"done":9223372036854775807,"total":9223372036854775807})");
  auto p = *f.progress();
  EXPECT_GT(p.BytesPerSec, 0);
  EXPECT_EQ(p.SecondsLeft, 0);
}

// Gives the same 13 as the 20 s case of the table above. If each record restarted the phase, the
// percent would stay at its starting value for as long as records kept coming.
TEST(JobProgressNote, PhaseStartKeptWithinAPhase) {
  JobFixture f;
  f.progressLine(R"({"phase":"changes","percent":-1})");
  f.clock.Advance(20s);
  f.progressLine(R"({"phase":"changes","percent":-1})");
  EXPECT_EQ(f.progress()->Overall, 13) << "20 s since the phase began, not since the last record";
}

// Pins which keys appear and in which order. The empty `lines` stays an array and `exit` is sent
// even while running, so its 0 means success only once `running` is false. Trigger and plan are
// taken from the job's own arguments, "-trigger" and "-job".
TEST(JobViewJson, KeysAndOmissions) {
  base::FakeClock clock;
  UiJob job(clock, "backup", {"backup", "-job", "image", "-trigger", "schedule"});
  auto j = base::EncodeFields(job.view());
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "started", "running", "lines", "exit", "trigger", "plan"}));
  EXPECT_TRUE(j["lines"].is_array());
  EXPECT_EQ(j["running"], true);
  EXPECT_EQ(j["trigger"], "schedule");
  EXPECT_EQ(j["plan"], "image");
  EXPECT_EQ(j["started"].get<std::string>().find('.'), std::string::npos) << "no fractions";

  // A percent of -1 is still sent, because that key has no omit rule, while done, total, speed and
  // time left drop out at zero.
  job.feed("@progress {\"phase\":\"backup\",\"percent\":-1}\nworking\r");
  j = base::EncodeFields(job.view());
  EXPECT_EQ(j["current"], "working");
  ASSERT_TRUE(j.contains("progress"));
  std::vector<std::string> pkeys;
  for (auto it = j["progress"].begin(); it != j["progress"].end(); ++it) pkeys.push_back(it.key());
  EXPECT_EQ(pkeys, (std::vector<std::string>{"phase", "percent", "overall"}));

  UiJob verify(clock, "verify", {"verify"});
  j = base::EncodeFields(verify.view());
  EXPECT_FALSE(j.contains("trigger"));
  EXPECT_FALSE(j.contains("plan")) << "only a backup names its plan";
}

}  // namespace
}  // namespace quorvane::uiserver
