// Windows paths as text ("C:\Users\x", "\\host\share\dir"), as the system
// uses them everywhere, and the mapping of their roots to folders of this
// machine where a file is really opened.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quorvane::base::winpath {

// "C:" for "C:\x" and "C:x"; "\\host\share" for UNC paths; "" otherwise.
std::string VolumeName(std::string_view path);
// The path with each forward slash turned into a backslash, nothing else
// changed: Windows takes both as separators.
std::string Backslashes(std::string_view path);
// Backslashes only, no doubled separators, "." and ".." resolved (".." never
// climbs above the root), no trailing separator except at the root.
// An empty path cleans to ".".
std::string Clean(std::string_view path);
// Joins with backslashes and cleans; empty elements are skipped.
std::string Join(const std::vector<std::string_view>& parts);
inline std::string Join(std::string_view a, std::string_view b) { return Join({a, b}); }
// Absolute: a volume followed by a separator, or a UNC path.
bool IsAbs(std::string_view path);
// Last element of the cleaned path ("\" for a root alone).
std::string Base(std::string_view path);
// All but the last element, cleaned.
std::string Dir(std::string_view path);
// Extension of the last element, with its dot, or "".
std::string Ext(std::string_view path);
// The elements after the volume name, without separators.
std::vector<std::string> Elements(std::string_view path);
// Compares two paths as Windows does: case-insensitively after cleaning.
bool Equal(std::string_view a, std::string_view b);
// True when `path` is `root` or lies beneath it (case-insensitive).
bool HasPrefix(std::string_view path, std::string_view root);
// ASCII upper case, used for comparing Windows names.
std::string Upper(std::string_view s);

// The mapping of drive letters ("C:") and UNC roots ("\\nas\share") to
// folders of this machine. Process-wide; base reads no machine description
// itself: the machine stand-in fills the map from its description, tests
// fill it directly.
void MapRoot(std::string_view root, std::string localFolder);
void UnmapRoot(std::string_view root);
void ClearRoots();
// The local path of a Windows path. Absolute paths of this machine ("/...")
// pass through unchanged. Fails for relative paths and unmapped roots.
Result<std::string> ToLocal(std::string_view path);
// The same where the caller works on what it was given when no folder of
// this machine is mapped for it: the local path, else the path as it is.
std::string LocalOf(std::string_view path);

inline constexpr Sentinel ErrUnmapped{"base: the drive or share is not present on this computer"};

}  // namespace quorvane::base::winpath
