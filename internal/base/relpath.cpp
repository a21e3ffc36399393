#include "internal/base/relpath.h"

namespace quorvane::base {

std::optional<std::string> CleanRel(std::string_view rel) {
  std::string s(rel);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  if (s.find("..") != std::string::npos) return std::nullopt;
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
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace quorvane::base
