/*
 * Runs a real server on a temporary socket and checks what its clients get back, byte for byte
 * where that matters. A handler that picks its behaviour by request path provokes the different
 * kinds of answer. Decoding clients compare whole responses, while raw clients send lines a proper
 * client would not and watch for the close. Settings such as Identify, Idle and SDDL are put on
 * the fixture's server before start, because from then on another thread is serving with them. The
 * last test needs no server and checks how pipe names become socket paths.
 */
#include "internal/tarvopipe/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "internal/tarvopipe/caller.h"
#include "internal/tarvopipe/server_test_util.h"
#include "tests/support/test_helpers.h"

namespace quorvane::tarvopipe {
namespace {

// Answers {"path": the request's path, "n": the body's length}; some paths
// do other things.
Reply echo(const Caller&, const Request& r) {
  if (r.Path == "/none") return Reply::None();
  if (r.Path == "/throw") throw std::runtime_error("boom");
  // The body is kMaxLine letters plus two quotes, so it is over the limit even before the id and
  // the braces are added.
  if (r.Path == "/huge") return Reply::Raw(RawJson{"\"" + std::string(kMaxLine, 'h') + "\""});
  // The problem is wrapped in a further error, yet the client must still get its code and
  // parameters.
  if (r.Path == "/problem") return Reply::Fail(problem("too_fast", {{"seconds", "3"}}).Wrap("throttle"));
  if (r.Path == "/error") return Reply::Fail(base::Error::New("store: gone"));
  if (r.Path == "/bad-raw") return Reply::Raw(RawJson{"{nope"});
  return Reply::Of(base::OrderedJson{{"path", r.Path}, {"n", r.Body.Text.size()}});
}

// All cases share one connection, so each also shows that the answer before it, even a failed one,
// left the connection usable.
TEST_F(ServerTest, RequestsGetAnswersByTheirKind) {
  start(echo);
  auto c = Dial(path);
  ASSERT_TRUE(c);
  struct Case {
    std::string path;
    std::string wantLine;  // the answer's body, or its error
  };
  const Case cases[] = {
      {"/x", R"({"body":{"path":"/x","n":7}})"},
      {"/none", "{}"},
      {"/throw", R"({"error":{"code":"internal"}})"},
      {"/problem", R"({"error":{"code":"too_fast","params":{"seconds":"3"}}})"},
      {"/error", R"({"error":{"code":"internal","params":{"detail":"store: gone"}}})"},
      {"/bad-raw", R"({"error":{"code":"internal","params":{"detail":"tarvopipe: the body is not valid JSON"}}})"},
      {"/huge", R"({"error":{"code":"internal","params":{"detail":"answer too long"}}})"},
      {"/after-huge", R"({"body":{"path":"/after-huge","n":7}})"},
  };
  int64_t id = 100;
  for (const auto& k : cases) {
    // The body {"a":1} is 7 bytes long, which is the n that the echoed answers carry.
    auto got = c->Call(Request{++id, "POST", k.path, {R"({"a":1})"}, ""});
    ASSERT_TRUE(got) << k.path << ": " << got.error().Message();
    Response want;
    ASSERT_TRUE(decodeLine(k.wantLine, want)) << k.path;
    // The expected lines hold no id, so the one just sent is filled in before whole responses are
    // compared.
    want.ID = id;
    EXPECT_EQ(*got, want) << k.path;
  }
  // The client side gives a body, or the problem as an error.
  auto body = answerBody(*c->Call(Request{1, "GET", "/x", {}, ""}));
  ASSERT_TRUE(body);
  EXPECT_EQ(body->Text, R"({"path":"/x","n":0})");
  // The call itself succeeds here, since a refusal is a normal response; answerBody is what turns
  // it into an error.
  auto refused = answerBody(*c->Call(Request{2, "GET", "/problem", {}, ""}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "too_fast");
  EXPECT_EQ(problemParam(refused.error(), "seconds"), "3");
}

TEST_F(ServerTest, AnAnswerWithoutValueOrProblemHoldsOnlyTheId) {
  start(echo);
  RawClient c(path);
  ASSERT_TRUE(c.send("{\"id\":5,\"method\":\"GET\",\"path\":\"/none\"}\n"));
  // The raw line is compared because it shows that the body and error keys are absent, which a
  // decoded response might not tell apart from empty ones.
  EXPECT_EQ(*c.line(), R"({"id":5})");
}

TEST_F(ServerTest, ALineOfExactlyTheLimitIsHandledOneByteMoreClosesWithoutAnswer) {
  start(echo);
  const std::string head = R"({"id":7,"method":"POST","path":"/x","body":")";
  // Builds a line of exactly the given size without its newline: the 2 taken off are the closing
  // quote and brace.
  auto request = [&](size_t size) { return head + std::string(size - head.size() - 2, 'b') + "\"}"; };
  RawClient ok(path);
  ASSERT_EQ(request(kMaxLine).size(), kMaxLine);
  ASSERT_TRUE(ok.send(request(kMaxLine) + "\n"));
  auto got = ok.line();
  ASSERT_TRUE(got) << got.error().Message();
  // The body's text counts both of its quotes. The opening one is the last byte of head, so n is
  // everything after head except the closing brace, plus that quote: kMaxLine - head.size().
  EXPECT_EQ(*got, R"({"id":7,"body":{"path":"/x","n":)" + std::to_string(kMaxLine - head.size()) + "}}");

  RawClient over(path);
  (void)over.send(request(kMaxLine + 1) + "\n");  // the server may close before it has all
  EXPECT_TRUE(over.closedWithoutAnswer());
}

TEST_F(ServerTest, UnreadableAndMisshapenLinesCloseTheConnection) {
  start(echo);
  struct Case {
    std::string what, line;
    std::string answer;  // empty: closed without one
  };
  // A line that is no JSON at all is answered with id 0 and bad_request before the close. A line
  // that parses but does not have the form of a request is closed without an answer. The deep
  // nesting must end as an ordinary bad line, not exhaust the parser's stack.
  const Case cases[] = {
      {"empty line", "\n", R"({"id":0,"error":{"code":"bad_request"}})"},
      {"empty line with CR LF", "\r\n", R"({"id":0,"error":{"code":"bad_request"}})"},
      {"no JSON", "hello\n", R"({"id":0,"error":{"code":"bad_request"}})"},
      {"nested without end", std::string(100000, '[') + "\n", R"({"id":0,"error":{"code":"bad_request"}})"},
      {"string id", "{\"id\":\"1\",\"method\":\"GET\",\"path\":\"/x\"}\n", ""},
      {"not an object", "[1]\n", ""},
      {"a key twice", "{\"id\":1,\"id\":2}\n", ""},
  };
  for (const auto& k : cases) {
    // Each case needs a connection of its own, as every one of these lines ends the connection.
    RawClient c(path);
    ASSERT_TRUE(c.send(k.line)) << k.what;
    if (!k.answer.empty()) {
      auto got = c.line();
      ASSERT_TRUE(got) << k.what << ": " << got.error().Message();
      EXPECT_EQ(*got, k.answer) << k.what;
    }
    EXPECT_TRUE(c.closedWithoutAnswer()) << k.what;
  }
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrderAndTheCallerIdentifiedOnce) {
  // Identify and the handler run on the server's threads, hence the atomic counter and, below, the
  // mutex around seen.
  std::atomic<int> identified{0};
  server.Identify = [&](const Conn&) -> base::Result<Caller> {
    ++identified;
    return Caller{"S-1-22-1-1000", "pc\\anna", false, false, false};
  };
  std::mutex mu;
  std::vector<std::string> seen;
  start([&](const Caller& who, const Request& r) {
    std::lock_guard lock(mu);
    seen.push_back(who.Name);
    return echo(who, r);
  });
  RawClient c(path);
  // Three requests go out in one write with mixed line ends, so the server has to split them
  // itself and drop the CR. They also leave out the method, which the server accepts.
  ASSERT_TRUE(c.send("{\"id\":1,\"path\":\"/a\"}\r\n{\"id\":2,\"path\":\"/b\"}\n{\"id\":3,\"path\":\"/c\"}\r\n"));
  EXPECT_EQ(*c.line(), R"({"id":1,"body":{"path":"/a","n":0}})");
  EXPECT_EQ(*c.line(), R"({"id":2,"body":{"path":"/b","n":0}})");
  EXPECT_EQ(*c.line(), R"({"id":3,"body":{"path":"/c","n":0}})");
  EXPECT_EQ(identified.load(), 1);
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"pc\\anna", "pc\\anna", "pc\\anna"}));
}

