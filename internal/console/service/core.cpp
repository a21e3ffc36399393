/*
 * Takes each pipe request through one fixed path in handle: route lookup, body check, access
 * level, secret, the extra rules for jobs, then the handler and the event entry. run serves the
 * pipe and keeps the scheduler and the update watch on threads beside it. Requests can arrive on
 * several threads, so the lockouts, the throttle times and the children's language share one
 * mutex, which is not held while a secret is tested or a handler runs.
 */
#include "internal/console/service/core.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "internal/base/process.h"
#include "internal/base/version.h"
#include "internal/console/daily/joblogs.h"
#include "internal/console/engineclient/lock.h"
#include "internal/console/keys/keys.h"
#include "internal/console/plans/plan_handlers.h"
#include "internal/console/plans/plan_store.h"
#include "internal/console/settings/language.h"
#include "internal/console/service/restart.h"
#include "internal/console/service/restore_target.h"
#include "internal/console/tasks/notices.h"
#include "internal/tarvopipe/frame.h"
#include "internal/tarvopipe/problem.h"
#include "internal/tarvopipe/server.h"

namespace quorvane::service {

using tarvopipe::Caller;
using tarvopipe::Level;
using tarvopipe::Problem;
using tarvopipe::Reply;

namespace {

// The digit's value from 0 to 15, or -1 for any other character, which percentDecode uses to tell
// a real escape from a lone percent sign.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "+" to a blank and "%20" to the byte 0x20. An escape that is cut short or has no hex
// digits stays as it is, so "100%" and "%zz" come out unchanged.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() + 0 && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Checks each step before reading the type, since indexing a const JSON object by a missing key is
// undefined and get<std::string> throws on another type.
bool configuredOf(const settings::Config& c) {
  return c.target.is_object() && c.target.contains("type") && c.target["type"].is_string() &&
         !c.target["type"].get<std::string>().empty();
}

// A config.json that is there but cannot be read counts as set up where a
// request would set the computer up again over it.
bool configThereButUnreadable() {
  settings::Config c;
  auto st = settings::loadConfig(c);
  return !st && !st.error().Is(settings::ErrNotSetUp);
}

// A plain error and not a Problem, so handle answers it as an internal problem with this text as
// its detail.
base::Result<ApiValue> notBuilt(const ApiRequest&) { return base::Failf("not in this build yet"); }

// An empty value, which handle turns into {"ok":true}.
ApiValue none() { return std::nullopt; }

// The problem an error of a handler carries; none for any other error.
std::optional<Problem> problemIn(const base::Error& e) {
  if (const Problem* p = tarvopipe::problemOf(e)) return *p;
  return std::nullopt;
}

// False for control characters, blanks and DEL; an empty text passes. The cast matters where char
// is signed: without it bytes from 0x80 up would be negative and count as control characters.
bool plainText(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == ' ' || c == 0x7f;
  });
}

}  // namespace

