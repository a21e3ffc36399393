#include "imagerepo/backend.h"

namespace quorvane::imagerepo {

base::Error ErrPruneStopped::AsError() const {
  return base::Error::New("repo: prune stopped: " + Reason).WithDetail(*this);
}

Result<Bytes> readCapped(Backend& b, const Entry& listed, int64_t cap) {
  if (listed.Size < 0 || listed.Size > cap) return base::Fail(ErrDamaged);
  QV_ASSIGN(Bytes data, b.ReadFile(listed.Name));
  if (static_cast<int64_t>(data.size()) > cap) return base::Fail(ErrDamaged);
  return data;
}

Result<Bytes> readCapped(Backend& b, std::string_view name, int64_t cap) {
  QV_ASSIGN(Entry e, b.Stat(name));
  e.Name = std::string(name);
  return readCapped(b, e, cap);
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