TEST_F(ServerTest, ACallerThatCannotBeIdentifiedIsForbiddenAtOnce) {
  std::atomic<int> handled{0};
  // With this in place the first request is answered as forbidden under its own id. The second,
  // already sent, gets no answer, and the handler is not reached for either.
  server.Identify = [](const Conn&) -> base::Result<Caller> { return base::Fail(ErrUnidentified); };
  start([&](const Caller& who, const Request& r) {
    ++handled;
    return echo(who, r);
  });
  RawClient c(path);
  ASSERT_TRUE(c.send("{\"id\":9,\"path\":\"/a\"}\n{\"id\":10,\"path\":\"/b\"}\n"));
  EXPECT_EQ(*c.line(), R"({"id":9,"error":{"code":"forbidden"}})");
  EXPECT_TRUE(c.closedWithoutAnswer());
  EXPECT_EQ(handled.load(), 0);
}

TEST_F(ServerTest, AllSlotsTakenClosesANewConnectionAtOnceUntilOneEnds) {
  start(echo);
  std::vector<ClientConn> held;
  // MaxConns is left at 0, so the server's limit is kDefaultMaxConns and this loop takes all of
  // it.
  for (int i = 0; i < kDefaultMaxConns; ++i) {
    auto c = Dial(path);
    ASSERT_TRUE(c);
    // An answer shows the connection holds a slot.
    ASSERT_TRUE(c->Call(Request{i + 1, "GET", "/held", {}, ""}));
    held.push_back(std::move(*c));
  }
  RawClient extra(path);
  // Connecting still succeeds when the slots are full; the refusal shows only as a close, without
  // the client having sent anything.
  EXPECT_TRUE(extra.closedWithoutAnswer());

  // One ends: the server's answer to an empty line is followed by its close,
  // which comes only after the slot is free again.
  ASSERT_TRUE(held[0].conn().Write("\n", patience()));
  // A second reader on the same connection loses nothing, because the earlier call has already
  // taken the only answer sent so far.
  LineReader r(held[0].conn());
  EXPECT_EQ(*r.nextLine(patience()), R"({"id":0,"error":{"code":"bad_request"}})");
  EXPECT_TRUE(testing::FailsWith(r.nextLine(patience()), ErrClosed));

  // Dialing right away, without a retry, holds the server to freeing the slot before it closes the
  // connection.
  auto again = Dial(path);
  ASSERT_TRUE(again);
  auto got = again->Call(Request{99, "GET", "/again", {}, ""});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->ID, 99);
}

