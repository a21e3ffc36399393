/*
 * Exercises the line framing from both ends. The JSON cases call the codec functions on plain
 * strings: request lines decoded into records, records encoded and read back, bounds on nesting
 * and line length, and the repeated-key check on bodies. The stream cases run LineReader over
 * StreamConn, an in-memory connection that hands out fixed data in pieces of a chosen size. Both
 * bounds are tested on either side of their edge, with sizes derived from kMaxDepth and kMaxLine.
 */
#include "internal/tarvopipe/frame.h"

#include <gtest/gtest.h>

#include "tests/support/test_helpers.h"

namespace quorvane::tarvopipe {
namespace {

using testing::FailsWith;

// The innermost array is empty, so the nesting equals the argument: nested(3) is "[[[]]]".
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(Frame, RequestLinesDecode) {
  struct Case {
    std::string what, line;
    Request want;
  };
  // The second case puts a brace, an escaped quote and a bracket inside a string, where counting
  // them as structure would cut the body short; its keys are also out of record order. In the case
  // with unknown keys, the "id" inside "extra" must not replace the outer 2.
  const Case cases[] = {
      {"all fields", R"({"id":7,"method":"POST","path":"/api/job?x=1","body":{"kind":"backup"},"secret":"pw"})",
       {7, "POST", "/api/job?x=1", {R"({"kind":"backup"})"}, "pw"}},
      {"body kept as its text", R"( { "id" : -3 , "body" : [1, {"a" : "}\"]"}] , "method":"GET" } )",
       {-3, "GET", "", {R"([1, {"a" : "}\"]"}])"}, ""}},
      {"scalar body", R"({"id":1,"body":"text","path":"/p"})", {1, "", "/p", {R"("text")"}, ""}},
      {"null body is JSON too", R"({"id":1,"body":null})", {1, "", "", {"null"}, ""}},
      {"unknown keys passed over", R"({"id":2,"extra":{"id":"x"},"method":"GET"})", {2, "GET", "", {}, ""}},
      {"no keys", "{}", {}},
  };
  for (const auto& c : cases) {
    Request r;
    ASSERT_TRUE(decodeLine(c.line, r)) << c.what;
    EXPECT_EQ(r, c.want) << c.what;
  }
}

TEST(Frame, UnreadableLinesAreSyntaxErrorsAndWrongShapesAreNot) {
  struct Case {
    std::string what, line;
    const base::Sentinel* want;
  };
  // The object around a body is a level of its own, so nested(kMaxDepth) inside it reaches 129 and
  // is refused. A repeated key is still valid JSON, hence a shape error.
  const Case cases[] = {
      {"empty line", "", &ErrSyntax},
      {"only blanks", "  \t", &ErrSyntax},
      {"cut off", R"({"id":1,)", &ErrSyntax},
      {"two values", R"({"id":1} {"id":2})", &ErrSyntax},
      {"bad UTF-8", "{\"path\":\"\xff\"}", &ErrSyntax},
      {"too deep", R"({"id":1,"body":)" + nested(kMaxDepth) + "}", &ErrSyntax},
      {"far too deep", nested(200000), &ErrSyntax},
      {"string id", R"({"id":"7","method":"GET"})", &ErrShape},
      {"id with a fraction", R"({"id":1.5})", &ErrShape},
      {"number secret", R"({"id":1,"secret":5})", &ErrShape},
      {"array", R"([{"id":1}])", &ErrShape},
      {"null", "null", &ErrShape},
      {"key twice", R"({"id":1,"secret":"a","secret":"b"})", &ErrShape},
  };
  for (const auto& c : cases) {
    Request r;
    base::Status st = decodeLine(c.line, r);
    ASSERT_FALSE(st) << c.what;
    EXPECT_TRUE(st.error().Is(*c.want)) << c.what << ": " << st.error().Message();
    // The two kinds must stay apart even through the wrapping in shapeError: serveConn sends a
    // bad_request answer for ErrSyntax, but ends the connection without one on other read errors.
    EXPECT_FALSE(st.error().Is(c.want == &ErrSyntax ? ErrShape : ErrSyntax)) << c.what;
  }
  // Just inside the depth bound.
  Request r;
  // One level for the object and 127 for the arrays make exactly 128.
  EXPECT_TRUE(decodeLine(R"({"id":1,"body":)" + nested(kMaxDepth - 1) + "}", r));
}

