// Job logs: one JSON file per child job of the service in the data
// folder's `logs`, the newest 200 kept, read back by the desktop app.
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

namespace quorvane::daily {

struct JobLog {
  std::string id;
  std::string kind;
  std::string trigger;
  std::string job;
  std::string started;
  std::string finished;
  int64_t exit = 0;
  bool checkFailed = false;
  int64_t count = 0;
  bool cut = false;
  std::vector<std::string> lines;
};
inline auto JsonFieldsOf(const JobLog*) {
  using base::FieldRule;
  using base::JsonField;
  using L = JobLog;
  return std::tuple{JsonField{"id", &L::id},
                    JsonField{"kind", &L::kind},
                    JsonField{"trigger", &L::trigger, FieldRule::OmitEmpty},
                    JsonField{"job", &L::job, FieldRule::OmitEmpty},
                    JsonField{"started", &L::started},
                    JsonField{"finished", &L::finished},
                    JsonField{"exit", &L::exit},
                    JsonField{"checkFailed", &L::checkFailed, FieldRule::OmitEmpty},
                    JsonField{"count", &L::count},
                    JsonField{"cut", &L::cut, FieldRule::OmitEmpty},
                    JsonField{"lines", &L::lines, FieldRule::OmitEmpty}};
}
// The log as written; without the lines for the list of logs.
base::OrderedJson ToJson(const JobLog& l, bool withLines = true);
base::Status DecodeJson(const base::Json& j, JobLog& l);

inline constexpr size_t kLogsKept = 200;

std::string logDir();
// Whether a text is a log id: "YYYYMMDD-hhmmss-<kind>" with an optional
// "-<n>"; only such ids ever name a file.
bool logIdShape(std::string_view id);

// Writes one job's log and trims the folder; reports nothing.
void saveJobLog(std::string_view kind, const std::vector<std::string>& args, base::TimePoint started, int exitCode,
                base::TimePoint finished, const std::vector<std::string>& lines, bool cut);
// Every log id, newest first.
std::vector<std::string> logNames();
[[nodiscard]] base::Result<JobLog> readJobLog(std::string_view id);

// The answer of GET /api/logs: one log whole when `id` is not empty, else
// every readable log without its lines.
[[nodiscard]] base::Result<base::OrderedJson> logs(std::string_view id);

}  // namespace quorvane::daily
