/*
 * Collects candidate names from several sources, then asks for the clusters of each on the shadow
 * copy and keeps those that answer. Fixed names come first, then paging files and pattern matches
 * if the volume has a letter, then shadow-copy storage. Names are compared through case folding,
 * so a file found by two sources counts once. Registry keys, folders or files that cannot be read
 * add nothing and raise no error.
 */
#include "internal/engine/snapsource/exclusions.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "internal/base/casefold.h"
#include "internal/base/strings.h"
#include "internal/base/winpath.h"
#include "internal/engine/snapsource/volume_catalog.h"
#include "internal/image/win/sys.h"

using namespace quorvane::protocol;


namespace quorvane::snapsource {

namespace {

constexpr std::string_view kMemoryManagement =
    "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management";
constexpr std::string_view kPatternKeys[] = {
    "HKLM\\SYSTEM\\CurrentControlSet\\Control\\BackupRestore\\FilesNotToSnapshot",
    "HKLM\\SYSTEM\\CurrentControlSet\\Control\\BackupRestore\\FilesNotToBackup",
};
constexpr std::string_view kFixedCandidates[] = {"pagefile.sys", "hiberfil.sys", "swapfile.sys"};
constexpr std::string_view kSVI = "System Volume Information";
// Entries read from one folder, and folders deep: both bound what a damaged
// volume can make the walk do (NTFS paths end at 32,767 characters).
constexpr size_t kFolderEntries = 4'000'000;
constexpr int kMaxDepth = 2048;

// Text made up of blanks gives an empty string.
std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r' || s[a] == '\n')) a++;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r' || s[b - 1] == '\n')) b--;
  return std::string(s.substr(a, b - a));
}

// A value that is no array gives an empty list, so a registry value holding a single text is
// ignored. Elements that are no strings are dropped.
std::vector<std::string> stringsOf(const base::Json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& s : v)
    if (s.is_string()) out.push_back(s.get<std::string>());
  return out;
}

// The patterns in their order: the setting's, then every multi-string value
// of the two registry keys.
std::vector<std::string> patterns(std::span<const std::string> exclude) {
  // The order has an effect: all patterns share one match limit, so earlier ones use it up first.
  std::vector<std::string> out(exclude.begin(), exclude.end());
  for (auto key : kPatternKeys) {
    auto values = win::sys::RegistryValues(key);
    if (!values) continue;
    for (const auto& [name, v] : *values) {
      auto list = stringsOf(v);
      out.insert(out.end(), list.begin(), list.end());
    }
  }
  return out;
}

// Code points of UTF-8 text; a byte that starts no valid sequence is one.
std::u32string codePoints(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length; 0 marks a byte that cannot start a sequence, such as a lone
    // continuation byte.
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = n > 0 && i + n <= s.size();
    for (int k = 1; ok && k < n; k++) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (!ok) {
      out.push_back(0xDC00 + c);  // kept apart from every real character
      i++;
      continue;
    }
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    // Each continuation byte adds six bits: C3 A4 gives (3 << 6) | 0x24 = 0xE4, one character, so
    // "?" takes it whole.
    for (int k = 1; k < n; k++) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += static_cast<size_t>(n);
  }
  return out;
}

// A class at p[i] (just after "["): whether it holds c, and where it ends;
// false when it is not closed.
bool matchClass(const std::u32string& p, size_t& i, char32_t c, bool& hit) {
  bool negate = i < p.size() && (p[i] == U'!' || p[i] == U'^');
  if (negate) i++;
  bool in = false;
  bool first = true;
  // A "]" in first place is a member and does not close the class, so "[]a]" holds "]" and "a".
  while (i < p.size() && (p[i] != U']' || first)) {
    first = false;
    char32_t lo = p[i++];
    char32_t hi = lo;
    // A "-" right before the closing "]" stands for itself: "[a-]" holds "a" and "-".
    if (i + 1 < p.size() && p[i] == U'-' && p[i + 1] != U']') {
      hi = p[i + 1];
      i += 2;
      if (hi < lo) return false;
    }
    if (c >= lo && c <= hi) in = true;
  }
  if (i >= p.size()) return false;
  i++;  // the "]"
  // For "[!0-4]" and "5", in is false and negate true, so the class hits.
  hit = in != negate;
  return true;
}

// Whether the pattern is well formed: every class is closed.
bool wellFormed(const std::u32string& p) {
  for (size_t i = 0; i < p.size();) {
    if (p[i++] != U'[') continue;
    bool hit = false;
    // The character 0 is a dummy: whether a class is closed and its ranges run upward does not
    // depend on it.
    if (!matchClass(p, i, 0, hit)) return false;
  }
  return true;
}

