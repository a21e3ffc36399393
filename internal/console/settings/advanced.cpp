/*
 * Cleans and checks the advanced settings in place, one rule after another, and stops at the first
 * one broken. Label, exclusions, retention counts, stale age, speed limit and channel are checked
 * in that order, so a record with several mistakes reports the earliest. After a failure the label
 * may already be trimmed, while the exclusion list is replaced only once all its entries have
 * passed.
 */
#include "internal/console/settings/advanced.h"

#include <set>

#include "internal/base/strings.h"
#include "internal/tarvopipe/problem.h"

namespace quorvane::settings {

using tarvopipe::problem;

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "Bü" is 42 C3 BC, three bytes
// but two code points. Malformed text is counted, not refused.
size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) n++;
  return n;
}

bool hasControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    // Where char is signed, a byte such as 0xC3 would be negative and pass for a control character
    // below 0x20.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < s.size()) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return true;
    }
  }
  return false;
}

namespace {
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Needs a letter, a colon and a backslash in front, so C:\Temp\*.log passes while *.log does not.
// The star stays allowed as a wildcard.
bool drivePattern(std::string_view p) {
  if (p.size() < 3 || !isLetter(p[0]) || p[1] != ':' || p[2] != '\\') return false;
  for (char c : p.substr(3))
    if (c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '\r' || c == '\n') return false;
  return true;
}

// The result is a view into the caller's text, which has to outlive it.
std::string_view cutSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

std::optional<base::Error> range(int64_t v, int64_t max, std::string_view code) {
  if (v < 0 || v > max) return problem(code, {{"max", std::to_string(max)}});
  return std::nullopt;
}
}  // namespace

std::optional<base::Error> checkAdvanced(Advanced& a) {
  a.label = std::string(base::TrimSpace(a.label));
  if (codePoints(a.label) > 64 || hasControl(a.label)) return problem("label_invalid");
  std::set<std::string> seen;
  std::vector<std::string> kept;
  for (const auto& raw : a.exclude) {
    std::string entry(base::TrimSpace(raw));
    // Blank and repeated entries are dropped before any check and do not count towards the limit
    // of 100; the first spelling of a repeated entry is kept.
    if (entry.empty() || !seen.insert(base::AsciiLower(entry)).second) continue;
    if (entry.size() > 260 || !drivePattern(entry)) return problem("exclude_invalid", {{"pattern", entry}});
    // An entry may end in /s or /S. Without that ending and the blanks before it, "D:\*.* /S"
    // becomes "D:\*.*", six characters, and is refused as a whole drive just like "D:\" and
    // "D:\*".
    std::string_view bare = base::TrimSpace(cutSuffix(cutSuffix(entry, " /s"), " /S"));
    if (bare.size() == 3 || (bare.size() == 4 && bare[3] == '*') || (bare.size() == 6 && bare.substr(3) == "*.*"))
      return problem("exclude_whole_drive", {{"pattern", entry}});
    kept.push_back(entry);
  }
  if (kept.size() > 100) return problem("exclude_too_many", {{"max", "100"}});
  a.exclude = std::move(kept);
  for (int64_t v : {a.keepDays, a.keepWeeks, a.keepMonths})
    if (auto p = range(v, 1000, "keep_range")) return p;
  if (auto p = range(a.staleDays, 365, "stale_range")) return p;
  if (auto p = range(a.limitMBps, 10000, "limit_range")) return p;
  a.channel = std::string(base::TrimSpace(a.channel));
  if (!a.channel.empty()) {
    auto sep = a.channel.find("://");
    bool ok = sep != std::string::npos && base::AsciiLower(a.channel.substr(0, sep)) == "https";
    if (ok) {
      std::string_view rest = std::string_view(a.channel).substr(sep + 3);
      std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
      // A user part before the last @ is no host: from "u@:443" only ":443" is left, which starts
      // with the port and is refused.
      if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
      ok = !host.empty() && host.front() != ':';
    }
    if (!ok) return problem("channel_invalid");
  }
  return std::nullopt;
}

}  // namespace quorvane::settings
