// The few whole-file steps the package takes besides its disk files: small
// files read whole within a limit, files written and forced to stable
// storage, renames and removals. Links are never followed. Defined in
// files_posix.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "internal/base/encoding.h"
#include "internal/base/error.h"

namespace quorvane::blockdev::detail {

// The whole file, or none when it does not exist. A file larger than
// `limit` bytes fails with base::ErrTooLarge before it is read; a link or
// anything but a regular file at the path fails with base::ErrNotRegular.
[[nodiscard]] base::Result<std::optional<base::Bytes>> readSmallFile(const std::string& path, size_t limit);

// Creates or truncates the file (write only, mode 0600, a link at the path
// not followed), writes data, forces it to stable storage and closes it.
// A failed write or sync closes the file before the error is returned.
[[nodiscard]] base::Status writeSyncedFile(const std::string& path, std::span<const uint8_t> data);

// Renames from over to, replacing it.
[[nodiscard]] base::Status renameFile(const std::string& from, const std::string& to);

// Removes a file; one that does not exist is no error.
[[nodiscard]] base::Status removeIfThere(const std::string& path);

}  // namespace quorvane::blockdev::detail