// On a mismatch the last "*" takes one more character and matching resumes behind it. Earlier
// stars need no second try, because their parts already matched as far left as possible. "*.tmp"
// on "a.tmp.bak" matches ".tmp" once, has text left over, retries to the end and fails with the
// pattern unfinished.
bool globMatch(const std::u32string& p, const std::u32string& s) {
  // Backtracking over the last "*" only: linear in practice, never exponential.
  size_t pi = 0, si = 0, starP = std::u32string::npos, starS = 0;
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == U'*') {
      starP = pi++;
      starS = si;
      continue;
    }
    if (pi < p.size()) {
      if (p[pi] == U'?') {
        pi++;
        si++;
        continue;
      }
      if (p[pi] == U'[') {
        // Works on a copy of the position, since matchClass moves it even when the class does not
        // hit.
        size_t j = pi + 1;
        bool hit = false;
        if (matchClass(p, j, s[si], hit) && hit) {
          pi = j;
          si++;
          continue;
        }
      } else if (p[pi] == s[si]) {
        pi++;
        si++;
        continue;
      }
    }
    if (starP == std::u32string::npos) return false;
    pi = starP + 1;
    si = ++starS;
  }
  while (pi < p.size() && p[pi] == U'*') pi++;
  return pi == p.size();
}

// `folder` is empty or ends in a backslash, as names are appended to it directly. `count` is
// shared by the whole walk and by the patterns before it.
void matchInto(std::string_view root, const std::string& folder, const std::u32string& pattern, bool recursive,
               int& count, int depth, std::vector<std::string>& out) {
  auto entries = win::sys::ListFolder(std::string(root) + folder, kFolderEntries);
  if (!entries) return;
  // Sorting by bytes makes the result independent of the listing order; "TWO.LOG" comes before
  // "one.log". It also settles which files are kept when the limit cuts the walk short.
  std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const auto& e : *entries) {
    if (count >= kMatchLimit) return;
    if (!e.directory) {
      if (globMatch(pattern, codePoints(base::FoldCase(e.name)))) {
        out.push_back(folder + e.name);
        count++;
      }
    } else if (recursive && !e.reparse && depth < kMaxDepth) {
      // Reparse points are not entered: a link could lead out of the volume or back to a folder
      // above.
      matchInto(root, folder + e.name + "\\", pattern, recursive, count, depth + 1, out);
    }
  }
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

bool wildcardMatch(std::string_view pattern, std::string_view name) {
  std::u32string p = codePoints(base::FoldCase(pattern));
  if (!wellFormed(p)) return false;
  return globMatch(p, codePoints(base::FoldCase(name)));
}

std::string driveLetter(const win::Volume& volume) {
  for (const auto& l : volume.Letters) {
    // Takes nothing but the form "C:\", so a volume mounted in a folder does not yield that path
    // as a letter.
    if (l.size() == 3 && l[1] == ':' && l[2] == '\\' &&
        ((l[0] >= 'A' && l[0] <= 'Z') || (l[0] >= 'a' && l[0] <= 'z')))
      return upper(l.substr(0, 2));
  }
  return "";
}

std::vector<std::string> pagingFiles() {
  std::vector<std::string> out;
  auto v = win::sys::RegistryValue(kMemoryManagement, "ExistingPageFiles");
  std::vector<std::string> list = v ? stringsOf(*v) : std::vector<std::string>{};
  // The configured list is a fallback for when the existing one is missing, empty or not a list.
  if (list.empty()) {
    auto p = win::sys::RegistryValue(kMemoryManagement, "PagingFiles");
    if (p) list = stringsOf(*p);
  }
  for (std::string_view s : list) {
    if (s.starts_with("\\??\\")) s.remove_prefix(4);
    size_t a = s.find_first_not_of(" \t");
    if (a == std::string_view::npos) continue;
    // Sizes may follow the path: "  C:\pagefile.sys 1024 4096" becomes "C:\pagefile.sys".
    size_t b = s.find_first_of(" \t", a);
    out.emplace_back(s.substr(a, b == std::string_view::npos ? std::string_view::npos : b - a));
  }
  return out;
}

std::vector<std::string> matchFiles(std::string_view root, std::string_view folder, std::string_view pattern,
                                    bool recursive, int& count) {
  std::vector<std::string> out;
  std::u32string p = codePoints(base::FoldCase(pattern));
  // A malformed pattern returns here, before any folder is listed.
  if (!wellFormed(p)) return out;
  matchInto(root, std::string(folder), p, recursive, count, 0, out);
  return out;
}

