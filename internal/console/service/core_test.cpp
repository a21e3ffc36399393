/*
 * Checks the pipe's request handling through ServiceCore::handle: routes and levels, the lockout
 * after wrong secrets, the backup throttle, answers and event entries. Three fixed callers stand
 * for the access levels 1, 2 and 3. secretTest is replaced where a secret matters, so no key file
 * is needed, and a fake clock makes the lockout and throttle times exact. Many routes still answer
 * "not in this build yet"; the tests read that detail as proof that a request passed every check
 * and reached its handler.
 */
#include "internal/console/service/core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <set>
#include <thread>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/console/tasks/notices.h"
#include "internal/tarvopipe/problem.h"
#include "internal/console/settings/test_env.h"
#include "tests/support/env_guard.h"

namespace quorvane::service {
namespace {

using tarvopipe::Caller;
using tarvopipe::Reply;
using tarvopipe::Request;
using namespace std::chrono_literals;

// By callerLevel these three have levels 1, 2 and 3. Their SIDs differ because lockouts and backup
// times are kept per SID.
const Caller kUser{"S-1-22-1-4242", "host\\anna", false, false, false};
const Caller kAdmin{"S-1-22-1-4243", "host\\ben", true, false, false};
const Caller kElevated{"S-1-22-1-0", "host\\root", true, true, true};

using Home = settings::testing::TempHome;

// Gives "" for a reply without a problem, so one comparison covers success as well.
std::string code(const Reply& r) { return r.Problem ? r.Problem->Code : ""; }
std::string param(const Reply& r, const std::string& k) {
  if (!r.Problem) return "";
  auto it = r.Problem->Params.find(k);
  return it == r.Problem->Params.end() ? "" : it->second;
}

// Without a body or secret the request carries empty ones, which is the state kLevels describes.
Request req(std::string method, std::string path, std::string body = "", std::string secret = "") {
  return Request{1, std::move(method), std::move(path), tarvopipe::RawJson{std::move(body)}, std::move(secret)};
}

std::string eventLogText(const Home& h) {
  auto t = base::ReadFile(h.dir + "/events/eventlog.jsonl");
  return t ? *t : "";
}

// The route table as the service's documentation gives it, typed apart
// from the code: the level each route asks of a computer not set up and an
// empty body.
struct RouteLevel {
  const char* key;
  int level;
};
// Two levels here depend on that empty state: a job without a kind asks for 3 where a backup would
// need 1, and the set-up asks for 2 only while no configuration exists.
constexpr RouteLevel kLevels[] = {
    {"GET /api/state", 1},         {"POST /api/ping", 1},           {"POST /api/language", 1},
    {"GET /api/points", 1},        {"GET /api/job", 1},             {"GET /api/logs", 1},
    {"GET /api/files", 2},         {"POST /api/job", 3},            {"POST /api/update-check", 1},
    {"POST /api/setup", 2},        {"POST /api/unlock", 2},         {"POST /api/schedule", 2},
    {"POST /api/settings", 3},     {"POST /api/explain", 3},        {"POST /api/password", 3},
    {"GET /api/sticks", 2},        {"GET /api/disks", 2},           {"POST /api/code", 3},
    {"POST /api/test", 2},         {"POST /api/disconnect", 3},     {"POST /api/options", 3},
    {"POST /api/check-target", 2}, {"POST /api/nas-search", 2},     {"POST /api/nas-shares", 2},
    {"POST /api/change-target", 3}, {"POST /api/advanced", 3},      {"POST /api/job-save", 3},
    {"POST /api/job-remove", 3},   {"GET /api/folder-hints", 2},    {"POST /api/measure", 2},
};

// Comparing whole sets fails both for a route missing from the core and for one added without an
// entry in kLevels.
TEST(Handle, TheTableHoldsTheRoutesOfTheApi) {
  Home h;
  ServiceCore core("unused");
  std::set<std::string> want, got;
  for (const auto& l : kLevels) want.insert(l.key);
  for (const auto& [k, r] : core.routes()) got.insert(k);
  EXPECT_EQ(got, want);
}

// Sends each route once per caller. With enough level only the refusals are ruled out, because the
// handlers answer an empty body in their own ways. Without it, a level below 3 must be forbidden
// and level 3 must ask for the secret.
TEST(Handle, EachCallerMeetsEachRouteAtItsLevel) {
  Home h;
  ServiceCore core("unused");
  // No request below carries a secret, so this is not expected to run; it keeps the real key test
  // out.
  core.secretTest = [](std::string_view) -> base::Status { return base::Fail(ErrSecretWrong); };
  const Caller* callers[] = {&kUser, &kAdmin, &kElevated};
  for (const auto& l : kLevels) {
    std::string_view key = l.key;
    std::string method(key.substr(0, key.find(' ')));
    std::string path(key.substr(key.find(' ') + 1));
    for (int have = 1; have <= 3; have++) {
      SCOPED_TRACE(std::string(key) + " by a caller of level " + std::to_string(have));
      Reply r = core.handle(*callers[have - 1], req(method, path));
      if (have >= l.level) {
        EXPECT_NE(code(r), "forbidden");
        EXPECT_NE(code(r), "secret_needed");
      } else if (l.level < 3) {
        EXPECT_EQ(code(r), "forbidden");
      } else {
        EXPECT_EQ(code(r), "secret_needed");
      }
    }
  }
}

TEST(Handle, RoutesOfLaterHandlersSaySoBehindTheirLevels) {
  Home h;
  ServiceCore core("unused");
  // The caller has level 3, so the answer comes from the handler and not from a level check.
  for (const char* key : {"GET /api/points", "GET /api/job", "POST /api/update-check", "GET /api/folder-hints"}) {
    std::string_view k = key;
    Reply r = core.handle(kElevated, req(std::string(k.substr(0, k.find(' '))), std::string(k.substr(k.find(' ') + 1))));
    EXPECT_EQ(code(r), "internal") << key;
    EXPECT_EQ(param(r, "detail"), "not in this build yet") << key;
  }
}

TEST(Handle, FindsRoutesByExactMethodAndPathWithoutQuery) {
  Home h;
  ServiceCore core("unused");
  // The query is cut off before the lookup, so "?x=1" does not hide the route.
  Reply state = core.handle(kUser, req("GET", "/api/state?x=1"));
  ASSERT_FALSE(state.Problem);
  auto* j = std::get_if<base::OrderedJson>(&*state.Value);
  ASSERT_NE(j, nullptr);
  // The new home has no configuration, so the state says so instead of failing.
  EXPECT_EQ((*j)["configured"], false);
  EXPECT_TRUE((*j)["version"].is_string());
  // Nothing is normalised: lower-case "get" and a trailing slash are unknown routes.
  EXPECT_EQ(code(core.handle(kUser, req("get", "/api/state"))), "unknown_method");
  EXPECT_EQ(code(core.handle(kUser, req("GET", "/api/nothing"))), "unknown_method");
  EXPECT_EQ(code(core.handle(kUser, req("GET", "/api/state/"))), "unknown_method");
}

TEST(Handle, ABodyNamingAKeyTwiceIsABadRequest) {
  Home h;
  ServiceCore core("unused");
  // Both values are languages, so a parser that silently kept one of them would not be caught by
  // the handler; the refusal has to come from the body check.
  Reply r = core.handle(kUser, req("POST", "/api/language", R"({"language":"en","language":"fr"})"));
  EXPECT_EQ(code(r), "bad_request");
}

TEST(Handle, ACallerWithTheLevelIsNeverAskedForTheSecret) {
  Home h;
  ServiceCore core("unused");
  std::atomic<int> tested = 0;
  core.secretTest = [&](std::string_view) -> base::Status {
    tested++;
    return base::Fail(ErrSecretWrong);
  };
  (void)core.handle(kElevated, req("POST", "/api/settings", "", "wrong"));
  // The wrong secret sent along is ignored, so it neither refuses the request nor charges a
  // failure.
  EXPECT_EQ(tested, 0);
}

TEST(Handle, WrongSecretsLockTheCallerOutForTwoFourAndEightSeconds) {
  Home h;
  base::FakeClock clock;
  ServiceCore core("unused", clock);
  bool right = false;
  std::atomic<int> tested = 0;
  core.secretTest = [&](std::string_view) -> base::Status {
    tested++;
    return right ? base::Ok() : base::Status(base::Fail(ErrSecretWrong));
  };
  auto ask = [&] { return core.handle(kUser, req("POST", "/api/settings", "", "secret")); };
  struct Step {
    std::chrono::milliseconds advance;
    const char* code;
    const char* seconds;
  };
  // Traced on the clock: wrong at 0 s locks until 2 s, so 2 + 1 = 3 is told, and at 1.5 s the
  // remaining 0.5 s is told as 1. At 2 s the next secret is tested and locks until 6 s, told as 5.
  // At 6 s the third locks until 14 s, told as 9.
  const Step steps[] = {
      {0ms, "secret_wrong", ""}, {0ms, "too_fast", "3"},    {1500ms, "too_fast", "1"}, {500ms, "secret_wrong", ""},
      {0ms, "too_fast", "5"},    {4000ms, "secret_wrong", ""}, {0ms, "too_fast", "9"},
  };
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE("step " + std::to_string(i++));
    clock.Advance(s.advance);
    Reply r = ask();
    EXPECT_EQ(code(r), s.code);
    EXPECT_EQ(param(r, "seconds"), s.seconds);
  }
  EXPECT_EQ(tested, 3);  // no secret is tested during a lockout
  // Reaches 14 s, the exact end of the lockout, where a secret is tested again.
  clock.Advance(8s);
  right = true;
  EXPECT_EQ(param(ask(), "detail"), "not in this build yet");
  right = false;
  EXPECT_EQ(code(ask()), "secret_wrong");
  clock.Advance(1s);
  // One wrong secret after the right one locks for 2 s; 1 s later 1 + 1 = 2 is told. A count that
  // had been kept would give a much longer wait.
  EXPECT_EQ(param(ask(), "seconds"), "2");  // the right secret cleared the count
}

TEST(Handle, ATestThatCannotRunIsItsOwnProblemAndChargesNothing) {
  Home h;
  base::FakeClock clock;
  ServiceCore core("unused", clock);
  core.secretTest = [](std::string_view) -> base::Status { return base::Fail(settings::ErrNotSetUp); };
  // The clock stands still, so a charge left by one round would make the next answer "too_fast"
  // instead of "not_setup".
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(code(core.handle(kUser, req("POST", "/api/settings", "", "secret"))), "not_setup") << i;
}

// Proves that the charge is made before the test: one caller is held inside secretTest while the
// other fifteen arrive, and each must be refused without a test of its own.
TEST(Handle, SixteenParallelWrongSecretsTestOne) {
  Home h;
  base::FakeClock clock;
  ServiceCore core("unused", clock);
  std::mutex mu;
  std::condition_variable cv;
  int refused = 0;
  core.secretTest = [&](std::string_view) -> base::Status {
    // The one test finishes only after the other fifteen were answered.
    std::unique_lock lock(mu);
    // If a second caller got this far, refused could not reach 15 and the test would hang instead
    // of passing by luck.
    cv.wait(lock, [&] { return refused == 15; });
    return base::Fail(ErrSecretWrong);
  };
  std::vector<std::string> codes(16);
  {
    // The inner scope joins all threads before the codes are counted. Each thread writes its own
    // element, so codes needs no lock.
    std::vector<std::jthread> callers;
    for (int i = 0; i < 16; i++) {
      callers.emplace_back([&, i] {
        codes[i] = code(core.handle(kUser, req("POST", "/api/settings", "", "secret")));
        if (codes[i] == "too_fast") {
          std::lock_guard lock(mu);
          refused++;
          cv.notify_all();
        }
      });
    }
  }
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "secret_wrong"), 1);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "too_fast"), 15);
}

