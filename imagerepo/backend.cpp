#include "imagerepo/backend.h"

#include "internal/base/relpath.h"

namespace quorvane::imagerepo {

base::Error ErrPruneStopped::AsError() const {
  return base::Error::New("repo: prune stopped: " + Reason).WithDetail(*this);
}

Result<std::string> CleanName(std::string_view name) {
  auto clean = base::CleanRel(name);
  if (!clean) return base::Failf("repo: invalid name " + std::string(name));
  return std::move(*clean);
}

}  // namespace quorvane::imagerepo
