#include <stdlib.h>

#include "internal/base/strings.h"
#include "internal/lang/lang.h"

namespace quorvane::lang {

// The user's languages as the C library would choose the message language:
// the LANGUAGE list, then LC_ALL, LC_MESSAGES and LANG. Locale names lose
// their code set and modifier ("fr_CH.UTF-8@euro" -> "fr_CH").
std::vector<std::string> preferredLanguages() {
  std::vector<std::string> out;
  auto add = [&](std::string_view name) {
    name = name.substr(0, name.find_first_of(".@"));
    if (!name.empty()) out.emplace_back(name);
  };
  if (const char* l = std::getenv("LANGUAGE")) {
    for (const auto& part : base::Split(l, ":")) add(part);
  }
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* v = std::getenv(var)) add(v);
  }
  return out;
}

void exportLanguage(std::string_view code) { ::setenv("QUORVANE_LANG", std::string(code).c_str(), 1); }

}  // namespace quorvane::lang
