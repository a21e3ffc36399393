// Test helpers of the plans: drives that are all there, and last-run
// records.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "internal/console/due/runs.h"
#include "internal/console/plans/plan_checks.h"
#include "internal/console/settings/test_env.h"

namespace quorvane::plans::testing {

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
  due::LastRun r;
  r.job = plan == "image" ? "" : std::string(plan);
  r.at = settings::testing::TimeAt(when);
  r.ok = ok;
  r.error = std::move(error);
  if (ok) r.lastSuccess = r.at;
  ASSERT_TRUE(due::writeLastRun(r));
}

}  // namespace quorvane::plans::testing