TEST_F(ServerTest, AnIdleConnectionIsClosedAfterTheIdleTime) {
  // The default of 600 s is longer than the 60 s a test waits, so the idle time must be shortened
  // for the close to be seen.
  server.Idle = std::chrono::milliseconds(200);
  start(echo);
  auto c = Dial(path);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Call(Request{1, "GET", "/x", {}, ""}));
  LineReader r(c->conn());
  EXPECT_TRUE(testing::FailsWith(r.nextLine(patience()), ErrClosed));
}

TEST_F(ServerTest, StopEndsServingWithoutErrorAlsoWithAnIdleConnectionAndRemovesThePipe) {
  start(echo);
  auto c = Dial(path);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Call(Request{1, "GET", "/x", {}, ""}));
  // This connection has sent no request, so stopping must also end a wait for the first line.
  RawClient silent(path);  // connected, never sends
  // A status that tests true means that Serve returned without an error.
  EXPECT_TRUE(stop());
  EXPECT_FALSE(base::PathExists(path));
  EXPECT_TRUE(silent.closedWithoutAnswer());
  LineReader r(c->conn());
  EXPECT_TRUE(testing::FailsWith(r.nextLine(patience()), ErrClosed));
  EXPECT_FALSE(Dial(path));
}

TEST_F(ServerTest, ASecondServerOnALivePipeFailsAsTaken) {
  start(echo);
  Server second;
  second.Name = path;
  second.Handle = echo;
  std::stop_source never;
  // Serve runs on the test's own thread: it has to fail at once, since this token never stops it.
  base::Status st = second.Serve(never.get_token());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrPipeInUse)) << st.error().Message();
  // AwaitListening must come back with false after a failed start rather than wait for a listener
  // that will not come.
  EXPECT_FALSE(second.AwaitListening());
  // The first still serves.
  auto c = Dial(path);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Call(Request{1, "GET", "/x", {}, ""}));
}

