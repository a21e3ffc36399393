// Local files of the repository's helpers (the cache of index and
// segment-ID objects, the point reader's disk cache). Failures here never
// fail a repository operation; callers treat them as "not cached".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/error.h"

namespace quorvane::imagerepo {

// `dir` joined with a slash name, its slashes turned into the local separator.
std::string localJoin(const std::string& dir, std::string_view slashName);
// Base names of the plain files directly in `dir` (no folders); a missing
// folder has none.
base::Result<std::vector<std::string>> localFiles(const std::string& dir);
// Reads a whole local file (a folder in its place is an error).
base::Result<base::Bytes> readLocal(const std::string& path);
// Writes a whole local file under a unique temporary name beside it
// (mode 0600) and renames it into place; the parent folders are made with
// mode 0700. Not forced to the disk: every reader checks what it reads.
base::Status writeLocal(const std::string& path, std::span<const uint8_t> data);
// Removes a file; true when it is gone (also when it was not there).
bool removeLocal(const std::string& path);
// Removes a folder when it is empty.
void removeLocalDirIfEmpty(const std::string& dir);
// Makes a folder and its parents with mode 0700.
base::Status makeLocalDir(const std::string& dir);

}  // namespace quorvane::imagerepo
