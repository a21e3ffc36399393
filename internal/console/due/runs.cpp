/*
 * Keeps the results of backup runs as JSON files in the public folder: one file per plan with its
 * latest run, and one history shared by all plans. saveLastRun feeds both from the same LastRun.
 * Readers treat a missing or unreadable file as no record, so callers get no error to handle.
 */
#include "internal/console/due/runs.h"

#include "internal/base/file.h"
#include "internal/console/settings/config.h"
#include "internal/console/shell/localtime.h"

namespace quorvane::due {

using settings::publicPath;
using settings::writeFileAtomic;
using shell::localRFC3339;

namespace {
// An empty text leaves out untouched; DecodeJson then falls back to the default TimePoint for
// "at". A text that does not parse is an error naming the key.
base::Status getTime(const base::Json& j, std::string_view key, std::optional<base::TimePoint>& out) {
  std::string text;
  QV_TRY(base::ObjectReader(j).Get(key, text).Done());
  if (text.empty()) return base::Ok();
  auto t = base::ParseTimeOrZero(text);
  if (!t) return base::Fail(t.error().Wrap("json: " + std::string(key)));
  out = *t;
  return base::Ok();
}

std::optional<std::string> readWhole(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return std::nullopt;
  return std::string(data->begin(), data->end());
}
}  // namespace

// A failed run without lastSuccess gives nothing; a successful one without it gives its own time.
std::optional<base::TimePoint> LastRun::good() const {
  if (lastSuccess) return lastSuccess;
  if (ok) return at;
  return std::nullopt;
}

base::OrderedJson ToJson(const LastRun& r) {
  base::OrderedJson o;
  if (!r.job.empty()) o["job"] = r.job;
  o["at"] = localRFC3339(r.at);
  o["ok"] = r.ok;
  if (!r.point.empty()) o["point"] = r.point;
  if (!r.error.empty()) o["error"] = r.error;
  o["seconds"] = r.seconds;
  o["bytes"] = r.bytes;
  // Written even when there was no success, then as the zero time, unlike the optional fields,
  // which are left out when empty.
  o["lastSuccess"] = r.lastSuccess ? localRFC3339(*r.lastSuccess) : base::FormatTimeOrZero(std::nullopt);
  if (!r.trigger.empty()) o["trigger"] = r.trigger;
  if (r.check) o["check"] = base::EncodeFields(*r.check);
  if (!r.missing.empty()) o["missing"] = r.missing;
  if (r.files) o["files"] = base::EncodeFields(*r.files);
  return o;
}

// May leave r partly filled on an error; readLastRun drops it in that case.
base::Status DecodeJson(const base::Json& j, LastRun& r) {
  std::optional<base::TimePoint> at;
  QV_TRY(getTime(j, "at", at));
  r.at = at.value_or(base::TimePoint{});
  QV_TRY(getTime(j, "lastSuccess", r.lastSuccess));
  return base::ObjectReader(j)
      .Get("job", r.job)
      .Get("ok", r.ok)
      .Get("point", r.point)
      .Get("error", r.error)
      .Get("seconds", r.seconds)
      .Get("bytes", r.bytes)
      .Get("trigger", r.trigger)
      .Get("check", r.check)
      .Get("missing", r.missing)
      .Get("files", r.files)
      .Done();
}

// An empty id and "image" share last.json; "f0000000001" gets last-f0000000001.json.
std::string lastRunFile(std::string_view planId) {
  if (planId.empty() || planId == "image") return publicPath("last.json");
  return publicPath("last-" + std::string(planId) + ".json");
}

std::optional<LastRun> readLastRun(std::string_view planId) {
  auto text = readWhole(lastRunFile(planId));
  if (!text) return std::nullopt;
  auto j = base::ParseJson(*text);
  if (!j || !j->is_object()) return std::nullopt;
  LastRun r;
  if (!base::DecodeValue(*j, r)) return std::nullopt;
  return r;
}

// The record's job is used as the plan id here, unlike DueRun::job, which holds the run id.
base::Status writeLastRun(const LastRun& r) { return writeFileAtomic(lastRunFile(r.job), base::JsonLine(ToJson(r))); }

void saveLastRun(const LastRun& r) {
  (void)writeLastRun(r);  // the run goes on without its record
  // Runs even if the write above failed; the two files do not depend on each other.
  appendHistory(r);
}

std::vector<LastRun> loadHistory() {
  auto text = readWhole(publicPath("history.json"));
  if (!text) return {};
  auto j = base::ParseJson(*text);
  std::vector<LastRun> out;
  if (!j || !j->is_array() || !base::DecodeValue(*j, out)) return {};
  return out;
}

void appendHistory(const LastRun& r) {
  auto list = loadHistory();
  list.push_back(r);
  // Drops the oldest entries from the front: two over the limit makes from 2. The comparison comes
  // first because an unsigned subtraction would wrap on a short list.
  size_t from = list.size() > kHistoryKept ? list.size() - kHistoryKept : 0;
  base::OrderedJson arr = base::OrderedJson::array();
  for (size_t i = from; i < list.size(); i++) arr.push_back(ToJson(list[i]));
  (void)writeFileAtomic(publicPath("history.json"), base::JsonLine(arr));
}

}  // namespace quorvane::due
