#include "imagerepo/backend.h"

namespace quorvane::imagerepo {

base::Error ErrPruneStopped::AsError() const {
  return base::Error::New("repo: prune stopped: " + Reason).WithDetail(*this);
}

Result<std::string> CleanName(std::string_view name) {
  std::string s(name);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  if (s.find("..") != std::string::npos) return base::Failf("repo: invalid name " + std::string(name));
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string_view part(s.data() + i, j - i);
    if (!part.empty() && part != ".") {
      if (!out.empty()) out.push_back('/');
      out.append(part);
    }
    i = j + 1;
  }
  if (out.empty()) return base::Failf("repo: invalid name " + std::string(name));
  return out;
}

}  // namespace quorvane::imagerepo
