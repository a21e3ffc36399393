/*
 * Checks the JSON helpers in both directions: the exact text written, and which input the strict
 * decoder takes or refuses. Rec goes through its own DecodeJson, while Part, Whole and Sparse list
 * their fields through JsonFieldsOf, so both ways of describing a record are run.
 */
#include "internal/base/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::base {
namespace {

TEST(Json, LineEscapesHtmlCharactersInStrings) {
  Json j = {{"m", "<a & b>"}};
  EXPECT_EQ(JsonLine(j), R"({"m":"\u003ca \u0026 b\u003e"})");
  // the escaped text parses back to the same value
  EXPECT_EQ((*ParseJson(JsonLine(j)))["m"], "<a & b>");
}

// The byte 0xff never occurs in valid UTF-8, and the library's default error handler would throw
// on it while dumping.
TEST(Json, LineReplacesInvalidUtf8) {
  Json j = {{"m", std::string("a\xff")}};
  EXPECT_NO_THROW(JsonLine(j));
}

// A plain Json would sort the keys and write error, ok, type.
TEST(Json, OrderedRecordsKeepTheirOrder) {
  OrderedJson j;
  j["type"] = "result";
  j["ok"] = false;
  j["error"] = {{"code", "x"}, {"message", "y"}, {"retryable", false}};
  EXPECT_EQ(JsonLine(j), R"({"type":"result","ok":false,"error":{"code":"x","message":"y","retryable":false}})");
}

TEST(Json, ParseFailsWithoutThrowing) {
  EXPECT_FALSE(ParseJson("{"));
  EXPECT_FALSE(ParseJson(""));
}

struct Rec {
  std::string name;
  int64_t size = 0;
  bool flag = false;
  std::vector<std::string> tags;
  std::optional<int> opt;
};
// The chain needs no checks between calls: after the first failure the later Get calls do nothing,
// and Done returns that failure. An absent key leaves its member as it was.
Status DecodeJson(const Json& j, Rec& r) {
  return ObjectReader(j).Get("name", r.name).Get("size", r.size).Get("flag", r.flag).Get("tags", r.tags).Get("opt", r.opt).Done();
}

TEST(Json, StrictDecodingTellsAbsentFromNullAndRejectsWrongTypes) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"name":"a","size":5,"flag":true,"tags":["x"]})", true},
      {R"({"name":null})", true},
      {R"(null)", true},
      {R"({"name":5})", false},
      {R"({"size":"5"})", false},
      {R"({"size":1.5})", false},
      {R"({"flag":1})", false},
      {R"({"tags":[1]})", false},
      {R"([])", false},
  };
  // Null, for a field or for the whole value, decodes as empty before any type check, while []
  // meets the object check and fails. 1.5 fails because cutting it to 1 changes its value.
  for (auto& c : cases) {
    Rec r;
    auto s = DecodeValue(*ParseJson(c.text), r);
    EXPECT_EQ(bool(s), c.ok) << c.text;
  }
  // The reader keeps only a reference, so the parsed value needs a name that outlives it.
  Json j = *ParseJson(R"({"a":null,"b":1})");
  ObjectReader rd(j);
  EXPECT_EQ(rd.Has("a"), Presence::Null);
  EXPECT_EQ(rd.Has("b"), Presence::Present);
  EXPECT_EQ(rd.Has("c"), Presence::Absent);
  Rec r;
  ASSERT_TRUE(DecodeValue(*ParseJson(R"({"opt":3})"), r));
  EXPECT_EQ(r.opt, 3);
}

// The range follows the target type: 300 is above the 255 of uint8_t, -1 fails for an unsigned
// target, and 2^62 fits below the int64_t limit of 2^63-1.
TEST(Json, IntegerRangesAreChecked) {
  uint8_t small;
  EXPECT_FALSE(DecodeValue(Json(300), small));
  uint32_t u;
  EXPECT_FALSE(DecodeValue(Json(-1), u));
  int64_t big;
  EXPECT_TRUE(DecodeValue(Json(int64_t{1} << 62), big));
  EXPECT_EQ(big, int64_t{1} << 62);
}

