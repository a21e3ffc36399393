// Test helpers: environment changes undone at the end of a test, a
// temporary data folder, and plans, targets and times written short.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/archive/target.h"
#include "internal/base/file.h"
#include "internal/base/timeutil.h"
#include "internal/console/settings/plans.h"
#include "internal/lang/lang.h"
#include "tests/support/env_guard.h"

namespace quorvane::settings::testing {

using quorvane::testing::EnvGuard;

// A folder plan with the fields a test sets.
inline BackupJob folderPlan(std::string id, std::string name = "", std::vector<std::string> folders = {}) {
  BackupJob j;
  j.id = std::move(id);
  j.kind = "files";
  j.name = std::move(name);
  j.folders = std::move(folders);
  return j;
}

// A fresh data folder named by QUORVANE_TARVO_HOME, German texts, and no
// child-job mode; all undone afterwards.
class TempHome {
 public:
  TempHome() {
    auto d = base::MakeTempDir("qvcli");
    dir = d ? *d : std::string();
    env.Put("QUORVANE_TARVO_HOME", dir);
    env.Put("QUORVANE_TARVO_PROGRESS", std::nullopt);
    env.Put("QUORVANE_LANG", "de");
    lang::detail::ResetForTest();
  }
  ~TempHome() {
    if (!dir.empty()) (void)base::RemoveAll(dir);
    lang::detail::ResetForTest();
  }
  std::string dir;
  EnvGuard env;
};

// A target of one type and address.
inline archive::Target TargetOf(std::string type, std::string path = "", std::string host = "", int port = 0,
                                bool tls = false) {
  archive::Target t;
  t.Type = std::move(type);
  t.Path = std::move(path);
  t.Host = std::move(host);
  t.Port = port;
  t.TLS = tls;
  return t;
}

// An RFC 3339 time; a text that is none fails the test.
inline base::TimePoint TimeAt(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : base::TimePoint{};
}

}  // namespace quorvane::settings::testing
