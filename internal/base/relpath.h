// Relative paths inside a storage folder, in their one clean form. The
// stores and the repository both name files this way; each adds its own
// error text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::base {

// The clean form of a relative path: "\" read as "/", repeated "/" folded,
// "." dropped, no leading or trailing "/". None for the folder itself (an
// empty result) and for any path holding ".." (also inside a name), so no
// clean path can leave the folder.
std::optional<std::string> CleanRel(std::string_view rel);

}  // namespace quorvane::base
