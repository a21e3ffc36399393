#include "internal/console/daily/joblogs.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "internal/base/file.h"
#include "internal/console/due/runs.h"
#include "internal/console/settings/config.h"
#include "internal/console/settings/plans.h"
#include "internal/console/shell/localtime.h"
#include "internal/lang/lang.h"

namespace quorvane::daily {

using due::readLastRun;
using settings::baseDir;
using settings::jobLabel;
using settings::planOfArgs;
using settings::writeFileAtomic;
using shell::localRFC3339;

namespace {
namespace fs = std::filesystem;

// More suffixes than this for one second means something is wrong; the
// log is then not written rather than searched for without end.
constexpr int kMaxSuffix = 10000;

const lang::Error ErrUnknownLog{lang::N("unbekanntes Protokoll")};

std::string logPath(std::string_view id) { return (fs::path(logDir()) / (std::string(id) + ".json")).string(); }
}  // namespace

base::OrderedJson ToJson(const JobLog& l, bool withLines) {
  base::OrderedJson o = base::EncodeFields(l);
  if (!withLines) o.erase("lines");
  return o;
}

base::Status DecodeJson(const base::Json& j, JobLog& l) {
  if (!j.is_object()) return base::Failf("json: a job log is an object");
  return base::DecodeFields(j, l);
}

std::string logDir() { return (fs::path(baseDir()) / "logs").string(); }

bool logIdShape(std::string_view id) {
  static const std::regex kPattern("^[0-9]{8}-[0-9]{6}-[a-z]+(-[0-9]+)?$");
  return id.size() <= 128 && std::regex_match(id.begin(), id.end(), kPattern);
}

void saveJobLog(std::string_view kind, const std::vector<std::string>& args, base::TimePoint started, int exitCode,
                base::TimePoint finished, const std::vector<std::string>& lines, bool cut) {
  JobLog l;
  l.kind = std::string(kind);
  l.started = localRFC3339(started, false);
  l.finished = localRFC3339(finished, false);
  l.exit = exitCode;
  l.lines = lines;
  l.count = static_cast<int64_t>(lines.size());
  l.cut = cut;
  for (size_t i = 0; i + 1 < args.size(); i++) {
    if (args[i] == "-trigger") l.trigger = args[i + 1];
  }
  std::string planId = planOfArgs(args);
  l.job = jobLabel(planId);
  if (kind == "backup") {
    auto r = readLastRun(planId);
    if (r && r->at >= started - std::chrono::seconds(1) && r->check) l.checkFailed = !r->check->ok;
  }
  base::LocalParts p = base::ToLocal(started);
  std::string base = fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}-{}", p.year, p.month, p.day, p.hour, p.minute,
                                 p.second, kind);
  if (!logIdShape(base)) return;  // a kind of other letters names no log
  std::string id = base;
  for (int n = 2; base::PathExists(logPath(id)); n++) {
    if (n > kMaxSuffix) return;
    id = base + "-" + std::to_string(n);
  }
  l.id = id;
  std::string text;
  try {
    text = base::JsonLine(ToJson(l));
  } catch (...) {
    return;  // lines that are no valid UTF-8 cannot be encoded
  }
  if (!writeFileAtomic(logPath(id), text)) return;
  auto names = logNames();
  while (names.size() > kLogsKept) {
    (void)base::RemoveFile(logPath(names.back()));
    names.pop_back();
  }
}

std::vector<std::string> logNames() {
  std::vector<std::string> out;
  auto entries = base::ListFolder(logDir());
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.dir || !e.name.ends_with(".json")) continue;
    std::string id = e.name.substr(0, e.name.size() - 5);
    if (logIdShape(id)) out.push_back(id);
  }
  std::sort(out.begin(), out.end(), std::greater<>());
  return out;
}

base::Result<JobLog> readJobLog(std::string_view id) {
  // The pattern lets no separator or dot through, so no file outside the
  // folder can be named.
  if (!logIdShape(id)) return base::Fail(ErrUnknownLog.Make());
  auto text = base::ReadFile(logPath(id));
  if (!text) return base::Fail(ErrUnknownLog.Make());
  QV_ASSIGN(auto j, base::ParseJson(*text));
  JobLog l;
  QV_TRY(DecodeJson(j, l));
  return l;
}

base::Result<base::OrderedJson> logs(std::string_view id) {
  if (!id.empty()) {
    QV_ASSIGN(auto l, readJobLog(id));
    return ToJson(l);
  }
  base::OrderedJson arr = base::OrderedJson::array();
  for (const auto& name : logNames()) {
    auto l = readJobLog(name);
    if (l) arr.push_back(ToJson(*l, false));
  }
  return arr;
}

}  // namespace quorvane::daily
