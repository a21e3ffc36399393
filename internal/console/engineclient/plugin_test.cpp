/*
 * Runs the plugin client against small shell scripts that print prepared answer lines and checks
 * what comes out: progress calls, items, result data, errors and console text. The fixture writes
 * each script into a temporary home and starts it with the operation "backup", catching both
 * output streams for comparison. One further test starts the image plugin from the build tree. The
 * remaining tests need no process and check the progress text for a terminal, for a file or pipe
 * and for the service. Expected texts are compared exactly, German wording included, so a reworded
 * message has to change here too.
 */
#include "internal/console/engineclient/plugin.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

#include "internal/base/version.h"
#include "internal/console/engineclient/lock.h"
#include "internal/console/settings/test_env.h"

namespace quorvane::engineclient {

namespace {

namespace fs = std::filesystem;
using settings::testing::TempHome;

// A scripted plugin: a shell script that answers with fixed lines.
class FakePlugin : public ::testing::Test {
 protected:
  // The counter gives every script its own file name, so one test can make several without
  // overwriting a script it still uses.
  std::string Script(const std::string& body) {
    std::string path = home_.dir + "/fake-plugin-" + std::to_string(n_++);
    std::ofstream f(path);
    f << "#!/bin/sh\n" << body;
    // Closing comes before running: text may still sit in the stream's buffer, and the system can
    // refuse to execute a file that is open for writing.
    f.close();
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  // A plugin that reads its request and then prints the lines as they are.
  std::string Answering(const std::vector<std::string>& lines) {
    // The quoted 'LINES' keeps the shell from expanding $, backticks and backslashes, so the JSON
    // is printed byte for byte. A line reading just LINES would end the text early.
    std::string body = "read -r request\ncat <<'LINES'\n";
    for (const auto& l : lines) body += l + "\n";
    return Script(body + "LINES\n");
  }
  PluginAnswer Run(const std::string& plugin, const ProgressFunc& progress = nullptr,
                   std::optional<base::OrderedJson> params = std::nullopt) {
    // Both streams are emptied first, so after a second run in the same test they hold that run's
    // text alone.
    out_.str("");
    err_.str("");
    PluginOptions o;
    o.path = plugin;
    o.out = &out_;
    o.err = &err_;
    return runPlugin("backup", params, progress, o);
  }

  TempHome home_;
  std::ostringstream out_, err_;
  int n_ = 0;
};

using Call = std::tuple<std::string, int, std::string>;

// Lines that are not JSON, have an unknown type or carry a percent of the wrong type are skipped,
// and reading goes on to the result behind them.
TEST_F(FakePlugin, ReadsProgressLogsItemsAndTheResult) {
  auto p = Answering({
      R"({"type":"progress","phase":"backup","percent":10,"bytes_done":1,"bytes_total":10,"message":"C:"})",
      R"({"type":"progress","phase":"snapshot","bytes_done":0,"bytes_total":0})",
      R"({"type":"log","level":"info","message":"quiet"})",
      R"({"type":"log","level":"warn","message":"w1"})",
      R"({"type":"log","level":"error","message":"e1"})",
      R"({"type":"item","data":{"id":"p1","z":1,"a":2}})",
      R"({"type":"item"})",
      R"(not json at all)",
      R"({"type":"progress","percent":"ten"})",
      R"({"type":"mystery","data":1})",
      R"({"type":"result","ok":true,"data":{"id":"new"}})",
  });
  std::vector<Call> calls;
  auto a = Run(p, [&](std::string_view ph, int pc, std::string_view d) { calls.emplace_back(ph, pc, d); });
  // The streamed text is evaluated only when the check fails, so the error is dereferenced only if
  // there is one.
  ASSERT_FALSE(a.err) << a.err->Message();
  EXPECT_EQ(a.data, R"({"id":"new"})");
  // An item keeps its keys in the order sent (z before a). An item line without data is kept whole
  // as the item.
  EXPECT_EQ(a.items, (std::vector<std::string>{R"({"id":"p1","z":1,"a":2})", R"({"type":"item"})"}));
  // A missing percent arrives as -1 and a missing message as an empty text.
  EXPECT_EQ(calls, (std::vector<Call>{{"backup", 10, "C:"}, {"snapshot", -1, ""}}));
  // Info lines are dropped, while warn and error share one prefix.
  EXPECT_EQ(err_.str(), "  Hinweis: w1\n  Hinweis: e1\n");
  EXPECT_EQ(out_.str(), "");
}

// The last result line decides: data after an error clears the error, and an error after data
// drops the data. A data field of null counts as data with the text "null", but a missing one
// counts as no result. An error object outweighs ok true, and ok false without an error object
// gets the code "internal".
TEST_F(FakePlugin, TurnsTheAnswerIntoDataOrAnError) {
  // An empty errText marks a case that must succeed; its code and retry fields are then not looked
  // at.
  struct {
    const char* name;
    std::vector<std::string> lines;
    std::string data;     // expected data when it succeeds
    std::string errText;  // expected error text when it fails
    std::string code;
    bool retry;
  } cases[] = {
      {"only items", {R"({"type":"item","data":1})"}, "", "das Plugin hat kein Ergebnis gemeldet", "", false},
      {"nothing at all", {}, "", "das Plugin hat kein Ergebnis gemeldet", "", false},
      {"ok without data", {R"({"type":"result","ok":true})"}, "", "das Plugin hat kein Ergebnis gemeldet", "", false},
      {"data null counts", {R"({"type":"result","ok":true,"data":null})"}, "null", "", "", false},
      {"later result wins over an error",
       {R"({"type":"result","error":{"code":"x","message":"first"}})", R"({"type":"result","ok":true,"data":2})"},
       "2", "", "", false},
      {"later error wins over data",
       {R"({"type":"result","ok":true,"data":1})", R"({"type":"result","error":{"code":"y","message":"second"}})"},
       "", "second (y)", "y", false},
      {"ok true with an error fails",
       {R"({"type":"result","ok":true,"data":1,"error":{"code":"invalid_params","message":"bad"}})"}, "",
       "bad (invalid_params)", "invalid_params", false},
      {"ok false without error", {R"({"type":"result","ok":false,"data":1})"}, "",
       "das Plugin meldet einen Fehler ohne Grund (internal)", "internal", false},
      {"busy repository may pass later",
       {R"({"type":"result","error":{"code":"target_busy","message":"repo: the repository is locked by another task","retryable":true}})"},
       "", "repo: the repository is locked by another task (target_busy)", "target_busy", true},
  };
  for (auto& c : cases) {
    auto a = Run(Answering(c.lines));
    if (c.errText.empty()) {
      EXPECT_FALSE(a.err) << c.name << ": " << a.err->Message();
      EXPECT_EQ(a.data, c.data) << c.name;
      continue;
    }
    // ASSERT leaves the whole test here, because the checks below dereference the error.
    ASSERT_TRUE(a.err) << c.name;
    EXPECT_EQ(a.data, "") << c.name;
    EXPECT_EQ(a.err->Message(), c.errText) << c.name;
    EXPECT_EQ(a.err->Code(), c.code) << c.name;
    EXPECT_EQ(retryable(*a.err), c.retry) << c.name;
  }
  // Items stay beside the error.
  auto a = Run(Answering({R"({"type":"item","data":"a"})", R"({"type":"item","data":"b"})"}));
  // Items are raw JSON text in the order sent, so a string keeps its quotes.
  EXPECT_EQ(a.items, (std::vector<std::string>{R"("a")", R"("b")"}));
}

TEST_F(FakePlugin, ChildJobsForwardProgressLinesExactly) {
  auto p = Answering({
      R"({"type":"progress","phase":"backup","percent":50,"bytes_done":5,"bytes_total":10,"message":"C: <1>"})",
      R"({"type":"progress","phase":"commit","bytes_done":0,"bytes_total":0})",
      R"({"type":"result","ok":true,"data":{}})",
  });
  int calls = 0;
  auto count = [&](std::string_view, int, std::string_view) { calls++; };
  // With this variable at "1" the progress goes to the output stream as marked lines and the
  // callback is not called.
  home_.env.Put("QUORVANE_TARVO_PROGRESS", "1");
  auto a = Run(p, count);
  EXPECT_FALSE(a.err);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(out_.str(),
            "\n@progress {\"detail\":\"C: \\u003c1\\u003e\",\"done\":5,\"percent\":50,\"phase\":\"backup\",\"total\":10}\n"
            "\n@progress {\"detail\":\"\",\"done\":0,\"percent\":-1,\"phase\":\"commit\",\"total\":0}\n");

  // Without a callback nothing is forwarded, even to the service.
  a = Run(p);
  EXPECT_EQ(out_.str(), "");

  // Nothing but the exact text "1" switches the forwarding on; otherwise both progress lines reach
  // the callback.
  for (const char* notOne : {"true", "01", ""}) {
    home_.env.Put("QUORVANE_TARVO_PROGRESS", notOne);
    calls = 0;
    a = Run(p, count);
    EXPECT_EQ(calls, 2) << notOne;
    EXPECT_EQ(out_.str(), "") << notOne;
  }
}

TEST_F(FakePlugin, SendsOneRequestLine) {
  // The plugin answers with the request it read as its data.
  auto p = Script("read -r request\nprintf '{\"type\":\"result\",\"ok\":true,\"data\":%s}\\n' \"$request\"\n");
  auto a = Run(p);
  ASSERT_FALSE(a.err) << a.err->Message();
  // Parameters that were not given are sent as null, not left out.
  EXPECT_EQ(a.data, R"({"op":"backup","params":null,"type":"request"})");
  base::OrderedJson params;
  params["target"] = "D:\\b";
  params["state_dir"] = "<s>";
  a = Run(p, nullptr, params);
  ASSERT_FALSE(a.err);
  // The outer keys are sorted, but the parameters keep the order of insertion: target stays before
  // state_dir.
  EXPECT_EQ(a.data, R"({"op":"backup","params":{"target":"D:\\b","state_dir":"\u003cs\u003e"},"type":"request"})");
}

TEST_F(FakePlugin, MissingPluginAndOverlongLines) {
  auto a = Run(home_.dir + "/no-such-plugin");
  ASSERT_TRUE(a.err);
  EXPECT_EQ(a.err->Message(), "das Plugin " + home_.dir + "/no-such-plugin fehlt");

  // A line beyond the limit ends the reading: the result after it is never
  // seen, and the plugin, still writing, is ended rather than waited for.
  auto p = Script(
      "read -r request\n"
      "echo '{\"type\":\"item\",\"data\":1}'\n"
      "echo '{\"type\":\"item\",\"data\":\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"}'\n"
      "echo '{\"type\":\"result\",\"ok\":true,\"data\":1}'\n"
      "exec yes\n");  // writes for ever: waiting for it would hang
  PluginOptions o;
  o.path = p;
  o.err = &err_;
  // The first item line has 24 bytes and fits into 40. The result line has 36 and would fit too,
  // so its absence shows that reading stopped at the long line before it.
  o.maxLine = 40;
  a = runPlugin("backup", std::nullopt, nullptr, o);
  ASSERT_TRUE(a.err);
  EXPECT_EQ(a.err->Message(), "das Plugin hat kein Ergebnis gemeldet");
  // The item read before the overlong line is kept.
  EXPECT_EQ(a.items, std::vector<std::string>{"1"});

