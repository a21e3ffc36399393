// The repository's points read back through the plugin: the shared point
// list and the commands points, files, restore and verify.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/archive/target.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/timeutil.h"
#include "internal/console/due/runs.h"
#include "internal/console/settings/plans.h"

namespace quorvane::daily {

// One point as the plugin's list reports it.
struct PointItem {
  std::string id;
  base::TimePoint createdAt{};
  int64_t sourceBytes = 0;
  int64_t storedBytes = 0;
  std::vector<std::string> sources;
  std::string content;  // "files" for a point of single folders
  std::optional<settings::BackupJob> job;
  std::optional<due::FileCount> files;
};
base::Status DecodeJson(const base::Json& j, PointItem& p);

// The plan a point belongs to: its plan record's id, else "image" for a
// disk image, else "" (no plan).
std::string jobID(const PointItem& p);
// The point's display text.
std::string text(const PointItem& p);

struct PointList {
  std::vector<PointItem> points;  // newest first
  size_t unreadable = 0;          // items the list could not read
};
[[nodiscard]] base::Result<PointList> listPointsCounted(std::string_view backupKey, const archive::Target& target);
// The repository's points, newest first.
[[nodiscard]] base::Result<std::vector<PointItem>> listPoints(std::string_view backupKey,
                                                              const archive::Target& target);

// The note of the last check of all points, verify.json.
struct VerifyNote {
  base::TimePoint at{};
  bool ok = false;
  int64_t bad = 0;
  int64_t points = 0;
};
base::OrderedJson ToJson(const VerifyNote& n);
std::optional<VerifyNote> loadVerifyNote();

[[nodiscard]] base::Status points(const std::vector<std::string>& args);
[[nodiscard]] base::Status files(const std::vector<std::string>& args);
[[nodiscard]] base::Status restoreFiles(const std::vector<std::string>& args);
[[nodiscard]] base::Status verify(const std::vector<std::string>& args);

}  // namespace quorvane::daily
