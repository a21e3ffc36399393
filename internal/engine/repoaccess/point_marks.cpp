/*
 * Keeps one small object per marked restore point in a folder of the repository; the object's name
 * carries the point, and its existence is the mark. Marks are written before their points are
 * copied and removed once their points are gone. The order of listing and writing matters because
 * a copy and a prune may work on the same repository at once.
 */
#include "internal/engine/repoaccess/point_marks.h"

#include <algorithm>

#include "imagerepo/point.h"
#include "internal/base/encoding.h"

namespace quorvane::repoaccess {

namespace {
std::string markName(std::string_view point) { return std::string(kDiffersFolder) + "/" + std::string(point); }
}  // namespace

base::Status markDiffering(imagerepo::Backend& b, std::string_view point) {
  const std::string body = "QVX1" + std::string(point);
  auto st = b.Create(markName(point), base::AsBytes(body));
  // Marking twice is a success, so callers need not check first.
  if (!st && st.error().Is(imagerepo::ErrFileExists)) return base::Ok();
  return st;
}

std::set<std::string> differingPoints(imagerepo::Backend& b) {
  std::set<std::string> out;
  auto listed = b.List(kDiffersFolder);
  // A failed listing gives the same empty set as no marks, so dropMarksOfGonePoints then removes
  // nothing.
  if (!listed) return out;
  const std::string prefix = std::string(kDiffersFolder) + "/";
  for (const auto& e : *listed) {
    if (e.Name.starts_with(prefix)) out.insert(e.Name.substr(prefix.size()));
  }
  return out;
}

bool pointDiffers(imagerepo::Backend& b, std::string_view point) {
  // Such a name cannot be a single entry directly in the folder.
  if (point.empty() || point.find('/') != std::string_view::npos) return false;
  return b.Stat(markName(point)).has_value();
}

base::Status dropMarksOfGonePoints(imagerepo::Backend& b) {
  // Marks are listed before points. The other way round, a point and its mark arriving in between
  // would look like a mark without a point.
  const std::set<std::string> marked = differingPoints(b);
  if (marked.empty()) return base::Ok();
  // Damaged manifest objects count: their point is not gone yet.
  QV_ASSIGN(std::vector<imagerepo::PointFile> files, imagerepo::listPointFiles(b));
  std::set<std::string> present;
  for (const auto& f : files) present.insert(f.Point);
  for (const auto& point : marked) {
    if (present.contains(point)) continue;
    auto st = b.Remove(markName(point));
    // Already removed by someone else counts as done.
    if (!st && !st.error().Is(imagerepo::ErrFileNotFound)) return st;
  }
  return base::Ok();
}

base::Result<imagerepo::CopyResult> copyWithMarks(imagerepo::Backend& source, imagerepo::Backend& destination,
                                                  const imagerepo::CopyOptions& opts) {
  if (opts.DryRun) return imagerepo::Copy(source, destination, opts);
  std::set<std::string> carried = differingPoints(source);
  // An empty Points list leaves the marks of all points in the set.
  if (!opts.Points.empty()) {
    std::erase_if(carried, [&](const std::string& p) {
      return std::find(opts.Points.begin(), opts.Points.end(), p) == opts.Points.end();
    });
  }
  // Only the marks this copy writes may be taken back by it.
  std::set<std::string> written;
  // Marks go first, so a differing point does not appear in the destination unmarked.
  for (const auto& point : carried) {
    if (pointDiffers(destination, point)) continue;
    QV_TRY(markDiffering(destination, point));
    written.insert(point);
  }
  auto copied = imagerepo::Copy(source, destination, opts);
  if (copied) {
    // Again after the copy: a prune of the destination that ran meanwhile
    // may have taken a mark whose point was not there yet.
    for (const auto& point : copied->Points) {
      if (carried.contains(point)) QV_TRY(markDiffering(destination, point));
    }
  }
  // Also runs after a failed copy. With a marked beforehand and b marked here, a copy that stops
  // before b arrives takes back b's mark and leaves a's. If the points cannot be listed, the marks
  // stay.
  if (!written.empty()) {
    auto files = imagerepo::listPointFiles(destination);
    if (files) {
      std::set<std::string> present;
      for (const auto& f : *files) present.insert(f.Point);
      for (const auto& point : written) {
        if (!present.contains(point)) (void)destination.Remove(markName(point));
      }
    }
  }
  return copied;
}

}  // namespace quorvane::repoaccess
