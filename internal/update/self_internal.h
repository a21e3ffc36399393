// The platform's part of the self watch.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quorvane::update::detail {

// The modification time and length of the file at `path` (a link is
// followed: the program may be started through one); false when the
// metadata cannot be read or the name is no regular file. Opens nothing, so
// whatever lies at the name cannot make the look block.
bool fileFacts(const std::string& path, std::chrono::system_clock::time_point& mod, int64_t& size);

}  // namespace quorvane::update::detail
