// Test helpers: environment changes undone at the end of a test, a
// temporary data folder, targets and times written short, drives that are
// all there, and last-run records.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/quorvane-backup/plan_checks.h"
#include "cmd/quorvane-backup/runs.h"
#include "internal/archive/target.h"
#include "internal/base/file.h"
#include "internal/base/timeutil.h"
#include "internal/lang/lang.h"
#include "tests/support/env_guard.h"

namespace quorvane::backupcli::testing {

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

// Every folder exists on a local NTFS drive.
class AllThere : public DriveLayer {
 public:
  bool remote(const std::string&) override { return false; }
  base::Result<std::string> fileSystem(const std::string&) override { return std::string("NTFS"); }
  base::Result<bool> exists(const std::string&) override { return true; }
};

// Writes the last-run record of a plan ("image" or a folder plan's id)
// that ended at `when`.
inline void WriteLastRunAt(std::string_view plan, std::string_view when, bool ok, std::string error = "") {
  LastRun r;
  r.job = plan == "image" ? "" : std::string(plan);
  r.at = TimeAt(when);
  r.ok = ok;
  r.error = std::move(error);
  if (ok) r.lastSuccess = r.at;
  ASSERT_TRUE(writeLastRun(r));
}

}  // namespace quorvane::backupcli::testing
