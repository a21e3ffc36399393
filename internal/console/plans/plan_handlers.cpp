/*
 * Turns the request bodies of the web UI into plan operations. A body passes decodeBody, which
 * settles that it is a JSON object, and is then decoded into a record; a failure in either step
 * gives the same "unlesbare Anfrage". Saving and removing go on to the plan store, the schedule is
 * translated into arguments of the console command, and measuring is handed to the plugin. Console
 * output on the way is caught so that it does not reach the process's standard output.
 */
#include "internal/console/plans/plan_handlers.h"

#include <iostream>
#include <mutex>
#include <sstream>

#include "internal/base/strings.h"
#include "internal/console/due/schedule_args.h"
#include "internal/console/engineclient/repo_ops.h"
#include "internal/console/keys/keys.h"
#include "internal/console/plans/placement.h"
#include "internal/console/plans/plan_commands.h"
#include "internal/console/plans/plan_store.h"
#include "internal/console/settings/config.h"
#include "internal/console/settings/plans.h"
#include "internal/lang/lang.h"
#include "internal/tarvopipe/problem.h"

namespace quorvane::plans {

using due::scheduleArgs;
using engineclient::PluginAnswer;
using engineclient::runOp;
using keys::targetOfConfig;
using settings::BackupJob;
using settings::Config;
using settings::DecodeJson;
using settings::loadConfig;
using settings::newJobID;
using tarvopipe::problem;

namespace {
// Bodies are limited where they are read; this bounds a body handed in
// from anywhere else.
constexpr size_t kMaxBody = 1 << 20;

base::Error unreadable() { return base::Error::New(lang::T("unlesbare Anfrage")); }

// Standard output of the process set aside while a handler prints what a
// person at the console would see.
// The stream is the process's, so one handler at a time sets it aside.
class Quiet {
 public:
  // The order of the members matters: lock_ is taken before old_ swaps the buffer. The
  // destructor's body puts the old buffer back while the lock is still held, and before sink_,
  // which std::cout points into, is destroyed.
  Quiet() : lock_(mu()), old_(std::cout.rdbuf(sink_.rdbuf())) {}
  ~Quiet() { std::cout.rdbuf(old_); }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  std::lock_guard<std::mutex> lock_;
  std::ostringstream sink_;
  std::streambuf* old_;
};

struct RemoveBody {
  std::string id;
  // Stays false when the body does not say, so points are deleted only on request.
  bool points = false;
};
base::Status DecodeJson(const base::Json& j, RemoveBody& b) {
  return base::ObjectReader(j).Get("id", b.id).Get("points", b.points).Done();
}

struct MeasureBody {
  std::vector<std::string> folders;
  bool outlook = false;
  std::vector<std::string> exclude;
};
base::Status DecodeJson(const base::Json& j, MeasureBody& b) {
  return base::ObjectReader(j).Get("folders", b.folders).Get("outlook", b.outlook).Get("exclude", b.exclude).Done();
}

// Replaces the decoder's own error by the general one, so {"kind": 5} reads to the caller just
// like a body that is no JSON.
template <class T>
base::Result<T> decodeAs(std::string_view body) {
  QV_ASSIGN(auto j, decodeBody(body));
  T out;
  if (!base::DecodeValue(j, out, "body")) return base::Fail(unreadable());
  return out;
}
}  // namespace

base::Result<base::Json> decodeBody(std::string_view body) {
  if (body.size() > kMaxBody) return base::Fail(unreadable());
  try {
    // The stream reads one value and leaves what follows it.
    std::istringstream in{std::string(body)};
    base::Json j;
    in >> j;
    // Arrays, strings and numbers are valid JSON but no request, so "[]" is refused like "{".
    if (!j.is_object()) return base::Fail(unreadable());
    return j;
  } catch (const std::exception&) {
    // The parser reports broken or empty input by throwing; the exception ends here and becomes an
    // ordinary error.
    return base::Fail(unreadable());
  }
}

base::Result<base::OrderedJson> saveJobRequest(std::string_view body) {
  QV_ASSIGN(BackupJob j, decodeAs<BackupJob>(body));
  Config c;
  QV_TRY(loadConfig(c));
  // Without a target type the computer is not set up, and there is nothing to check the plan
  // against. The tests on the JSON come first because get<std::string>() throws on another type.
  if (!c.target.is_object() || !c.target.contains("type") || !c.target["type"].is_string() ||
      c.target["type"].get<std::string>().empty())
    return base::Fail(problem("bad_request"));
  // A body without id means a new plan, except for the whole-computer plan, whose id is fixed.
  if (j.id.empty()) j.id = j.kind == "image" ? "image" : newJobID();
  if (j.kind == "image") {
    // Disks can hold the target itself, so the sources are checked against it, joined as one list:
    // "C:" and "disk0" become "C:,disk0".
    QV_ASSIGN(auto t, targetOfConfig(c));
    if (auto p = targetChecks(base::Join(j.sources, ","), t)) return base::Fail(*p);
  }
  // Copied before j is moved into saveJob, as the answer needs it afterwards.
  std::string id = j.id;
  QV_TRY(saveJob(c, std::move(j)));
  return base::OrderedJson{{"id", id}};
}

base::Status removeJobRequest(std::string_view body, bool jobRunning) {
  QV_ASSIGN(RemoveBody b, decodeAs<RemoveBody>(body));
  // Comes after decoding, so an unreadable body is reported as such even while a job runs.
  if (jobRunning) return base::Failf(lang::T("es läuft schon ein Auftrag"));
  Quiet quiet;
  return removeJob(b.id, b.points);
}

base::Status scheduleRequest(std::string_view body) {
  QV_ASSIGN(auto j, decodeBody(body));
  // The default covers both a missing key and null. A schedule replaces it with the arguments a
  // person would type, so the command's own range checks apply here too.
  std::vector<std::string> args = {"off"};
  if (auto it = j.find("schedule"); it != j.end() && !it->is_null()) {
    trigger::Schedule s;
    if (!base::DecodeValue(*it, s, "schedule")) return base::Fail(unreadable());
    args = scheduleArgs(s);
  }
  std::ostringstream out, err;
  return scheduleCmd(args, out, err);
}

base::Result<std::string> measureRequest(std::string_view body) {
  QV_ASSIGN(MeasureBody b, decodeAs<MeasureBody>(body));
  PluginAnswer a = runOp("measure",
                         base::OrderedJson{{"folders", b.folders}, {"outlook", b.outlook}, {"exclude", b.exclude}}, false);
  if (a.err) return base::Fail(*a.err);
  return a.data;
}

}  // namespace quorvane::plans
