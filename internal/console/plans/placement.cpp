/*
 * Decides whether a storage target is badly placed, from its path and from the disk list the
 * plugin reports. targetChecks runs the path test first, as it needs no plugin call, and asks for
 * the disks only when the plan names sources. A list that cannot be had lets the target pass.
 */
#include "internal/console/plans/placement.h"

#include <set>

#include "internal/base/strings.h"
#include "internal/base/winpath.h"
#include "internal/console/engineclient/repo_ops.h"
#include "internal/tarvopipe/problem.h"

namespace quorvane::plans {

using engineclient::PluginAnswer;
using engineclient::runOp;
using tarvopipe::problem;

namespace {
// Entries must be in lower case, because the path component is lowered before the comparison.
constexpr std::string_view kSynced[] = {"onedrive",     "google drive", "googledrive", "my drive", "meine ablage",
                                        "dropbox",      "icloud drive", "iclouddrive", "box",      "nextcloud",
                                        "owncloud",     "pcloud drive", "megasync",    "sync"};

std::string lower(std::string_view s) { return base::AsciiLower(s); }

}  // namespace

std::string inSyncedFolder(std::string_view path) {
  std::string clean = base::winpath::Clean(base::winpath::Backslashes(path));
  for (auto part : base::Split(clean, "\\")) {
    std::string name = lower(base::TrimSpace(part));
    for (auto s : kSynced) {
      // A suffix counts only after a hyphen: "OneDrive - Firma" and "Dropbox-Team" match, "Boxen"
      // does not match "box".
      if (name == s || name.starts_with(std::string(s) + " - ") || name.starts_with(std::string(s) + "-"))
        return std::string(part);
    }
  }
  return "";
}

std::string onSource(std::string_view path, const std::vector<std::string>& sourceIds, const base::Json& disks) {
  std::string volume = base::winpath::Upper(base::winpath::VolumeName(path));
  // Only a drive such as "D:" can be matched to a letter; a share's volume name ends here.
  if (volume.size() != 2 || volume[1] != ':') return "";
  std::set<std::string> ids;
  for (const auto& s : sourceIds) ids.insert(lower(base::TrimSpace(s)));
  if (!disks.is_array()) return "";
  for (const auto& d : disks) {
    if (!d.is_object()) continue;
    auto id = d.find("id");
    std::string name = id != d.end() && id->is_string() ? id->get<std::string>() : "";
    if (!ids.count(lower(name))) continue;
    auto letters = d.find("letters");
    if (letters == d.end() || !letters->is_array()) continue;
    for (const auto& l : *letters) {
      std::string letter = l.is_string() ? l.get<std::string>() : "";
      // The list may write a drive as "D:\" or "D:"; without the backslash both equal the volume
      // name.
      if (letter.ends_with("\\")) letter.pop_back();
      if (base::winpath::Upper(letter) == volume) return name;
    }
  }
  return "";
}

base::Result<base::Json> diskList() {
  PluginAnswer a = runOp("check", base::OrderedJson::object(), false);
  if (a.err) return base::Fail(*a.err);
  auto j = base::ParseJson(a.data);
  // An answer that does not parse or has no source array becomes an empty list, not an error.
  if (!j || !j->is_object()) return base::Json::array();
  auto s = j->find("sources");
  if (s == j->end() || !s->is_array()) return base::Json::array();
  return *s;
}

std::optional<base::Error> targetChecks(std::string_view sources, const archive::Target& t) {
  // An empty type is checked like a local one; other types, such as sftp, have no path on this
  // computer's drives.
  if (!t.Type.empty() && t.Type != "local" && t.Type != "smb") return std::nullopt;
  if (std::string folder = inSyncedFolder(t.Path); !folder.empty()) return problem("target_synced", {{"folder", folder}});
  if (sources.empty()) return std::nullopt;
  auto disks = diskList();
  // Without the list nothing can be told; the backup's own checks stand.
  if (!disks) return std::nullopt;
  if (std::string disk = onSource(t.Path, base::Split(sources, ","), *disks); !disk.empty())
    return problem("target_on_source", {{"disk", disk}});
  return std::nullopt;
}

}  // namespace quorvane::plans