  // A line of exactly the limit (without its line end) is read.
  std::string result = R"({"type":"result","ok":true,"data":"aaaa"})";
  o.maxLine = result.size();
  o.path = Answering({result});
  a = runPlugin("backup", std::nullopt, nullptr, o);
  ASSERT_FALSE(a.err) << a.err->Message();
  EXPECT_EQ(a.data, R"("aaaa")");
}

// The real plugin, built in this tree.
TEST(RealPlugin, DescribeAndAnUnknownOperation) {
  TempHome home;
  PluginOptions o;
  o.path = std::string(QUORVANE_BINARY_DIR) + "/bin/quorvane-plugin-image";
  // The test needs the plugin binary to be built already, and stops here with a hint if it is not.
  ASSERT_TRUE(fs::exists(o.path)) << "build the target quorvane-plugin-image first: " << o.path;
  std::ostringstream out, err;
  o.out = &out;
  o.err = &err;
  auto a = runPlugin("describe", std::nullopt, nullptr, o);
  ASSERT_FALSE(a.err) << a.err->Message();
  auto d = base::ParseJson(a.data);
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)["id"], "image");
  // The plugin must carry the same version as this test, so a stale binary in the build tree fails
  // here.
  EXPECT_EQ((*d)["version"], base::kVersion);
  EXPECT_TRUE(a.items.empty());

