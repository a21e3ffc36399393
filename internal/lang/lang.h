// Translation of the texts people see. The code writes every such text in
// German; T looks it up in the catalog of the current language, F does the
// same for a format and fills it. The current language is process-wide and
// inherited by child processes through QUORVANE_LANG.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "internal/base/error.h"

namespace quorvane::lang {

// The languages the program speaks, German (the source language) first.
inline constexpr std::array<std::string_view, 7> kKnown = {"de", "en", "fr", "it", "es", "nl", "pl"};

// The known code of a language tag ("de-AT" -> "de"), or "".
std::string Known(std::string_view tag);

// Makes a known language current for this process and its later children.
bool Set(std::string_view code);

// The current language: the one set, else QUORVANE_LANG, else System().
std::string Current();

// The first known language among the user's preferred ones, or "en".
std::string System();

// The translation of a German text into the current language; falls back
// to English, then to the text itself.
std::string T(std::string_view german);

// Marks a German text for translation where it is stored rather than shown
// (tables of texts, fixed errors). The catalog check finds it like T.
constexpr std::string_view N(std::string_view german) { return german; }

namespace detail {
using TextTable = std::unordered_map<std::string, std::string>;
// The lookup of T over given catalogs: the current one (none for German),
// then English; an empty translation counts as missing.
std::string Translate(std::string_view german, const TextTable* current, const TextTable& english);
std::string Fill(std::string_view translated, std::string_view source, fmt::format_args args);
// Forgets the current language, as in a new process.
void ResetForTest();
}  // namespace detail

// Translates a format (fmt syntax, checked against the values when the
// program is built) and fills it. A translated format that does not fit the
// values falls back to the German one, so a catalog slip never throws.
template <class... A>
std::string F(fmt::format_string<A...> format, A&&... args) {
  fmt::string_view fs = format;
  std::string_view source(fs.data(), fs.size());
  return detail::Fill(T(source), source, fmt::make_format_args(args...));
}

// A fixed error whose text is translated when it is made into an error
// value; errors made from it are recognised by identity (Is).
class Error {
 public:
  explicit constexpr Error(std::string_view german) : sentinel_(german) {}
  const base::Sentinel& Sentinel() const { return sentinel_; }
  // The error value, its text in the current language.
  base::Error Make() const { return base::Error(sentinel_).WrapAs(T(sentinel_.Text())); }

 private:
  base::Sentinel sentinel_;
};

// The decoded catalog of a language (empty for German and unknown codes).
const std::unordered_map<std::string, std::string>& Catalog(std::string_view code);

// Platform: the user's preferred languages, most wanted first, as tags.
std::vector<std::string> preferredLanguages();
// Platform: sets QUORVANE_LANG for this process and its children.
void exportLanguage(std::string_view code);

}  // namespace quorvane::lang