// Walks the pairs after the "?" and returns the first whose decoded name matches, so a repeated
// parameter gives its first value. For "/api/logs?id=a%20b" the key "id" gives "a b". A name
// without "=" gives "", just as a missing one does.
std::string ApiRequest::Query(std::string_view key) const {
  size_t q = Path.find('?');
  if (q == std::string::npos) return "";
  std::string_view rest = std::string_view(Path).substr(q + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    size_t eq = pair.find('=');
    if (percentDecode(pair.substr(0, eq)) == key)
      return eq == std::string_view::npos ? "" : percentDecode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return "";
}

LevelFunc fixed(Level l) {
  return [l](const settings::Config&, bool, std::string_view) { return l; };
}

// A body that is no JSON object, or whose kind is missing, not a string or unknown, falls through
// to 3, so a new kind asks for the highest level until it is listed here.
Level jobLevel(const settings::Config&, bool, std::string_view body) {
  std::string kind;
  if (auto j = base::ParseJson(body); j && j->is_object()) {
    if (auto it = j->find("kind"); it != j->end() && it->is_string()) kind = it->get<std::string>();
  }
  if (kind == "backup") return 1;
  if (kind == "update" || kind == "verify" || kind == "media") return 2;
  return 3;
}

Level callerLevel(const Caller& c) {
  if (c.System || c.Elevated) return 3;
  return c.Admin ? 2 : 1;
}

// The clock is kept by pointer and must outlive the core.
ServiceCore::ServiceCore(std::string pipe, base::Clock& clock, CoreParts parts)
    : secretTest(secretOpensKey), restart(startRestartHelper), pipe_(std::move(pipe)), clock_(&clock),
      parts_(std::move(parts)) {}

std::string ServiceCore::childLanguage() const {
  std::lock_guard lock(mu_);
  return language_;
}

// Builds a new table on each call, and handle calls it for every request, so moreRoutes runs that
// often and possibly on several threads at once. Some handlers capture this, so a table must not
// be used after its core is gone.
RouteTable ServiceCore::routes() {
  RouteTable t;
  auto add = [&t](std::string key, LevelFunc level, ApiHandler h) { t[std::move(key)] = Route{std::move(h), std::move(level)}; };
  add("GET /api/state", fixed(1), [](const ApiRequest&) -> base::Result<ApiValue> {
    settings::Config c;
    bool configured = settings::loadConfig(c) && configuredOf(c);
    base::OrderedJson o = base::OrderedJson::object();
    o["version"] = std::string(base::kVersion);
    o["configured"] = configured;
    return ApiValue(std::move(o));
  });
  add("POST /api/ping", fixed(1), [](const ApiRequest&) -> base::Result<ApiValue> { return none(); });
  add("POST /api/language", fixed(1), [this](const ApiRequest& r) -> base::Result<ApiValue> {
    auto code = settings::storeLanguage(r.Body);
    // A code that storeLanguage refuses ends here, so language_ keeps its last good value.
    if (!code) return base::Fail(tarvopipe::problem("invalid_params"));
    {
      std::lock_guard lock(mu_);
      language_ = *code;
    }
    base::OrderedJson o = base::OrderedJson::object();
    o["language"] = *code;
    return ApiValue(std::move(o));
  });
  add("GET /api/points", fixed(1), notBuilt);
  add("GET /api/job", fixed(1), notBuilt);
  add("GET /api/logs", fixed(1), [](const ApiRequest& r) -> base::Result<ApiValue> {
    QV_ASSIGN(base::OrderedJson o, daily::logs(r.Query("id")));
    return ApiValue(std::move(o));
  });
  add("GET /api/files", fixed(2), notBuilt);
  add("POST /api/job", jobLevel, notBuilt);
  add("POST /api/update-check", fixed(1), notBuilt);
  add("POST /api/setup",
      [](const settings::Config&, bool configured, std::string_view) -> Level {
        // Setting up a new computer takes level 2, replacing an existing set-up level 3. A config
        // that exists but cannot be read gives configured as false, so it has to be asked about
        // separately.
        return configured || configThereButUnreadable() ? 3 : 2;
      },
      notBuilt);
  add("POST /api/unlock", fixed(2), notBuilt);
  add("POST /api/schedule", fixed(2), [](const ApiRequest& r) -> base::Result<ApiValue> {
    QV_TRY(plans::scheduleRequest(r.Body));
    return none();
  });
  add("POST /api/settings", fixed(3), notBuilt);
  add("POST /api/explain", fixed(3), notBuilt);
  add("POST /api/password", fixed(3), notBuilt);
  add("GET /api/sticks", fixed(2), notBuilt);
  add("GET /api/disks", fixed(2), notBuilt);
  add("POST /api/code", fixed(3), notBuilt);
  add("POST /api/test", fixed(2), notBuilt);
  add("POST /api/disconnect", fixed(3), notBuilt);
  // The levels of the options and target changes come with their
  // handlers; until then they ask for the most.
  add("POST /api/options", fixed(3), notBuilt);
  add("POST /api/check-target", fixed(2), notBuilt);
  add("POST /api/nas-search", fixed(2), notBuilt);
  add("POST /api/nas-shares", fixed(2), notBuilt);
  add("POST /api/change-target", fixed(3), notBuilt);
  add("POST /api/advanced", fixed(3), notBuilt);
  add("POST /api/job-save", plans::jobSaveLevel, [](const ApiRequest& r) -> base::Result<ApiValue> {
    QV_ASSIGN(base::OrderedJson o, plans::saveJobRequest(r.Body));
    return ApiValue(std::move(o));
  });
  add("POST /api/job-remove", fixed(3), [this](const ApiRequest& r) -> base::Result<ApiValue> {
    // jobRunning is optional; without it no job counts as running.
    bool running = parts_.jobRunning && parts_.jobRunning();
    QV_TRY(plans::removeJobRequest(r.Body, running));
    return none();
  });
  add("GET /api/folder-hints", fixed(2), notBuilt);
  add("POST /api/measure", fixed(2), [](const ApiRequest& r) -> base::Result<ApiValue> {
    QV_ASSIGN(std::string text, plans::measureRequest(r.Body));
    // The text is already JSON, so it is passed on as it is and not parsed again.
    return ApiValue(tarvopipe::RawJson{std::move(text)});
  });
  // Runs last, so it can replace a handler or a level set above as well as add routes.
  if (parts_.moreRoutes) parts_.moreRoutes(t);
  return t;
}

// Lets one backup start per SID and kBackupThrottle. An accepted start is noted here, before the
// handler runs, so it counts even if the handler then fails; a refused one leaves the old time and
// does not lengthen the wait.
std::optional<Problem> ServiceCore::throttle(const Caller& caller) {
  auto now = clock_->Now();
  std::lock_guard lock(mu_);
  auto it = lastNow_.find(caller.SID);
  base::Clock::time_point last = it == lastNow_.end() ? base::Clock::time_point{} : it->second;
  auto passed = now - last;
  // The test for an entry matters: a first start has no earlier time, and a clock reading less
  // than 600 s past its zero point would otherwise refuse it.
  if (it != lastNow_.end() && passed < kBackupThrottle) {
    auto left = std::chrono::duration_cast<std::chrono::seconds>(kBackupThrottle - passed);
    return Problem{"too_fast", {{"seconds", std::to_string(left.count())}}};
  }
  lastNow_[caller.SID] = now;
  return std::nullopt;
}

// Tests a secret in three steps: charge a failure under the lock, run the test without the lock,
// then settle. A right secret clears the record, a wrong one leaves the charge, and a test that
// could not run restores the earlier record. The lock is released in between because the test may
// read a slow target and would hold up other callers.
std::optional<Problem> ServiceCore::checkSecret(const Caller& caller, std::string_view secret) {
  auto now = clock_->Now();
  Failure before, charged;
  {
    // The next wrong secret is charged before this one is tested, so
    // callers on several connections test one secret per lockout window.
    std::lock_guard lock(mu_);
    Failure& f = failures_[caller.SID];
    // The window ends exactly at until: a request at that moment is tested.
    if (f.until > now) {
      auto left = std::chrono::duration_cast<std::chrono::seconds>(f.until - now);
      // One is added because the cast drops fractions: with 0.5 s left the caller is told 1 and
      // not 0.
      return Problem{"too_fast", {{"seconds", std::to_string(left.count() + 1)}}};
    }
    before = f;
    f.count++;
    // The wait doubles with each wrong secret: 2, 4, 8 s and so on up to 256 s at the eighth. The
    // cap also keeps the shift within the range of int64_t however high the count goes.
    f.until = now + std::chrono::seconds(int64_t{1} << std::min(f.count, 8));
    // A copy of the charge, by which the end of the test recognises whether the record is still
    // the one it wrote.
    charged = f;
  }
  base::Status st = secretTest(secret);
  std::lock_guard lock(mu_);
  if (st) {
    // A right secret forgets all earlier failures, so the next wrong one starts again at 2 s.
    failures_.erase(caller.SID);
    return std::nullopt;
  }
  if (st.error().Is(ErrSecretWrong) || st.error().Is(ErrOtherRepository)) return Problem{"secret_wrong", {}};
  // No real mismatch (no set-up, an unreachable target): the charge is taken
  // back unless another test changed the record meanwhile.
  if (auto it = failures_.find(caller.SID);
      it != failures_.end() && it->second.count == charged.count && it->second.until == charged.until) {
    if (before.count == 0)
      failures_.erase(it);
    else
      it->second = before;
  }
  if (st.error().Is(settings::ErrNotSetUp)) return Problem{"not_setup", {}};
  if (st.error().Is(engineclient::ErrUnreachable)) return Problem{"target_unreachable", {{"detail", st.error().Message()}}};
  return Problem{std::string(tarvopipe::kInternal), {{"detail", st.error().Message()}}};
}

// The order of the steps matters. The level is settled before the throttle and the handler, so a
// refused caller uses up no backup start and changes nothing through a handler. Each refusal
// returns at once with its own problem.
Reply ServiceCore::handle(const Caller& caller, const tarvopipe::Request& r) {
  std::string_view path = r.Path;
  std::string key = r.Method + " " + std::string(path.substr(0, path.find('?')));
  RouteTable table = routes();
  auto route = table.find(key);
  if (route == table.end()) return Reply::Fail(Problem{"unknown_method", {}});
  // Placed after the lookup, so a request for an unknown route does not count as activity, while
  // one refused further down does.
  if (parts_.touch) parts_.touch();

  // The body is checked once here; what passes goes unchanged to the level
  // function, the restore rule and the handler.
  if (auto st = tarvopipe::CheckBody(r.Body); !st) return Reply::Fail(st.error());
  const std::string& body = r.Body.Text;

  settings::Config cfg;
  bool configured = settings::loadConfig(cfg) && configuredOf(cfg);
  Level needed = route->second.level(cfg, configured, body);
  Level have = callerLevel(caller);
  bool bySecret = false;
  if (have < needed) {
    // The secret can only stand in for level 3. A route of level 2 is simply forbidden to a caller
    // of level 1, whatever secret came along.
    if (needed < 3) return Reply::Fail(Problem{std::string(tarvopipe::kForbidden), {}});
    if (r.Secret.empty()) return Reply::Fail(Problem{"secret_needed", {}});
    if (auto p = checkSecret(caller, r.Secret)) return Reply::Fail(*p);
    bySecret = true;
  }
  // These rules sit here and not in the route, so they still hold when moreRoutes replaces the job
  // handler or its level.
  if (key == "POST /api/job") {
    // Only callers of level 1 who start a backup are throttled; administrators and other kinds of
    // job are not.
    if (have == 1 && jobLevel(cfg, configured, body) == 1) {
      if (auto p = throttle(caller)) return Reply::Fail(*p);
    }
    if (auto p = checkRestoreRequest(body, bySecret)) return Reply::Fail(*p);
  }
  if (!plainText(r.Method) || !plainText(r.Path)) return Reply::Fail(Problem{std::string(tarvopipe::kBadRequest), {}});

  ApiRequest req{r.Method, r.Path, body};
  auto v = route->second.h(req);
  if (!v) {
    // A handler's Problem goes to the caller as it is; any other error becomes an internal problem
    // with its message as the detail.
    if (auto p = problemIn(v.error())) return Reply::Fail(*p);
    return Reply::Fail(Problem{std::string(tarvopipe::kInternal), {{"detail", v.error().Message()}}});
  }
  // Reached only after the handler succeeded, so refused and failed requests leave no entry.
  logChange(caller, key);
  // Two layers are opened here: v is the result of the call, and *v the optional answer inside it,
  // which may be empty.
  if (!v->has_value()) return Reply::Of(base::OrderedJson{{"ok", true}});
  if (auto* j = std::get_if<base::OrderedJson>(&**v)) return Reply::Of(std::move(*j));
  return Reply::Raw(std::get<tarvopipe::RawJson>(std::move(**v)));
}

// Tries the secret as the password first and then as the code. Errors from the session or the key
// file return before any comparison, so checkSecret does not take an unreachable target for a
// wrong secret.
base::Status secretOpensKey(std::string_view secret) {
  keys::SessionData s;
  QV_TRY(keys::session(s));
  QV_ASSIGN(keys::KeyFileAt kf, keys::readKeyFile(s.target));
  auto key = kf.file.Open(secret);
  if (!key) key = kf.file.OpenWithCode(secret);
  if (!key) return base::Fail(ErrSecretWrong);
  // A secret can open the key file at the target and still belong to another repository, so the
  // opened key is compared with the one held here.
  if (key->BackupKey() != s.backupKey) return base::Fail(ErrOtherRepository);
  return base::Ok();
}

// Falls back to the SID when the caller has no name. The route key carries no query, so parameters
// stay out of the log as well.
void logChange(const Caller& caller, std::string_view routeKey) {
  if (routeKey.starts_with("GET ") || routeKey == "POST /api/ping") return;
  std::string who = caller.Name.empty() ? caller.SID : caller.Name;
  tasks::eventEntry(101, tasks::EventType::Information, who + ": " + std::string(routeKey));
}

// Polls every 2 s until the program file is replaced and the restart can be claimed. If the
// restart is set off but the service still runs 180 s later, that is logged, the claim is released
// and the watch pauses 600 s, so the next attempt comes 782 s after the first at the earliest. A
// restart that cannot be set off skips the 180 s.
void ServiceCore::watchUpdate(std::stop_token stop) {
  using namespace std::chrono_literals;
  for (;;) {
    // Sleep gives false once the token fires, which is how the loop ends.
    if (!clock_->Sleep(2s, stop)) return;
    if (!parts_.replaced || !parts_.replaced()) continue;
    // Without a claim the loop just polls again, so an update waits for a running job to end.
    if (!parts_.claimRestart || !parts_.claimRestart()) continue;
    base::Status st = restart ? restart() : startRestartHelper();
    if (st) {
      // The restart stops this service; the watch only waits for that.
      if (!clock_->Sleep(180s, stop)) return;
      st = base::Failf("the service was not stopped");
    }
    logRestart(st);
    // Jobs count a claimed restart as running, so the claim must be given back before the long
    // pause.
    if (parts_.releaseRestart) parts_.releaseRestart();
    if (!clock_->Sleep(600s, stop)) return;
  }
}

// The locals are declared in the order their lifetimes need: the mutex first, so it is released
// last, after the scheduler and the watch have been joined.
base::Status ServiceCore::run(std::stop_token stop, std::function<void()> listening) {
  std::unique_ptr<engineclient::NamedMutex> held;
  // The mutex lets only one service of the program run; in test mode it is skipped.
  if (!base::TestMode()) {
    QV_ASSIGN(held, engineclient::waitNamedMutex(kServiceMutex, std::chrono::seconds(2)));
    if (!held) return base::Failf("service: another service of this program runs");
  }
  // A stop source of its own, because the tasks must also end when serving fails while the
  // caller's token has not fired. The callback passes the caller's stop on to it.
  std::stop_source tasks;
  std::stop_callback link(stop, [&tasks] { tasks.request_stop(); });
  std::jthread sched, watch;
  if (parts_.scheduler) sched = std::jthread([this, t = tasks.get_token()] { parts_.scheduler(t); });
  watch = std::jthread([this, t = tasks.get_token()] { watchUpdate(t); });

  tarvopipe::Server srv;
  srv.Name = pipe_;
  srv.Handle = [this](const Caller& c, const tarvopipe::Request& r) { return handle(c, r); };
  // Serve blocks this thread, so a second one waits for the pipe to listen and then reports it.
  std::jthread announce([&srv, &listening] {
    if (srv.AwaitListening() && listening) listening();
  });
  base::Status st = srv.Serve(stop);
  // The thread uses srv and listening by reference, so it is joined before either goes away.
  announce.join();
  // The scheduler and the watch wait on the token only, so they end now.
  tasks.request_stop();
  return st;
}

}  // namespace quorvane::service
