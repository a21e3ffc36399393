/*
 * Carries the params as a typed detail of a base::Error; the detail's type, not the code, is what
 * marks an error as a problem.
 */
#include "internal/console/shell/problem.h"

namespace quorvane::shell {

base::Error problem(std::string_view code, std::initializer_list<std::pair<std::string, std::string>> params) {
  ProblemParams p;
  p.params.assign(params.begin(), params.end());
  return base::Error::Coded(code, std::string(code), false).WithDetail(std::move(p));
}

bool isProblem(const base::Error& e) { return e.Detail<ProblemParams>() != nullptr; }

// With a repeated key the first value wins.
std::string problemParam(const base::Error& e, std::string_view key) {
  if (auto* p = e.Detail<ProblemParams>()) {
    for (const auto& [k, v] : p->params)
      if (k == key) return v;
  }
  return "";
}

}  // namespace quorvane::shell
