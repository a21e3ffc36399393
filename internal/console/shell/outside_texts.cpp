/*
 * Lower-cases the text once and looks for each fragment anywhere in it, stopping at the first hit;
 * an empty text matches none.
 */
#include "internal/console/shell/outside_texts.h"

#include <array>
#include <string>

#include "internal/base/strings.h"

namespace quorvane::shell {

bool transientText(std::string_view outsideText) {
  // Entries must be in lower case, as only the searched text is folded.
  static constexpr std::array<std::string_view, 10> kWords = {
      "connection",   "connect to",   "timeout",      "timed out",         "not reachable",
      "unreachable",  "no route to host", "no such host", "could not resolve", "network"};
  std::string text = base::AsciiLower(outsideText);
  for (auto w : kWords) {
    if (text.find(w) != std::string::npos) return true;
  }
  return false;
}

}  // namespace quorvane::shell
