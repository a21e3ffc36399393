// Test helpers of the plans: drives that are all there.
#pragma once

#include <gtest/gtest.h>

#include <string>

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

}  // namespace quorvane::plans::testing
