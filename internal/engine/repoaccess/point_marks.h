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
#include "imagerepo/copy.h"

namespace quorvane::repoaccess {

inline constexpr std::string_view kDiffersFolder = "differs";
inline constexpr std::string_view kDiffersText = "the point differed from its source when it was read back";

// Marks the point; a mark already there is kept as it is.
[[nodiscard]] base::Status markDiffering(imagerepo::Backend& b, std::string_view point);
// The marked points' names. A folder that cannot be listed gives none:
// the operation's own reads show what is wrong with the target.
std::set<std::string> differingPoints(imagerepo::Backend& b);
// Whether one point is marked (one look-up).
bool pointDiffers(imagerepo::Backend& b, std::string_view point);

// Removes the marks whose points have no object left in the repository.
// Called after points went, never before: a mark must not vanish while
// any part of its point is still there.
[[nodiscard]] base::Status dropMarksOfGonePoints(imagerepo::Backend& b);

// imagerepo::Copy with the marks of the copied points carried along. The
// marks are written before the copy, so the destination never lists a
// copied point as sound for a moment; those of points the copy did not
// bring are taken back.
[[nodiscard]] base::Result<imagerepo::CopyResult> copyWithMarks(imagerepo::Backend& source,
                                                                 imagerepo::Backend& destination,
                                                                 const imagerepo::CopyOptions& opts);

}  // namespace quorvane::repoaccess
