/*
 * Turns JSON values into text and text into values, for the sorted and the insertion-ordered type
 * alike. Dumping replaces invalid UTF-8 instead of throwing, and parse exceptions become failed
 * results that carry the library's message.
 */
#include "internal/base/json.h"

namespace quorvane::base {

namespace {
// Structural JSON never contains these characters; they appear only inside
// strings, so escaping them in the dumped text is exact.
std::string EscapeHtml(std::string s) {
  // Each escape adds five characters, so the spare 16 cover three of them: "<a & b>" grows from 7
  // to 22.
  std::string out;
  out.reserve(s.size() + 16);
  for (char c : s) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}
}  // namespace

std::string JsonLine(const Json& j) {
  return EscapeHtml(j.dump(-1, ' ', false, Json::error_handler_t::replace));
}
std::string JsonLine(const OrderedJson& j) {
  return EscapeHtml(j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
}
// Does not go through EscapeHtml, so "<", ">" and "&" stay as they are here.
std::string JsonIndented(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n"; }
std::string JsonIndented(const OrderedJson& j) {
  return j.dump(2, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
}

Result<Json> ParseJson(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const std::exception& e) {
    return Failf(std::string("json: ") + e.what());
  }
}

Result<OrderedJson> ParseOrderedJson(std::string_view text) {
  try {
    return OrderedJson::parse(text);
  } catch (const std::exception& e) {
    return Failf(std::string("json: ") + e.what());
  }
}

}  // namespace quorvane::base