TEST_F(ServerTest, ServeRefusesWhatItCannotCarryOut) {
  struct Case {
    std::string what;
    std::function<void(Server&)> set;
  };
  // Each case spoils one setting of an otherwise good server, so the refusal can only come from
  // that setting.
  const Case cases[] = {
      {"no handler", [](Server& s) { s.Handle = nullptr; }},
      {"another descriptor", [](Server& s) { s.SDDL = "D:P(A;;GA;;;WD)"; }},
      {"a relative name", [](Server& s) { s.Name = "pipe"; }},
      {"a pipe name reaching out", [](Server& s) { s.Name = "\\\\.\\pipe\\..\\x"; }},
  };
  for (const auto& k : cases) {
    Server s;
    s.Name = path;
    s.Handle = echo;
    k.set(s);
    std::stop_source never;
    EXPECT_FALSE(s.Serve(never.get_token())) << k.what;
    EXPECT_FALSE(base::PathExists(path)) << k.what;
  }
  // The default descriptor given in full is the default.
  server.SDDL = std::string(kDefaultSDDL);
  start(echo);
  EXPECT_TRUE(stop());
}

TEST(SocketPath, PipeNamesMapIntoThePipeFolder) {
  struct Case {
    std::string name;
    std::string want;  // empty: refused
  };
  // A pipe name becomes both the folder and the file in it, while an absolute path is taken as it
  // is. Separators, a bare ".." and an empty name are refused, so a pipe name cannot lead out of
  // its folder.
  const Case cases[] = {
      {"\\\\.\\pipe\\quorvane-backup-qov", "/run/quorvane-backup-qov/quorvane-backup-qov"},
      {"/tmp/x/pipe", "/tmp/x/pipe"},
      {"\\\\.\\pipe\\", ""},
      {"\\\\.\\pipe\\..", ""},
      {"\\\\.\\pipe\\a/b", ""},
      {"\\\\.\\pipe\\a\\b", ""},
      {"\\\\server\\pipe\\x", ""},
      {"relative", ""},
      {"", ""},
  };
  for (const auto& k : cases) {
    auto got = SocketPath(k.name);
    if (k.want.empty()) {
      EXPECT_FALSE(got) << k.name;
    } else {
      ASSERT_TRUE(got) << k.name;
      EXPECT_EQ(*got, k.want);
    }
  }
}

}  // namespace
}  // namespace quorvane::tarvopipe
