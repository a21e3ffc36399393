/*
 * Stores each mark as one small object whose path markName builds, so that writing a mark and
 * looking one up by Stat agree on the place, while differingPoints gets the names back by cutting
 * the folder off the listed paths.
 */
#include "cmd/quorvane-plugin-image/point_marks.h"

#include "internal/base/encoding.h"

namespace quorvane::pluginimage {

namespace {
std::string markName(std::string_view point) { return std::string(kDiffersFolder) + "/" + std::string(point); }
}  // namespace

base::Status markDiffering(imagerepo::Backend& b, std::string_view point) {
  const std::string body = "QVX1" + std::string(point);
  auto st = b.Create(markName(point), base::AsBytes(body));
  // Marking a point twice is a success, not an error.
  if (!st && st.error().Is(imagerepo::ErrFileExists)) return base::Ok();
  return st;
}

std::set<std::string> differingPoints(imagerepo::Backend& b) {
  std::set<std::string> out;
  auto listed = b.List(kDiffersFolder);
  if (!listed) return out;
  const std::string prefix = std::string(kDiffersFolder) + "/";
  for (const auto& e : *listed) {
    // "differs/p1" gives "p1"; names outside the folder are skipped.
    if (e.Name.starts_with(prefix)) out.insert(e.Name.substr(prefix.size()));
  }
  return out;
}

bool pointDiffers(imagerepo::Backend& b, std::string_view point) {
  // A slash would lead to an object below another folder, so such a name is never looked up.
  if (point.empty() || point.find('/') != std::string_view::npos) return false;
  return b.Stat(markName(point)).has_value();
}

}  // namespace quorvane::pluginimage
