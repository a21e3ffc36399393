// The record each backup run leaves for those who do not talk to the
// repository: the plan's last-run file and the shared run history.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/timeutil.h"

namespace quorvane::due {

// The automatic check after a run.
struct RunCheck {
  bool ok = false;
  int64_t seconds = 0;
  std::string error;
};
inline auto JsonFieldsOf(const RunCheck*) {
  return std::tuple{base::JsonField{"ok", &RunCheck::ok}, base::JsonField{"seconds", &RunCheck::seconds},
                    base::JsonField{"error", &RunCheck::error, base::FieldRule::OmitEmpty}};
}

// File counts of a folder backup.
struct FileCount {
  int64_t files = 0, bytes = 0, online = 0, encrypted = 0, links = 0;
};
inline auto JsonFieldsOf(const FileCount*) {
  return std::tuple{base::JsonField{"files", &FileCount::files}, base::JsonField{"bytes", &FileCount::bytes},
                    base::JsonField{"online", &FileCount::online, base::FieldRule::OmitZero},
                    base::JsonField{"encrypted", &FileCount::encrypted, base::FieldRule::OmitZero},
                    base::JsonField{"links", &FileCount::links, base::FieldRule::OmitZero}};
}

struct LastRun {
  std::string job;  // empty for the whole-computer plan
  base::TimePoint at{};
  bool ok = false;
  std::string point;
  std::string error;
  int64_t seconds = 0;
  int64_t bytes = 0;
  std::optional<base::TimePoint> lastSuccess;  // written as the zero time when unset
  std::string trigger;
  std::optional<RunCheck> check;
  std::vector<std::string> missing;
  std::optional<FileCount> files;

  // The last good backup the record knows: lastSuccess, else `at` when ok.
  std::optional<base::TimePoint> good() const;
};

base::OrderedJson ToJson(const LastRun& r);
base::Status DecodeJson(const base::Json& j, LastRun& r);

// A plan's last-run file: last.json for "" and "image", else last-<id>.json.
std::string lastRunFile(std::string_view planId);
// The plan's record; none when the file is missing or does not decode.
std::optional<LastRun> readLastRun(std::string_view planId);
// Writes the record to its plan's file only (a later change of the record).
[[nodiscard]] base::Status writeLastRun(const LastRun& r);

// Writes the plan's file and appends to the history; reports nothing.
void saveLastRun(const LastRun& r);
// The history, oldest first; empty when missing or undecodable.
std::vector<LastRun> loadHistory();
void appendHistory(const LastRun& r);
inline constexpr size_t kHistoryKept = 200;

}  // namespace quorvane::due