TEST(Handle, AnUnprivilegedCallerStartsOneBackupInTenMinutes) {
  Home h;
  base::FakeClock clock;
  ServiceCore core("unused", clock);
  const std::string backup = R"({"kind":"backup"})";
  // The detail shows the backup passed the throttle and reached its handler. The handler's failure
  // does not undo the start that was noted.
  EXPECT_EQ(param(core.handle(kUser, req("POST", "/api/job", backup)), "detail"), "not in this build yet");
  clock.Advance(599500ms);
  Reply again = core.handle(kUser, req("POST", "/api/job", backup));
  EXPECT_EQ(code(again), "too_fast");
  EXPECT_EQ(param(again, "seconds"), "0");
  // Forbidden and not "too_fast": a verify job asks for level 2, and the level is checked before
  // the throttle.
  EXPECT_EQ(code(core.handle(kUser, req("POST", "/api/job", R"({"kind":"verify"})"))), "forbidden");
  // An administrator starts two backups at the same moment, since the throttle applies to level 1
  // only.
  for (int i = 0; i < 2; i++)
    EXPECT_EQ(param(core.handle(kAdmin, req("POST", "/api/job", backup)), "detail"), "not in this build yet");
  // Exactly 600 s after the first start the next one is accepted, which also shows that the
  // refused try at 599.5 s did not begin a new wait.
  clock.Advance(500ms);
  EXPECT_EQ(param(core.handle(kUser, req("POST", "/api/job", backup)), "detail"), "not in this build yet");
}

