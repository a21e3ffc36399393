// Test helpers: environment changes undone at the end of a test, and a
// temporary data folder.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/file.h"
#include "internal/lang/lang.h"

namespace quorvane::backupcli::testing {

class EnvGuard {
 public:
  void Put(const std::string& name, std::optional<std::string> value) {
    const char* old = ::getenv(name.c_str());
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
    lang::detail::ResetForTest();
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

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
  }
  std::string dir;
  EnvGuard env;
};

}  // namespace quorvane::backupcli::testing
