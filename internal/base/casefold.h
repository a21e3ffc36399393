// Case-insensitive comparison of UTF-8 names, as Windows compares file and
// folder names: Unicode simple case folding, code point by code point.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::base {

// Whether two texts are equal after simple case folding. Bytes that start no
// valid UTF-8 sequence only equal themselves.
bool EqualFold(std::string_view a, std::string_view b);

// The text with every code point replaced by its simple case folding (for
// nearly every letter its lower case: "ÜBERSICHT" gives "übersicht"); bytes
// that start no valid UTF-8 sequence are kept as they are.
std::string FoldCase(std::string_view s);

}  // namespace quorvane::base
