/*
 * Decides the language of the process, decodes its catalog and looks texts up in it. A language is
 * handled as an index into kKnown or a pointer to one of its entries, so one number finds the
 * code, the once flag and the decoded table. T asks currentEntry for the language, which settles
 * it on first use, then hands that catalog and the English one to Translate; German returns before
 * any lookup. Set replaces the shared choice at any time and exports it for child processes.
 */
#include "internal/lang/lang.h"

#include <atomic>
#include <mutex>

#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"

namespace quorvane::embedded {
extern const std::string_view catalog_en;
extern const std::string_view catalog_es;
extern const std::string_view catalog_fr;
extern const std::string_view catalog_it;
extern const std::string_view catalog_nl;
extern const std::string_view catalog_pl;
}  // namespace quorvane::embedded

namespace quorvane::lang {

namespace {
using detail::TextTable;

// Compares in lower case the part before the first - or _, so nl-BE-x gives nl and index 5, while
// -fr is cut to nothing and gives -1.
int knownIndex(std::string_view tag) {
  std::string t = base::AsciiLower(tag);
  if (auto cut = t.find_first_of("-_"); cut != std::string::npos) t.resize(cut);
  for (size_t i = 0; i < kKnown.size(); i++) {
    if (kKnown[i] == t) return static_cast<int>(i);
  }
  return -1;
}

std::string_view embeddedCatalog(std::string_view code) {
  using namespace quorvane::embedded;
  if (code == "en") return catalog_en;
  if (code == "es") return catalog_es;
  if (code == "fr") return catalog_fr;
  if (code == "it") return catalog_it;
  if (code == "nl") return catalog_nl;
  if (code == "pl") return catalog_pl;
  return {};
}

// The current language points into kKnown; nullptr until first decided.
std::atomic<const std::string_view*> current{nullptr};

// Catalogs are decoded on first use of each language and never changed after.
std::array<std::once_flag, kKnown.size()> decodedOnce;
std::array<TextTable, kKnown.size()> decoded;

// A catalog that is absent or does not decode leaves the table empty, and the call still counts as
// done, so it is not tried again.
const TextTable& catalogAt(int i) {
  std::call_once(decodedOnce[static_cast<size_t>(i)], [i] {
    std::string_view data = embeddedCatalog(kKnown[static_cast<size_t>(i)]);
    if (data.empty()) return;
    auto j = base::ParseJson(data);
    if (!j) return;
    std::map<std::string, std::string> m;
    if (!base::DecodeValue(*j, m, "catalog")) return;
    decoded[static_cast<size_t>(i)] = TextTable(m.begin(), m.end());
  });
  return decoded[static_cast<size_t>(i)];
}

const std::string_view* currentEntry() {
  if (auto* c = current.load(std::memory_order_acquire)) return c;
  int i = -1;
  if (auto env = base::GetEnv("QUORVANE_LANG")) i = knownIndex(*env);
  // System returns a code from kKnown, en at the latest, so the index is valid from here on.
  if (i < 0) i = knownIndex(System());
  const std::string_view* want = &kKnown[static_cast<size_t>(i)];
  const std::string_view* expected = nullptr;
  // If another thread or Set stored a language first, the exchange fails and puts that pointer
  // into expected, so the earlier decision is returned instead of this one.
  if (current.compare_exchange_strong(expected, want, std::memory_order_acq_rel)) return want;
  return expected;
}
}  // namespace

std::string Known(std::string_view tag) {
  int i = knownIndex(tag);
  return i < 0 ? std::string() : std::string(kKnown[static_cast<size_t>(i)]);
}

bool Set(std::string_view code) {
  int i = knownIndex(code);
  if (i < 0) return false;
  current.store(&kKnown[static_cast<size_t>(i)], std::memory_order_release);
  exportLanguage(kKnown[static_cast<size_t>(i)]);
  return true;
}

std::string Current() { return std::string(*currentEntry()); }

std::string System() {
  for (const auto& tag : preferredLanguages()) {
    std::string k = Known(tag);
    if (!k.empty()) return k;
  }
  return "en";
}

const TextTable& Catalog(std::string_view code) {
  static const TextTable none;
  int i = knownIndex(code);
  if (i < 0 || Known(code) != code) return none;
  return catalogAt(i);
}

std::string T(std::string_view german) {
  const std::string_view* cur = currentEntry();
  if (*cur == "de") return std::string(german);
  // The distance from the start of kKnown is the index, 2 for fr. The fallback is fetched by the
  // fixed index 1, so en must stay second in kKnown.
  return detail::Translate(german, &catalogAt(static_cast<int>(cur - kKnown.data())), catalogAt(1));
}

namespace detail {
std::string Translate(std::string_view german, const TextTable* current, const TextTable& english) {
  if (!current) return std::string(german);
  std::string key(german);
  for (const TextTable* c : {current, &english}) {
    auto it = c->find(key);
    if (it != c->end() && !it->second.empty()) return it->second;
  }
  return key;
}

void ResetForTest() { current.store(nullptr, std::memory_order_release); }

std::string Fill(std::string_view translated, std::string_view source, fmt::format_args args) {
  try {
    return fmt::vformat(translated, args);
  } catch (const fmt::format_error&) {
  }
  // F had this format checked against its values at build time, so it can stand in where a
  // translation does not fit.
  try {
    return fmt::vformat(source, args);
  } catch (const fmt::format_error&) {
  }
  return std::string(translated);
}
}  // namespace detail

}  // namespace quorvane::lang
