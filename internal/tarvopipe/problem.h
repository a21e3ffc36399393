// Problems: the error record every API answer uses, a snake_case code with
// string params that the web UI turns into its own texts and the command
// line into sentences. As an error its text is the code alone; the record
// rides along as the error's detail, so it is found again through any
// number of wraps.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace quorvane::tarvopipe {

struct Problem {
  std::string Code;
  std::map<std::string, std::string> Params;
  bool operator==(const Problem&) const = default;
};
inline auto JsonFieldsOf(const Problem*) {
  return std::tuple{base::JsonField{"code", &Problem::Code},
                    base::JsonField{"params", &Problem::Params, base::FieldRule::OmitEmpty}};
}

// The codes this package answers with itself.
inline constexpr std::string_view kBadRequest = "bad_request";
inline constexpr std::string_view kForbidden = "forbidden";
inline constexpr std::string_view kInternal = "internal";

// The problem as an error: text and code are the problem's code.
base::Error problemError(Problem p);
// The same, from a code and its params.
base::Error problem(std::string_view code, std::initializer_list<std::pair<std::string, std::string>> params = {});
// The problem an error carries (at any depth), or nullptr.
const Problem* problemOf(const base::Error& e);
bool isProblem(const base::Error& e);
// One param of the problem an error carries; "" when absent or no problem.
std::string problemParam(const base::Error& e, std::string_view key);
// What an error becomes on the wire: its own problem, or "internal" with
// the error's text as `detail`.
Problem toProblem(const base::Error& e);

}  // namespace quorvane::tarvopipe
