// The plan requests of the web UI: save a plan, remove a plan, measure a
// folder choice. Each takes the request body as it came and gives the
// answer's value; the pipe routes and the local UI server call them.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace quorvane::plans {

// Reads a request body as one JSON value into a record: unknown keys are
// ignored, text after the first value is not read; any failure, an empty
// body included, is "unlesbare Anfrage".
[[nodiscard]] base::Result<base::Json> decodeBody(std::string_view body);

// POST /api/job-save: {"id": the stored plan's id}.
[[nodiscard]] base::Result<base::OrderedJson> saveJobRequest(std::string_view body);
// POST /api/job-remove; refused while a child job runs.
[[nodiscard]] base::Status removeJobRequest(std::string_view body, bool jobRunning);
// POST /api/schedule: {"schedule": a schedule or null (off)}.
[[nodiscard]] base::Status scheduleRequest(std::string_view body);
// POST /api/measure: the plugin's measure result as it came.
[[nodiscard]] base::Result<std::string> measureRequest(std::string_view body);

}  // namespace quorvane::plans
