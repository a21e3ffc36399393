#include "internal/base/json.h"

#include <gtest/gtest.h>

namespace quorvane::base {
namespace {

TEST(Json, LineEscapesHtmlCharactersInStrings) {
  Json j = {{"m", "<a & b>"}};
  EXPECT_EQ(JsonLine(j), R"({"m":"\u003ca \u0026 b\u003e"})");
  // the escaped text parses back to the same value
  EXPECT_EQ((*ParseJson(JsonLine(j)))["m"], "<a & b>");
}

TEST(Json, LineReplacesInvalidUtf8) {
  Json j = {{"m", std::string("a\xff")}};
  EXPECT_NO_THROW(JsonLine(j));
}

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
  for (auto& c : cases) {
    Rec r;
    auto s = DecodeValue(*ParseJson(c.text), r);
    EXPECT_EQ(bool(s), c.ok) << c.text;
  }
  Json j = *ParseJson(R"({"a":null,"b":1})");
  ObjectReader rd(j);
  EXPECT_EQ(rd.Has("a"), Presence::Null);
  EXPECT_EQ(rd.Has("b"), Presence::Present);
  EXPECT_EQ(rd.Has("c"), Presence::Absent);
  Rec r;
  ASSERT_TRUE(DecodeValue(*ParseJson(R"({"opt":3})"), r));
  EXPECT_EQ(r.opt, 3);
}

TEST(Json, IntegerRangesAreChecked) {
  uint8_t small;
  EXPECT_FALSE(DecodeValue(Json(300), small));
  uint32_t u;
  EXPECT_FALSE(DecodeValue(Json(-1), u));
  int64_t big;
  EXPECT_TRUE(DecodeValue(Json(int64_t{1} << 62), big));
  EXPECT_EQ(big, int64_t{1} << 62);
}

}  // namespace
}  // namespace quorvane::base