std::vector<std::string> backupExclusions(std::string_view letter, std::string_view root,
                                          std::span<const std::string> exclude) {
  std::vector<std::string> out;
  int count = 0;
  for (const auto& raw : patterns(exclude)) {
    std::string text = trim(raw);
    // The switch is read and cut off before the path is split, or it would become part of the file
    // pattern.
    bool recursive = base::AsciiLower(text).ends_with(" /s");
    if (text.ends_with(" /s")) text.resize(text.size() - 3);
    if (text.ends_with(" /S")) text.resize(text.size() - 3);
    text = trim(text);
    if (auto expanded = win::sys::ExpandEnvironment(text)) text = *expanded;
    // A path without a drive applies to the volume at hand: "\*.tmp" becomes "C:\*.tmp". This
    // follows the expansion, which may itself supply the drive.
    if (text.starts_with("\\")) text = std::string(letter) + text;
    // Skips patterns for other drives and a bare "C:". An empty letter skips them all.
    if (text.size() <= 2 || letter.size() != 2 || !base::EqualFoldAscii(text.substr(0, 2), letter)) continue;
    std::string_view rest = std::string_view(text).substr(2);
    if (rest.starts_with("\\")) rest.remove_prefix(1);
    // "keep\*.LOG" splits into folder "keep\" and file "*.LOG". The folder part is used literally,
    // so wildcards work in the last part alone.
    size_t cut = rest.find_last_of("\\/");
    std::string folder = base::winpath::Backslashes(cut == std::string_view::npos ? "" : rest.substr(0, cut + 1));
    std::string file(cut == std::string_view::npos ? rest : rest.substr(cut + 1));
    auto names = matchFiles(root, folder, file, recursive, count);
    out.insert(out.end(), names.begin(), names.end());
  }
  return out;
}

ExcludedFiles exclusions(std::string_view shadowPath, const win::Volume& volume, const ntfs::ReaderAt& reader,
                         std::span<const std::string> exclude, Output& out) {
  std::string root = std::string(shadowPath) + "\\";
  std::vector<std::string> candidates(std::begin(kFixedCandidates), std::end(kFixedCandidates));
  std::string letter = driveLetter(volume);
  if (!letter.empty()) {
    for (const auto& p : pagingFiles()) {
      if (!upper(p).starts_with(letter)) continue;
      std::string_view rest = std::string_view(p).substr(letter.size());
      if (rest.starts_with("\\")) rest.remove_prefix(1);
      candidates.emplace_back(rest);
    }
    auto matched = backupExclusions(letter, root, exclude);
    candidates.insert(candidates.end(), matched.begin(), matched.end());
  }

  // Counts the storage files listed by name whose clusters are still to be found.
  int diffToFind = 0;
  auto svi = win::sys::ListFolder(root + std::string(kSVI), kFolderEntries);
  if (svi) {
    for (const auto& e : *svi) {
      if (base::FoldCase(e.name).find(kDiffAreaMark) == std::string::npos) continue;
      candidates.push_back(std::string(kSVI) + "\\" + e.name);
      diffToFind++;
    }
  }

  ExcludedFiles found;
  std::set<std::string> seen;
  for (const auto& c : candidates) {
    // Registry paging files often repeat a fixed name; without this their clusters would be added
    // twice.
    if (!seen.insert(base::FoldCase(c)).second) continue;
    // Also the test for existence: a candidate such as a missing swapfile.sys fails here and is
    // dropped.
    auto extents = win::Clusters(root + c);
    if (!extents) continue;
    found.extents.insert(found.extents.end(), extents->begin(), extents->end());
    found.names.push_back(c);
    if (base::FoldCase(c).find(kDiffAreaMark) != std::string::npos) diffToFind--;
  }
  // The volume is searched through the reader if the folder could not be listed or at least one
  // listed storage file gave no clusters. A listed folder without such files needs no search.
  if (!svi || diffToFind > 0) {
    auto more = diffAreaClusters(reader);
    found.extents.insert(found.extents.end(), more.extents.begin(), more.extents.end());
    found.names.insert(found.names.end(), more.names.begin(), more.names.end());
  }

  if (!found.names.empty()) {
    // The log line names at most 12 files: 18 found gives 12 names "and 6 more".
    size_t shown = std::min<size_t>(found.names.size(), 12);
    std::string list;
    for (size_t i = 0; i < shown; i++) list += (i ? ", " : "") + found.names[i];
    std::string more = found.names.size() > 12 ? fmt::format(" and {} more", found.names.size() - 12) : "";
    out.log("info", fmt::format("not saved on {} ({} files): {}{}", letter.empty() ? volume.GUIDPath : letter,
                                found.names.size(), list, more));
  }
  return found;
}

}  // namespace quorvane::snapsource