TEST(Frame, LinesAreWrittenCompactWithEmptyFieldsLeftOut) {
  struct Case {
    std::string what;
    Response r;
    std::string want;
  };
  const Case cases[] = {
      {"only id", {5, {}, std::nullopt}, R"({"id":5})"},
      {"body made compact", {6, {"{ \"a\" : [1, \" x \"] }"}, std::nullopt}, R"({"id":6,"body":{"a":[1," x "]}})"},
      {"error", {0, {}, Problem{"bad_request", {}}}, R"({"id":0,"error":{"code":"bad_request"}})"},
      {"error with params", {9, {}, Problem{"internal", {{"detail", "answer too long"}}}},
       R"({"id":9,"error":{"code":"internal","params":{"detail":"answer too long"}}})"},
  };
  for (const auto& c : cases) {
    auto line = encodeLine(c.r);
    ASSERT_TRUE(line) << c.what;
    EXPECT_EQ(*line, c.want) << c.what;
    Response back;
    ASSERT_TRUE(decodeLine(*line, back)) << c.what;
    Response want = c.r;
    // The line holds the body in compact form, so the expected record needs the same form before
    // the two can be equal. An empty body stays empty.
    if (auto compact = encodeValue(c.r.Body)) want.Body = *compact;
    EXPECT_EQ(back, want) << c.what;
  }
  Request req{3, "GET", "/api/state", {}, ""};
  EXPECT_EQ(*encodeLine(req), R"({"id":3,"method":"GET","path":"/api/state"})");
  // A body that is no JSON is not written.
  EXPECT_FALSE(encodeLine(Request{1, "POST", "/p", {"{oops"}, ""}));
}

TEST(Frame, TheLimitCountsTheEncodedLine) {
  // Builds a response whose encoded line has exactly lineSize bytes. The body's opening quote is
  // already counted in head (16 bytes), and the 2 stands for the closing quote and brace: 16 +
  // (lineSize - 18) + 2. lineSize must be at least 18, or the subtraction wraps around.
  auto withBody = [](size_t lineSize) {
    Response r{1, {}, std::nullopt};
    std::string head = R"({"id":1,"body":")";
    r.Body.Text = "\"" + std::string(lineSize - head.size() - 2, 'a') + "\"";
    return r;
  };
  auto fits = encodeLine(withBody(kMaxLine));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->size(), kMaxLine);
  EXPECT_TRUE(FailsWith(encodeLine(withBody(kMaxLine + 1)), ErrTooLong));
}

TEST(Frame, HandlerValuesAreBoundedInDepth) {
  base::OrderedJson deep = base::OrderedJson::array();
  base::OrderedJson* at = &deep;
  // deep is level 1 and the 127 rounds add one array each, so the innermost is level 128, the
  // deepest allowed. The pointer stays valid because no array gets a second element.
  for (int i = 1; i < kMaxDepth; ++i) at = &(at->emplace_back(base::OrderedJson::array()));
  EXPECT_TRUE(encodeValue(deep));
  // Level 129, one past the bound.
  at->emplace_back(base::OrderedJson::array());
  EXPECT_FALSE(encodeValue(deep));
  EXPECT_EQ(encodeValue(base::OrderedJson{{"ok", true}})->Text, R"({"ok":true})");
}