TEST(Handle, AnswersAndEventEntriesOfHandlers) {
  Home h;
  CoreParts parts;
  // Replaces only the handlers and keeps the levels the core gave the routes. The three cover an
  // empty answer, a Problem and a plain error.
  parts.moreRoutes = [](RouteTable& t) {
    t["POST /api/settings"].h = [](const ApiRequest&) -> base::Result<ApiValue> { return ApiValue(); };
    t["POST /api/explain"].h = [](const ApiRequest&) -> base::Result<ApiValue> {
      return base::Fail(tarvopipe::problem("invalid_params", {{"field", "note"}}));
    };
    t["POST /api/password"].h = [](const ApiRequest& r) -> base::Result<ApiValue> {
      return base::Failf("it broke on " + r.Query("what"));
    };
  };
  ServiceCore core("unused", base::RealClock(), std::move(parts));
  // Both a body and a secret are sent, so the log can be checked for them afterwards.
  Reply ok = core.handle(kElevated, req("POST", "/api/settings", R"({"x":1})", "never logged"));
  ASSERT_TRUE(ok.Value);
  EXPECT_EQ(base::JsonLine(std::get<base::OrderedJson>(*ok.Value)), R"({"ok":true})");
  Reply p = core.handle(kElevated, req("POST", "/api/explain"));
  EXPECT_EQ(code(p), "invalid_params");
  EXPECT_EQ(param(p, "field"), "note");
  // Shows the query reaching the handler decoded: "a%20b" becomes "a b".
  Reply internal = core.handle(kElevated, req("POST", "/api/password?what=a%20b"));
  EXPECT_EQ(param(internal, "detail"), "it broke on a b");
  (void)core.handle(kUser, req("GET", "/api/state"));
  (void)core.handle(kUser, req("POST", "/api/ping"));

  // One entry for five requests: the two failed ones, the GET and the ping leave none. The
  // expected text holds only the caller's name and the route, so the body is ruled out as well.
  std::string log = eventLogText(h);
  EXPECT_EQ(log, base::JsonLine(base::OrderedJson(tasks::eventEntryArgs(101, tasks::EventType::Information,
                                                                        "host\\root: POST /api/settings"))) +
                     "\n");
  EXPECT_EQ(log.find("never logged"), std::string::npos);
}

