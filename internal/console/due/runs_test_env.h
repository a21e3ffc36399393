// Test helpers of the due decision: last-run records written short.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "internal/console/due/runs.h"
#include "internal/console/settings/test_env.h"

namespace quorvane::due::testing {

// Writes the last-run record of a plan ("image" or a folder plan's id)
// that ended at `when`.
inline void WriteLastRunAt(std::string_view plan, std::string_view when, bool ok, std::string error = "") {
  LastRun r;
  r.job = plan == "image" ? "" : std::string(plan);
  r.at = settings::testing::TimeAt(when);
  r.ok = ok;
  r.error = std::move(error);
  if (ok) r.lastSuccess = r.at;
  ASSERT_TRUE(writeLastRun(r));
}

}  // namespace quorvane::due::testing
