// Test helpers: environment changes undone at the end of a test, and a
// temporary data folder.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/file.h"
#include "internal/lang/lang.h"
#include "tests/support/env_guard.h"

namespace quorvane::backupcli::testing {

using quorvane::testing::EnvGuard;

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

}  // namespace quorvane::backupcli::testing
