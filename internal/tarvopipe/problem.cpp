/*
 * Carries a Problem inside a base::Error as its detail and gets it back out. The lookups go
 * through problemOf, whose nullptr means the error holds no problem.
 */
#include "internal/tarvopipe/problem.h"

namespace quorvane::tarvopipe {

base::Error problemError(Problem p) {
  // Copied first, because p is moved into the detail below.
  std::string code = p.Code;
  return base::Error::Coded(code, code, false).WithDetail(std::move(p));
}

base::Error problem(std::string_view code, std::initializer_list<std::pair<std::string, std::string>> params) {
  Problem p{std::string(code), {}};
  // A param given twice keeps its last value.
  for (const auto& [k, v] : params) p.Params.insert_or_assign(k, v);
  return problemError(std::move(p));
}

const Problem* problemOf(const base::Error& e) { return e.Detail<Problem>(); }

bool isProblem(const base::Error& e) { return problemOf(e) != nullptr; }

std::string problemParam(const base::Error& e, std::string_view key) {
  if (const Problem* p = problemOf(e)) {
    auto it = p->Params.find(std::string(key));
    if (it != p->Params.end()) return it->second;
  }
  return "";
}

Problem toProblem(const base::Error& e) {
  if (const Problem* p = problemOf(e)) return *p;
  return Problem{std::string(kInternal), {{"detail", e.Message()}}};
}

}  // namespace quorvane::tarvopipe