struct Part {
  std::string Name;
  int64_t Count = 0;
  bool operator==(const Part&) const = default;
};
auto JsonFieldsOf(const Part*) {
  return std::tuple{JsonField{"name", &Part::Name}, JsonField{"count", &Part::Count, FieldRule::OmitZero}};
}
struct Whole {
  int64_t Size = 0;
  std::vector<Part> Parts;
  std::vector<std::string> Tags;
  bool operator==(const Whole&) const = default;
};
auto JsonFieldsOf(const Whole*) {
  return std::tuple{JsonField{"size", &Whole::Size}, JsonField{"parts", &Whole::Parts, FieldRule::NullIfEmpty},
                    JsonField{"tags", &Whole::Tags}};
}

TEST(JsonFields, OneListServesWritingAndReading) {
  struct Case {
    Whole w;
    std::string line;
  } cases[] = {
      {{}, R"({"size":0,"parts":null,"tags":[]})"},
      {{7, {{"a", 2}, {"b", 0}}, {"x"}}, R"({"size":7,"parts":[{"name":"a","count":2},{"name":"b"}],"tags":["x"]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonLine(EncodeFields(c.w)), c.line);
    // Starts with stale values to show that decoding replaces them: all three keys stand in each
    // line, and a null "parts" clears the list.
    Whole back{99, {{"stale", 1}}, {"stale"}};
    auto j = ParseJson(c.line);
    ASSERT_TRUE(j);
    ASSERT_TRUE(DecodeValue(*j, back)) << c.line;
    EXPECT_EQ(back, c.w) << c.line;
  }
}

struct Sparse {
  std::string Label;
  bool Boot = false;
  int Type = 0;
  std::optional<Part> Vol;
  std::vector<std::string> Letters;
  bool operator==(const Sparse&) const = default;
};
auto JsonFieldsOf(const Sparse*) {
  using R = FieldRule;
  return std::tuple{JsonField{"label", &Sparse::Label, R::OmitEmpty}, JsonField{"boot", &Sparse::Boot, R::OmitEmpty},
                    JsonField{"type", &Sparse::Type, R::OmitEmpty}, JsonField{"volume", &Sparse::Vol, R::OmitEmpty},
                    JsonField{"letters", &Sparse::Letters, R::OmitEmpty}};
}

TEST(JsonFields, EmptyValuesLeftOut) {
  struct Case {
    Sparse s;
    std::string line;
  } cases[] = {
      {{}, R"({})"},
      {{"x", true, 7, Part{"p", 1}, {"C:"}}, R"({"label":"x","boot":true,"type":7,"volume":{"name":"p","count":1},"letters":["C:"]})"},
      {{"", false, 0, Part{}, {}}, R"({"volume":{"name":""}})"},  // a present optional is written, however empty
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonLine(EncodeFields(c.s)), c.line);
    // Starts from defaults, since a key left out of the line leaves its member untouched and an
    // old value would survive.
    Sparse back;
    auto j = ParseJson(c.line);
    ASSERT_TRUE(j);
    ASSERT_TRUE(DecodeValue(*j, back)) << c.line;
    EXPECT_EQ(back, c.s) << c.line;
  }
}

TEST(JsonFields, ReadingIsStrict) {
  // The failures sit at different depths: 1.5 inside a list element and 3 in place of one both
  // fail the whole record.
  for (std::string line : {R"({"size":"7"})", R"({"parts":[{"count":1.5}]})", R"({"parts":[3]})", R"([1])"}) {
    auto j = ParseJson(line);
    ASSERT_TRUE(j);
    Whole w;
    EXPECT_FALSE(DecodeValue(*j, w)) << line;
  }
}

}  // namespace
}  // namespace quorvane::base
