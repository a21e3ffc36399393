// The line framing of the pipe: one compact JSON object per line, at most
// kMaxLine bytes without its end (a line feed, or a carriage return and a
// line feed). Records are read and written through their one JSON field
// list; a RawJson field is kept as its text, never parsed into a value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/tarvopipe/conn.h"
#include "internal/tarvopipe/protocol.h"

namespace quorvane::tarvopipe {

inline constexpr size_t kMaxLine = 1'048'576;
// How deep arrays and objects may nest in a line; deeper is refused as
// unreadable, so no reader of a body recurses without a bound.
inline constexpr int kMaxDepth = 128;
// The reader's buffer.
inline constexpr size_t kReadBuffer = 65'536;

inline constexpr base::Sentinel ErrTooLong{"tarvopipe: message too long"};
// The line is not valid JSON (an empty line, a syntax error, nesting
// deeper than kMaxDepth).
inline constexpr base::Sentinel ErrSyntax{"tarvopipe: the line is not valid JSON"};
// Valid JSON of the wrong shape: not an object, a key twice, a field of
// the wrong type.
inline constexpr base::Sentinel ErrShape{"tarvopipe: the line has the wrong shape"};

namespace detail {

struct Member {
  std::string Key;
  std::string_view Value;  // the value's text inside the line
};
// The members of the one object a line holds, in their order.
base::Result<std::vector<Member>> objectMembers(std::string_view line);
// Checks that text is one JSON value nested at most kMaxDepth deep and
// gives it without the white space between tokens.
base::Result<std::string> compactJson(std::string_view text);
base::Error shapeError(const base::Error& why);

template <class V>
base::Status decodeMember(std::string_view text, V& out, std::string_view key) {
  if constexpr (std::is_same_v<V, RawJson>) {
    out.Text.assign(text);
    return base::Ok();
  } else {
    QV_ASSIGN(base::Json j, base::ParseJson(text));
    return base::DecodeValue(j, out, key);
  }
}

template <class V>
base::Status encodeMember(std::string& out, std::string_view key, const V& v, base::FieldRule rule) {
  std::string value;
  if constexpr (std::is_same_v<V, RawJson>) {
    if (v.empty()) {
      if (rule == base::FieldRule::OmitEmpty) return base::Ok();
      value = "null";
    } else {
      QV_ASSIGN(value, compactJson(v.Text));
    }
  } else {
    base::OrderedJson o = base::OrderedJson::object();
    base::EncodeField(o, key, v, rule);
    if (o.empty()) return base::Ok();
    value = base::JsonLine(o.begin().value());
  }
  if (out.size() > 1) out += ',';
  out += base::JsonLine(base::OrderedJson(std::string(key)));
  out += ':';
  out += value;
  return base::Ok();
}

}  // namespace detail

// Reads a record from one line: ErrSyntax when the line is no JSON,
// ErrShape (wrapped) when it holds anything but an object whose known keys
// decode. Unknown keys are passed over.
template <class T>
base::Status decodeLine(std::string_view line, T& out) {
  QV_ASSIGN(std::vector<detail::Member> members, detail::objectMembers(line));
  out = T{};
  base::Status st = base::Ok();
  auto one = [&](std::string_view key, auto& member) {
    if (!st) return;
    for (const auto& m : members) {
      if (m.Key == key) {
        st = detail::decodeMember(m.Value, member, key);
        return;
      }
    }
  };
  std::apply([&](const auto&... f) { (one(f.key, out.*f.member), ...); }, JsonFieldsOf(&out));
  if (!st) return base::Fail(detail::shapeError(st.error()));
  return base::Ok();
}

// One record as a compact JSON line without its end; ErrTooLong when it is
// longer than kMaxLine.
template <class T>
base::Result<std::string> encodeLine(const T& v) {
  std::string out = "{";
  base::Status st = base::Ok();
  try {
    std::apply(
        [&](const auto&... f) {
          ((st ? (void)(st = detail::encodeMember(out, f.key, v.*f.member, f.rule)) : (void)0), ...);
        },
        JsonFieldsOf(&v));
  } catch (const std::exception& e) {
    return base::Failf(std::string("tarvopipe: the record cannot be written: ") + e.what());
  }
  if (!st) return base::Fail(st.error());
  out += '}';
  if (out.size() > kMaxLine) return base::Fail(ErrTooLong);
  return out;
}

// A handler's value as the JSON text of an answer body: nested at most
// kMaxDepth deep and compact.
base::Result<RawJson> encodeValue(const base::OrderedJson& v);
base::Result<RawJson> encodeValue(const RawJson& v);

// Writes one frame: the record's line and a line feed, in one piece,
// before the deadline. Nothing is written when the line is too long.
template <class T>
base::Status write(Conn& c, const T& v, base::Clock::time_point deadline) {
  QV_ASSIGN(std::string line, encodeLine(v));
  line += '\n';
  return c.Write(line, deadline);
}

// Reads lines from a connection through a buffer of kReadBuffer bytes.
class LineReader {
 public:
  explicit LineReader(Conn& c) : c_(&c), buf_(kReadBuffer) {}
  // The next line without its end. ErrTooLong as soon as it is longer
  // than kMaxLine; read errors (ErrClosed, ErrDeadline) as they come.
  base::Result<std::string> nextLine(base::Clock::time_point deadline);
  // The next line as a record (see decodeLine).
  template <class T>
  base::Status next(T& out, base::Clock::time_point deadline) {
    QV_ASSIGN(std::string line, nextLine(deadline));
    return decodeLine(line, out);
  }

 private:
  Conn* c_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
};

// The check a handler runs on a request body before it decodes it: a
// body that names a key twice in any object is the problem "bad_request"
// (the decoders would keep only one of the two values). Framing lets such
// a body through, so the answer names the request and the connection stays.
base::Status CheckBody(const RawJson& body);

}  // namespace quorvane::tarvopipe