  a = runPlugin("explode", base::OrderedJson::object(), nullptr, o);
  ASSERT_TRUE(a.err);
  EXPECT_EQ(a.err->Code(), "unsupported");
  EXPECT_EQ(a.err->Message(), "this operation is not supported (unsupported)");
  EXPECT_EQ(retryable(*a.err), false);
}

TEST(ShowProgress, OneLineOf78Characters) {
  struct {
    const char* phase;
    int percent;
    std::string detail;
    std::string want;  // without the carriage return and the padding
  } cases[] = {
      {"backup", 7, "C:", "backup   7 % · C:"},
      {"backup", 100, "", "backup 100 %"},
      {"snapshot", -1, "", "snapshot"},
      {"verify", -1, "p1", "verify · p1"},
  };
  for (auto& c : cases) {
    std::ostringstream o;
    showProgressTo(o, c.phase, c.percent, c.detail);
    // The padding is counted in characters but size() counts bytes, and the dot takes two. "backup
    // 7 % · C:" has 18 bytes and 17 characters, so 78 - 18 + 1 = 61 spaces follow. Without a
    // detail there is no dot and no correction.
    EXPECT_EQ(o.str(), "\r" + c.want + std::string(78 - c.want.size() + (c.detail.empty() ? 0 : 1), ' '))
        << c.phase;
  }
  // A commit line ends with a line end so that it stays visible.
  std::ostringstream o;
  showProgressTo(o, "commit", 100, "");
  // "commit 100 %" has 12 characters, which leaves 66 spaces.
  EXPECT_EQ(o.str(), "\rcommit 100 %" + std::string(66, ' ') + "\n");
}

