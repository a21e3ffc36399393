// The records of the service's pipe API: a request line from a client, the
// answer line to it, the identity of the account behind a connection, the
// access level type and the handler the server runs for each request.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

#include "internal/base/json.h"
#include "internal/tarvopipe/problem.h"

namespace quorvane::tarvopipe {

// A JSON value kept as its text, unparsed; empty means none.
struct RawJson {
  std::string Text;
  bool empty() const { return Text.empty(); }
  bool operator==(const RawJson&) const = default;
};

struct Request {
  int64_t ID = 0;      // chosen by the client, copied into the answer
  std::string Method;  // "GET" or "POST"
  std::string Path;    // route path, optionally "?" and a query
  RawJson Body;
  std::string Secret;  // repository password or recovery code; never logged
  bool operator==(const Request&) const = default;
};
inline auto JsonFieldsOf(const Request*) {
  using base::FieldRule;
  using base::JsonField;
  return std::tuple{JsonField{"id", &Request::ID}, JsonField{"method", &Request::Method},
                    JsonField{"path", &Request::Path}, JsonField{"body", &Request::Body, FieldRule::OmitEmpty},
                    JsonField{"secret", &Request::Secret, FieldRule::OmitEmpty}};
}

// An answer carries a body or an error, or neither when the handler gave
// no value and no problem.
struct Response {
  int64_t ID = 0;  // the request's id; 0 when the request line was unreadable
  RawJson Body;
  std::optional<Problem> Error;
  bool operator==(const Response&) const = default;
};
inline auto JsonFieldsOf(const Response*) {
  using base::FieldRule;
  using base::JsonField;
  return std::tuple{JsonField{"id", &Response::ID}, JsonField{"body", &Response::Body, FieldRule::OmitEmpty},
                    JsonField{"error", &Response::Error, FieldRule::OmitEmpty}};
}

// The identity of one client connection.
struct Caller {
  std::string SID;   // the account's SID in its string form
  std::string Name;  // domain (here the host), "\" and the account; empty when unknown
  bool Admin = false;
  bool Elevated = false;
  bool System = false;
  bool operator==(const Caller&) const = default;
};
inline auto JsonFieldsOf(const Caller*) {
  using base::JsonField;
  return std::tuple{JsonField{"sid", &Caller::SID}, JsonField{"name", &Caller::Name},
                    JsonField{"admin", &Caller::Admin}, JsonField{"elevated", &Caller::Elevated},
                    JsonField{"system", &Caller::System}};
}

// The access level of a route; its values belong to the route table.
using Level = int;

// What a handler gives back: a value (a JSON value, or JSON text passed on
// as it is), a problem, or neither. A problem wins over a value.
struct Reply {
  std::optional<std::variant<base::OrderedJson, RawJson>> Value;
  std::optional<tarvopipe::Problem> Problem;

  static Reply None() { return {}; }
  static Reply Of(base::OrderedJson v) { return Reply{std::move(v), std::nullopt}; }
  static Reply Raw(RawJson text) { return Reply{std::move(text), std::nullopt}; }
  // A record with its JSON fields (or anything base::EncodeValue writes).
  template <class T>
  static Reply Encoded(const T& v) {
    return Of(base::EncodeValue(v));
  }
  static Reply Fail(tarvopipe::Problem p) { return Reply{std::nullopt, std::move(p)}; }
  // A problem error keeps its problem; any other error is "internal" with its text.
  static Reply Fail(const base::Error& e) { return Fail(toProblem(e)); }
};

// Runs one request of an identified caller. Called from several connection
// tasks at once: it must be safe for that.
using Handler = std::function<Reply(const Caller&, const Request&)>;

}  // namespace quorvane::tarvopipe
