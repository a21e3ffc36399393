/*
 * Works on Windows paths purely as text and maps their volumes to local folders. Most functions
 * first bring the path into the form Clean gives, then split off the volume with VolumeName, so
 * they need to know only backslashes from there on. ToLocal looks the volume up in a process-wide
 * map guarded by gMu and appends the cleaned elements.
 */
#include "internal/base/winpath.h"


#include <algorithm>
#include <map>
#include <mutex>

namespace quorvane::base::winpath {

namespace {
bool IsSep(char c) { return c == '\\' || c == '/'; }

std::mutex gMu;
// Callers must hold gMu. The map is created on first use, so it is ready even for calls made
// during static initialization.
std::map<std::string, std::string>& Roots() {
  static std::map<std::string, std::string> roots;
  return roots;
}
}  // namespace

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string Backslashes(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

std::string VolumeName(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    return std::string(p.substr(0, 2));
  }
  // UNC: two separators, a host, a separator, a share.
  if (p.size() >= 5 && IsSep(p[0]) && IsSep(p[1]) && !IsSep(p[2]) && p[2] != '.') {
    size_t i = 2;
    while (i < p.size() && !IsSep(p[i])) i++;
    // A host without a share, "\\nas" or "\\nas\", is no volume.
    if (i >= p.size() - 1) return "";
    size_t j = i + 1;
    if (IsSep(p[j])) return "";
    while (j < p.size() && !IsSep(p[j])) j++;
    // Separators change but the length does not; Clean relies on this when it cuts the volume off
    // the original path by size.
    return Backslashes(p.substr(0, j));
  }
  return "";
}

std::string Clean(std::string_view path) {
  std::string vol = VolumeName(path);
  std::string_view rest = path.substr(vol.size());
  // A drive volume is exactly two characters, so anything longer is a UNC root, which counts as
  // rooted even with nothing after it.
  bool unc = vol.size() > 2;
  bool rooted = unc || (!rest.empty() && IsSep(rest[0]));
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && IsSep(rest[i])) i++;
    size_t j = i;
    while (j < rest.size() && !IsSep(rest[j])) j++;
    std::string_view e = rest.substr(i, j - i);
    i = j;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // ".." removes the element before it. With none left it is dropped below a root but kept in
      // a relative path: "a\..\..\b" becomes "..\b", "C:\..\.." becomes "C:\".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out = vol;
  if (rooted) out += '\\';
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out += '\\';
    out += parts[k];
  }
  if (unc && parts.empty()) out.pop_back();  // "\\host\share" stays without a trailing separator
  if (out.empty()) return ".";
  return out;
}

std::string Join(const std::vector<std::string_view>& parts) {
  std::string s;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (!s.empty() && !IsSep(s.back())) s += '\\';
    s += p;
  }
  // Nothing to join gives "", where Clean would give ".".
  if (s.empty()) return "";
  return Clean(s);
}

bool IsAbs(std::string_view path) {
  std::string vol = VolumeName(path);
  if (vol.size() > 2) return true;
  if (vol.empty()) return false;
  // "C:x" has a volume but is relative to the current folder of that drive, so the third character
  // decides.
  return path.size() > 2 && IsSep(path[2]);
}

std::vector<std::string> Elements(std::string_view path) {
  std::string c = Clean(path);
  std::string vol = VolumeName(c);
  std::vector<std::string> out;
  std::string_view rest = std::string_view(c).substr(vol.size());
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && rest[i] == '\\') i++;
    size_t j = i;
    while (j < rest.size() && rest[j] != '\\') j++;
    if (j > i) out.emplace_back(rest.substr(i, j - i));
    i = j;
  }
  // Clean turns an empty path into "."; that is no element.
  if (out.size() == 1 && out[0] == "." && vol.empty()) out.clear();
  return out;
}

std::string Base(std::string_view path) {
  std::string c = Clean(path);
  std::string vol = VolumeName(c);
  std::string_view rest = std::string_view(c).substr(vol.size());
  // A volume alone, "C:" or "\\nas\share", has no last element and gives ".".
  if (rest.empty() || rest == "\\") return rest.empty() ? "." : "\\";
  auto k = rest.rfind('\\');
  return std::string(k == std::string_view::npos ? rest : rest.substr(k + 1));
}

std::string Dir(std::string_view path) {
  std::string c = Clean(path);
  std::string vol = VolumeName(c);
  std::string_view rest = std::string_view(c).substr(vol.size());
  auto k = rest.rfind('\\');
  if (k == std::string_view::npos) return vol.empty() ? "." : vol;
  std::string d = vol + std::string(rest.substr(0, k));
  // Keeps the separator of the root: the parent of "C:\x" is "C:\", while "C:" would be a relative
  // path.
  if (k == 0) d = vol + "\\";
  return Clean(d);
}

std::string Ext(std::string_view path) {
  std::string b = Base(path);
  auto k = b.rfind('.');
  if (k == std::string::npos) return "";
  // The last dot counts, so "x.tar.gz" gives ".gz" and ".profile" gives itself.
  return b.substr(k);
}

bool Equal(std::string_view a, std::string_view b) { return Upper(Clean(a)) == Upper(Clean(b)); }

bool HasPrefix(std::string_view path, std::string_view root) {
  std::string p = Upper(Clean(path)), r = Upper(Clean(root));
  if (p == r) return true;
  if (p.size() <= r.size() || p.compare(0, r.size(), r) != 0) return false;
  // The match must end at an element: "C:\Usersx" is not beneath "C:\Users". A root such as "C:\"
  // already ends in the separator.
  return r.back() == '\\' || p[r.size()] == '\\';
}

void MapRoot(std::string_view root, std::string localFolder) {
  std::lock_guard lock(gMu);
  // The key is the volume in upper case, so "d:\" and "D:" share one entry and a later call
  // replaces the folder.
  Roots()[Upper(VolumeName(root).empty() ? root : VolumeName(root))] = std::move(localFolder);
}

void UnmapRoot(std::string_view root) {
  std::lock_guard lock(gMu);
  Roots().erase(Upper(VolumeName(root).empty() ? root : VolumeName(root)));
}

void ClearRoots() {
  std::lock_guard lock(gMu);
  Roots().clear();
}

Result<std::string> ToLocal(std::string_view path) {
  // One leading slash means a local path; two can begin a UNC path and go on to the lookup.
  if (!path.empty() && path[0] == '/' && (path.size() < 2 || path[1] != '/')) return std::string(path);
  std::string vol = VolumeName(path);
  if (vol.empty() || !IsAbs(path)) return Failf("base: not an absolute path: " + std::string(path));
  std::string local;
  {
    std::lock_guard lock(gMu);
    auto it = Roots().find(Upper(vol));
    if (it == Roots().end()) return Fail(Error(ErrUnmapped).WrapAs(std::string(ErrUnmapped.Text()) + ": " + vol));
    // Copied out, so the lock need not be held while the path is built.
    local = it->second;
  }
  // Elements has already resolved "..", so the path cannot climb out of the mapped folder:
  // "D:\..\..\etc" gives "/srv/d/etc".
  for (auto& e : Elements(path)) {
    if (local.empty() || local.back() != '/') local += '/';
    local += e;
  }
  return local;
}

std::string LocalOf(std::string_view path) {
  auto l = ToLocal(path);
  return l ? std::move(*l) : std::string(path);
}

}  // namespace quorvane::base::winpath
