/*
 * Formats sizes, counts and durations; the language is looked up at each call, so a switch shows
 * in the next text.
 */
#include "internal/console/shell/display.h"

#include <fmt/format.h>

#include <cmath>

#include "internal/lang/lang.h"

namespace quorvane::shell {

std::string decimal(double v) {
  std::string s = fmt::format("{:.1f}", v);
  if (lang::Current() != "en") {
    if (auto dot = s.find('.'); dot != std::string::npos) s[dot] = ',';
  }
  return s;
}

std::string size(int64_t bytes) {
  if (bytes >= (int64_t{1} << 30)) return decimal(static_cast<double>(bytes) / double(1 << 30)) + " GB";
  if (bytes >= (int64_t{1} << 20)) return decimal(static_cast<double>(bytes) / double(1 << 20)) + " MB";
  // The shift rounds down: 1023 bytes show as 0 KB.
  return fmt::format("{} KB", bytes >> 10);
}

std::string thousands(int64_t n) {
  std::string digits = std::to_string(n < 0 ? 0 : n);
  std::string cur = lang::Current();
  std::string sep = cur == "en" ? "," : (cur == "fr" || cur == "pl") ? "\u00a0" : ".";
  std::string out;
  for (size_t i = 0; i < digits.size(); i++) {
    // Counts the digits still to come: 1234567 gets separators at i = 1 and i = 4, with 6 and 3
    // left.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += sep;
    out += digits[i];
  }
  return out;
}

std::string lasted(std::chrono::nanoseconds d) {
  // Rounded before the unit is chosen, so 59.6 s becomes 60 and shows as one minute.
  int64_t s = std::llround(std::chrono::duration<double>(d).count());
  if (s < 60) return lang::F("{} Sek.", s);
  if (s < 3600) {
    if (s % 60 == 0) return lang::F("{} Min.", s / 60);
    return lang::F("{} Min. {} Sek.", s / 60, s % 60);
  }
  int64_t hours = s / 3600;
  return lang::F("{} Std. {} Min.", hours, (s - hours * 3600) / 60);
}

}  // namespace quorvane::shell