TEST(Handle, TheLanguageIsKeptForChildrenNotSetInTheService) {
  Home h;
  testing::EnvGuard env;
  env.Put("QUORVANE_LANG", "de");
  ServiceCore core("unused");
  Reply r = core.handle(kUser, req("POST", "/api/language", R"({"language":"fr"})"));
  ASSERT_FALSE(r.Problem) << code(r);
  EXPECT_EQ(core.childLanguage(), "fr");
  // The environment belongs to the whole process, so the request must not change it; only
  // childLanguage gives the new value.
  EXPECT_EQ(std::string(::getenv("QUORVANE_LANG")), "de");
  // A code that is not supported is refused as a problem of the parameters.
  EXPECT_EQ(code(core.handle(kUser, req("POST", "/api/language", R"({"language":"xx"})"))), "invalid_params");
}

TEST(Handle, SetupOverAnUnreadableConfigurationNeedsTheHighestLevel) {
  Home h;
  ServiceCore core("unused");
  // The file exists but is no JSON, so loading fails with something other than ErrNotSetUp and the
  // set-up asks for 3 instead of 2. The administrator has level 2 and sent no secret.
  ASSERT_TRUE(base::WriteFileAtomic(h.dir + "/config.json", "{not json"));
  EXPECT_EQ(code(core.handle(kAdmin, req("POST", "/api/setup"))), "secret_needed");
}

}  // namespace
}  // namespace quorvane::service