TEST(Frame, BodyCheckRefusesAKeyTwiceAtAnyDepth) {
  EXPECT_TRUE(CheckBody(RawJson{}));
  // "b" appears three times but in three different objects, which is no repeat; keys are compared
  // only within one object.
  EXPECT_TRUE(CheckBody(RawJson{R"({"a":{"b":1},"c":[{"b":2},{"b":3}]})"}));
  for (const char* body : {R"({"a":1,"a":2})", R"({"x":[{"b":1,"b":1}]})", R"({"a":{"b":{"c":1,"c":2}}})"}) {
    base::Status st = CheckBody(RawJson{body});
    ASSERT_FALSE(st) << body;
    ASSERT_TRUE(isProblem(st.error())) << body;
    EXPECT_EQ(problemOf(st.error())->Code, "bad_request") << body;
  }
}

// A connection that gives a fixed stream in pieces of at most `piece` bytes.
class StreamConn final : public Conn {
 public:
  // piece must be above 0: a Read that succeeds with no bytes would keep nextLine looping forever.
  StreamConn(std::string data, size_t piece) : data_(std::move(data)), piece_(piece) {}
  // Ignores the deadline, and fails with ErrClosed once the data is used up, as the cases below
  // expect at the stream's end.
  base::Result<size_t> Read(std::span<char> buf, base::Clock::time_point) override {
    if (at_ >= data_.size()) return base::Fail(ErrClosed);
    // Bounded by the room in buf, the piece size and what is left of the data.
    size_t n = std::min({buf.size(), piece_, data_.size() - at_});
    std::copy_n(data_.data() + at_, n, buf.data());
    at_ += n;
    return n;
  }
  base::Status Write(std::string_view, base::Clock::time_point) override { return base::Ok(); }
  void Shutdown() override {}
  intptr_t Fd() const override { return -1; }

 private:
  std::string data_;
  size_t piece_;
  size_t at_ = 0;
};

TEST(Frame, LinesEndInLineFeedOrCarriageReturnAndLineFeed) {
  const std::string big(kMaxLine, 'x');
  struct Case {
    std::string what, stream;
    std::vector<std::string> lines;  // then the stream's end
    const base::Sentinel* end;
  };
  // Just one carriage return belongs to the line end, so "c\r\r\n" gives "c\r". A last line
  // without a line feed is dropped and the read error returned instead. The endless case fails
  // once the collected text passes the limit, without a line feed ever being seen.
  const Case cases[] = {
      {"both ends", "a\nb\r\n\nc\r\r\n", {"a", "b", "", "c\r"}, &ErrClosed},
      {"a line without its end is cut off", "a\nb", {"a"}, &ErrClosed},
      {"exactly the limit", big + "\n" + "z\n", {big, "z"}, &ErrClosed},
      {"exactly the limit with CR LF", big + "\r\n", {big}, &ErrClosed},
      {"one byte more", big + "y\n", {}, &ErrTooLong},
      {"one byte more before CR LF", big + "y\r\n", {}, &ErrTooLong},
      {"far more, never ending", big + big + big, {}, &ErrTooLong},
  };
  // With 7-byte pieces the first stream splits between "c" and "\r\r\n", so a line must be joined
  // across reads.
  for (size_t piece : {size_t(1) << 20, kReadBuffer, size_t(7)}) {
    for (const auto& c : cases) {
      if (piece == 7 && c.stream.size() > 4096) continue;  // byte-wise reading of megabytes says nothing new
      StreamConn conn(c.stream, piece);
      LineReader r(conn);
      for (const auto& want : c.lines) {
        auto got = r.nextLine({});
        ASSERT_TRUE(got) << c.what << " " << piece << ": " << got.error().Message();
        EXPECT_EQ(*got, want) << c.what;
      }
      // After the listed lines the next call must fail, which also shows that no extra line is
      // produced.
      EXPECT_TRUE(FailsWith(r.nextLine({}), *c.end)) << c.what << " " << piece;
    }
  }
}

}  // namespace
}  // namespace quorvane::tarvopipe
