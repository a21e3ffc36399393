// Points whose read-back after the backup differed from their source. Such
// a point stays committed, but a mark object beside it ("differs/" and the
// point's name) makes list, verify and restore say that it cannot be
// trusted. The mark holds nothing but a magic and the name: the reasons
// name files, which stay out of the storage's clear text.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "imagerepo/backend.h"

namespace quorvane::pluginimage {

inline constexpr std::string_view kDiffersFolder = "differs";
inline constexpr std::string_view kDiffersText = "the point differed from its source when it was read back";

// Marks the point; a mark already there is kept as it is.
[[nodiscard]] base::Status markDiffering(imagerepo::Backend& b, std::string_view point);
// The marked points' names. A folder that cannot be listed gives none:
// the operation's own reads show what is wrong with the target.
std::set<std::string> differingPoints(imagerepo::Backend& b);
// Whether one point is marked (one look-up).
bool pointDiffers(imagerepo::Backend& b, std::string_view point);

}  // namespace quorvane::pluginimage
