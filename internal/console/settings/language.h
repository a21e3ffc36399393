// The language a person chose, kept in the public file "language".
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quorvane::settings {

// The known code stored in the language file, else "".
std::string chosenLanguage();

// At start: applies the chosen language unless QUORVANE_LANG is set, so an
// inherited language wins over the stored choice.
void useLanguage();

// The work of POST /api/language: body {"language": code}. Stores a new
// choice atomically (an unchanged one is not rewritten), applies it to this
// process and its later children and answers the code. A body that does not
// decode or an unknown language is the error code "invalid_params".
[[nodiscard]] base::Result<std::string> setLanguage(std::string_view body);
// The same without applying it to this process: for the service, whose
// other tasks read the environment and start children while it answers
// (it hands the code to its children instead).
[[nodiscard]] base::Result<std::string> storeLanguage(std::string_view body);

}  // namespace quorvane::settings
