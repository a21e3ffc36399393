// The files an image of an NTFS volume leaves out: paging, hibernation and
// swap files, the files the registry asks backups and snapshots to skip, the
// user's patterns, and the volume's own shadow-copy storage. Their clusters
// count as free in the volume's allocation; their names go into the point.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/engine/protocol/protocol.h"
#include "internal/image/ntfs/source.h"
#include "internal/image/win/device.h"
#include "internal/image/win/disk.h"

namespace quorvane::snapsource {

using protocol::Output;

// Clusters of the excluded files and their names, relative to the volume's
// root without a leading backslash ("pagefile.sys", "Windows\Temp\a.tmp").
struct ExcludedFiles {
  std::vector<win::Extent> extents;
  std::vector<std::string> names;
};

// At most this many files per volume are matched by patterns, over all of
// them: it bounds the walk and the lists.
inline constexpr int kMatchLimit = 100000;

// The shadow-copy storage files carry this in their names.
inline constexpr std::string_view kDiffAreaMark = "{3808876b-c176-4e48-b7ae-04046e6cc752}";

// The files to leave out of the image of `volume`, found on its shadow copy
// (`shadowPath`, the device path without a trailing backslash; `reader`
// reads the same device). `exclude` is the running backup's `exclude`
// setting, the user's patterns, searched before the registry's. Logs the
// names at level "info". Never fails: what cannot be read is simply not
// excluded.
ExcludedFiles exclusions(std::string_view shadowPath, const win::Volume& volume, const ntfs::ReaderAt& reader,
                         std::span<const std::string> exclude, Output& out);

// The paging files Windows has ("C:\pagefile.sys").
std::vector<std::string> pagingFiles();

// The names that the patterns (`exclude`, then the registry's) match on the
// volume with drive letter `letter` ("C:"), whose root is `root` (ending in
// a backslash).
std::vector<std::string> backupExclusions(std::string_view letter, std::string_view root,
                                          std::span<const std::string> exclude);

// The files of root+folder whose names match `pattern`, and with
// `recursive` those of its subfolders that are no links; `count` is raised
// per match and the walk stops at kMatchLimit.
std::vector<std::string> matchFiles(std::string_view root, std::string_view folder, std::string_view pattern,
                                    bool recursive, int& count);

// Shell wildcards over whole names, without case: "*" any run of
// characters, "?" one character, "[...]" a class ("[!...]" or "[^...]" its
// complement, "a-z" ranges). A malformed pattern matches nothing.
bool wildcardMatch(std::string_view pattern, std::string_view name);

// The volume's first drive letter without its backslash ("C:"), upper
// case; empty when it has none.
std::string driveLetter(const win::Volume& volume);

}  // namespace quorvane::snapsource
