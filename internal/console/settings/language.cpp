/*
 * Reads, stores and applies the chosen language. setLanguage builds on storeLanguage, which checks
 * the request and compares it with chosenLanguage before writing, so both accept and refuse the
 * same bodies.
 */
#include "internal/console/settings/language.h"

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/console/settings/config.h"
#include "internal/lang/lang.h"

namespace quorvane::settings {

std::string chosenLanguage() {
  auto text = base::ReadFile(publicPath("language"));
  // A file that cannot be read counts as no choice, not as an error.
  if (!text) return "";
  return lang::Known(base::TrimSpace(*text));
}

void useLanguage() {
  auto env = base::GetEnv("QUORVANE_LANG");
  if (env && !env->empty()) return;
  lang::Set(chosenLanguage());
}

base::Result<std::string> setLanguage(std::string_view body) {
  // Storing comes first: when it fails, the language of this process stays as it was.
  QV_ASSIGN(std::string code, storeLanguage(body));
  lang::Set(code);
  return code;
}

base::Result<std::string> storeLanguage(std::string_view body) {
  auto invalid = [] {
    return base::Fail(base::Error::Coded("invalid_params", "settings: the language cannot be read", false));
  };
  auto j = base::ParseJson(body);
  if (!j) return invalid();
  std::string language;
  if (!base::ObjectReader(*j).Get("language", language).Done()) return invalid();
  std::string code = lang::Known(language);
  // A body without the key leaves the text empty and is refused here too.
  if (code.empty()) return invalid();
  if (code != chosenLanguage()) QV_TRY(writeFileAtomic(publicPath("language"), code));
  return code;
}

}  // namespace quorvane::settings