// Written to a file or a pipe, the progress keeps one line per phase instead
// of every step with its carriage return.
TEST(ShowProgress, OutsideATerminalEachPhaseGetsOneLine) {
  std::ostringstream o;
  ProgressFunc show = plainProgressTo(o);
  show("snapshot", -1, "");
  for (int p : {0, 40, 100}) show("backup", p, "C:");
  show("commit", 100, "");
  show("commit", 100, "");
  show("backup", 100, "D:");
  // A line is written when the phase differs from the one before. The second commit in a row adds
  // nothing, but backup after commit is named again, and a changed detail alone does not count.
  EXPECT_EQ(o.str(), "snapshot\nbackup\ncommit\nbackup\n");
  // Each operation starts afresh.
  std::ostringstream next;
  // The last phase is remembered by the returned function, so a new one prints "backup" even
  // though the first already did.
  ProgressFunc again = plainProgressTo(next);
  again("backup", 5, "");
  EXPECT_EQ(next.str(), "backup\n");
}

TEST(ShowProgress, CutsLongLinesWithoutSplittingCharacters) {
  // "backup  50 % · x" is 17 bytes (the dot takes two); then two-byte letters.
  std::string detail = "x";
  // The detail grows to 81 bytes, well past what fits into the line.
  for (int i = 0; i < 40; i++) detail += "ä";
  std::ostringstream o;
  showProgressTo(o, "backup", 50, detail);
  // Drops the leading carriage return.
  std::string line = o.str().substr(1);
  // 78 bytes would end inside a letter: the cut falls before it.
  std::string shown = line.substr(0, line.find_last_not_of(' ') + 1);
  // After the first 17 bytes 61 are left, an odd number; 30 letters of two bytes fill 60 of them,
  // which gives 77.
  EXPECT_EQ(shown.size(), 77u);
  EXPECT_EQ(shown, "backup  50 % · " + detail.substr(0, 61));
  // Padded to 78 characters, not bytes.
  size_t chars = 0;
  // Bytes of the form 10xxxxxx continue a character and are not counted. The shown text has 46
  // characters, so 32 spaces bring it to 78.
  for (char c : line) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  EXPECT_EQ(chars, 78u);

  EXPECT_EQ(cutUTF8("aé", 2), "a");
  // The euro sign takes three bytes: a limit of 3 leaves room for two of them, so it is dropped
  // whole, while 4 holds it.
  EXPECT_EQ(cutUTF8("a€b", 3), "a");
  EXPECT_EQ(cutUTF8("a€b", 4), "a€");
  EXPECT_EQ(cutUTF8("abc", 5), "abc");
}

TEST(StepForService, OnlyInChildJobs) {
  TempHome home;
  std::ostringstream o;
  stepForService("snapshot", &o);
  EXPECT_EQ(o.str(), "");
  home.env.Put("QUORVANE_TARVO_PROGRESS", "1");
  stepForService("snapshot", &o);
  // A step has no detail, done or total; its percent of -1 stands for no known share.
  EXPECT_EQ(o.str(), "\n@progress {\"percent\":-1,\"phase\":\"snapshot\"}\n");
}

}  // namespace
}  // namespace quorvane::engineclient
