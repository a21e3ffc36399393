#include <gtest/gtest.h>

#include <iostream>

#include "internal/image/win/disk.h"
#include "internal/image/win/testmachine.h"

namespace quorvane::win {
namespace {

TEST(Disks, Print) {
  testing::UseMachine();
  auto d = Disks();
  ASSERT_TRUE(d) << d.error().Message();
  base::OrderedJson j = base::OrderedJson::array();
  for (auto& x : *d) { base::OrderedJson k; to_json(k, x); j.push_back(k); }
  std::cout << j.dump(2) << "\n";
}

}  // namespace
}  // namespace quorvane::win
