#include "internal/archive/store.h"

#include "internal/base/file.h"
#include "internal/base/strings.h"

namespace quorvane::archive {

base::Result<std::string> SafeRel(std::string_view rel) {
  std::string given(rel);
  if (given.find("..") != std::string::npos) return base::Failf("invalid path " + given);
  std::string s = given;
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  std::vector<std::string> parts;
  for (auto& p : base::Split(s, "/")) {
    if (p.empty() || p == ".") continue;
    parts.push_back(p);
  }
  if (parts.empty()) return base::Failf("invalid path " + given);
  return base::Join(parts, "/");
}

base::Error PathError(std::string_view op, std::string_view path, const base::Error& cause) {
  return cause.Wrap(std::string(op) + " " + std::string(path));
}

bool IsNotFound(const base::Error& err) { return err.Is(base::ErrNotExist); }

}  // namespace quorvane::archive
