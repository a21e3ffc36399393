// Problems: errors with a snake_case code and string params, which the web
// UI turns into its own texts and the command line into sentences.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace quorvane::shell {

struct ProblemParams {
  std::vector<std::pair<std::string, std::string>> params;
};

// A problem's own text is its code.
base::Error problem(std::string_view code, std::initializer_list<std::pair<std::string, std::string>> params = {});
// Whether the error is a problem (at any depth), and one of its params ("" when absent).
bool isProblem(const base::Error& e);
std::string problemParam(const base::Error& e, std::string_view key);

}  // namespace quorvane::shell
